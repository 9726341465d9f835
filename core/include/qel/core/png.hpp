// PNG encoding and decoding of 8-bit RGBA images (libpng, default compression and filtering).
#pragma once

#include "qel/core/rgba_image.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qel::core {

// The PNG file of `image` (colour type RGBA, 8 bits a channel), or the encoder's message.
// An image of width or height 0 cannot be encoded and gives an error.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image);

// The RGBA pixels of a PNG file of any colour type, or the decoder's message ("png decode
// failed: ...") for anything that is not a readable PNG.
std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png);

}  // namespace qel::core
