// PNG encoding and decoding of 8-bit RGBA images (libpng).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "qel/core/rgba_image.hpp"

namespace qel::core {

// How hard the encoder works. Compact: libpng's defaults, for files that are kept. Fast: no row
// filters and light compression, about five times faster on screen content (a 1920x1080 frame
// in about 20 ms instead of 110) for images that live for seconds.
enum class PngEffort { Compact, Fast };

// The PNG file of `image` (colour type RGBA, 8 bits a channel), or the encoder's message.
// An image of width or height 0 cannot be encoded and gives an error.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(
    const RgbaImage& image, PngEffort effort = PngEffort::Compact);

// The RGBA pixels of a PNG file of any colour type, or the decoder's message ("png decode
// failed: ...") for anything that is not a readable PNG.
std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png);

}  // namespace qel::core
