/*
 * Compares Resize and averageBox with a separate floating-point model, and sends images through
 * Encode, Decode and Scaled. Noise builds repeatable straight-alpha input, and Reference averages
 * a box given by the test, so a wrong box choice in Resize shows up as a wrong colour. Results may
 * differ by one step, because the integer code drops fractions where the model keeps them.
 */
#include "icon/icon.hpp"

#include <cmath>
#include <random>
#include <utility>

#include <gtest/gtest.h>

namespace tamberlode::icon {
namespace {

using Box = std::pair<int, int>;  // source columns (or rows) from..to-1

// A straight-alpha image with pseudo-random pixels, alpha included.
Image Noise(int width, int height, unsigned seed, bool opaque = false) {
    // The standard fixes this generator's sequence, so a seed gives the same pixels on every run.
    std::mt19937 random(seed);
    Image image;
    image.width = width;
    image.height = height;
    for (int i = 0; i < width * height; ++i) {
        for (int c = 0; c < 3; ++c) image.pixels.push_back(static_cast<std::uint8_t>(random()));
        image.pixels.push_back(opaque ? 255 : static_cast<std::uint8_t>(random()));
    }
    return image;
}

// The premultiplied average of one box, computed directly in floating point
// from the straight 8-bit values.
std::array<double, 4> Reference(const Image& image, Box columns, Box rows) {
    std::array<double, 4> sum{};
    int count = 0;
    for (int y = rows.first; y < rows.second; ++y) {
        for (int x = columns.first; x < columns.second; ++x) {
            const std::uint8_t* p = &image.pixels[(y * image.width + x) * 4];
            double alpha = p[3] / 255.0;
            for (int c = 0; c < 3; ++c) sum[c] += p[c] * alpha;
            // Alpha is summed as it is; only the colours are weighted by it.
            sum[3] += p[3];
            ++count;
        }
    }
    // The box must hold at least one pixel, or this divides by zero.
    for (double& value : sum) value /= count;
    return sum;
}

// columns needs one box per target column and rows one per target row, since the test indexes them
// by x and y.
struct ScaleCase {
    const char* name;
    int source_width, source_height, width, height;
    std::vector<Box> columns, rows;  // the boxes the target cells must average
};

TEST(Resize, EachTargetPixelIsTheAverageOfItsBox) {
    // The boxes are worked out by hand: from 5 to 2 columns the factor is 2.5, so the cells start
    // at 0 and 2 and the last ends at 5.
    const ScaleCase cases[] = {
        {"4x4 to 2x2: quarters", 4, 4, 2, 2, {{0, 2}, {2, 4}}, {{0, 2}, {2, 4}}},
        {"3x3 to 2x2: one pixel, then two", 3, 3, 2, 2, {{0, 1}, {1, 3}}, {{0, 1}, {1, 3}}},
        {"2x2 to 3x3: pixels repeat", 2, 2, 3, 3, {{0, 1}, {0, 1}, {1, 2}}, {{0, 1}, {0, 1}, {1, 2}}},
        {"5x2 to 2x1: uneven wide boxes", 5, 2, 2, 1, {{0, 2}, {2, 5}}, {{0, 2}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Image source = Noise(test.source_width, test.source_height, 7);
        Image scaled = Resize(source, test.width, test.height);
        ASSERT_EQ(scaled.width, test.width);
        ASSERT_EQ(scaled.height, test.height);
        EXPECT_TRUE(scaled.premultiplied);
        for (int y = 0; y < test.height; ++y) {
            for (int x = 0; x < test.width; ++x) {
                auto expected = Reference(source, test.columns[x], test.rows[y]);
                for (int c = 0; c < 4; ++c) {
                    double got = scaled.pixels[(y * test.width + x) * 4 + c];
                    EXPECT_LE(std::fabs(got - expected[c]), 1.0) << "pixel " << x << "," << y << " channel " << c;
                }
            }
        }
    }
}

TEST(Resize, TransparencyKeepsItsPremultipliedValues) {
    Image clear;
    clear.width = clear.height = 4;
    clear.pixels.assign(4 * 4 * 4, 0);
    // Red survives only if averaging forgets to multiply by alpha; the target must be all zero.
    for (size_t i = 0; i < clear.pixels.size(); i += 4) clear.pixels[i] = 200;  // colour under alpha 0
    Image scaled = Resize(clear, 2, 2);
    EXPECT_EQ(scaled.pixels, std::vector<std::uint8_t>(2 * 2 * 4, 0));

    Image half;
    half.width = half.height = 1;
    // The image is marked straight by default, so At16 multiplies: green becomes 32896 * 32896 /
    // 65535 = 16512, and 16512 >> 8 is 64.
    half.pixels = {255, 128, 0, 128};
    auto pixel = averageBox(half, 0, 1, 0, 1);
    // 255 at alpha 128/255 is about 128; 128 at that alpha about 64.
    EXPECT_NEAR(pixel.red, 128, 1);
    EXPECT_NEAR(pixel.green, 64, 1);
    EXPECT_EQ(pixel.blue, 0);
    // Exact, because alpha is widened and narrowed again without being multiplied.
    EXPECT_EQ(pixel.alpha, 128);
    EXPECT_EQ(averageBox(half, 0, 0, 0, 1), RGBA8{});  // an empty box
}

TEST(Resize, SurvivesAPngRoundTrip) {
    // With alpha 255 the division in Encode changes nothing, so the scaled colours can be compared
    // after a second Decode.
    Image source = Noise(40, 30, 3, /*opaque=*/true);
    auto png = Encode(source);
    ASSERT_TRUE(png) << png.error().Message();
    auto decoded = Decode(*png);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(decoded->pixels, source.pixels);

    auto scaled = Scaled(*png, 8);
    ASSERT_TRUE(scaled) << scaled.error().Message();
    auto small = Decode(*scaled);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 8);
    EXPECT_EQ(small->height, 8);
    // Opaque pixels: the premultiplied average is the plain one.
    auto expected = Reference(source, {0, 5}, {0, 3});
    for (int c = 0; c < 4; ++c) EXPECT_LE(std::fabs(small->pixels[c] - expected[c]), 1.0) << c;

    EXPECT_FALSE(Decode("not a png"));
    // A PNG signature with nothing after it: Scaled must pass on the error from Decode.
    EXPECT_FALSE(Scaled(std::string_view("\x89PNG\r\n\x1a\n", 8), 8));
}

}  // namespace
}  // namespace tamberlode::icon
