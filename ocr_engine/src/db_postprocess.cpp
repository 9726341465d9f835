/*
 * Turns a detector's probability map into scored text boxes in source image pixels. db_postprocess
 * thresholds the map into a mask, grows connected regions from it, and passes those with enough
 * mean and extent to region_box. There a minimum-area rectangle is fitted, scored against the map,
 * pushed outwards, fitted again, then scaled, rounded and ordered. The mask, the visited flags and
 * the map share one row-major index, so their sizes must agree. Survivors are put in reading order
 * last. Quads run top-left, top-right, bottom-right, bottom-left once ordered.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <glintocr/db_postprocess.hpp>
#include <glintocr/numeric.hpp>
#include <limits>
#include <string>
#include <utility>

namespace glintocr {
namespace {

constexpr float kEpsilon = 1.1920929e-7f;  // f32 machine epsilon
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Rows scanned between two cancel checks in both passes over the map.
constexpr std::uint32_t kCancelRowStride = 16;
// Counts queue pops, repeats included, so one huge region still notices a cancel between row
// checks.
constexpr std::uint64_t kCancelPopStride = 1024;
constexpr float kBoxScoreTolerance = 0.005f;
// Below this cross product two edge lines count as parallel, and unclip averages their ends
// instead of dividing by it.
constexpr float kParallelCross = 1e-6f;
constexpr std::uint32_t kMinBoxSide = 4;
constexpr float kLineStep = 10.0f;  // tops closer than this from box to box share a line

float length(Point a, Point b) noexcept {
  const float dx = b.x - a.x;
  const float dy = b.y - a.y;
  return std::sqrt(dx * dx + dy * dy);
}

// Opposite sides can differ after scaling and rounding, so the longer one is taken. The corners
// must already be in top-left, top-right, bottom-right, bottom-left order.
float quad_width(const Quad& q) noexcept {
  return max_ignoring_nan(length(q[0], q[1]), length(q[3], q[2]));
}
float quad_height(const Quad& q) noexcept {
  return max_ignoring_nan(length(q[0], q[3]), length(q[1], q[2]));
}

// The sort must be stable: points with equal x keep their input order, and the tie rules of both
// ordering functions build on it. The total order keeps the comparison valid when a coordinate is
// NaN.
void stable_sort_by_x(Quad& p) noexcept {
  std::stable_sort(p.begin(), p.end(),
                   [](const Point& a, const Point& b) { return total_order_less(a.x, b.x); });
}

// The tie rule shared by min_area_rect and order_crop_corners: on equal y the later point wins.
Quad order_later_wins(Quad p) noexcept {
  stable_sort_by_x(p);
  const bool first_top = p[1].y > p[0].y;
  const Point tl = first_top ? p[0] : p[1];
  const Point bl = first_top ? p[1] : p[0];
  const bool third_top = p[3].y > p[2].y;
  const Point tr = third_top ? p[2] : p[3];
  const Point br = third_top ? p[3] : p[2];
  return {tl, tr, br, bl};
}

float clamp_coordinate(float v, float bound) noexcept {
  if (std::isnan(v)) return v;
  return std::min(std::max(v, 0.0f), bound);
}

// A side of 0 is handled apart because the unsigned subtraction would wrap to a huge bound.
float last_index_f32(std::uint32_t side) noexcept {
  return side == 0 ? 0.0f : static_cast<float>(side - 1);
}

float sign_of(float v) noexcept {
  if (v > 0.0f) return 1.0f;
  if (v < 0.0f) return -1.0f;
  return v == 0.0f ? 0.0f : kNaN;
}

// Non-owning view of one height by width plane; the array behind the span must outlive it.
struct MapPlane {
  std::span<const float> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::size_t index(std::uint32_t x, std::uint32_t y) const noexcept {
    // Widened before multiplying, so large maps do not overflow 32 bits.
    return static_cast<std::size_t>(y) * width + x;
  }
  float at(std::uint32_t x, std::uint32_t y) const noexcept { return data[index(x, y)]; }
};

// Pixels and inclusive bounds of one connected region. The sum and count cover just the pixels
// with a value above zero, so count can be smaller than the number of pixels.
struct Region {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pixels;
  std::uint32_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  float sum = 0.0f;
  std::uint64_t count = 0;
};

// Breadth-first 8-connected region from (sx, sy); marks `visited`.
OcrResult<Region> collect_region(const MapPlane& map, const std::vector<std::uint8_t>& mask,
                                 std::vector<std::uint8_t>& visited, std::uint32_t sx,
                                 std::uint32_t sy, const CancelHandle& cancel) {
  static constexpr std::int64_t kNeighbours[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0},
                                                     {1, 0},   {-1, 1}, {0, 1},  {1, 1}};
  Region region;
  region.min_x = region.max_x = sx;
  region.min_y = region.max_y = sy;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue;
  queue.emplace_back(sx, sy);
  std::uint64_t pops = 0;
  const auto w = static_cast<std::int64_t>(map.width);
  const auto h = static_cast<std::int64_t>(map.height);
  while (!queue.empty()) {
    const auto [x, y] = queue.front();
    queue.pop_front();
    if (++pops % kCancelPopStride == 0) {
      if (auto ok = cancel.check(); !ok) return std::unexpected(std::move(ok.error()));
    }
    const std::size_t i = map.index(x, y);
    // Neighbours are marked when popped, not when queued, so the same pixel can be queued several
    // times. This test drops the repeats; without it they would be added to the sum twice.
    if (visited[i]) continue;
    visited[i] = 1;
    if (!mask[i]) continue;
    region.pixels.emplace_back(x, y);
    region.min_x = std::min(region.min_x, x);
    region.max_x = std::max(region.max_x, x);
    region.min_y = std::min(region.min_y, y);
    region.max_y = std::max(region.max_y, y);
    const float p = map.at(x, y);
    // Dilation brings in pixels below the threshold. Zeros and NaN stay out of the mean: values
    // 0.9, 0.7 and 0 give 0.8.
    if (p > 0.0f) {
      region.sum += p;
      ++region.count;
    }
    for (const auto& d : kNeighbours) {
      // Signed arithmetic lets x = 0 step to -1 and be rejected, where unsigned would wrap.
      const std::int64_t nx = static_cast<std::int64_t>(x) + d[0];
      const std::int64_t ny = static_cast<std::int64_t>(y) + d[1];
      if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
      const auto ux = static_cast<std::uint32_t>(nx), uy = static_cast<std::uint32_t>(ny);
      if (!visited[map.index(ux, uy)]) queue.emplace_back(ux, uy);
    }
  }
  return region;
}

// True when the pixel touches the map's edge or has an unset pixel among its eight neighbours. The
// edge test comes first because the loops below would otherwise index outside the mask.
bool is_boundary(const MapPlane& map, const std::vector<std::uint8_t>& mask, std::uint32_t x,
                 std::uint32_t y) noexcept {
  if (x == 0 || y == 0 || x + 1 >= map.width || y + 1 >= map.height) return true;
  for (std::uint32_t yy = y - 1; yy <= y + 1; ++yy) {
    for (std::uint32_t xx = x - 1; xx <= x + 1; ++xx) {
      if (!mask[map.index(xx, yy)]) return true;
    }
  }
  return false;
}

// Corners of the rectangle pushed out by the unclip distance; none when the offset fails.
std::optional<Quad> unclip(const Quad& rect, float unclip_ratio) {
  float twice_area = 0.0f;
  for (std::size_t i = 0; i < 4; ++i) {
    const Point& a = rect[i];
    const Point& b = rect[(i + 1) % 4];
    // Shoelace sum, whose sign gives the winding. Corners (0,0), (10,0), (10,5), (0,5) add up to
    // 100, a positive area of 50.
    twice_area += a.x * b.y - b.x * a.y;
  }
  const float area = 0.5f * twice_area;
  const float perimeter =
      ((length(rect[0], rect[1]) + length(rect[1], rect[2])) + length(rect[2], rect[3])) +
      length(rect[3], rect[0]);
  if (std::fabs(area) <= kEpsilon || perimeter <= kEpsilon) return std::nullopt;
  // The distance grows with area over perimeter. A 100 by 20 rectangle with ratio 1.5 moves each
  // side by 2000 * 1.5 / 240 = 12.5, and so becomes 125 by 45.
  const float dist = std::fabs(area) * unclip_ratio / perimeter;
  const std::vector<Segment> edges = offset_polygon(rect, sign_of(area), dist);
  // offset_polygon leaves out edges of almost no length, and the corner loop needs all four.
  if (edges.size() != 4) return std::nullopt;

  Quad corners{};
  for (std::size_t k = 0; k < 4; ++k) {
    // Corner k is where the shifted edge ending there meets the shifted edge starting there; for k
    // = 0 the previous edge is number 3.
    const Segment& prev = edges[(k + 3) % 4];
    const Segment& cur = edges[k];
    const Point p = prev.start;
    const Point r{prev.end.x - prev.start.x, prev.end.y - prev.start.y};
    const Point q = cur.start;
    const Point s{cur.end.x - cur.start.x, cur.end.y - cur.start.y};
    const float c = r.x * s.y - r.y * s.x;
    if (std::fabs(c) <= kParallelCross) {
      corners[k] = {(prev.end.x + q.x) * 0.5f, (prev.end.y + q.y) * 0.5f};
    } else {
      // Solves p + t * r = q + u * s for t, the position along the previous edge's line. For an
      // outward shift t lies beyond 1, since the edges no longer touch.
      const float t = ((q.x - p.x) * s.y - (q.y - p.y) * s.x) / c;
      corners[k] = {r.x * t + p.x, r.y * t + p.y};
    }
  }
  return corners;
}

// From a region that passed its filters to its box; none when a later test drops it.
std::optional<DetectedBox> region_box(const MapPlane& map, const std::vector<std::uint8_t>& mask,
                                      const Region& region, const DbParams& params, float sx,
                                      float sy, std::uint32_t source_width,
                                      std::uint32_t source_height) {
  std::vector<Point> corners;
  for (const auto& [x, y] : region.pixels) {
    // Interior pixels cannot be on the hull, so leaving them out changes nothing but the number of
    // points to sort.
    if (!is_boundary(map, mask, x, y)) continue;
    const auto fx = static_cast<float>(x), fy = static_cast<float>(y);
    const auto fx1 = static_cast<float>(x + 1), fy1 = static_cast<float>(y + 1);
    // All four corners of the pixel square are added, so the rectangle covers whole pixels. A lone
    // pixel at (3,5) gives a 1 by 1 square instead of a single point that has no area.
    corners.insert(corners.end(), {Point{fx, fy}, Point{fx1, fy}, Point{fx1, fy1}, Point{fx, fy1}});
  }
  const auto first = min_area_rect(corners);
  if (!first) return std::nullopt;
  if (static_cast<float>(params.min_size) > short_side(*first)) return std::nullopt;

  // Scored on the tight rectangle, before unclip, so the added margin does not dilute the mean.
  const float score = polygon_mean(map.data, map.width, map.height, *first);
  if (params.box_thresh > score + kBoxScoreTolerance) return std::nullopt;

  const auto expanded = unclip(*first, params.unclip_ratio);
  if (!expanded) return std::nullopt;
  // Fitting again orders the expanded corners and yields a true rectangle for the next size test,
  // which is still in map pixels.
  const auto second = min_area_rect(*expanded);
  if (!second) return std::nullopt;
  if (static_cast<float>(params.min_size + 2u) > short_side(*second)) return std::nullopt;

  Quad box = *second;
  // The two axes scale separately, so a tilted rectangle may stop being exactly rectangular here.
  for (Point& p : box) p = {p.x * sx, p.y * sy};
  round_and_clamp_box(box, source_width, source_height);
  // Ordering follows rounding because rounding can create equal coordinates and so change which
  // corner counts as top.
  box = order_box_clockwise(box);

  const std::uint32_t w = saturating_u32(quad_width(box));
  const std::uint32_t h = saturating_u32(quad_height(box));
  // Measured in source pixels: 4 by 5 is kept, 4 by 4 and 3 by 50 are dropped.
  if (w < kMinBoxSide || h < kMinBoxSide || (w == kMinBoxSide && h == kMinBoxSide))
    return std::nullopt;
  return DetectedBox{box, score};
}

}  // namespace

// Takes a rank 4 array and reads its first plane only. The shape is checked against the data
// before anything is indexed. An empty array gives no boxes, and a cancel at any check gives an
// error instead of a partial list.
OcrResult<std::vector<DetectedBox>> db_postprocess(FloatArray map, const DbParams& params,
                                                   std::uint32_t source_width,
                                                   std::uint32_t source_height,
                                                   const CancelHandle& cancel) {
  if (auto ok = cancel.check(); !ok) return std::unexpected(std::move(ok.error()));
  const auto shape_error = [&](std::string detail) {
    return std::unexpected(
        OcrError::asset(AssetErrorKind::InvalidData, "detection output must have rank 4")
            .with_source(ArrayShapeError{std::move(detail)}));
  };
  if (map.rank() != 4)
    return shape_error("expected 4 dimensions, got " + std::to_string(map.rank()));
  const auto count = FloatArray::element_count(map.shape);
  if (!count || *count != map.data.size())
    return shape_error("array data does not match its shape");
  if (map.shape[2] > std::numeric_limits<std::uint32_t>::max() ||
      map.shape[3] > std::numeric_limits<std::uint32_t>::max()) {
    return shape_error("map dimensions exceed 32 bits");
  }
  std::vector<DetectedBox> boxes;
  // Must come before the code below, which computes hm - 1 and wm - 1 and divides by both sides.
  if (*count == 0) return boxes;

  const auto hm = static_cast<std::uint32_t>(map.shape[2]);
  const auto wm = static_cast<std::uint32_t>(map.shape[3]);
  // The span points into the by-value parameter's data, which lives until the function returns.
  const MapPlane plane{std::span<const float>(map.data).first(static_cast<std::size_t>(hm) * wm),
                       wm, hm};
  const std::size_t pixels = static_cast<std::size_t>(hm) * wm;

  std::vector<std::uint8_t> mask(pixels, 0);
  for (std::uint32_t y = 0; y < hm; ++y) {
    if (y % kCancelRowStride == 0) {
      if (auto ok = cancel.check(); !ok) return std::unexpected(std::move(ok.error()));
    }
    // On the last row this is y itself, so the dilation stays inside the map; x1 does the same for
    // columns.
    const std::uint32_t y1 = std::min(y + 1, hm - 1);
    for (std::uint32_t x = 0; x < wm; ++x) {
      if (plane.at(x, y) <= params.thresh) continue;  // NaN counts as above
      const std::uint32_t x1 = std::min(x + 1, wm - 1);
      // Each pixel above the threshold also sets its right, lower and lower-right neighbours. This
      // 2 by 2 dilation joins strokes separated by a one-pixel gap.
      mask[plane.index(x, y)] = 1;
      mask[plane.index(x1, y)] = 1;
      mask[plane.index(x, y1)] = 1;
      mask[plane.index(x1, y1)] = 1;
    }
  }

  // Source pixels per map pixel: a map 320 wide for a source 1280 wide gives 4, so x = 10 becomes
  // 40.
  const float sx = static_cast<float>(source_width) / static_cast<float>(wm);
  const float sy = static_cast<float>(source_height) / static_cast<float>(hm);
  // Shared by all the region searches, so that each masked pixel ends up in exactly one region.
  std::vector<std::uint8_t> visited(pixels, 0);
  for (std::uint32_t y = 0; y < hm; ++y) {
    if (y % kCancelRowStride == 0) {
      if (auto ok = cancel.check(); !ok) return std::unexpected(std::move(ok.error()));
    }
    for (std::uint32_t x = 0; x < wm; ++x) {
      const std::size_t i = plane.index(x, y);
      if (!mask[i] || visited[i]) continue;
      auto region = collect_region(plane, mask, visited, x, y, cancel);
      if (!region) return std::unexpected(std::move(region.error()));
      const float mean =
          region->count == 0 ? 0.0f : region->sum / static_cast<float>(region->count);
      // The cheap tests on mean and bounding box run first and spare small or faint regions the
      // hull work.
      if (params.box_thresh > mean) continue;
      if (region->max_x - region->min_x + 1 < params.min_size) continue;
      if (region->max_y - region->min_y + 1 < params.min_size) continue;
      auto box = region_box(plane, mask, *region, params, sx, sy, source_width, source_height);
      if (!box) continue;
      boxes.push_back(*box);
      // Counts accepted boxes, not regions. The scan goes row by row, so reaching the cap leaves
      // out regions that start further down; the early return still sorts.
      if (boxes.size() >= params.max_candidates) {
        sort_boxes(boxes);
        return boxes;
      }
    }
  }
  sort_boxes(boxes);
  return boxes;
}

float polygon_mean(std::span<const float> map, std::uint32_t map_width, std::uint32_t map_height,
                   const Quad& rect) noexcept {
  if (map_width == 0 || map_height == 0) return 0.0f;
  // NaN means no value yet: the helpers ignore it, so the first real coordinate replaces it.
  float min_x = kNaN, max_x = kNaN, min_y = kNaN, max_y = kNaN;
  for (const Point& p : rect) {
    min_x = min_ignoring_nan(min_x, p.x);
    max_x = max_ignoring_nan(max_x, p.x);
    min_y = min_ignoring_nan(min_y, p.y);
    max_y = max_ignoring_nan(max_y, p.y);
  }
  // The bounding box is cut to the map. The starts stop at the last index while the ends are
  // exclusive and may equal the size.
  const std::uint32_t x0 = std::min(saturating_u32(std::floor(min_x)), map_width - 1);
  const std::uint32_t y0 = std::min(saturating_u32(std::floor(min_y)), map_height - 1);
  const std::uint32_t x1 = std::min(saturating_u32(std::ceil(max_x)), map_width);
  const std::uint32_t y1 = std::min(saturating_u32(std::ceil(max_y)), map_height);
  if (y1 <= y0 || x1 <= x0) return 0.0f;

  Quad q = rect;
  const auto ox = static_cast<float>(x0), oy = static_cast<float>(y0);
  for (Point& p : q) p = {p.x - ox, p.y - oy};
  const auto span_cols = static_cast<float>(x1 - x0);

  float sum = 0.0f;
  std::uint64_t count = 0;
  std::vector<float> crossings;
  crossings.reserve(4);
  // Scanline fill. Each row is sampled at its centre, and the sorted edge crossings are taken in
  // pairs as the inside spans.
  for (std::uint32_t r = 0; r <= y1 - y0; ++r) {
    const std::uint32_t row = y0 + r;
    if (row >= map_height) break;
    const float yc = static_cast<float>(r) + 0.5f;
    crossings.clear();
    for (std::size_t k = 0; k < 4; ++k) {
      const Point a = q[k];
      const Point b = q[(k + 1) % 4];
      // Half-open in y: a vertex lying exactly on the scanline counts for one of two edges that
      // pass through it, which keeps the crossings paired. Horizontal edges never match, so the
      // division is never by zero.
      if ((a.y <= yc && yc < b.y) || (b.y <= yc && yc < a.y)) {
        crossings.push_back((yc - a.y) / (b.y - a.y) * (b.x - a.x) + a.x);
      }
    }
    std::stable_sort(crossings.begin(), crossings.end(), total_order_less);
    for (std::size_t k = 0; k + 1 < crossings.size(); k += 2) {
      // Both ends are inclusive: crossings at 2.3 and 6.8 cover columns 3 to 6, four values.
      const std::int64_t first = saturating_i64(max_ignoring_nan(std::ceil(crossings[k]), 0.0f));
      const std::int64_t last =
          saturating_i64(min_ignoring_nan(std::floor(crossings[k + 1]), span_cols));
      for (std::int64_t off = first; off <= last; ++off) {
        const std::uint64_t col = x0 + static_cast<std::uint64_t>(off);
        // The last offset may equal the span width, which is one past the map when the box reaches
        // the right edge.
        if (col >= map_width) break;
        sum += map[static_cast<std::size_t>(row) * map_width + col];
        ++count;
      }
    }
  }
  return count == 0 ? 0.0f : sum / static_cast<float>(count);
}

// Sorts by top-left y, cuts the list into lines, then sorts each line by x. The gap is measured to
// the previous box, not the line's first: tops 0, 8, 16 and 30 give one line of three and one of
// one.
void sort_boxes(std::vector<DetectedBox>& boxes) {
  std::stable_sort(boxes.begin(), boxes.end(), [](const DetectedBox& a, const DetectedBox& b) {
    return total_order_less(a.points[0].y, b.points[0].y);
  });
  std::size_t start = 0;
  while (start < boxes.size()) {
    std::size_t end = start + 1;
    while (end < boxes.size() && boxes[end].points[0].y - boxes[end - 1].points[0].y < kLineStep)
      ++end;
    std::stable_sort(boxes.begin() + static_cast<std::ptrdiff_t>(start),
                     boxes.begin() + static_cast<std::ptrdiff_t>(end),
                     [](const DetectedBox& a, const DetectedBox& b) {
                       return total_order_less(a.points[0].x, b.points[0].x);
                     });
    start = end;
  }
}

// Builds the convex hull with monotone chains, then tries a rectangle along each hull edge, as a
// smallest rectangle has a side on one. Returns none for fewer than three points or when they all
// lie on a line.
std::optional<Quad> min_area_rect(std::span<const Point> input) {
  if (input.size() < 3) return std::nullopt;
  std::vector<Point> sorted(input.begin(), input.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const Point& a, const Point& b) {
    if (total_order_key(a.x) != total_order_key(b.x)) return total_order_less(a.x, b.x);
    return total_order_less(a.y, b.y);
  });
  std::vector<Point> pts;
  pts.reserve(sorted.size());
  for (const Point& p : sorted) {
    // Near-duplicates would give edges with no reliable direction, so a point within 0.001 of the
    // last kept one on both axes is skipped.
    if (!pts.empty() && std::fabs(p.x - pts.back().x) < 0.001f &&
        std::fabs(p.y - pts.back().y) < 0.001f)
      continue;
    pts.push_back(p);
  }
  if (pts.size() < 2) return std::nullopt;

  const auto cross = [](Point a, Point b, Point p) {
    return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
  };
  const auto build_chain = [&](auto begin, auto end) {
    std::vector<Point> chain;
    for (auto it = begin; it != end; ++it) {
      // Anything but a strict left turn removes the middle point, so collinear points leave the
      // hull as well.
      while (chain.size() >= 2 && !(cross(chain[chain.size() - 2], chain.back(), *it) > 0.0f))
        chain.pop_back();
      chain.push_back(*it);
    }
    return chain;
  };
  std::vector<Point> lower = build_chain(pts.begin(), pts.end());
  std::vector<Point> upper = build_chain(pts.rbegin(), pts.rend());
  // Each chain ends where the other begins, so its last point is dropped. At least two points
  // remain at this stage, so neither chain is empty.
  std::vector<Point> hull(lower.begin(), lower.end() - 1);
  hull.insert(hull.end(), upper.begin(), upper.end() - 1);
  if (hull.size() < 3) return std::nullopt;

  struct Best {
    float c, s, min_u, max_u, min_v, max_v, area;
  };
  std::optional<Best> best;
  const std::size_t m = hull.size();
  for (std::size_t i = 0; i < m; ++i) {
    const Point a = hull[i];
    const Point b = hull[(i + 1) % m];
    const float theta = std::atan2(b.y - a.y, b.x - a.x);
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    float min_u = kNaN, max_u = kNaN, min_v = kNaN, max_v = kNaN;
    for (const Point& p : hull) {
      // Rotates the point into the edge's frame: u runs along the edge and v across it.
      const float u = p.x * c + p.y * s;
      const float v = p.y * c - p.x * s;
      min_u = min_ignoring_nan(min_u, u);
      max_u = max_ignoring_nan(max_u, u);
      min_v = min_ignoring_nan(min_v, v);
      max_v = max_ignoring_nan(max_v, v);
    }
    const float extent_v = max_v - min_v;
    const float extent_u = max_u - min_u;
    if (extent_v <= kEpsilon || extent_u <= kEpsilon) continue;
    const float area = extent_v * extent_u;
    // The strict comparison lets the earliest edge win when areas are equal.
    if (!best || area < best->area) best = Best{c, s, min_u, max_u, min_v, max_v, area};
  }
  if (!best) return std::nullopt;
  // Inverse of the rotation above, taking a corner of the best frame back to map coordinates.
  const auto back = [&](float u, float v) {
    return Point{u * best->c - v * best->s, u * best->s + v * best->c};
  };
  return order_later_wins({back(best->min_u, best->min_v), back(best->max_u, best->min_v),
                           back(best->max_u, best->max_v), back(best->min_u, best->max_v)});
}

float short_side(const Quad& q) noexcept { return min_ignoring_nan(quad_width(q), quad_height(q)); }

// Shifts each edge by itself along its normal and leaves the ends unjoined. With a positive sign,
// the edge (0,0) to (10,0) has normal (0,-10) and moves towards smaller y, outwards for that
// winding. The result can hold fewer edges than the polygon.
std::vector<Segment> offset_polygon(std::span<const Point> polygon, float sign, float distance) {
  std::vector<Segment> edges;
  const std::size_t n = polygon.size();
  edges.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Point a = polygon[i];
    const Point b = polygon[(i + 1) % n];
    const float dx = b.x - a.x;
    const float dy = b.y - a.y;
    const float len = std::sqrt(dy * dy + dx * dx);
    if (len <= kEpsilon) continue;
    const Point normal = sign > 0.0f ? Point{dy, -dx} : Point{-dy, dx};
    const Point off{normal.x / len * distance, normal.y / len * distance};
    edges.push_back({{a.x + off.x, a.y + off.y}, {b.x + off.x, b.y + off.y}});
  }
  return edges;
}

Quad order_box_clockwise(const Quad& quad) noexcept {
  Quad p = quad;
  stable_sort_by_x(p);
  const bool second_top = total_order_less(p[1].y, p[0].y);
  const Point tl = second_top ? p[1] : p[0];
  const Point bl = second_top ? p[0] : p[1];
  const bool fourth_top = total_order_less(p[3].y, p[2].y);
  const Point tr = fourth_top ? p[3] : p[2];
  const Point br = fourth_top ? p[2] : p[3];
  return {tl, tr, br, bl};
}

Quad order_crop_corners(const Quad& quad) noexcept { return order_later_wins(quad); }

// Rounds before clamping, so that 639.6 in an image 640 wide becomes 640 and then 639. NaN passes
// through unchanged.
void round_and_clamp_box(Quad& quad, std::uint32_t width, std::uint32_t height) noexcept {
  const float max_x = last_index_f32(width);
  const float max_y = last_index_f32(height);
  for (Point& p : quad) {
    p.x = clamp_coordinate(std::round(p.x), max_x);
    p.y = clamp_coordinate(std::round(p.y), max_y);
  }
}

// Clamps to the same range as round_and_clamp_box but keeps fractions.
void clamp_quad(Quad& quad, std::uint32_t width, std::uint32_t height) noexcept {
  const float max_x = last_index_f32(width);
  const float max_y = last_index_f32(height);
  for (Point& p : quad) {
    p.x = clamp_coordinate(p.x, max_x);
    p.y = clamp_coordinate(p.y, max_y);
  }
}

}  // namespace glintocr
