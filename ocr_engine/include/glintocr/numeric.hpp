// Float-to-integer conversions that are defined for every input, and the IEEE 754 total order.
//
// A plain cast of NaN or of an out-of-range float is undefined behaviour; every such conversion in
// the engine goes through these helpers.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace glintocr {

// Truncation toward zero, clamped to [0, 2^32 - 1]; NaN gives 0.
constexpr std::uint32_t saturating_u32(float v) noexcept {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Truncation toward zero, clamped to [0, 2^64 - 1]; NaN gives 0.
constexpr std::uint64_t saturating_u64(float v) noexcept {
  if (!(v > 0.0f)) return 0;
  if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

constexpr std::uint64_t saturating_u64(double v) noexcept {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Truncation toward zero, clamped to the i64 range; NaN gives 0.
constexpr std::int64_t saturating_i64(float v) noexcept {
  if (v != v) return 0;
  if (v >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Truncation toward zero, clamped to [0, 255]; NaN gives 0.
constexpr std::uint8_t saturating_u8(float v) noexcept {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

// Round half away from zero, then clamp to [0, 255]: saturating_u8(std::round(v)) without the
// library call (pixel loops run it per sample). Truncation and the fraction are exact below 2^23.
constexpr std::uint8_t round_to_u8(float v) noexcept {
  if (!(v > 0.0f)) return 0;  // also NaN; negatives round to 0 or below
  if (v >= 254.5f) return 255;
  const auto whole = static_cast<std::uint32_t>(v);
  return static_cast<std::uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1u : 0u));
}

// A key whose unsigned order is the IEEE 754 total order of the float:
// -NaN < -inf < negatives < -0 < +0 < positives < +inf < +NaN.
constexpr std::uint32_t total_order_key(float v) noexcept {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

constexpr bool total_order_less(float a, float b) noexcept {
  return total_order_key(a) < total_order_key(b);
}

// max/min that return the other operand when one is NaN.
inline float max_ignoring_nan(float a, float b) noexcept { return std::fmax(a, b); }
inline float min_ignoring_nan(float a, float b) noexcept { return std::fmin(a, b); }

}  // namespace glintocr
