// DB post-processing: from the detector's probability map to text boxes in reading order.
#pragma once

#include <cstdint>
#include <glintocr/cancel.hpp>
#include <glintocr/error.hpp>
#include <glintocr/image.hpp>
#include <glintocr/tensor.hpp>
#include <optional>
#include <span>
#include <vector>

namespace glintocr {

struct DetectedBox {
  Quad points;  // TL, TR, BR, BL in source-image pixels, whole numbers, inside the image
  float score = 0.0f;

  friend bool operator==(const DetectedBox&, const DetectedBox&) = default;
};

struct DbParams {
  std::uint64_t max_candidates = 1000;
  float thresh = 0.3f;
  float box_thresh = 0.5f;
  float unclip_ratio = 1.6f;
  std::uint32_t min_size = 3;
};

struct Segment {
  Point start;
  Point end;
};

// Boxes of the map (rank 4; plane [0, 0]) in source_width x source_height pixels, reading order,
// at most max_candidates. Reads the cancel flag at entry, every 16 rows and every 1024 region
// pixels.
OcrResult<std::vector<DetectedBox>> db_postprocess(FloatArray map, const DbParams& params,
                                                   std::uint32_t source_width,
                                                   std::uint32_t source_height,
                                                   const CancelHandle& cancel);

// Reading order: by top-left y, then runs whose tops step down by less than 10 by top-left x.
void sort_boxes(std::vector<DetectedBox>& boxes);

// A minimum-area enclosing rectangle, corners TL, TR, BR, BL; none for fewer than three distinct
// non-collinear points.
std::optional<Quad> min_area_rect(std::span<const Point> points);

// min(width, height) of a quadrilateral, each the longer of two opposite sides.
float short_side(const Quad& quad) noexcept;

// The sides of the polygon pushed out by `distance`; sides of zero length are skipped.
std::vector<Segment> offset_polygon(std::span<const Point> polygon, float sign, float distance);

// Corners as TL, TR, BR, BL; ties on y go to the point with the smaller x.
Quad order_box_clockwise(const Quad& quad) noexcept;

// Corners as TL, TR, BR, BL; ties on y go to the point with the larger x.
Quad order_crop_corners(const Quad& quad) noexcept;

// Rounds half away from zero and clamps to [0, width - 1] x [0, height - 1]; NaN stays NaN.
void round_and_clamp_box(Quad& quad, std::uint32_t width, std::uint32_t height) noexcept;

// Clamps to [0, width - 1] x [0, height - 1] without rounding; NaN stays NaN.
void clamp_quad(Quad& quad, std::uint32_t width, std::uint32_t height) noexcept;

// Mean probability of the map pixels the rectangle covers (scan-line fill), 0 when none.
// `map` is a row-major plane of map_width x map_height values.
float polygon_mean(std::span<const float> map, std::uint32_t map_width, std::uint32_t map_height,
                   const Quad& rect) noexcept;

}  // namespace glintocr
