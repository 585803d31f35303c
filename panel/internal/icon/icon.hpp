// The application icon scaled down for the status item: PNG decoding and
// encoding, and an area-averaging (box) filter over premultiplied colours.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tamberlode::icon {

// Eight bits per channel, four channels (red, green, blue, alpha) per pixel,
// rows top to bottom without padding.
struct Image {
    int width = 0;
    int height = 0;
    // True when the colour channels are already multiplied by alpha.
    bool premultiplied = false;
    std::vector<std::uint8_t> pixels;

    // The channel values of one pixel as 16-bit premultiplied values
    // (0 to 65535), whatever the image's own form.
    struct Wide {
        std::uint32_t red = 0, green = 0, blue = 0, alpha = 0;
    };
    Wide At16(int x, int y) const;
};

struct RGBA8 {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
    bool operator==(const RGBA8&) const = default;
};

// Straight (not premultiplied) RGBA pixels from PNG bytes of any colour type.
common::Result<Image> Decode(std::string_view png);
// PNG bytes of the image (premultiplied pixels are divided back first).
common::Result<std::string> Encode(const Image& image);

// A width x height premultiplied image whose every pixel is the average of
// the source box it covers; boxes are at least one source pixel wide and
// high, so scaling up repeats pixels.
Image Resize(const Image& source, int width, int height);

// The average over the source columns x0..x1-1 and rows y0..y1-1, as
// premultiplied 8-bit values; all zero for an empty box.
RGBA8 averageBox(const Image& source, int x0, int x1, int y0, int y1);

// Decode, Resize to size x size, Encode.
common::Result<std::string> Scaled(std::string_view png, int size);

}  // namespace tamberlode::icon
