// An owned 8-bit RGBA image: width, height and width * height * 4 bytes, row by row from the top,
// four bytes a pixel in R, G, B, A order, no row padding.
//
// The size invariant is checked once, when an image is made, so every function that takes an
// RgbaImage can index its pixels without checking again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qel::core {

inline constexpr std::size_t kRgbaBytesPerPixel = 4;

// width * height * 4 when it fits in size_t, else nothing.
std::optional<std::size_t> rgba_byte_count(std::uint32_t width, std::uint32_t height) noexcept;

class RgbaImage {
 public:
  // The 0 x 0 image.
  RgbaImage() = default;
  RgbaImage(const RgbaImage&) = default;
  RgbaImage& operator=(const RgbaImage&) = default;
  // A moved-from image is 0 x 0, so its size never claims pixels it no longer has.
  RgbaImage(RgbaImage&& other) noexcept
      : width_(std::exchange(other.width_, 0)),
        height_(std::exchange(other.height_, 0)),
        pixels_(std::exchange(other.pixels_, {})) {}
  RgbaImage& operator=(RgbaImage&& other) noexcept {
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
    pixels_ = std::exchange(other.pixels_, {});
    return *this;
  }

  // Takes `pixels` when it holds exactly width * height * 4 bytes; nothing otherwise.
  static std::optional<RgbaImage> from_pixels(std::uint32_t width, std::uint32_t height,
                                              std::vector<std::uint8_t> pixels);

  // An image of one colour. Throws std::length_error when the size cannot be represented.
  static RgbaImage filled(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                          std::uint8_t b, std::uint8_t a = 255);

  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  bool empty() const noexcept { return width_ == 0 || height_ == 0; }

  std::span<const std::uint8_t> pixels() const noexcept { return pixels_; }
  std::span<std::uint8_t> pixels() noexcept { return pixels_; }

  // Byte offset of pixel (x, y); the caller keeps x < width and y < height.
  std::size_t offset(std::uint32_t x, std::uint32_t y) const noexcept {
    return (static_cast<std::size_t>(y) * width_ + x) * kRgbaBytesPerPixel;
  }
  // The bytes of row y; the caller keeps y < height.
  std::span<const std::uint8_t> row(std::uint32_t y) const noexcept {
    return std::span<const std::uint8_t>(pixels_).subspan(
        offset(0, y), static_cast<std::size_t>(width_) * kRgbaBytesPerPixel);
  }

  // Hands the buffer over; the image is left 0 x 0.
  std::vector<std::uint8_t> take_pixels() && {
    width_ = 0;
    height_ = 0;
    return std::exchange(pixels_, {});
  }

  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;

 private:
  RgbaImage(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels) noexcept
      : width_(width), height_(height), pixels_(std::move(pixels)) {}

  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> pixels_;
};

}  // namespace qel::core
