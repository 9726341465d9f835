// The OCR prescale: factor rule, Lanczos3 resize and unsharp mask, all in f32.
#include "app/ocr/prescale.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <glintocr/numeric.hpp>
#include <numbers>

#include "qel/core/png.hpp"

namespace qel::app {
namespace {

using core::kRgbaBytesPerPixel;
using core::RgbaImage;

// Resizes and sharpens images before recognition. prescale_image asks prescale_size for the target
// size, resamples with resize_lanczos3 when that size differs, and passes the result through
// unsharpen in either case; prescale_for_ocr wraps this in PNG decoding and encoding. The resize
// computes its weights once per output row and column with lanczos_taps, then applies them in two
// passes over float data. No state outlives a call.
constexpr float kLanczosLobes = 3.0f;

float sinc(float x) {
  // The limit of sin(a) / a at zero, which the division itself would turn into NaN.
  if (x == 0.0f) return 1.0f;
  const float a = x * std::numbers::pi_v<float>;
  return std::sin(a) / a;
}

float lanczos3(float x) {
  return std::fabs(x) < kLanczosLobes ? sinc(x) * sinc(x / kLanczosLobes) : 0.0f;
}

// Per output index: the first source index and its normalised weights.
struct Taps {
  std::vector<std::uint32_t> first;
  // The weights of output i are the range from begin[i] up to begin[i + 1]; the extra last entry
  // closes the range of the last output, so count needs no special case.
  std::vector<std::uint32_t> begin;  // into weights; one more entry than outputs
  std::vector<float> weights;
  std::size_t count(std::size_t i) const { return begin[i + 1] - begin[i]; }
};

// Builds the filter for one axis. Both lengths must be above 0, because they are divided and last
// - 1 is used as an upper bound.
Taps lanczos_taps(std::uint32_t source_len, std::uint32_t target_len) {
  Taps taps;
  taps.first.resize(target_len);
  taps.begin.resize(static_cast<std::size_t>(target_len) + 1);
  const float ratio = static_cast<float>(source_len) / static_cast<float>(target_len);
  // Shrinking widens the kernel by the reduction ratio so every source pixel contributes.
  const float stretch = ratio < 1.0f ? 1.0f : ratio;
  const float support = kLanczosLobes * stretch;
  const auto last = static_cast<std::int64_t>(source_len);
  for (std::uint32_t out = 0; out < target_len; ++out) {
    // Enlarging 100 pixels to 200 gives ratio 0.5 and support 3. Output 0 has its centre at 0.25,
    // so the unclamped range is -3 up to 4; clamping leaves source pixels 0 to 3, and the weights
    // are computed around at = -0.25.
    const float centre = (static_cast<float>(out) + 0.5f) * ratio;
    const std::int64_t left = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::floor(centre - support)), 0, last - 1);
    // The right end is exclusive. The lower bound left + 1 guarantees at least one tap, and the
    // upper bound keeps the reads inside the source.
    const std::int64_t right = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::ceil(centre + support)), left + 1, last);
    // Centre-aligned: source pixel i sits at i + 0.5.
    const float at = centre - 0.5f;
    taps.first[out] = static_cast<std::uint32_t>(left);
    taps.begin[out] = static_cast<std::uint32_t>(taps.weights.size());
    float sum = 0.0f;
    for (std::int64_t i = left; i < right; ++i) {
      const float w = lanczos3((static_cast<float>(i) - at) / stretch);
      taps.weights.push_back(w);
      sum += w;
    }
    const std::size_t from = taps.begin[out];
    if (sum == 0.0f) {
      // Cannot happen with a centre tap in reach; keep the nearest pixel rather than divide by 0.
      std::fill(taps.weights.begin() + static_cast<std::ptrdiff_t>(from), taps.weights.end(), 0.0f);
      taps.weights[from] = 1.0f;
    } else {
      // Dividing by the sum makes the weights add up to 1, so flat areas keep their brightness,
      // also at the borders where part of the kernel was clamped away.
      for (std::size_t k = from; k < taps.weights.size(); ++k) taps.weights[k] /= sum;
    }
  }
  taps.begin[target_len] = static_cast<std::uint32_t>(taps.weights.size());
  return taps;
}

std::uint32_t scaled_side(float factor, std::uint32_t side) {
  const float v = std::round(factor * static_cast<float>(side));
  // At least one pixel remains, so a very thin image cannot shrink to nothing: a side of 2 at
  // factor 0.2 rounds to 0 and becomes 1.
  return std::max<std::uint32_t>(glintocr::saturating_u32(v), 1);
}

// Weights for the offsets -1, 0 and 1, scaled to add up to 1. With sigma 0.55 the side term is
// exp(-1 / 0.605), about 0.19, which gives roughly 0.14, 0.72 and 0.14.
std::array<float, 3> gaussian_taps() {
  const float s2 = 2.0f * kUnsharpSigma * kUnsharpSigma;
  const float side = std::exp(-1.0f / s2);
  const float centre = 1.0f;  // exp(0)
  const float sum = side + centre + side;
  return {side / sum, centre / sum, side / sum};
}

}  // namespace

std::string PrescaleError::text() const {
  switch (kind) {
    case PrescaleErrorKind::DecodeFailed:
      return "decode failed: " + detail;
    case PrescaleErrorKind::EncodeFailed:
      return "encode failed: " + detail;
    case PrescaleErrorKind::Empty:
      return "image is empty";
  }
  return "image is empty";
}

ScaledSize prescale_size(std::uint32_t width, std::uint32_t height,
                         std::optional<std::uint32_t> width_limit) {
  // Height decides first: 90 rows give 180 / 90 = 2, and 50 rows give 3.6, held to 3. The width
  // rule applies only from 180 rows up, so 600 x 400 gets factor 1.35 and becomes 810 x 540.
  float s = 1.0f;
  if (height < kPrescaleTargetHeightPx) {
    s = std::clamp(static_cast<float>(kPrescaleTargetHeightPx) / static_cast<float>(height), 1.0f,
                   kPrescaleMaxFactor);
  } else if (width < kPrescaleNarrowWidthPx) {
    s = kPrescaleNarrowFactor;
  }
  if (width_limit && *width_limit != 0) {
    // The limit can only lower the factor. A 1500 x 100 image wants 1.8, but a limit of 2400
    // allows 1.6, giving 2400 x 160; a 3000-pixel width is reduced by 0.8.
    const float g = static_cast<float>(*width_limit) / static_cast<float>(width);
    if (!std::isnan(g)) s = std::min(s, g);
  }
  // The no-resize band takes precedence over the width limit: 2440 pixels against a limit of 2400
  // give about 0.984, so the image stays at 2440.
  if (!(s > kPrescaleKeepHigh || s < kPrescaleKeepLow)) return {width, height};
  return {scaled_side(s, width), scaled_side(s, height)};
}

// The passes are independent per element; the full vectoriser turns the row loops into SIMD
// without changing any sum or its order. Contraction stays off.
#pragma GCC push_options
#pragma GCC optimize("tree-vectorize", "fp-contract=off")
RgbaImage resize_lanczos3(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  if (image.width() == width && image.height() == height) return image;
  if (image.empty() || width == 0 || height == 0) {
    return RgbaImage::filled(width, height, 0, 0, 0, 0);
  }
  const std::uint32_t src_w = image.width();
  const std::size_t row_len = static_cast<std::size_t>(src_w) * kRgbaBytesPerPixel;
  // The first set of taps is indexed by output row, the second by output column; the source width
  // plays no part in the vertical weights.
  const Taps rows = lanczos_taps(image.height(), height);
  const Taps cols = lanczos_taps(src_w, width);

  // Vertical pass to the new height at the old width, kept in f32.
  std::vector<float> mid(row_len * height, 0.0f);
  const auto in = image.pixels();
  for (std::uint32_t y = 0; y < height; ++y) {
    // __restrict promises the compiler that the float row and the source bytes do not overlap,
    // which the vectorised inner loop depends on. They are separate buffers, and that must stay
    // so.
    float* __restrict acc = mid.data() + row_len * y;
    const float* wy = rows.weights.data() + rows.begin[y];
    for (std::size_t k = 0; k < rows.count(y); ++k) {
      // Each source row is added whole, scaled by its one weight, so the pass walks memory row by
      // row instead of jumping down columns.
      const float w = wy[k];
      const std::uint8_t* __restrict src =
          in.data() + image.offset(0, rows.first[y] + static_cast<std::uint32_t>(k));
      for (std::size_t i = 0; i < row_len; ++i) acc[i] += w * static_cast<float>(src[i]);
    }
  }

  // Horizontal pass to the new width; clamped, then rounded half away from zero.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * kRgbaBytesPerPixel);
  std::uint8_t* dst = out.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* row = mid.data() + row_len * y;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* wx = cols.weights.data() + cols.begin[x];
      const float* px = row + static_cast<std::size_t>(cols.first[x]) * kRgbaBytesPerPixel;
      float r = 0.0f, g = 0.0f, b = 0.0f, a = 0.0f;
      for (std::size_t k = 0; k < cols.count(x); ++k, px += kRgbaBytesPerPixel) {
        r += wx[k] * px[0];
        g += wx[k] * px[1];
        b += wx[k] * px[2];
        a += wx[k] * px[3];
      }
      // Lanczos weights have negative lobes, so a sum next to a sharp edge can fall below 0 or
      // rise above 255; it is clamped before the conversion to a byte.
      dst[0] = glintocr::round_to_u8(std::clamp(r, 0.0f, 255.0f));
      dst[1] = glintocr::round_to_u8(std::clamp(g, 0.0f, 255.0f));
      dst[2] = glintocr::round_to_u8(std::clamp(b, 0.0f, 255.0f));
      dst[3] = glintocr::round_to_u8(std::clamp(a, 0.0f, 255.0f));
      dst += kRgbaBytesPerPixel;
    }
  }
  return *RgbaImage::from_pixels(width, height, std::move(out));
}

// Blurs horizontally and then vertically, and adds the difference between original and blur back
// to the original. Output goes to a separate buffer, so sharpened pixels do not feed the blur of
// later ones.
RgbaImage unsharpen(const RgbaImage& image) {
  if (image.empty()) return image;
  const std::array<float, 3> w = gaussian_taps();
  const std::uint32_t width = image.width(), height = image.height();
  const std::size_t row_len = static_cast<std::size_t>(width) * kRgbaBytesPerPixel;
  const auto in = image.pixels();

  // Horizontal blur of one source row into f32, the edge pixels repeated.
  auto blur_row = [&](std::uint32_t y, float* __restrict acc) {
    const std::uint8_t* src = in.data() + image.offset(0, y);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t l = x == 0 ? 0 : x - 1;
      const std::uint32_t r = x + 1 < width ? x + 1 : x;
      for (std::size_t c = 0; c < kRgbaBytesPerPixel; ++c) {
        acc[x * kRgbaBytesPerPixel + c] =
            w[0] * static_cast<float>(src[l * kRgbaBytesPerPixel + c]) +
            w[1] * static_cast<float>(src[x * kRgbaBytesPerPixel + c]) +
            w[2] * static_cast<float>(src[r * kRgbaBytesPerPixel + c]);
      }
    }
  };

  // Three horizontally blurred rows in a ring: y - 1, y, y + 1.
  std::vector<float> ring(row_len * 3);
  // Row y lives in slot y % 3, so any three consecutive rows have distinct slots and no data is
  // shifted between iterations.
  auto ring_row = [&](std::uint32_t y) { return ring.data() + row_len * (y % 3); };
  // The loop only blurs the row below the current one, so row 0 has to be ready before it starts.
  blur_row(0, ring_row(0));

  std::vector<std::uint8_t> out(in.size());
  for (std::uint32_t y = 0; y < height; ++y) {
    if (y + 1 < height) blur_row(y + 1, ring_row(y + 1));  // overwrites row y - 2
    // At the top and bottom the current row stands in for the absent neighbour; in an image one
    // row high all three pointers name the same row.
    const float* __restrict up = ring_row(y == 0 ? 0 : y - 1);
    const float* __restrict mid = ring_row(y);
    const float* __restrict down = ring_row(y + 1 < height ? y + 1 : y);
    const std::uint8_t* src = in.data() + image.offset(0, y);
    std::uint8_t* dst = out.data() + image.offset(0, y);
    for (std::size_t i = 0; i < row_len; ++i) {
      const float blurred = w[0] * up[i] + w[1] * mid[i] + w[2] * down[i];
      const int orig = src[i];
      // The blur is rounded to a byte before the comparison. An original of 100 over a blur of 90
      // differs by 10 and becomes 110; over a blur of 99 the difference of 1 is within the
      // threshold and 100 stays. 250 over 240 would give 260 and is clamped to 255.
      const int diff = orig - static_cast<int>(glintocr::round_to_u8(blurred));
      dst[i] = static_cast<std::uint8_t>((diff > kUnsharpThreshold || diff < -kUnsharpThreshold)
                                             ? std::clamp(orig + diff, 0, 255)
                                             : orig);
    }
  }
  return *RgbaImage::from_pixels(width, height, std::move(out));
}
#pragma GCC pop_options

std::expected<RgbaImage, PrescaleError> prescale_image(const RgbaImage& image,
                                                       std::optional<std::uint32_t> width_limit) {
  if (image.empty()) return std::unexpected(PrescaleError{PrescaleErrorKind::Empty, {}});
  const ScaledSize size = prescale_size(image.width(), image.height(), width_limit);
  // An unchanged size skips the resampling but not the sharpening.
  if (size.width == image.width() && size.height == image.height()) return unsharpen(image);
  return unsharpen(resize_lanczos3(image, size.width, size.height));
}

std::expected<std::vector<std::uint8_t>, PrescaleError> prescale_for_ocr(
    std::span<const std::uint8_t> png, std::optional<std::uint32_t> width_limit) {
  auto decoded = core::decode_png(png);
  // The codec's error text becomes the detail of a PrescaleError, whose kind tells the decoding
  // step from the encoding step; an error of prescale_image passes through unchanged.
  if (!decoded) {
    return std::unexpected(PrescaleError{PrescaleErrorKind::DecodeFailed, decoded.error()});
  }
  auto scaled = prescale_image(*decoded, width_limit);
  if (!scaled) return std::unexpected(std::move(scaled.error()));
  auto encoded = core::encode_png(*scaled);
  if (!encoded) {
    return std::unexpected(PrescaleError{PrescaleErrorKind::EncodeFailed, encoded.error()});
  }
  return std::move(*encoded);
}

}  // namespace qel::app
