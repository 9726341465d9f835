// Pixel buffers and plane geometry shared by the OCR stages.
//
// Images are 8-bit RGB, three bytes a pixel in R, G, B order, row by row from the top. Points are
// f32 pixel coordinates, x to the right, y downwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace glintocr {

inline constexpr std::size_t kRgbChannels = 3;

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3 bytes

  // A black image of the given size.
  static RgbImage black(std::uint32_t width, std::uint32_t height) {
    RgbImage image;
    image.width = width;
    image.height = height;
    image.pixels.assign(static_cast<std::size_t>(width) * height * kRgbChannels, 0);
    return image;
  }

  bool empty() const noexcept { return width == 0 || height == 0; }

  std::size_t offset(std::uint32_t x, std::uint32_t y) const noexcept {
    return (static_cast<std::size_t>(y) * width + x) * kRgbChannels;
  }
  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const noexcept {
    return pixels.data() + offset(x, y);
  }
  std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) noexcept {
    return pixels.data() + offset(x, y);
  }

  friend bool operator==(const RgbImage&, const RgbImage&) = default;
};

// The image a step goes on with: the caller's image when the step changed nothing (no copy),
// else a new one it owns. A borrowed image must outlive this value.
class MaybeOwnedImage {
 public:
  static MaybeOwnedImage borrow(const RgbImage& image) noexcept { return MaybeOwnedImage(&image); }
  static MaybeOwnedImage own(RgbImage image) { return MaybeOwnedImage(std::move(image)); }

  const RgbImage& get() const noexcept { return owned_ ? *owned_ : *borrowed_; }
  const RgbImage& operator*() const noexcept { return get(); }
  const RgbImage* operator->() const noexcept { return &get(); }
  bool is_owned() const noexcept { return owned_.has_value(); }

  // The image by value: moved out when owned, copied when borrowed.
  RgbImage take() && { return owned_ ? std::move(*owned_) : *borrowed_; }

 private:
  explicit MaybeOwnedImage(const RgbImage* borrowed) noexcept : borrowed_(borrowed) {}
  explicit MaybeOwnedImage(RgbImage owned) : owned_(std::move(owned)) {}

  const RgbImage* borrowed_ = nullptr;
  std::optional<RgbImage> owned_;
};

struct Point {
  float x = 0.0f;
  float y = 0.0f;

  friend bool operator==(const Point&, const Point&) = default;
};

// Four corners; ordered ones are top-left, top-right, bottom-right, bottom-left.
using Quad = std::array<Point, 4>;

// 3x3 f32 matrix, row-major.
using Mat3 = std::array<float, 9>;

inline constexpr Mat3 kIdentityMat3 = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};

}  // namespace glintocr
