// Pixel operations on RGB images: triangle-filter resampling, turns, crops and placement.
#pragma once

#include <cstdint>
#include <glintocr/image.hpp>

namespace glintocr {

// Separable resampling with a triangle (linear) filter, vertical pass first. Output sample centres
// sit at half-pixel positions of the source grid; when shrinking, the support widens by the shrink
// factor so each output averages the source samples it covers. Intermediate values stay f32; final
// values are rounded half away from zero and clamped to 0..255. A same-size request copies.
// Both target sides must be non-zero, and so must the source's.
RgbImage resize_triangle(const RgbImage& image, std::uint32_t width, std::uint32_t height);

// A resize target side on the grid of 32 the detector takes: v truncated toward zero (saturating,
// NaN as 0), plus 16, cleared to a multiple of 32, and at least 32.
std::uint32_t round_to_grid32(float v) noexcept;

// Quarter turn counter-clockwise: the result is height wide and width high, and its pixel (x', y')
// is the source pixel (width - 1 - y', x').
RgbImage rotate_quarter_ccw(const RgbImage& image);

// Half turn: pixel (x, y) of the result is pixel (w - 1 - x, h - 1 - y) of the source.
RgbImage rotate_half(const RgbImage& image);

// Copy of the pixels x0 <= x < x1, y0 <= y < y1; the caller keeps the bounds inside the image.
RgbImage copy_rect(const RgbImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                   std::uint32_t y1);

// Copies `top` onto `base` with its top-left pixel at (x, y); parts outside `base` are cut off.
void place_onto(RgbImage& base, const RgbImage& top, std::uint32_t x, std::uint32_t y);

// A copy framed by `border` pixels on every side that repeat the nearest edge pixel.
RgbImage replicate_border(const RgbImage& image, std::uint32_t border);

}  // namespace glintocr
