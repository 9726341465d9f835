/*
 * Cuts a rectangle out of a captured RGBA image, and on request encodes it as PNG. The rectangle
 * may reach past the image or start at negative coordinates; it is first clamped to the part
 * inside. The buffer's length is then checked against the stated dimensions before rows are
 * copied. A selection with nothing left has its own error kind, while buffer and encoding failures
 * share the other one.
 */
#include "qel/core/region.hpp"

#include <algorithm>
#include <cstring>

#include "qel/core/png.hpp"

namespace qel::core {

namespace {

constexpr const char* kEmptySelectionText =
    "selection is empty or fully outside the captured image";

// [start, start + length) cut to [0, limit], exact in 64 bits for any i32 start and u32 length.
std::pair<std::int64_t, std::int64_t> clamp_span(std::int32_t start, std::uint32_t length,
                                                 std::uint32_t limit) noexcept {
  // For a limit of 100, start -10 with length 30 gives [0, 20), and start 200 with length 10 gives
  // [100, 100), which is empty.
  const std::int64_t lo = std::int64_t{start};
  const std::int64_t hi = lo + std::int64_t{length};
  const std::int64_t max = std::int64_t{limit};
  return {std::clamp<std::int64_t>(lo, 0, max), std::clamp<std::int64_t>(hi, 0, max)};
}

}  // namespace

std::string to_string(const CropError& error) {
  switch (error.kind()) {
    case CropErrorKind::EmptySelection:
      return kEmptySelectionText;
    case CropErrorKind::Other:
      break;
  }
  return "crop failed: " + error.detail();
}

qel::Error to_error(const CropError& error) { return qel::Error(to_string(error)); }

std::optional<ClampedRegion> clamp_region(RegionRect rect, std::uint32_t width,
                                          std::uint32_t height) noexcept {
  const auto [x0, x1] = clamp_span(rect.x, rect.w, width);
  const auto [y0, y1] = clamp_span(rect.y, rect.h, height);
  // Equal ends cover a zero-sized rectangle, one wholly outside and an image without pixels.
  if (x0 == x1 || y0 == y1) return std::nullopt;
  // Both ends lie between 0 and a 32-bit limit, so the casts lose nothing.
  return ClampedRegion{static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                       static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
}

std::expected<RgbaImage, CropError> crop_rgba(std::span<const std::uint8_t> pixels,
                                              std::uint32_t width, std::uint32_t height,
                                              RegionRect rect) {
  const auto region = clamp_region(rect, width, height);
  // Tested before the buffer, so an empty selection is reported as such even when the buffer is
  // too short.
  if (!region) return std::unexpected(CropError::empty_selection());

  // width * height fits in 64 bits; the * 4 is checked by dividing the length instead.
  const std::uint64_t source_pixels = std::uint64_t{width} * std::uint64_t{height};
  // A 2 by 2 image needs 16 bytes: 15 bytes count as 3 pixels and are refused, while surplus bytes
  // at the end are accepted.
  if (source_pixels > pixels.size() / kRgbaBytesPerPixel) {
    return std::unexpected(CropError::other("invalid rgba buffer"));
  }

  // The region lies inside the source, so its byte count is at most the source's.
  const std::size_t row_bytes = std::size_t{region->w} * kRgbaBytesPerPixel;
  std::vector<std::uint8_t> out(row_bytes * region->h);
  const std::size_t source_stride = std::size_t{width} * kRgbaBytesPerPixel;
  // The first byte of the region's top row: with width 10, x 2 and y 3 it is 3 * 40 + 2 * 4 = 128.
  const std::uint8_t* src = pixels.data() + std::size_t{region->y} * source_stride +
                            std::size_t{region->x} * kRgbaBytesPerPixel;
  std::uint8_t* dst = out.data();
  for (std::uint32_t r = 0; r < region->h; ++r) {
    std::memcpy(dst, src, row_bytes);
    // The source moves on by a full image row but the output by a region row, so the result is
    // packed without gaps.
    src += source_stride;
    dst += row_bytes;
  }
  auto image = RgbaImage::from_pixels(region->w, region->h, std::move(out));
  if (!image) return std::unexpected(CropError::other("invalid rgba buffer"));
  return std::move(*image);
}

std::expected<std::vector<std::uint8_t>, CropError> crop_to_png(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
    RegionRect rect) {
  auto image = crop_rgba(pixels, width, height, rect);
  if (!image) return std::unexpected(std::move(image.error()));
  auto png = encode_png(*image);
  // The encoder's text becomes the detail of an Other error, which to_string prefixes with "crop
  // failed: ".
  if (!png) return std::unexpected(CropError::other(std::move(png.error())));
  return std::move(*png);
}

}  // namespace qel::core
