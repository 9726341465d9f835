#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <glintocr/geometry.hpp>
#include <limits>
#include <string>

namespace glintocr {
namespace {

// Each pixel holds its own position: R = x, G = y, B = 99 (positions below 256).
RgbImage position_image(std::uint32_t w, std::uint32_t h) {
  RgbImage image = RgbImage::black(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = image.pixel(x, y);
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 99;
    }
  }
  return image;
}

RgbImage flat_image(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  RgbImage image = RgbImage::black(w, h);
  std::fill(image.pixels.begin(), image.pixels.end(), v);
  return image;
}

Point homogeneous(const Mat3& m, Point p) {
  const float w = m[6] * p.x + m[7] * p.y + m[8];
  return {(m[0] * p.x + m[1] * p.y + m[2]) / w, (m[3] * p.x + m[4] * p.y + m[5]) / w};
}

void expect_near(Point actual, Point expected, float tolerance, const std::string& what) {
  EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
  EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
}

TEST(GeometryFit, SideLimitsTable) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  };
  const Case cases[] = {
      {2500, 100, 2016, 96},  // r = 0.8; the long side may end above the limit
      {600, 20, 896, 32},     // r = 1.5: 900 -> 896, 30 -> 32
      {100, 10, 288, 32},
      {2000, 10, 6016, 32},  // the second rule never looks at the long side again
      {50, 50, 50, 50},      // inside both limits: not put on the grid
      {1000, 31, 1000, 31},
      {2000, 40, 2000, 40},  // long side equal to the limit
      {70, 30, 70, 30},      // short side equal to the limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const RgbImage image = RgbImage::black(c.w, c.h);
    auto fit = fit_side_limits(image, 30, 2000);
    ASSERT_TRUE(fit) << fit.error();
    EXPECT_EQ(fit->image->width, c.out_w);
    EXPECT_EQ(fit->image->height, c.out_h);
    const bool resized = c.out_w != c.w || c.out_h != c.h;
    EXPECT_EQ(fit->image.is_owned(), resized);
    if (!resized) {
      EXPECT_EQ(&fit->image.get(), &image);
    }
    EXPECT_EQ(fit->rx, static_cast<float>(c.w) / static_cast<float>(c.out_w));
    EXPECT_EQ(fit->ry, static_cast<float>(c.h) / static_cast<float>(c.out_h));
  }
}

TEST(GeometryFit, EmptyImageFailsWithoutResizing) {
  // With min_side_len 30 a zero side would otherwise ask for a 32 x 4294967264 image.
  for (auto [w, h] : {std::pair{0u, 0u}, std::pair{0u, 50u}, std::pair{50u, 0u}}) {
    auto fit = fit_side_limits(RgbImage::black(w, h), 30, 2000);
    ASSERT_FALSE(fit) << w << "x" << h;
    EXPECT_EQ(fit.error().category(), OcrErrorCategory::InvalidInput);
    EXPECT_EQ(fit.error().to_string(), "resized image has zero dimension");
  }
}

TEST(GeometryPad, BandsTable) {
  struct Case {
    std::uint32_t w, h;
    float ratio;
    std::uint32_t min_height, out_h, band;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {200, 20, -1.0f, 30, 60, 20},    // t = 30, d = 40
      {200, 21, -1.0f, 30, 59, 19},    // d = 39
      {200, 30, -1.0f, 30, 60, 15},    // h equal to min_height pads
      {200, 31, -1.0f, 30, 31, 0},     // ratio rule off
      {1000, 100, 8.0f, 30, 250, 75},  // t = 125, d = 150
      {800, 100, 8.0f, 30, 100, 0},    // ratio exactly reached: no band
      {400, 60, nan, 30, 60, 0},       // NaN never exceeds: no band
      {400, 20, nan, 30, 60, 20},      // too low; NaN ratio gives t = min_height
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " ratio " +
                 std::to_string(c.ratio));
    RgbImage image = flat_image(c.w, c.h, 200);
    auto padded = pad_vertically(image, c.ratio, c.min_height);
    ASSERT_TRUE(padded) << padded.error();
    const RgbImage& out = padded->image.get();
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.height, c.out_h);
    EXPECT_EQ(padded->rows_added, c.band);
    EXPECT_EQ(padded->image.is_owned(), c.band != 0);
    if (c.band == 0) continue;
    // Black above and below, the image itself starting at row `band`.
    EXPECT_EQ(out.pixel(0, 0)[0], 0);
    EXPECT_EQ(out.pixel(c.w - 1, c.band - 1)[2], 0);
    EXPECT_EQ(out.pixel(0, c.band)[0], 200);
    EXPECT_EQ(out.pixel(c.w - 1, c.band + c.h - 1)[1], 200);
    EXPECT_EQ(out.pixel(c.w - 1, c.band + c.h)[1], 0);
  }
}

TEST(GeometryPad, Failures) {
  for (float ratio : {0.0f, -2.0f, -0.5f}) {
    auto r = pad_vertically(RgbImage::black(10, 40), ratio, 30);
    ASSERT_FALSE(r) << ratio;
    EXPECT_EQ(r.error().category(), OcrErrorCategory::InvalidConfig);
    EXPECT_EQ(r.error().to_string(), "width_height_ratio must be positive or -1");
  }
  // w / ratio saturates: the target is far beyond what a u32 height can double.
  auto r = pad_vertically(RgbImage::black(100, 1), 1e-8f, 30);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category(), OcrErrorCategory::InputLimit);
  EXPECT_EQ(r.error().limit(), InputLimitKind::Dimension);
  EXPECT_EQ(r.error().stage(), InputLimitStage::ImagePreparation);
  EXPECT_EQ(r.error().requested(), std::nullopt);
  EXPECT_EQ(r.error().allowed(), 4294967295u);
  EXPECT_EQ(r.error().to_string(), "vertical padding height exceeds image dimension limits");
}

TEST(GeometryCrop, AxisAlignedBoxCopiesPixelsAndMapsBack) {
  const RgbImage image = position_image(60, 40);
  // Corners in a shuffled order: the crop orders them itself.
  const Quad quad = {Point{40, 20}, Point{10, 10}, Point{10, 20}, Point{40, 10}};
  auto region = crop_text_region(image, quad, CropTransformRequest::Build);
  ASSERT_TRUE(region) << region.error();
  ASSERT_EQ(region->crop.width, 30u);
  ASSERT_EQ(region->crop.height, 10u);
  for (std::uint32_t y = 0; y < 10; ++y) {
    for (std::uint32_t x = 0; x < 30; ++x) {
      ASSERT_EQ(region->crop.pixel(x, y)[0], 10 + x) << x << "," << y;
      ASSERT_EQ(region->crop.pixel(x, y)[1], 10 + y) << x << "," << y;
      ASSERT_EQ(region->crop.pixel(x, y)[2], 99);
    }
  }
  ASSERT_TRUE(region->transform);
  const CropTransform& t = *region->transform;
  EXPECT_EQ(t.crop_size, (Size2{30, 10}));
  EXPECT_EQ(t.source_size, (Size2{60, 40}));
  for (Point p : {Point{0, 0}, Point{29, 0}, Point{29, 9}, Point{5, 3}}) {
    const Point expected{p.x + 10, p.y + 10};
    expect_near(homogeneous(t.matrix, p), expected, 1e-4f, "matrix");
    expect_near(t.projection.apply(p), expected, 1e-4f, "projection");
  }
  // Without the flag no transform is built.
  auto bare = crop_text_region(image, quad, CropTransformRequest::Skip);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->transform);
  EXPECT_EQ(bare->crop, region->crop);
}

TEST(GeometryCrop, ClosedFormMatrixAndWarpAgreeOnAPerspectiveQuad) {
  const RgbImage image = position_image(200, 150);
  const Quad quad = {Point{20.5f, 30}, Point{150, 12}, Point{170, 90.25f}, Point{35, 120}};
  auto region = crop_text_region(image, quad, CropTransformRequest::Build);
  ASSERT_TRUE(region) << region.error();
  const CropTransform& t = *region->transform;
  const auto w = static_cast<float>(t.crop_size.width), h = static_cast<float>(t.crop_size.height);
  // Side lengths floored: top 130.74, bottom 138.24; left 91.16, right 80.77.
  EXPECT_EQ(t.crop_size, (Size2{138, 91}));
  EXPECT_EQ(t.projection.kind, TransformKind::Projective);
  const Point crop_corners[] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
  for (std::size_t i = 0; i < 4; ++i) {
    expect_near(homogeneous(t.matrix, crop_corners[i]), quad[i], 2e-3f,
                "matrix corner " + std::to_string(i));
    expect_near(t.projection.apply(crop_corners[i]), quad[i], 2e-3f,
                "projection corner " + std::to_string(i));
  }
  // The colour of a crop pixel is the colour at its mapped position (positions are coded in R, G);
  // both sampler passes truncate, so a value may fall up to two below.
  for (Point p : {Point{10, 10}, Point{70, 45}, Point{120, 80}}) {
    const Point s = t.projection.apply(p);
    const std::uint8_t* px =
        region->crop.pixel(static_cast<std::uint32_t>(p.x), static_cast<std::uint32_t>(p.y));
    EXPECT_NEAR(px[0], s.x - 1.0f, 1.01f);
    EXPECT_NEAR(px[1], s.y - 1.0f, 1.01f);
  }
}

TEST(GeometryCrop, TallCropsTurnAQuarterFromRatioOneAndAHalf) {
  const RgbImage image = position_image(100, 100);
  struct Case {
    float w, h;
    bool turned;
  };
  for (const Case c : {Case{30, 45, true}, Case{30, 44, false}}) {
    SCOPED_TRACE(std::to_string(c.h));
    const Quad quad = {Point{20, 20}, Point{20 + c.w, 20}, Point{20 + c.w, 20 + c.h},
                       Point{20, 20 + c.h}};
    auto region = crop_text_region(image, quad, CropTransformRequest::Build);
    ASSERT_TRUE(region) << region.error();
    const RgbImage& crop = region->crop;
    const auto uw = static_cast<std::uint32_t>(c.w), uh = static_cast<std::uint32_t>(c.h);
    ASSERT_EQ(crop.width, c.turned ? uh : uw);
    ASSERT_EQ(crop.height, c.turned ? uw : uh);
    const CropTransform& t = *region->transform;
    EXPECT_EQ(t.crop_size, (Size2{crop.width, crop.height}));
    for (Point p : {Point{0, 0}, Point{3, 7}, Point{static_cast<float>(crop.width - 1), 0}}) {
      // Turned pixel (x', y') is unturned (W - 1 - y', x'): the top of the box becomes the left.
      const Point expected =
          c.turned ? Point{20 + (c.w - 1 - p.y), 20 + p.x} : Point{20 + p.x, 20 + p.y};
      const std::uint8_t* px =
          crop.pixel(static_cast<std::uint32_t>(p.x), static_cast<std::uint32_t>(p.y));
      EXPECT_EQ(px[0], expected.x);
      EXPECT_EQ(px[1], expected.y);
      expect_near(homogeneous(t.matrix, p), expected, 1e-3f, "matrix");
      expect_near(t.projection.apply(p), expected, 1e-3f, "projection");
    }
  }
}

TEST(GeometryCrop, QuadNearTheEdgeUsesTheReplicatedBorder) {
  // A flat image: any black pixel in the crop is a fringe of the sampler.
  const RgbImage image = flat_image(40, 30, 180);
  const Quad quad = {Point{1, 1}, Point{25, 1}, Point{25, 12}, Point{1, 12}};
  auto region = crop_text_region(image, quad, CropTransformRequest::Build);
  ASSERT_TRUE(region) << region.error();
  ASSERT_EQ(region->crop.width, 24u);
  ASSERT_EQ(region->crop.height, 11u);
  for (std::uint8_t v : region->crop.pixels) ASSERT_EQ(v, 180);
  const CropTransform& t = *region->transform;
  EXPECT_EQ(t.source_size, (Size2{40, 30}));
  expect_near(t.projection.apply({0, 0}), {1, 1}, 1e-4f, "projection");
  expect_near(homogeneous(t.matrix, {0, 0}), {1, 1}, 1e-4f, "matrix");
  expect_near(homogeneous(t.matrix, {24, 11}), {25, 12}, 1e-4f, "matrix");
  // Mapping back keeps its inverse consistent.
  const Point back = homogeneous(t.projection.inverse, t.projection.apply({5, 5}));
  expect_near(back, {5, 5}, 1e-3f, "inverse");
}

TEST(GeometryCrop, DegenerateQuadsTakeTheBoundingBox) {
  const RgbImage image = position_image(50, 20);
  // Collinear points admit no homography.
  const Quad beyond_right = {Point{51, 3}, Point{52, 4}, Point{53, 5}, Point{54, 6}};
  auto last_column = warp_quadrilateral(image, beyond_right, CropTransformRequest::Build);
  ASSERT_TRUE(last_column) << last_column.error();
  ASSERT_EQ(last_column->crop.width, 1u);  // start clamped to width - 1, end to width
  ASSERT_EQ(last_column->crop.height, 3u);
  EXPECT_EQ(last_column->crop.pixel(0, 0)[0], 49);
  EXPECT_EQ(last_column->crop.pixel(0, 0)[1], 3);
  EXPECT_EQ(last_column->crop.pixel(0, 2)[1], 5);
  ASSERT_TRUE(last_column->transform);
  EXPECT_EQ(last_column->transform->projection, ProjectiveMap::translation(49, 3));
  EXPECT_EQ(last_column->transform->matrix, (Mat3{1, 0, 49, 0, 1, 3, 0, 0, 1}));
  EXPECT_EQ(last_column->transform->crop_size, (Size2{1, 3}));

  for (const Quad& outside : {Quad{Point{-5, 3}, Point{-3, 4}, Point{-1, 5}, Point{0, 5.5f}},
                              Quad{Point{4, -9}, Point{5, -7}, Point{6, -5}, Point{7, -3}}}) {
    auto r = warp_quadrilateral(image, outside, CropTransformRequest::Skip);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category(), OcrErrorCategory::InvalidInput);
    EXPECT_EQ(r.error().to_string(), "invalid crop bounds");
  }

  // Through crop_text_region the box is cut from the bordered copy, whose last column repeats the
  // image's; the translation keeps the copy's offset less the border.
  auto bordered = crop_text_region(image, beyond_right, CropTransformRequest::Build);
  ASSERT_TRUE(bordered) << bordered.error();
  EXPECT_EQ(bordered->crop, last_column->crop);
  EXPECT_EQ(bordered->transform->projection.kind, TransformKind::Translation);
  EXPECT_EQ(bordered->transform->matrix, (Mat3{1, 0, 51, 0, 1, 3, 0, 0, 1}));
  EXPECT_EQ(bordered->transform->source_size, (Size2{50, 20}));
  const Quad far_left = {Point{-9, 3}, Point{-7, 4}, Point{-5, 5}, Point{-3, 6}};
  EXPECT_FALSE(crop_text_region(image, far_left, CropTransformRequest::Skip));

  // A tall degenerate box is not turned.
  const Quad tall = {Point{10.125f, 1}, Point{10.625f, 5}, Point{11.125f, 9}, Point{11.875f, 15}};
  auto column = crop_text_region(image, tall, CropTransformRequest::Skip);
  ASSERT_TRUE(column) << column.error();
  EXPECT_EQ(column->crop.width, 2u);
  EXPECT_EQ(column->crop.height, 14u);
  EXPECT_EQ(column->crop.pixel(0, 0)[0], 10);
  EXPECT_EQ(column->crop.pixel(1, 13)[1], 14);
}

TEST(GeometryMap, ComposeKinds) {
  const ProjectiveMap t = ProjectiveMap::translation(1, 2);
  const ProjectiveMap a = ProjectiveMap::scaling(2, 4);
  ProjectiveMap p = a;
  p.kind = TransformKind::Projective;
  struct Case {
    const ProjectiveMap& lhs;
    const ProjectiveMap& rhs;
    TransformKind kind;
  };
  const Case cases[] = {{t, t, TransformKind::Translation}, {t, a, TransformKind::Affine},
                        {a, t, TransformKind::Affine},      {a, a, TransformKind::Affine},
                        {a, p, TransformKind::Projective},  {p, t, TransformKind::Projective},
                        {t, p, TransformKind::Projective}};
  for (const auto& c : cases) EXPECT_EQ(compose(c.lhs, c.rhs).kind, c.kind);
  // a∘t: translate first, then scale; the inverse undoes it.
  const ProjectiveMap at = compose(a, t);
  const Point q = at.apply({3, 5});
  EXPECT_EQ(q, (Point{8, 28}));
  EXPECT_EQ(homogeneous(at.inverse, q), (Point{3, 5}));
}

TEST(GeometryMap, BuildCropTransformRetargetsToTheInputImage) {
  CropTransform t = CropTransform::identity(30, 10);
  t.matrix = {1, 0, 12, 0, 1, 25, 0, 0, 1};
  t.projection = ProjectiveMap::translation(12, 25);
  t.source_size = {200, 100};
  build_crop_transform(t, 2.0f, 0.5f, 10, 400, 50);
  EXPECT_EQ(t.source_size, (Size2{400, 50}));
  EXPECT_EQ(t.crop_size, (Size2{30, 10}));
  EXPECT_EQ(t.projection.kind, TransformKind::Affine);
  // Crop (x, y) -> fitted (x + 12, y + 25) -> unpadded y - 10 -> scaled (2x, 0.5y).
  for (Point p : {Point{0, 0}, Point{29, 9}}) {
    const Point expected{(p.x + 12) * 2, (p.y + 25 - 10) * 0.5f};
    EXPECT_EQ(t.projection.apply(p), expected);
    EXPECT_EQ(homogeneous(t.matrix, p), expected);
  }
}

TEST(GeometryMap, MapToSourceAndCharSpans) {
  CropTransform t = CropTransform::identity(21, 6);
  t.matrix = {1, 0, 40, 0, 1, 30, 0, 0, 1};
  t.projection = ProjectiveMap::translation(40, 30);
  t.source_size = {100, 80};

  const ItemMapping upright = map_to_source(t, 0);
  EXPECT_EQ(upright.source_size, (Size2{100, 80}));
  EXPECT_EQ(homogeneous(upright.matrix, {0, 0}), (Point{40, 30}));
  EXPECT_EQ(homogeneous(upright.matrix, {1, 1}), (Point{60, 35}));
  // A half-turned crop starts where the unturned one ends.
  const ItemMapping turned = map_to_source(t, 180);
  EXPECT_EQ(homogeneous(turned.matrix, {0, 0}), (Point{60, 35}));
  EXPECT_EQ(homogeneous(turned.matrix, {1, 1}), (Point{40, 30}));

  const Quad whole = char_span_quad(t, 0.0f, 1.0f, 0);
  EXPECT_EQ(whole, (Quad{Point{40, 30}, Point{60, 30}, Point{60, 35}, Point{40, 35}}));
  const Quad first_half = char_span_quad(t, 0.0f, 0.5f, 180);
  EXPECT_EQ(first_half, (Quad{Point{60, 35}, Point{50, 35}, Point{50, 30}, Point{60, 30}}));

  // Clamped into the input image.
  t.source_size = {50, 33};
  const Quad clamped = char_span_quad(t, 0.0f, 1.0f, 0);
  EXPECT_EQ(clamped, (Quad{Point{40, 30}, Point{49, 30}, Point{49, 32}, Point{40, 32}}));
}

}  // namespace
}  // namespace glintocr
