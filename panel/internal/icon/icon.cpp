/*
 * Turns PNG bytes into 8-bit RGBA pixels and back through libpng's simplified API, and rescales
 * them by averaging boxes. Scaled chains Decode, Resize and Encode. For each target cell Resize
 * takes a source range from Span and a mean from averageBox, which reads pixels through At16, so
 * straight and premultiplied sources give the same kind of sum. Resize therefore returns
 * premultiplied pixels, and Encode has to divide alpha out again because PNG stores straight
 * colours.
 */
#include "icon/icon.hpp"

#include <png.h>

#include <cstring>

namespace tamberlode::icon {

// Does no bounds check: the caller keeps x and y inside the image, as averageBox does.
Image::Wide Image::At16(int x, int y) const {
    const std::uint8_t* pixel = pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
    // Multiplying by 0x101 maps 0..255 onto 0..65535 exactly: 255 becomes 65535, 128 becomes
    // 32896.
    std::uint32_t alpha = pixel[3] * 0x101u;
    auto channel = [&](std::uint8_t value) -> std::uint32_t {
        std::uint32_t wide = value * 0x101u;
        // The largest product, 65535 * 65535 = 4294836225, still fits in 32 bits.
        return premultiplied ? wide : wide * alpha / 0xffff;
    };
    return {channel(pixel[0]), channel(pixel[1]), channel(pixel[2]), alpha};
}

common::Result<Image> Decode(std::string_view png) {
    png_image reader;
    // libpng wants the struct zeroed and its version set before the first call.
    std::memset(&reader, 0, sizeof reader);
    reader.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&reader, png.data(), png.size())) {
        return common::Fail(common::Errorf("decoding png: {}", reader.message));
    }
    // Set before PNG_IMAGE_SIZE, which depends on the format; libpng converts grey, palette and
    // 16-bit input to it.
    reader.format = PNG_FORMAT_RGBA;
    // Checked before the pixels are allocated: at the limit they take 16384 * 16384 * 4 bytes, 1
    // GiB.
    if (reader.width == 0 || reader.height == 0 || reader.width > 16384 || reader.height > 16384) {
        png_image_free(&reader);
        return common::Fail(common::Errorf("decoding png: unsupported size {}x{}", reader.width, reader.height));
    }
    Image image;
    image.width = static_cast<int>(reader.width);
    image.height = static_cast<int>(reader.height);
    image.pixels.resize(PNG_IMAGE_SIZE(reader));
    if (!png_image_finish_read(&reader, nullptr, image.pixels.data(), 0, nullptr)) {
        std::string message = reader.message;
        png_image_free(&reader);
        return common::Fail(common::Errorf("decoding png: {}", message));
    }
    return image;
}

common::Result<std::string> Encode(const Image& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
        return common::Fail(common::Error("encoding png: empty or inconsistent image"));
    }
    std::vector<std::uint8_t> straight = image.pixels;
    if (image.premultiplied) {
        for (size_t i = 0; i < straight.size(); i += 4) {
            unsigned alpha = straight[i + 3];
            for (size_t c = 0; c < 3; ++c) {
                // Adding alpha / 2 rounds to nearest: 64 at alpha 128 gives (16320 + 64) / 128 =
                // 128. Alpha 0 has no colour to recover, and the cap holds colours larger than
                // their alpha.
                straight[i + c] = alpha == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (straight[i + c] * 255u + alpha / 2) / alpha));
            }
        }
    }
    png_image writer;
    std::memset(&writer, 0, sizeof writer);
    writer.version = PNG_IMAGE_VERSION;
    writer.width = static_cast<png_uint_32>(image.width);
    writer.height = static_cast<png_uint_32>(image.height);
    writer.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With no buffer this call only works out the size; the second one writes.
    if (!png_image_write_to_memory(&writer, nullptr, &size, 0, straight.data(), 0, nullptr)) {
        return common::Fail(common::Errorf("encoding png: {}", writer.message));
    }
    std::string bytes(size, '\0');
    if (!png_image_write_to_memory(&writer, bytes.data(), &size, 0, straight.data(), 0, nullptr)) {
        return common::Fail(common::Errorf("encoding png: {}", writer.message));
    }
    bytes.resize(size);
    return bytes;
}

RGBA8 averageBox(const Image& source, int x0, int x1, int y0, int y1) {
    std::uint64_t red = 0, green = 0, blue = 0, alpha = 0, count = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            // The boxes of Resize stay inside the source; a caller's may not.
            if (x < 0 || y < 0 || x >= source.width || y >= source.height) continue;
            Image::Wide pixel = source.At16(x, y);
            red += pixel.red;
            green += pixel.green;
            blue += pixel.blue;
            alpha += pixel.alpha;
            ++count;
        }
    }
    // Pixels outside the source are not counted, so a box wholly outside ends here instead of
    // dividing by zero.
    if (count == 0) return {};
    // Dropping the low byte undoes the widening: 32896 >> 8 is 128.
    auto eight = [&](std::uint64_t sum) { return static_cast<std::uint8_t>((sum / count) >> 8); };
    return {eight(red), eight(green), eight(blue), eight(alpha)};
}

namespace {

// The source span of target cell i along an axis scaled by factor.
std::pair<int, int> Span(int i, double factor) {
    // From 3 to 2 cells the factor is 1.5, giving 0..1 and 1..3; a span ends where the next
    // begins.
    int from = static_cast<int>(i * factor);
    int to = static_cast<int>((i + 1) * factor);
    // From 2 to 3 cells, cell 0 would be 0..0 and becomes 0..1.
    if (to <= from) to = from + 1;
    return {from, to};
}

}  // namespace

Image Resize(const Image& source, int width, int height) {
    Image target;
    target.width = width < 0 ? 0 : width;
    target.height = height < 0 ? 0 : height;
    target.premultiplied = true;
    target.pixels.assign(static_cast<size_t>(target.width) * target.height * 4, 0);
    // Leaves before the divisions by the target size. Encode refuses such an image, so Scaled
    // fails for a size of 0 or less.
    if (target.width == 0 || target.height == 0) return target;
    double sx = static_cast<double>(source.width) / target.width;
    double sy = static_cast<double>(source.height) / target.height;
    for (int y = 0; y < target.height; ++y) {
        auto [y0, y1] = Span(y, sy);
        for (int x = 0; x < target.width; ++x) {
            auto [x0, x1] = Span(x, sx);
            RGBA8 value = averageBox(source, x0, x1, y0, y1);
            std::uint8_t* pixel = target.pixels.data() + (static_cast<size_t>(y) * target.width + x) * 4;
            pixel[0] = value.red;
            pixel[1] = value.green;
            pixel[2] = value.blue;
            pixel[3] = value.alpha;
        }
    }
    return target;
}

common::Result<std::string> Scaled(std::string_view png, int size) {
    Image decoded = TRY(Decode(png));
    return Encode(Resize(decoded, size, size));
}

}  // namespace tamberlode::icon
