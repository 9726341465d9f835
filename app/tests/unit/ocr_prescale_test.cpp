// The OCR prescale: the factor rule, the Lanczos3 resize, the unsharp mask and the PNG edges.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "app/ocr/prescale.hpp"
#include "qel/core/png.hpp"

namespace qel::app {
namespace {

using core::RgbaImage;

RgbaImage gray_row(std::vector<std::uint8_t> values) {
  std::vector<std::uint8_t> px;
  for (auto v : values) px.insert(px.end(), {v, v, v, 255});
  return *RgbaImage::from_pixels(static_cast<std::uint32_t>(values.size()), 1, std::move(px));
}

std::vector<std::uint8_t> reds(const RgbaImage& image) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < image.pixels().size(); i += 4) out.push_back(image.pixels()[i]);
  return out;
}

TEST(OcrPrescale, SizeFollowsTheFactorRule) {
  struct Case {
    std::uint32_t w, h;
    std::optional<std::uint32_t> limit;
    ScaledSize want;
  };
  const Case cases[] = {
      {100, 40, std::nullopt, {300, 120}},     // 4.5 capped at 3
      {1000, 150, std::nullopt, {1200, 180}},  // 180 / 150
      {600, 400, std::nullopt, {810, 540}},    // narrow: 1.35
      {600, 400, 2400, {810, 540}},
      {3000, 500, 2400, {2400, 400}},  // the limit shrinks
      {3000, 500, std::nullopt, {3000, 500}},
      {3000, 500, 0, {3000, 500}},     // 0 is no limit
      {2000, 100, 2400, {2400, 120}},  // min(1.8, 1.2)
      {701, 180, std::nullopt, {701, 180}},
      {1000, 177, std::nullopt, {1000, 177}},  // 1.0169: inside the no-resize band
      {1000, 176, std::nullopt, {1023, 180}},  // 1.0227: resized
      {1, 1, std::nullopt, {3, 3}},
      {5000, 10, 2400, {2400, 5}},  // min(3, 0.48)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prescale_size(c.w, c.h, c.limit), c.want) << c.w << "x" << c.h;
  }
}

TEST(OcrPrescale, LanczosKeepsFlatImagesFlatAndSamplesAtPixelCentres) {
  const RgbaImage flat = RgbaImage::filled(7, 5, 40, 120, 200, 255);
  const RgbaImage up = resize_lanczos3(flat, 19, 11);
  EXPECT_EQ(up, RgbaImage::filled(19, 11, 40, 120, 200, 255));
  EXPECT_EQ(resize_lanczos3(flat, 3, 2), RgbaImage::filled(3, 2, 40, 120, 200, 255));

  // Centre-aligned sampling keeps a mirrored input mirrored; corner alignment shifts it.
  const RgbaImage edge = gray_row({0, 0, 255, 255});
  const auto wide = reds(resize_lanczos3(edge, 10, 1));
  ASSERT_EQ(wide.size(), 10u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(wide[i] + wide[9 - i], 255, 1) << i;

  // Shrinking by two averages neighbours (the kernel widens with the ratio); the edges, whose
  // kernels are cut and renormalised, are left out.
  const auto half =
      reds(resize_lanczos3(gray_row({0, 200, 0, 200, 0, 200, 0, 200, 0, 200, 0, 200}), 6, 1));
  for (std::size_t i = 1; i + 1 < half.size(); ++i) EXPECT_NEAR(half[i], 100, 12) << i;
}

TEST(OcrPrescale, UnsharpMaskAmplifiesContrastAboveTheThreshold) {
  // Weights 0.1385, 0.7231, 0.1385; a lone row repeats itself vertically.
  EXPECT_EQ(reds(unsharpen(gray_row({100, 200, 100}))), (std::vector<std::uint8_t>{86, 228, 86}));
  // Differences of 1 from the blurred value are left alone.
  EXPECT_EQ(reds(unsharpen(gray_row({100, 104, 100}))), (std::vector<std::uint8_t>{100, 104, 100}));
  // Clamped at both ends.
  EXPECT_EQ(reds(unsharpen(gray_row({0, 255, 0}))), (std::vector<std::uint8_t>{0, 255, 0}));
  // An opaque image stays opaque.
  const RgbaImage out = unsharpen(gray_row({10, 250, 10, 250}));
  for (std::size_t i = 3; i < out.pixels().size(); i += 4) EXPECT_EQ(out.pixels()[i], 255);
}

TEST(OcrPrescale, PngInAndOut) {
  std::vector<std::uint8_t> px;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 100; ++x) {
      const std::uint8_t v = ((x / 5 + y / 5) % 2) ? 230 : 20;
      px.insert(px.end(), {v, v, v, 255});
    }
  }
  const auto png = core::encode_png(*RgbaImage::from_pixels(100, 40, std::move(px)));
  ASSERT_TRUE(png);
  auto out = prescale_for_ocr(*png, std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  auto decoded = core::decode_png(*out);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width(), 300u);
  EXPECT_EQ(decoded->height(), 120u);

  const std::vector<std::uint8_t> junk{'n', 'o', 't', ' ', 'p', 'n', 'g'};
  auto bad = prescale_for_ocr(junk, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, PrescaleErrorKind::DecodeFailed);
  EXPECT_TRUE(bad.error().text().starts_with("decode failed: ")) << bad.error().text();

  auto empty = prescale_image(RgbaImage(), std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "image is empty");
}

}  // namespace
}  // namespace qel::app
