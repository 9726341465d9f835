// An owned float32 array of dynamic rank in standard row-major layout: the currency of the
// model runner. Inputs are NCHW; outputs take whatever shape the model answered with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace glintocr {

struct FloatArray {
  std::vector<std::uint64_t> shape;
  std::vector<float> data;  // product(shape) values, last axis fastest

  std::size_t rank() const noexcept { return shape.size(); }
  std::size_t size() const noexcept { return data.size(); }

  // Number of elements of `dims`, or none when the product overflows 64 bits or size_t.
  static std::optional<std::size_t> element_count(std::span<const std::uint64_t> dims) noexcept {
    std::uint64_t n = 1;
    for (std::uint64_t d : dims) {
      if (d != 0 && n > UINT64_MAX / d) return std::nullopt;
      n *= d;
    }
    if (n > SIZE_MAX) return std::nullopt;
    return static_cast<std::size_t>(n);
  }

  // An all-zero array of `dims`; the caller has checked that the element count fits.
  static FloatArray zeros(std::vector<std::uint64_t> dims) {
    FloatArray a;
    a.data.assign(element_count(dims).value_or(0), 0.0f);
    a.shape = std::move(dims);
    return a;
  }

  // Offset of [n, c, y, x] in a rank-4 array.
  std::size_t offset4(std::uint64_t n, std::uint64_t c, std::uint64_t y,
                      std::uint64_t x) const noexcept {
    return static_cast<std::size_t>(((n * shape[1] + c) * shape[2] + y) * shape[3] + x);
  }
};

}  // namespace glintocr
