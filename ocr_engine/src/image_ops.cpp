/*
 * Resizes, rotates, copies and frames interleaved RGB images, writing into a new image except in
 * place_onto, which changes its base. Resizing works out normalised filter weights for each axis
 * once and then applies them, rows first and columns second, rounding to bytes at the very end.
 * The rotation and border routines instead find the source pixel for each output pixel. Bounds are
 * mostly the caller's duty: copy_rect does no clipping, while place_onto trims what does not fit.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <glintocr/image_ops.hpp>
#include <glintocr/numeric.hpp>
#include <limits>
#include <vector>

namespace glintocr {
namespace {

// Normalised triangle-filter taps of every output sample along one axis, flattened.
struct Taps {
  std::vector<std::uint32_t> first;  // first source index of output o
  std::vector<std::uint32_t> begin;  // offset of output o's weights; one extra entry at the end
  std::vector<float> weights;

  std::size_t count(std::size_t o) const noexcept { return begin[o + 1] - begin[o]; }
};

// Sample centres sit at half indices, and the filter widens with the scale when shrinking so that
// every source sample contributes. Going from 4 to 2, output 0 has centre 1 and support 2, which
// gives raw weights 0.75, 0.75 and 0.25, divided by their sum 1.75. Both lengths must be above
// zero, which resize_triangle checks first.
Taps triangle_taps(std::uint32_t source_len, std::uint32_t target_len) {
  Taps taps;
  taps.first.resize(target_len);
  taps.begin.resize(static_cast<std::size_t>(target_len) + 1);
  const float scale = static_cast<float>(source_len) / static_cast<float>(target_len);
  const float support = std::max(1.0f, scale);
  // Holds the exclusive end, one past the last sample.
  const auto last_index = static_cast<std::int64_t>(source_len);
  for (std::uint32_t o = 0; o < target_len; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * scale;
    std::int64_t lo = saturating_i64(std::floor(centre - support));
    std::int64_t hi = saturating_i64(std::ceil(centre + support));
    lo = std::clamp<std::int64_t>(lo, 0, last_index - 1);
    // Keeping hi above lo guarantees at least one tap, so the fallback below has a weight to set.
    hi = std::clamp<std::int64_t>(hi, lo + 1, last_index);
    taps.first[o] = static_cast<std::uint32_t>(lo);
    const std::size_t start = taps.weights.size();
    taps.begin[o] = static_cast<std::uint32_t>(start);
    float sum = 0.0f;
    for (std::int64_t i = lo; i < hi; ++i) {
      const float w =
          std::max(0.0f, 1.0f - std::fabs(static_cast<float>(i) + 0.5f - centre) / support);
      taps.weights.push_back(w);
      sum += w;
    }
    if (sum > 0.0f) {
      // Taps cut off at the image edge would otherwise sum to less than the full weight and darken
      // the border.
      for (std::size_t k = start; k < taps.weights.size(); ++k) taps.weights[k] /= sum;
    } else {
      // No tap reaches the centre (cannot happen with in-range centres); take the nearest sample.
      std::fill(taps.weights.begin() + static_cast<std::ptrdiff_t>(start), taps.weights.end(),
                0.0f);
      taps.weights[start] = 1.0f;
    }
  }
  taps.begin[target_len] = static_cast<std::uint32_t>(taps.weights.size());
  return taps;
}

}  // namespace

// The row passes are independent per element; the full vectoriser (not -O2's very cheap one) turns
// them into SIMD without changing any sum or its order. Contraction stays off.
#pragma GCC push_options
#pragma GCC optimize("tree-vectorize", "fp-contract=off")
RgbImage resize_triangle(const RgbImage& image, std::uint32_t width, std::uint32_t height) {
  // An unchanged size returns a plain copy, with no filtering loss.
  if (image.width == width && image.height == height) return image;
  if (image.empty() || width == 0 || height == 0) return RgbImage::black(width, height);

  const std::size_t row_len = static_cast<std::size_t>(image.width) * kRgbChannels;
  const Taps rows = triangle_taps(image.height, height);
  const Taps cols = triangle_taps(image.width, width);

  // Vertical pass into one f32 row at a time, then the horizontal pass from it.
  std::vector<float> mid(row_len);
  RgbImage result = RgbImage::black(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    // The row buffer is reused for each output row and added to, so it has to be cleared first. It
    // keeps unrounded floats at the source width.
    std::fill(mid.begin(), mid.end(), 0.0f);
    const float* wy = rows.weights.data() + rows.begin[y];
    for (std::size_t k = 0; k < rows.count(y); ++k) {
      const float w = wy[k];
      float* __restrict acc = mid.data();
      const std::uint8_t* __restrict in =
          image.pixel(0, rows.first[y] + static_cast<std::uint32_t>(k));
      for (std::size_t i = 0; i < row_len; ++i) acc[i] += w * static_cast<float>(in[i]);
    }
    std::uint8_t* out = result.pixel(0, y);
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* wx = cols.weights.data() + cols.begin[x];
      const float* px = mid.data() + static_cast<std::size_t>(cols.first[x]) * kRgbChannels;
      float r = 0.0f, g = 0.0f, b = 0.0f;
      for (std::size_t k = 0; k < cols.count(x); ++k, px += kRgbChannels) {
        r += wx[k] * px[0];
        g += wx[k] * px[1];
        b += wx[k] * px[2];
      }
      out[0] = round_to_u8(r);
      out[1] = round_to_u8(g);
      out[2] = round_to_u8(b);
      out += kRgbChannels;
    }
  }
  return result;
}
#pragma GCC pop_options

// Rounds to the nearest multiple of 32, with halves going up and 32 as the minimum: 47 gives 32,
// 48 gives 64 and 0 gives 32. The test before adding 16 stops values near the 32-bit maximum from
// wrapping to a tiny side.
std::uint32_t round_to_grid32(float v) noexcept {
  constexpr std::uint32_t kGrid = 32;
  std::uint32_t n = saturating_u32(v);
  n = n > std::numeric_limits<std::uint32_t>::max() - 16 ? std::numeric_limits<std::uint32_t>::max()
                                                         : n + 16;
  n &= ~(kGrid - 1);
  return n < kGrid ? kGrid : n;
}

// Width and height swap, and the top right source pixel becomes the top left one.
// warp_quadrilateral builds its quarter-turn matrix from this same index rule, so the two must
// change together.
RgbImage rotate_quarter_ccw(const RgbImage& image) {
  RgbImage turned = RgbImage::black(image.height, image.width);
  for (std::uint32_t y = 0; y < turned.height; ++y) {
    for (std::uint32_t x = 0; x < turned.width; ++x) {
      const std::uint8_t* in = image.pixel(image.width - 1 - y, x);
      std::copy_n(in, kRgbChannels, turned.pixel(x, y));
    }
  }
  return turned;
}

RgbImage rotate_half(const RgbImage& image) {
  RgbImage turned = RgbImage::black(image.width, image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* in = image.pixel(image.width - 1 - x, image.height - 1 - y);
      std::copy_n(in, kRgbChannels, turned.pixel(x, y));
    }
  }
  return turned;
}

// The rectangle excludes x1 and y1 and must lie inside the image. The corners must be in order,
// because the unsigned size would wrap otherwise; fallback_crop rejects such bounds before
// calling.
RgbImage copy_rect(const RgbImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                   std::uint32_t y1) {
  RgbImage crop = RgbImage::black(x1 - x0, y1 - y0);
  const std::size_t row_bytes = static_cast<std::size_t>(crop.width) * kRgbChannels;
  for (std::uint32_t y = 0; y < crop.height; ++y) {
    std::copy_n(image.pixel(x0, y0 + y), row_bytes, crop.pixel(0, y));
  }
  return crop;
}

void place_onto(RgbImage& base, const RgbImage& top, std::uint32_t x, std::uint32_t y) {
  // Also protects the subtractions below from wrapping. Past this point an overhanging image is
  // trimmed: a top 8 wide placed at x = 5 on a base 10 wide copies 5 columns.
  if (x >= base.width || y >= base.height) return;
  const std::uint32_t w = std::min(top.width, base.width - x);
  const std::uint32_t h = std::min(top.height, base.height - y);
  const std::size_t row_bytes = static_cast<std::size_t>(w) * kRgbChannels;
  for (std::uint32_t r = 0; r < h; ++r)
    std::copy_n(top.pixel(0, r), row_bytes, base.pixel(x, y + r));
}

RgbImage replicate_border(const RgbImage& image, std::uint32_t border) {
  RgbImage framed = RgbImage::black(image.width + 2 * border, image.height + 2 * border);
  // With no pixels to repeat the frame stays black, and the clamps below would have an upper bound
  // of -1.
  if (image.empty()) return framed;
  const std::int64_t w1 = static_cast<std::int64_t>(image.width) - 1;
  const std::int64_t h1 = static_cast<std::int64_t>(image.height) - 1;
  for (std::uint32_t j = 0; j < framed.height; ++j) {
    const auto sy = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(static_cast<std::int64_t>(j) - border, 0, h1));
    for (std::uint32_t i = 0; i < framed.width; ++i) {
      const auto sx = static_cast<std::uint32_t>(
          std::clamp<std::int64_t>(static_cast<std::int64_t>(i) - border, 0, w1));
      std::copy_n(image.pixel(sx, sy), kRgbChannels, framed.pixel(i, j));
    }
  }
  return framed;
}

}  // namespace glintocr
