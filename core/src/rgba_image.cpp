/*
 * Turns a width and height into an overflow-checked RGBA byte count, which then decides whether
 * supplied pixels are accepted and how much a solid-colour image allocates.
 */
#include "qel/core/rgba_image.hpp"

#include <stdexcept>

namespace qel::core {

std::optional<std::size_t> rgba_byte_count(std::uint32_t width, std::uint32_t height) noexcept {
  std::size_t bytes = 0;
  // With a 64-bit size_t the product of two 32-bit sides fits, so there it is the multiplication
  // by the pixel size that can overflow.
  if (__builtin_mul_overflow(static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                             &bytes) ||
      __builtin_mul_overflow(bytes, kRgbaBytesPerPixel, &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

std::optional<RgbaImage> RgbaImage::from_pixels(std::uint32_t width, std::uint32_t height,
                                                std::vector<std::uint8_t> pixels) {
  const auto bytes = rgba_byte_count(width, height);
  // The size must match exactly. A zero width or height gives a count of 0, which only an empty
  // vector meets.
  if (!bytes || *bytes != pixels.size()) return std::nullopt;
  return RgbaImage(width, height, std::move(pixels));
}

RgbaImage RgbaImage::filled(std::uint32_t width, std::uint32_t height, std::uint8_t r,
                            std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  const auto bytes = rgba_byte_count(width, height);
  if (!bytes) throw std::length_error("rgba image size overflows");
  std::vector<std::uint8_t> pixels(*bytes);
  for (std::size_t i = 0; i < pixels.size(); i += kRgbaBytesPerPixel) {
    pixels[i] = r;
    pixels[i + 1] = g;
    pixels[i + 2] = b;
    pixels[i + 3] = a;
  }
  return RgbaImage(width, height, std::move(pixels));
}

}  // namespace qel::core
