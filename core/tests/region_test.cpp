/*
 * Checks cutting a selection out of a captured RGBA image and turning it into a PNG. A rectangle
 * with signed origin is first clamped to the image; crop_rgba then copies the clamped rows, and
 * crop_to_png encodes that copy. The crop tests use images whose pixels spell out their own
 * coordinates, so a crop taken from the wrong place cannot compare equal. The remaining tests
 * cover the PNG codec's refusals and the size and move rules of RgbaImage, which the crops are
 * returned in.
 */
#include "qel/core/region.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>

#include "qel/core/png.hpp"

namespace {

using qel::core::ClampedRegion;
using qel::core::CropError;
using qel::core::CropErrorKind;
using qel::core::RegionRect;
using qel::core::RgbaImage;

constexpr std::int32_t kMinI32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMaxI32 = std::numeric_limits<std::int32_t>::max();
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr const char* kEmptyText = "selection is empty or fully outside the captured image";

// Pixel (x, y) holds bytes that name its position, so a wrong offset shows.
std::vector<std::uint8_t> positional_pixels(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Each coordinate takes two bytes, low byte first, because the test images are wider than
      // 256: column 256 is stored as 0, 1 and stays distinct from column 0. Positions are unique
      // up to 65535 in each direction.
      std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(x >> 8);
      p[2] = static_cast<std::uint8_t>(y);
      p[3] = static_cast<std::uint8_t>(y >> 8);
    }
  }
  return px;
}

// Compares the crop row by row with the source, where row y of the crop starts at pixel (r.y + y)
// * src_w + r.x. The size checks come first so that the loop does not read past a smaller crop. A
// fatal assertion here leaves only this helper; the calling test carries on.
void expect_is_region_of(const RgbaImage& crop, const std::vector<std::uint8_t>& src,
                         std::uint32_t src_w, ClampedRegion r) {
  ASSERT_EQ(crop.width(), r.w);
  ASSERT_EQ(crop.height(), r.h);
  for (std::uint32_t y = 0; y < r.h; ++y) {
    const std::uint8_t* expected = src.data() + ((std::size_t{r.y} + y) * src_w + r.x) * 4;
    ASSERT_EQ(std::memcmp(crop.row(y).data(), expected, std::size_t{r.w} * 4), 0) << "row " << y;
  }
}

// The right and bottom edges are exclusive and need more than 32 bits. The smallest i32 plus the
// largest u32 is 2147483647, which covers the whole image, while the smallest i32 plus the largest
// i32 is -1, which ends left of it. A rectangle at x = -100 with width 100 ends exactly at 0 and
// so contains no pixel.
TEST(ClampRegion, CutsToTheImageOrGivesNothing) {
  struct Case {
    const char* name;
    RegionRect rect;
    std::uint32_t width, height;
    std::optional<ClampedRegion> expected;
  };
  const Case cases[] = {
      {"inside", {10, 20, 30, 40}, 1920, 1080, ClampedRegion{10, 20, 30, 40}},
      {"sticks out top-left", {-50, -50, 100, 100}, 1920, 1080, ClampedRegion{0, 0, 50, 50}},
      {"sticks out bottom-right",
       {1900, 1070, 100, 100},
       1920,
       1080,
       ClampedRegion{1900, 1070, 20, 10}},
      {"full u32 width", {0, 0, kMaxU32, 10}, 1920, 1080, ClampedRegion{0, 0, 1920, 10}},
      {"max i32 plus max u32", {kMaxI32, kMaxI32, kMaxU32, kMaxU32}, 1920, 1080, std::nullopt},
      {"min i32 plus max u32 covers all",
       {kMinI32, kMinI32, kMaxU32, kMaxU32},
       1920,
       1080,
       ClampedRegion{0, 0, 1920, 1080}},
      {"min i32 ends left of image",
       {kMinI32, 0, static_cast<std::uint32_t>(kMaxI32), 10},
       1920,
       1080,
       std::nullopt},
      {"zero width", {10, 10, 0, 10}, 1920, 1080, std::nullopt},
      {"zero height", {10, 10, 10, 0}, 1920, 1080, std::nullopt},
      {"wholly left", {-100, 10, 100, 10}, 1920, 1080, std::nullopt},
      {"wholly above", {10, -100, 10, 100}, 1920, 1080, std::nullopt},
      {"wholly right", {1920, 10, 10, 10}, 1920, 1080, std::nullopt},
      {"wholly below", {10, 1080, 10, 10}, 1920, 1080, std::nullopt},
      {"image width 0", {0, 0, 10, 10}, 0, 1080, std::nullopt},
      {"image height 0", {0, 0, 10, 10}, 1920, 0, std::nullopt},
      {"largest image",
       {-1, -1, kMaxU32, kMaxU32},
       2147483647,
       2147483647,
       ClampedRegion{0, 0, 2147483647, 2147483647}},
      {"one pixel at the corner", {1919, 1079, 1, 1}, 1920, 1080, ClampedRegion{1919, 1079, 1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qel::core::clamp_region(c.rect, c.width, c.height), c.expected) << c.name;
  }
}

TEST(CropRgba, CopiesExactlyTheClampedPixels) {
  constexpr std::uint32_t w = 300, h = 200;
  const auto src = positional_pixels(w, h);
  // In turn these clamp to 50x50 at the origin, 300x10, the single corner pixel, an interior block
  // left as it is, and the full image.
  const RegionRect rects[] = {
      {-50, -50, 100, 100}, {0, 0, kMaxU32, 10}, {299, 199, 5, 5}, {123, 45, 67, 89}, {0, 0, w, h}};
  for (const RegionRect& rect : rects) {
    const auto region = qel::core::clamp_region(rect, w, h);
    ASSERT_TRUE(region);
    auto crop = qel::core::crop_rgba(src, w, h, rect);
    ASSERT_TRUE(crop) << qel::core::to_string(crop.error());
    expect_is_region_of(*crop, src, w, *region);
  }
}

TEST(CropRgba, ChecksTheBufferAfterTheClamp) {
  constexpr std::uint32_t w = 40, h = 30;
  const auto src = positional_pixels(w, h);
  const std::span<const std::uint8_t> short_by_one(src.data(), src.size() - 1);

  // The whole image must be present, not just the selected part: 40 * 30 * 4 is 4800 bytes, and
  // 4799 are refused although the 10x10 selection lies well inside them.
  auto bad = qel::core::crop_rgba(short_by_one, w, h, {0, 0, 10, 10});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CropErrorKind::Other);
  EXPECT_EQ(qel::core::to_string(bad.error()), "crop failed: invalid rgba buffer");
  EXPECT_EQ(qel::core::to_error(bad.error()).message(), "crop failed: invalid rgba buffer");

  // An empty selection wins over a bad buffer, and an image of width 0 is always empty.
  for (auto [width, rect] :
       {std::pair{w, RegionRect{0, 0, 0, 10}}, std::pair{0u, RegionRect{0, 0, 10, 10}}}) {
    auto empty = qel::core::crop_rgba(short_by_one, width, h, rect);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), CropError::empty_selection());
    EXPECT_EQ(qel::core::to_string(empty.error()), kEmptyText);
  }

  // A huge claimed size on a small buffer is refused, not read past or overflowed.
  auto huge = qel::core::crop_rgba(src, kMaxU32, kMaxU32, {0, 0, 1, 1});
  // Four bytes for each of 4294967295 * 4294967295 pixels is more than 64 bits can hold, so a
  // wrapped product could look small enough to fit the buffer.
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().detail(), "invalid rgba buffer");

  // Surplus bytes are ignored.
  auto longer = src;
  longer.resize(src.size() + 17, 0xEE);
  // The selection starts at (30, 20) in a 40x30 image, which leaves 10x10 pixels.
  auto ok = qel::core::crop_rgba(longer, w, h, {30, 20, 100, 100});
  ASSERT_TRUE(ok);
  expect_is_region_of(*ok, src, w, {30, 20, 10, 10});
}

TEST(CropToPng, EncodesTheCropAsRgbaPng) {
  constexpr std::uint32_t w = 64, h = 48;
  const auto src = positional_pixels(w, h);
  // Columns -5 to 24 clamp to 0 to 24 and rows 10 to 109 clamp to 10 to 47, hence the 25x38 image
  // expected below.
  auto png = qel::core::crop_to_png(src, w, h, {-5, 10, 30, 100});
  ASSERT_TRUE(png) << qel::core::to_string(png.error());
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ASSERT_GE(png->size(), sizeof signature);
  EXPECT_EQ(std::memcmp(png->data(), signature, sizeof signature), 0);
  // The signature takes 8 bytes and the chunk length and type another 8; width and height fill
  // bytes 16 to 23, so the bit depth is byte 24 and the colour type byte 25.
  EXPECT_EQ((*png)[25], 6) << "colour type RGBA";
  EXPECT_EQ((*png)[24], 8) << "8 bits a channel";

  auto decoded = qel::core::decode_png(*png);
  ASSERT_TRUE(decoded) << decoded.error();
  auto crop = qel::core::crop_rgba(src, w, h, {-5, 10, 30, 100});
  ASSERT_TRUE(crop);
  EXPECT_EQ(decoded->width(), 25u);
  EXPECT_EQ(decoded->height(), 38u);
  EXPECT_TRUE(std::ranges::equal(decoded->pixels(), crop->pixels()));

  // Column w is the first one past the right edge, so nothing is left after clamping.
  auto empty = qel::core::crop_to_png(src, w, h, {w, 0, 5, 5});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), CropErrorKind::EmptySelection);
}

TEST(DecodePng, RefusesWhatIsNotAReadablePng) {
  auto png = qel::core::encode_png(RgbaImage::filled(3, 2, 1, 2, 3, 4));
  ASSERT_TRUE(png);
  // Three ways to fail: no bytes at all, a signature of another format, and a valid start that
  // breaks off halfway. Each must come back as an error with the same prefix.
  const std::vector<std::uint8_t> not_png = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
  const std::vector<std::uint8_t> cut(png->begin(), png->begin() + png->size() / 2);
  for (const auto& bytes : {std::vector<std::uint8_t>{}, not_png, cut}) {
    auto decoded = qel::core::decode_png(bytes);
    ASSERT_FALSE(decoded) << bytes.size();
    EXPECT_TRUE(decoded.error().starts_with("png decode failed: ")) << decoded.error();
  }
}

TEST(EncodePng, RefusesAnEmptyImage) {
  auto png = qel::core::encode_png(RgbaImage{});
  ASSERT_FALSE(png);
  EXPECT_FALSE(png.error().empty());
}

TEST(RgbaImage, FromPixelsDemandsTheExactSize) {
  // 3 * 2 pixels need 24 bytes, and one byte fewer or more is refused. An image with a zero side
  // needs no bytes, so empty images are valid values and later steps have to reject them
  // themselves.
  EXPECT_TRUE(RgbaImage::from_pixels(3, 2, std::vector<std::uint8_t>(24)));
  EXPECT_FALSE(RgbaImage::from_pixels(3, 2, std::vector<std::uint8_t>(23)));
  EXPECT_FALSE(RgbaImage::from_pixels(3, 2, std::vector<std::uint8_t>(25)));
  EXPECT_FALSE(RgbaImage::from_pixels(kMaxU32, kMaxU32, {}));
  EXPECT_TRUE(RgbaImage::from_pixels(0, 5, {}));

  RgbaImage a = RgbaImage::filled(4, 3, 1, 2, 3);
  // Moving resets the source's dimensions along with its pixels, so a moved-from image reads as
  // empty instead of claiming a size it has no bytes for. take_pixels does the same to b.
  RgbaImage b = std::move(a);
  EXPECT_EQ(b.width(), 4u);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.pixels().size(), 0u);
  const auto taken = std::move(b).take_pixels();
  EXPECT_EQ(taken.size(), 48u);
  EXPECT_EQ(b.width(), 0u);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
