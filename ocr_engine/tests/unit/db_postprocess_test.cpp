/*
 * Paints small probability maps, runs the text-box extraction on them and checks the quads, scores
 * and errors that come back, then calls the sorting and geometry steps directly. Several tests
 * reuse one block, x 10 to 29 and y 40 to 44, whose box is worked out by hand, so a change in
 * dilation, unclip, rounding or scoring shows up in more than one expectation. The helpers build a
 * blank map, paint ranges into it and run the extraction with default parameters and a fresh
 * cancel handle unless a test needs its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <glintocr/db_postprocess.hpp>
#include <limits>
#include <string>
#include <vector>

namespace glintocr {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Width comes first here but last in the shape {1, 1, h, w}. The maps in these tests are 100 x
// 100, so swapped arguments would not show.
FloatArray map_of(std::uint32_t w, std::uint32_t h) { return FloatArray::zeros({1, 1, h, w}); }

// Both ends of each range are inclusive: x 10 to 29 and y 40 to 44 paint 20 x 5 = 100 pixels. The
// ranges must lie inside the map, since nothing here checks them.
void fill(FloatArray& map, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1,
          float p) {
  for (std::uint32_t y = y0; y <= y1; ++y) {
    for (std::uint32_t x = x0; x <= x1; ++x) map.data[map.offset4(0, 0, y, x)] = p;
  }
}

// The map is taken by value, so a test moves it in, or passes a copy when it needs the map again.
// The default source size equals the map size, which makes both scale factors 1.
OcrResult<std::vector<DetectedBox>> run(FloatArray map, std::uint32_t src_w = 100,
                                        std::uint32_t src_h = 100, DbParams params = {}) {
  return db_postprocess(std::move(map), params, src_w, src_h, CancelHandle{});
}

// Corners run top-left, top-right, bottom-right, bottom-left with y pointing down. Quads are
// compared corner by corner, so expectations built here check the order as well as the positions.
Quad square(float x0, float y0, float x1, float y1) {
  return {Point{x0, y0}, Point{x1, y0}, Point{x1, y1}, Point{x0, y1}};
}

DetectedBox box_at(float x, float y) { return {square(x, y, x + 5, y + 5), 1.0f}; }

// Dilation adds one column and one row, so the 20 x 5 block becomes 21 x 6. The unclip distance is
// 126 * 1.6 / 54 = 3.7333, which grows (10, 40)-(31, 46) to (6.27, 36.27)-(34.73, 49.73), and
// rounding gives the expected corners.
TEST(DbPostprocess, BlockGivesTheWorkedExampleBox) {
  FloatArray map = map_of(100, 100);
  fill(map, 10, 29, 40, 44, 0.9f);
  auto boxes = run(std::move(map));
  ASSERT_TRUE(boxes) << boxes.error();
  ASSERT_EQ(boxes->size(), 1u);
  // First rectangle (10, 40)-(31, 46): 132 pixels under it, 100 of them at 0.9; unclip 3.7333.
  EXPECT_EQ((*boxes)[0].points, square(6, 36, 35, 50));
  // The mean covers the whole first rectangle, blank pixels included, so 0.9 drops to about 0.68.
  EXPECT_NEAR((*boxes)[0].score, 90.0f / 132.0f, 1e-5f);
}

TEST(DbPostprocess, MapsWithoutQualifyingRegions) {
  struct Case {
    const char* name;
    std::uint32_t x0, x1, y0, y1;
    float p;
  };
  // The zeros row writes 0 over 0 and leaves the map blank. The 0.52 row clears the pixel
  // threshold but averages 100 * 0.52 / 132 = 0.394, so it fails on the box score alone.
  const Case cases[] = {
      {"zeros", 0, 0, 0, 0, 0.0f},
      {"one pixel: its dilated region is 2 x 2", 50, 50, 50, 50, 0.9f},
      {"region passes, box score 0.394 too low", 10, 29, 40, 44, 0.52f},
      {"at the threshold is not above it", 10, 29, 40, 44, 0.3f},
      {"NaN is above the threshold but not in the mean", 10, 29, 40, 44, kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloatArray map = map_of(100, 100);
    fill(map, c.x0, c.x1, c.y0, c.y1, c.p);
    auto boxes = run(std::move(map));
    // Finding no region is a success with an empty list, not an error.
    ASSERT_TRUE(boxes) << boxes.error();
    EXPECT_TRUE(boxes->empty());
  }
}

TEST(DbPostprocess, NaNPixelsJoinTheRegionWithoutCountingInItsMean) {
  FloatArray map = map_of(100, 100);
  fill(map, 10, 29, 40, 44, 0.9f);
  fill(map, 30, 33, 40, 44, kNaN);  // widens the region; the box score becomes NaN and passes
  auto boxes = run(std::move(map));
  ASSERT_TRUE(boxes) << boxes.error();
  ASSERT_EQ(boxes->size(), 1u);
  // Four more columns make the dilated region 25 x 6, so the unclip is 150 * 1.6 / 62 = 3.87 and
  // the right edge 35 + 3.87 = 38.87 rounds to 39.
  EXPECT_EQ((*boxes)[0].points, square(6, 36, 39, 50));
  EXPECT_TRUE(std::isnan((*boxes)[0].score));
}

TEST(DbPostprocess, RotatedBarGivesARotatedBoxAroundIt) {
  // A bar 50 x 8 turned by 20 degrees about (50, 50).
  FloatArray map = map_of(100, 100);
  const float angle = 20.0f * 3.14159265f / 180.0f;
  const float c = std::cos(angle), s = std::sin(angle);
  std::vector<Point> drawn;
  for (std::uint32_t y = 0; y < 100; ++y) {
    for (std::uint32_t x = 0; x < 100; ++x) {
      // The added 0.5 measures from the pixel's centre, so the bar is drawn evenly about (50, 50).
      const float dx = static_cast<float>(x) + 0.5f - 50.0f,
                  dy = static_cast<float>(y) + 0.5f - 50.0f;
      // Turning the offset back by 20 degrees gives u along the bar and v across it, so the bar
      // becomes the plain range of 25 and 4 on either side of zero.
      const float u = dx * c + dy * s, v = -dx * s + dy * c;
      if (std::fabs(u) <= 25.0f && std::fabs(v) <= 4.0f) {
        map.data[map.offset4(0, 0, y, x)] = 0.95f;
        drawn.push_back({static_cast<float>(x), static_cast<float>(y)});
      }
    }
  }
  auto boxes = run(std::move(map));
  ASSERT_TRUE(boxes) << boxes.error();
  ASSERT_EQ(boxes->size(), 1u);
  const Quad& q = (*boxes)[0].points;
  // Top edge runs along the bar, down to the right.
  const float top_angle = std::atan2(q[1].y - q[0].y, q[1].x - q[0].x) * 180.0f / 3.14159265f;
  // The slack allows for the stepped pixel edge, which can tilt the smallest rectangle slightly
  // away from the drawn angle.
  EXPECT_NEAR(top_angle, 20.0f, 2.5f);
  const float width = std::hypot(q[1].x - q[0].x, q[1].y - q[0].y);
  const float height = std::hypot(q[3].x - q[0].x, q[3].y - q[0].y);
  // The pixel squares, the dilation and the unclip (area * 1.6 / perimeter, about 6.7 on every
  // side here) make it about 66 x 24.
  EXPECT_NEAR(width, 66.0f, 3.0f);
  EXPECT_NEAR(height, 24.0f, 3.0f);
  EXPECT_GT((*boxes)[0].score, 0.5f);
  // Every drawn pixel lies inside the box (cross products of one sign).
  for (const Point& p : drawn) {
    for (std::size_t k = 0; k < 4; ++k) {
      // Corners run clockwise on screen, so an inside point gives a non-negative value for each
      // side. For a 10 x 10 square at the origin, the top side and the point (5, 5) give 10 * 5 -
      // 0 * 5 = 50.
      const Point a = q[k], b = q[(k + 1) % 4];
      ASSERT_GE((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x), 0.0f) << p.x << "," << p.y;
    }
  }
}

TEST(DbPostprocess, ScalesToTheSourceImageAndClamps) {
  FloatArray map = map_of(100, 100);
  fill(map, 10, 29, 40, 44, 0.9f);
  fill(map, 90, 99, 80, 99, 0.9f);  // touches the map's corner
  // The map-to-source factors are 2 across and 0.5 down. Rounding has to come after scaling: 34.73
  // * 2 = 69.47 gives 69, while rounding first would give 35 * 2 = 70.
  auto boxes = run(std::move(map), 200, 50);
  ASSERT_TRUE(boxes) << boxes.error();
  ASSERT_EQ(boxes->size(), 2u);
  // (6.27, 36.27)-(34.73, 49.73) scaled by (2, 0.5) before rounding.
  EXPECT_EQ((*boxes)[0].points, square(13, 18, 69, 25));
  // The second box runs past the map; its far corners are clamped to (199, 49).
  EXPECT_EQ((*boxes)[1].points[2], (Point{199, 49}));
}

// A box survives if either side is longer than 4 after rounding: 6 x 4 stays, 4 x 4 and 2 x 4 go.
// For the 14 x 30 source, x 6.27 * 0.14 = 0.88 rounds to 1 and 34.73 * 0.14 = 4.86 to 5, a width
// of 4.
TEST(DbPostprocess, FinalSizeDropsBoxesOfFourByFourAndSmaller) {
  // The worked-example block, before rounding (6.27, 36.27)-(34.73, 49.73), scaled down into small
  // source images.
  struct Case {
    std::uint32_t src_w, src_h;
    bool kept;
    float w, h;
  };
  const Case cases[] = {
      {14, 30, false, 4, 4},  // x 1..5, y 11..15
      {14, 36, true, 4, 5},   // y 13..18
      {20, 30, true, 6, 4},   // x 1..7
      {10, 30, false, 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.src_w) + "x" + std::to_string(c.src_h));
    FloatArray map = map_of(100, 100);
    fill(map, 10, 29, 40, 44, 0.9f);
    auto boxes = run(std::move(map), c.src_w, c.src_h);
    ASSERT_TRUE(boxes) << boxes.error();
    ASSERT_EQ(boxes->size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    const Quad& q = (*boxes)[0].points;
    EXPECT_EQ(q[1].x - q[0].x, c.w);
    EXPECT_EQ(q[3].y - q[0].y, c.h);
  }
}

TEST(DbPostprocess, MaxCandidatesStopsAtTheFirstRegionsInScanOrder) {
  FloatArray map = map_of(100, 100);
  fill(map, 10, 29, 60, 64, 0.9f);
  fill(map, 50, 69, 20, 24, 0.9f);  // top-most: found first
  DbParams params;
  params.max_candidates = 1;
  // Passes a copy, because the same map is used again below with a higher limit.
  auto boxes = run(map, 100, 100, params);
  ASSERT_TRUE(boxes) << boxes.error();
  ASSERT_EQ(boxes->size(), 1u);
  EXPECT_EQ((*boxes)[0].points[0], (Point{46, 16}));
  // With room for both regions the second one appears, which shows that the limit, and not a
  // filter, removed it before.
  params.max_candidates = 5;
  boxes = run(std::move(map), 100, 100, params);
  ASSERT_TRUE(boxes);
  EXPECT_EQ(boxes->size(), 2u);
}

TEST(DbPostprocess, ErrorsAndCancellation) {
  auto wrong_rank = db_postprocess(FloatArray::zeros({1, 100, 100}), {}, 100, 100, CancelHandle{});
  ASSERT_FALSE(wrong_rank);
  EXPECT_EQ(wrong_rank.error().asset_kind(), AssetErrorKind::InvalidData);
  EXPECT_EQ(wrong_rank.error().to_string(), "detection output must have rank 4");
  EXPECT_EQ(wrong_rank.error().path(), std::nullopt);
  ASSERT_NE(wrong_rank.error().source(), nullptr);
  EXPECT_TRUE(std::holds_alternative<ArrayShapeError>(*wrong_rank.error().source()));

  // The map holds a block that is known to give a box, so the error can come only from the handle,
  // cancelled before the call.
  CancelHandle cancel;
  cancel.cancel();
  FloatArray map = map_of(100, 100);
  fill(map, 10, 29, 40, 44, 0.9f);
  auto cancelled = db_postprocess(std::move(map), {}, 100, 100, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
}

TEST(DbBoxOrder, SortBoxesTable) {
  struct Case {
    const char* name;
    std::vector<Point> tops;
    std::vector<Point> expected;
  };
  // A box joins the line when its top is less than 10 below its neighbour's, not below the first
  // box of the line. That is why tops 0, 9 and 18 form one line although the ends are 18 apart.
  const Case cases[] = {
      {"one line re-read left to right, then a new line",
       {{50, 0}, {0, 5}, {20, 30}},
       {{0, 5}, {50, 0}, {20, 30}}},
      {"steps of 9 chain into one line",
       {{30, 18}, {20, 9}, {10, 0}},
       {{10, 0}, {20, 9}, {30, 18}}},
      {"a step of exactly 10 starts a new line", {{50, 10}, {0, 0}}, {{0, 0}, {50, 10}}},
      {"equal tops keep discovery order before the x sort",
       {{40, 7}, {40, 7}, {10, 7}},
       {{10, 7}, {40, 7}, {40, 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DetectedBox> boxes;
    for (std::size_t i = 0; i < c.tops.size(); ++i) {
      boxes.push_back(box_at(c.tops[i].x, c.tops[i].y));
      boxes.back().score = static_cast<float>(i);
    }
    sort_boxes(boxes);
    ASSERT_EQ(boxes.size(), c.expected.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) EXPECT_EQ(boxes[i].points[0], c.expected[i]);
  }
  // Stable: the two boxes at (40, 7) keep their discovery order.
  std::vector<DetectedBox> boxes = {box_at(40, 7), box_at(40, 7), box_at(10, 7)};
  // The scores serve as tags that tell the two identical quads apart. The box at x 10 sorts to the
  // front, so the tags are expected at indexes 1 and 2.
  boxes[0].score = 0, boxes[1].score = 1;
  sort_boxes(boxes);
  EXPECT_EQ(boxes[1].score, 0);
  EXPECT_EQ(boxes[2].score, 1);
}

TEST(DbGeometry, MinAreaRect) {
  // A rectangle needs three distinct points that are not on one line; otherwise the result is
  // empty.
  EXPECT_FALSE(min_area_rect(std::vector<Point>{{0, 0}, {5, 5}}));
  EXPECT_FALSE(min_area_rect(std::vector<Point>{{0, 0}, {1, 1}, {2, 2}, {3, 3}}));  // collinear
  EXPECT_FALSE(
      min_area_rect(std::vector<Point>{{0, 0}, {0.0005f, 0}, {0, 0.0009f}}));  // duplicates

  const auto axis = min_area_rect(std::vector<Point>{{3, 1}, {10, 1}, {10, 4}, {3, 4}, {6, 2}});
  ASSERT_TRUE(axis);
  EXPECT_EQ(*axis, square(3, 1, 10, 4));

  // A turned rectangle with sides (6, 8) and (-4, 3) and a point inside: the rectangle itself.
  // By x: (0, 3), (4, 0), (6, 11), (10, 8); the smaller y of each pair is the top.
  const auto turned = min_area_rect(std::vector<Point>{{6, 11}, {0, 3}, {5, 5}, {10, 8}, {4, 0}});
  ASSERT_TRUE(turned);
  const Quad expected = {Point{4, 0}, Point{10, 8}, Point{6, 11}, Point{0, 3}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR((*turned)[i].x, expected[i].x, 1e-4f) << i;
    EXPECT_NEAR((*turned)[i].y, expected[i].y, 1e-4f) << i;
  }
  // The sides measure 10, from (6, 8), and 5, from (-4, 3).
  EXPECT_NEAR(short_side(*turned), 5.0f, 1e-4f);
}

TEST(DbGeometry, CornerOrderTieRules) {
  // After the x sort the first two share y 5: the box order keeps the first as top-left, the crop
  // order takes the second.
  const Quad quad = {Point{10, 0}, Point{0, 5}, Point{1, 5}, Point{10, 10}};
  // Sorted by x the corners are (0, 5), (1, 5), (10, 0), (10, 10). Only the left pair ties on y,
  // so both orders agree on the right corners and swap the left ones.
  EXPECT_EQ(order_box_clockwise(quad),
            (Quad{Point{0, 5}, Point{10, 0}, Point{10, 10}, Point{1, 5}}));
  EXPECT_EQ(order_crop_corners(quad),
            (Quad{Point{1, 5}, Point{10, 0}, Point{10, 10}, Point{0, 5}}));
  const Quad plain = {Point{9, 9}, Point{0, 0}, Point{0, 9}, Point{9, 0}};
  EXPECT_EQ(order_box_clockwise(plain), square(0, 0, 9, 9));
  EXPECT_EQ(order_crop_corners(plain), square(0, 0, 9, 9));
}

TEST(DbGeometry, RoundAndClamp) {
  // 2.5 tells the rounding modes apart, since half-to-even would give 2. 99.6 rounds to 100,
  // outside the image, so clamping must follow rounding to bring it back to 99.
  Quad q = {Point{0.5f, -0.5f}, Point{2.5f, 1.5f}, Point{99.6f, 49.4f}, Point{kNaN, -7.0f}};
  round_and_clamp_box(q, 100, 50);
  EXPECT_EQ(q[0], (Point{1, 0}));  // half away from zero, then clamped
  EXPECT_EQ(q[1], (Point{3, 2}));
  EXPECT_EQ(q[2], (Point{99, 49}));
  // NaN passes through rounding and clamping, while the y of the same corner is still clamped.
  EXPECT_TRUE(std::isnan(q[3].x));
  EXPECT_EQ(q[3].y, 0.0f);

  Quad c = {Point{0.5f, -0.5f}, Point{120.25f, 10.75f}, Point{3, 3}, Point{3, 3}};
  // This clamp does not round: 0.5 keeps its fraction. A height of 0 must use 0 as the upper
  // bound, because an unsigned 0 - 1 would wrap to a huge limit.
  clamp_quad(c, 100, 0);
  EXPECT_EQ(c[0], (Point{0.5f, 0}));
  EXPECT_EQ(c[1], (Point{99, 0}));
}

TEST(DbGeometry, PolygonMeanAndOffset) {
  std::vector<float> map(100 * 100, 0.0f);
  for (std::uint32_t y = 40; y <= 44; ++y) {
    for (std::uint32_t x = 10; x <= 29; ++x) map[y * 100 + x] = 0.9f;
  }
  // Edges on pixel boundaries include the pixel that starts there: 22 x 6 pixels.
  EXPECT_NEAR(polygon_mean(map, 100, 100, square(10, 40, 31, 46)), 90.0f / 132.0f, 1e-6f);
  // A polygon without width must yield a plain 0 and not the NaN of a division by zero.
  EXPECT_EQ(polygon_mean(map, 100, 100, square(50, 50, 50, 60)), 0.0f);

  const std::vector<Point> with_repeat = {{0, 0}, {10, 0}, {10, 0}, {10, 4}, {0, 4}};
  // Each side comes back as its own shifted segment, not joined to the next: the top ends at (10,
  // -2) and the right side starts at (12, 0).
  const auto out = offset_polygon(with_repeat, 1.0f, 2.0f);
  ASSERT_EQ(out.size(), 4u);  // the zero-length side is skipped
  EXPECT_EQ(out[0].start, (Point{0, -2}));
  EXPECT_EQ(out[0].end, (Point{10, -2}));
  EXPECT_EQ(out[1].start, (Point{12, 0}));
  // The sign picks the direction: 1 pushes the sides outwards and -1 pulls them inwards by the
  // same distance.
  const auto inward = offset_polygon(with_repeat, -1.0f, 2.0f);
  EXPECT_EQ(inward[0].start, (Point{0, 2}));
}

}  // namespace
}  // namespace glintocr
