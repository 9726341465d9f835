/*
 * Checks resizing, turning, cropping, placing and framing of RGB images on inputs small enough to
 * work out by hand. The resize tests feed one-row grey images or a single flat colour and compare
 * bytes. The other tests start from an image whose pixels record their own coordinates, so reading
 * a result pixel tells which source pixel landed there.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <glintocr/image_ops.hpp>
#include <vector>

namespace glintocr {
namespace {

// A one-row grey image from values.
RgbImage grey_row(const std::vector<std::uint8_t>& values) {
  RgbImage image = RgbImage::black(static_cast<std::uint32_t>(values.size()), 1);
  for (std::uint32_t x = 0; x < image.width; ++x) {
    std::uint8_t* p = image.pixel(x, 0);
    p[0] = p[1] = p[2] = values[x];
  }
  return image;
}

// Reads back row 0 only, and only red: grey_row writes one value to all three channels, so red
// stands for the pixel.
std::vector<std::uint8_t> red_row(const RgbImage& image) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t x = 0; x < image.width; ++x) out.push_back(image.pixel(x, 0)[0]);
  return out;
}

// Each pixel holds its own position: R = x, G = y, B = 7.
RgbImage position_image(std::uint32_t w, std::uint32_t h) {
  RgbImage image = RgbImage::black(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = image.pixel(x, y);
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 7;
    }
  }
  return image;
}

struct ResizeCase {
  const char* name;
  std::vector<std::uint8_t> in;
  std::uint32_t width;
  std::vector<std::uint8_t> out;
};

TEST(ImageOps, TriangleResizeAlongOneAxis) {
  // Shrink traced: output 0 is (0 * .75 + 100 * .75 + 200 * .25) / 1.75 = 71.4, and output 1
  // mirrors the weights: (100 * .25 + 200 * .75 + 50 * .75) / 1.75 = 121.4.
  const ResizeCase cases[] = {
      // Shrinking by 2 widens the support to 2 source pixels each side: weights .75 .75 .25 / 1.75.
      {"shrink", {0, 100, 200, 50}, 2, {71, 121}},
      // Half-pixel centres at 0.25, 0.75, 1.25, 1.75 of the source grid.
      {"enlarge", {0, 100}, 4, {0, 25, 75, 100}},
      // 0.5 and 1.5 round away from zero (half-to-even would give 0 and 2).
      {"half away from zero", {0, 2}, 4, {0, 1, 2, 2}},
      {"same size", {3, 9, 27}, 3, {3, 9, 27}},
      {"to one pixel", {10, 20, 30}, 1, {20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(red_row(resize_triangle(grey_row(c.in), c.width, 1)), c.out);
  }
}

TEST(ImageOps, TriangleResizeKeepsAFlatImageFlatInBothDirections) {
  RgbImage flat = RgbImage::black(37, 23);
  // Pixels are stored as interleaved R, G, B, hence the step of 3. Three different values expose
  // mixed-up channels, and 255 leaves no headroom for weights that sum to more than one.
  for (std::size_t i = 0; i < flat.pixels.size(); i += 3) {
    flat.pixels[i] = 200, flat.pixels[i + 1] = 13, flat.pixels[i + 2] = 255;
  }
  // The first size shrinks the width and enlarges the height, the second does the reverse, and the
  // third collapses both axes.
  for (auto [w, h] : {std::pair{5u, 71u}, std::pair{96u, 8u}, std::pair{1u, 1u}}) {
    const RgbImage out = resize_triangle(flat, w, h);
    ASSERT_EQ(out.width, w);
    ASSERT_EQ(out.height, h);
    for (std::size_t i = 0; i < out.pixels.size(); i += 3) {
      ASSERT_EQ(out.pixels[i], 200);
      ASSERT_EQ(out.pixels[i + 1], 13);
      ASSERT_EQ(out.pixels[i + 2], 255);
    }
  }
}

TEST(ImageOps, TurnsMovePixelsWhereExpected) {
  const RgbImage image = position_image(3, 2);
  const RgbImage quarter = rotate_quarter_ccw(image);
  ASSERT_EQ(quarter.width, 2u);
  ASSERT_EQ(quarter.height, 3u);
  for (std::uint32_t y = 0; y < quarter.height; ++y) {
    for (std::uint32_t x = 0; x < quarter.width; ++x) {
      // (x', y') comes from (w - 1 - y', x'): the right column becomes the top row.
      EXPECT_EQ(quarter.pixel(x, y)[0], 2 - y);
      EXPECT_EQ(quarter.pixel(x, y)[1], x);
    }
  }
  // A half turn takes (x, y) from (2 - x, 1 - y), so opposite corners swap and a second turn
  // restores the image.
  const RgbImage half = rotate_half(image);
  EXPECT_EQ(half.pixel(0, 0)[0], 2);
  EXPECT_EQ(half.pixel(0, 0)[1], 1);
  EXPECT_EQ(half.pixel(2, 1)[0], 0);
  EXPECT_EQ(half.pixel(2, 1)[1], 0);
  EXPECT_EQ(rotate_half(half), image);
}

TEST(ImageOps, CropsPlacementAndReplicatedBorder) {
  const RgbImage image = position_image(5, 4);
  // The arguments are left, top, right, bottom with the last two exclusive: 4 - 1 = 3 wide, 4 - 2
  // = 2 high.
  const RgbImage crop = copy_rect(image, 1, 2, 4, 4);
  ASSERT_EQ(crop.width, 3u);
  ASSERT_EQ(crop.height, 2u);
  EXPECT_EQ(crop.pixel(0, 0)[0], 1);
  EXPECT_EQ(crop.pixel(2, 1)[1], 3);

  RgbImage base = RgbImage::black(4, 4);
  place_onto(base, image, 2, 1);  // cut off at the right and bottom
  // Blue is 7 in the placed image and 0 in the base, so it tells written pixels from untouched
  // ones.
  EXPECT_EQ(base.pixel(1, 1)[2], 0);
  EXPECT_EQ(base.pixel(2, 1)[2], 7);
  EXPECT_EQ(base.pixel(3, 3)[0], 1);
  EXPECT_EQ(base.pixel(3, 3)[1], 2);

  // Two pixels on each side give 5 + 4 by 4 + 4. Framed (x, y) shows source (x - 2, y - 2) clamped
  // to the image: (8, 7) becomes (6, 5), then the corner (4, 3).
  const RgbImage framed = replicate_border(image, 2);
  ASSERT_EQ(framed.width, 9u);
  ASSERT_EQ(framed.height, 8u);
  EXPECT_EQ(framed.pixel(0, 0)[0], 0);
  EXPECT_EQ(framed.pixel(0, 0)[1], 0);
  EXPECT_EQ(framed.pixel(8, 7)[0], 4);
  EXPECT_EQ(framed.pixel(8, 7)[1], 3);
  EXPECT_EQ(framed.pixel(3, 1)[0], 1);
  EXPECT_EQ(framed.pixel(3, 1)[1], 0);
  EXPECT_EQ(framed.pixel(4, 4)[0], 2);
  EXPECT_EQ(framed.pixel(4, 4)[1], 2);
}

}  // namespace
}  // namespace glintocr
