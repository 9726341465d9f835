// Region clamp and crop: cut a selected rectangle out of an 8-bit RGBA image.
//
// Pure computation, no state; safe to call from any thread. All edge arithmetic is done in 64 bits,
// so any i32 position with any u32 size is handled without overflow.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qel/core/error.hpp"
#include "qel/core/rgba_image.hpp"

namespace qel::core {

// A selection in pixels of the image it is applied to. The position may lie anywhere, also
// left of, above or beyond the image.
struct RegionRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;

  friend bool operator==(const RegionRect&, const RegionRect&) = default;
};

// A region wholly inside its image: x + w <= width, y + h <= height, w >= 1, h >= 1.
struct ClampedRegion {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;

  friend bool operator==(const ClampedRegion&, const ClampedRegion&) = default;
};

enum class CropErrorKind {
  EmptySelection,  // the clamped region is empty
  Other,           // anything else; detail says what
};

class CropError {
 public:
  static CropError empty_selection() { return CropError(CropErrorKind::EmptySelection, {}); }
  static CropError other(std::string detail) {
    return CropError(CropErrorKind::Other, std::move(detail));
  }

  CropErrorKind kind() const noexcept { return kind_; }
  // The cause of an Other failure ("invalid rgba buffer", the encoder's message); empty otherwise.
  const std::string& detail() const noexcept { return detail_; }

  friend bool operator==(const CropError&, const CropError&) = default;

 private:
  CropError(CropErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  CropErrorKind kind_;
  std::string detail_;
};

// The display form: "selection is empty or fully outside the captured image", or
// "crop failed: " followed by the detail.
std::string to_string(const CropError& error);
// The same text as a qel::Error, for the application's edge.
qel::Error to_error(const CropError& error);

// The part of `rect` inside an image of width x height, or nothing when that part is empty
// (zero width or height, wholly outside, or an image of width or height 0).
std::optional<ClampedRegion> clamp_region(RegionRect rect, std::uint32_t width,
                                          std::uint32_t height) noexcept;

// A new image of the clamped region of the image `pixels` (width x height, RGBA). The clamp comes
// first: an empty region is EmptySelection even when the buffer is bad. A buffer shorter than
// width * height * 4 is Other "invalid rgba buffer"; bytes beyond that length are ignored.
// Only the region's rows are read; the source is not changed.
std::expected<RgbaImage, CropError> crop_rgba(std::span<const std::uint8_t> pixels,
                                              std::uint32_t width, std::uint32_t height,
                                              RegionRect rect);

// crop_rgba, then the crop encoded as an 8-bit RGBA PNG. An encoder failure is Other with the
// encoder's message.
std::expected<std::vector<std::uint8_t>, CropError> crop_to_png(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
    RegionRect rect);

}  // namespace qel::core
