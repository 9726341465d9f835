#include <glintocr/image_ops.hpp>
#include <glintocr/numeric.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace glintocr {
namespace {

// Normalised triangle-filter taps of one output sample along one axis.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

std::vector<Taps> triangle_taps(std::uint32_t source_len, std::uint32_t target_len) {
  std::vector<Taps> taps(target_len);
  const float scale = static_cast<float>(source_len) / static_cast<float>(target_len);
  const float support = std::max(1.0f, scale);
  const auto last_index = static_cast<std::int64_t>(source_len);
  for (std::uint32_t o = 0; o < target_len; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * scale;
    std::int64_t lo = saturating_i64(std::floor(centre - support));
    std::int64_t hi = saturating_i64(std::ceil(centre + support));
    lo = std::clamp<std::int64_t>(lo, 0, last_index - 1);
    hi = std::clamp<std::int64_t>(hi, lo + 1, last_index);
    Taps& t = taps[o];
    t.first = static_cast<std::uint32_t>(lo);
    t.weights.reserve(static_cast<std::size_t>(hi - lo));
    float sum = 0.0f;
    for (std::int64_t i = lo; i < hi; ++i) {
      const float w = std::max(0.0f, 1.0f - std::fabs(static_cast<float>(i) + 0.5f - centre) / support);
      t.weights.push_back(w);
      sum += w;
    }
    if (sum > 0.0f) {
      for (float& w : t.weights) w /= sum;
    } else {
      // No tap reaches the centre (cannot happen with in-range centres); take the nearest sample.
      std::fill(t.weights.begin(), t.weights.end(), 0.0f);
      t.weights.front() = 1.0f;
    }
  }
  return taps;
}

}  // namespace

RgbImage resize_triangle(const RgbImage& image, std::uint32_t width, std::uint32_t height) {
  if (image.width == width && image.height == height) return image;
  if (image.empty() || width == 0 || height == 0) return RgbImage::black(width, height);

  const std::size_t src_w = image.width;
  const std::vector<Taps> rows = triangle_taps(image.height, height);
  const std::vector<Taps> cols = triangle_taps(image.width, width);

  // Vertical pass: height rows of the source width, kept in f32.
  std::vector<float> mid(src_w * height * kRgbChannels, 0.0f);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps& t = rows[y];
    float* out = mid.data() + static_cast<std::size_t>(y) * src_w * kRgbChannels;
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float w = t.weights[k];
      const std::uint8_t* in = image.pixel(0, t.first + static_cast<std::uint32_t>(k));
      for (std::size_t i = 0; i < src_w * kRgbChannels; ++i) out[i] += w * static_cast<float>(in[i]);
    }
  }

  RgbImage result = RgbImage::black(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* in = mid.data() + static_cast<std::size_t>(y) * src_w * kRgbChannels;
    for (std::uint32_t x = 0; x < width; ++x) {
      const Taps& t = cols[x];
      float acc[kRgbChannels] = {0.0f, 0.0f, 0.0f};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const float w = t.weights[k];
        const float* px = in + (t.first + k) * kRgbChannels;
        for (std::size_t c = 0; c < kRgbChannels; ++c) acc[c] += w * px[c];
      }
      std::uint8_t* out = result.pixel(x, y);
      for (std::size_t c = 0; c < kRgbChannels; ++c) out[c] = round_to_u8(acc[c]);
    }
  }
  return result;
}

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

RgbImage copy_rect(const RgbImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
  RgbImage crop = RgbImage::black(x1 - x0, y1 - y0);
  const std::size_t row_bytes = static_cast<std::size_t>(crop.width) * kRgbChannels;
  for (std::uint32_t y = 0; y < crop.height; ++y) {
    std::copy_n(image.pixel(x0, y0 + y), row_bytes, crop.pixel(0, y));
  }
  return crop;
}

void place_onto(RgbImage& base, const RgbImage& top, std::uint32_t x, std::uint32_t y) {
  if (x >= base.width || y >= base.height) return;
  const std::uint32_t w = std::min(top.width, base.width - x);
  const std::uint32_t h = std::min(top.height, base.height - y);
  const std::size_t row_bytes = static_cast<std::size_t>(w) * kRgbChannels;
  for (std::uint32_t r = 0; r < h; ++r) std::copy_n(top.pixel(0, r), row_bytes, base.pixel(x, y + r));
}

RgbImage replicate_border(const RgbImage& image, std::uint32_t border) {
  RgbImage framed = RgbImage::black(image.width + 2 * border, image.height + 2 * border);
  if (image.empty()) return framed;
  const std::int64_t w1 = static_cast<std::int64_t>(image.width) - 1;
  const std::int64_t h1 = static_cast<std::int64_t>(image.height) - 1;
  for (std::uint32_t j = 0; j < framed.height; ++j) {
    const auto sy = static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(j) - border, 0, h1));
    for (std::uint32_t i = 0; i < framed.width; ++i) {
      const auto sx = static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(i) - border, 0, w1));
      std::copy_n(image.pixel(sx, sy), kRgbChannels, framed.pixel(i, j));
    }
  }
  return framed;
}

}  // namespace glintocr
