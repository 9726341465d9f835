/*
 * Checks float conversions and ordering at the values where plain C++ casts and comparisons are
 * undefined or unhelpful: NaN, infinities, signed zeros and the edges of integer ranges. The
 * rounding test leans on saturating_u8, which the conversion test verifies separately.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <glintocr/numeric.hpp>
#include <limits>
#include <vector>

namespace glintocr {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Numeric, SaturatingConversions) {
  struct Case {
    float v;
    std::uint32_t u32;
    std::int64_t i64;
    std::uint8_t u8;
  };
  // NaN becomes 0, values out of range clamp to the nearest limit, and fractions are cut towards
  // zero: -3.7 gives -3 as a signed value but 0 as an unsigned one.
  const Case cases[] = {
      {kNaN, 0, 0, 0},
      {-kInf, 0, std::numeric_limits<std::int64_t>::min(), 0},
      {-3.7f, 0, -3, 0},
      {0.99f, 0, 0, 0},
      {255.9f, 255, 255, 255},
      {4294967040.0f, 4294967040u, 4294967040, 255},  // the largest float below 2^32
      {4294967296.0f, 4294967295u, 4294967296, 255},
      {kInf, 4294967295u, std::numeric_limits<std::int64_t>::max(), 255},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_u32(c.v), c.u32) << c.v;
    EXPECT_EQ(saturating_i64(c.v), c.i64) << c.v;
    EXPECT_EQ(saturating_u8(c.v), c.u8) << c.v;
  }
  EXPECT_EQ(saturating_u64(kNaN), 0u);
  EXPECT_EQ(saturating_u64(1e30f), std::numeric_limits<std::uint64_t>::max());
}

TEST(Numeric, RoundToU8MatchesRoundHalfAwayFromZero) {
  // 0.49999997f is the float just below 0.5. Adding 0.5 to it in float gives 1.0, so rounding by
  // add-and-truncate would fail here.
  std::vector<float> values = {kNaN,        -kInf,  -0.5f,  -0.49999997f, -0.0f,      0.0f,
                               0.49999997f, 0.5f,   1.5f,   2.5f,         254.49998f, 254.5f,
                               254.50002f,  255.0f, 300.0f, kInf};
  // The step is 1/32, which floats hold exactly, so the sweep lands on every half without drift.
  for (float v = -2.0f; v < 258.0f; v += 0.03125f) values.push_back(v);
  for (float v : values) {
    EXPECT_EQ(round_to_u8(v), saturating_u8(std::round(v))) << v;
  }
  EXPECT_EQ(round_to_u8(0.5f), 1);  // not to even
  EXPECT_EQ(round_to_u8(2.5f), 3);
}

TEST(Numeric, TotalOrder) {
  // Unlike operator<, this order separates -0 from +0 and gives NaN a place at either end by its
  // sign.
  const std::vector<float> ascending = {-kNaN, -kInf, -1.0f, -0.0f, 0.0f, 1e-45f, 1.0f, kInf, kNaN};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(total_order_less(ascending[i], ascending[i + 1])) << i;
    EXPECT_FALSE(total_order_less(ascending[i + 1], ascending[i])) << i;
  }
  EXPECT_FALSE(total_order_less(1.0f, 1.0f));
}

}  // namespace
}  // namespace glintocr
