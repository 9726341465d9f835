/*
 * Cuts text quads out of an image as upright crops and keeps the mappings that lead from crop
 * pixels back to the input. A crop request orders the corners, frames the image if the quad is
 * near an edge, solves a homography and samples the pixels through its inverse. Each transform
 * holds two mappings, matrix for map_to_source and projection for char_span_quad, so a step that
 * moves the coordinate system must update both. The resizing and padding helpers return the
 * factors and row counts that build_crop_transform needs to undo them.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <glintocr/db_postprocess.hpp>
#include <glintocr/geometry.hpp>
#include <glintocr/image_ops.hpp>
#include <glintocr/numeric.hpp>
#include <limits>
#include <utility>

namespace glintocr {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Width of the replicated frame around images whose quad comes near the edge: the bicubic
// sampler needs a complete 4 x 4 neighbourhood.
constexpr std::uint32_t kCropBorder = 2;

// s * r on the grid of 32.
std::uint32_t round_side_to_grid(std::uint32_t side, float factor) noexcept {
  return round_to_grid32(static_cast<float>(side) * factor);
}

// The zero case keeps the unsigned subtraction from wrapping to 4294967295.
float last_index_f32(std::uint32_t side) noexcept {
  return side == 0 ? 0.0f : static_cast<float>(side - 1);
}

float distance(Point a, Point b) noexcept {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

// Catmull-Rom (a = -0.5) weights of the four taps at offsets -1, 0, 1, 2 from floor(s).
inline std::array<float, 4> cubic_weights(float t) noexcept {
  constexpr float a = -0.5f;
  auto near = [](float d) { return ((a + 2.0f) * d - (a + 3.0f)) * d * d + 1.0f; };
  auto far = [](float d) { return ((a * d - 5.0f * a) * d + 8.0f * a) * d - 4.0f * a; };
  return {far(t + 1.0f), near(t), near(1.0f - t), far(2.0f - t)};
}

// Bicubic sample at (sx, sy); black when the 4 x 4 neighbourhood is not wholly inside, that is
// when floor(s) - 1 < 0 or floor(s) + 3 >= side. Each pass clamps to 0..255 and truncates.
void sample_bicubic(const RgbImage& image, float sx, float sy, std::uint8_t* out) noexcept {
  out[0] = out[1] = out[2] = 0;
  // Below 1 the neighbourhood starts left of the image; this also refuses NaN. From here on the
  // coordinates are positive, so floor is truncation.
  if (!(sx >= 1.0f && sx < static_cast<float>(image.width))) return;
  if (!(sy >= 1.0f && sy < static_cast<float>(image.height))) return;
  const auto ix = static_cast<std::uint32_t>(sx);
  const auto iy = static_cast<std::uint32_t>(sy);
  // The 64-bit sum cannot wrap, and leaving here keeps the pixel reads below inside the image.
  if (static_cast<std::uint64_t>(ix) + 3 >= image.width ||
      static_cast<std::uint64_t>(iy) + 3 >= image.height)
    return;
  const std::array<float, 4> wx = cubic_weights(sx - static_cast<float>(ix));
  const std::array<float, 4> wy = cubic_weights(sy - static_cast<float>(iy));
  float cr = 0.0f, cg = 0.0f, cb = 0.0f;
  for (std::uint32_t j = 0; j < 4; ++j) {
    const std::uint8_t* px = image.pixel(ix - 1, iy - 1 + j);
    float r = 0.0f, g = 0.0f, b = 0.0f;
    for (std::uint32_t i = 0; i < 4; ++i, px += kRgbChannels) {
      r += wx[i] * static_cast<float>(px[0]);
      g += wx[i] * static_cast<float>(px[1]);
      b += wx[i] * static_cast<float>(px[2]);
    }
    // Each row result is cut to a byte before it enters the vertical sum. Carrying the floats
    // through instead would change output values.
    cr += wy[j] * static_cast<float>(saturating_u8(r));
    cg += wy[j] * static_cast<float>(saturating_u8(g));
    cb += wy[j] * static_cast<float>(saturating_u8(b));
  }
  out[0] = saturating_u8(cr);
  out[1] = saturating_u8(cg);
  out[2] = saturating_u8(cb);
}

Mat3 to_f32(const std::array<double, 9>& m) noexcept {
  Mat3 r{};
  for (std::size_t i = 0; i < 9; ++i) r[i] = static_cast<float>(m[i]);
  return r;
}

// Divides the adjugate by the determinant. The result is not rescaled, so its last entry need not
// be 1, which does no harm to a homography because apply divides by w. The entries are checked
// again at the end because dividing by a tiny determinant can overflow.
std::optional<std::array<double, 9>> invert(const std::array<double, 9>& m) noexcept {
  const double c00 = m[4] * m[8] - m[5] * m[7];
  const double c01 = m[5] * m[6] - m[3] * m[8];
  const double c02 = m[3] * m[7] - m[4] * m[6];
  const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
  if (!std::isfinite(det) || det == 0.0) return std::nullopt;
  std::array<double, 9> r = {
      c00 / det, (m[2] * m[7] - m[1] * m[8]) / det, (m[1] * m[5] - m[2] * m[4]) / det,
      c01 / det, (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
      c02 / det, (m[1] * m[6] - m[0] * m[7]) / det, (m[0] * m[4] - m[1] * m[3]) / det,
  };
  for (double v : r) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  return r;
}

// Homography in f64 with h[8] = 1, by Gaussian elimination with partial pivoting.
std::optional<std::array<double, 9>> solve_homography(const Quad& src, const Quad& dst) noexcept {
  double a[8][9] = {};
  for (std::size_t k = 0; k < 4; ++k) {
    const double x = src[k].x, y = src[k].y, u = dst[k].x, v = dst[k].y;
    // Each point pair gives two rows, from u = (h0 x + h1 y + h2) / (h6 x + h7 y + 1) and the like
    // for v, multiplied out so that the unknowns are linear. Column 8 holds the right-hand side.
    double* r0 = a[2 * k];
    double* r1 = a[2 * k + 1];
    r0[0] = x, r0[1] = y, r0[2] = 1, r0[6] = -x * u, r0[7] = -y * u, r0[8] = u;
    r1[3] = x, r1[4] = y, r1[5] = 1, r1[6] = -x * v, r1[7] = -y * v, r1[8] = v;
  }
  double scale = 0.0;
  for (auto& row : a) {
    for (std::size_t j = 0; j < 8; ++j) {
      // The right-hand side needs no test of its own: an infinite or NaN u or v also makes the
      // products in columns 6 and 7 non-finite.
      if (!std::isfinite(row[j])) return std::nullopt;
      scale = std::max(scale, std::fabs(row[j]));
    }
  }
  if (scale == 0.0) return std::nullopt;
  // The pivot threshold is relative to the largest coefficient, so it follows the size of the
  // coordinates: with a largest value of 1000000 a pivot must exceed 0.000001. Collinear or
  // repeated corners end up below it, and the caller gets no matrix.
  const double tiny = scale * 1e-12;
  for (std::size_t col = 0; col < 8; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < 8; ++r) {
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    }
    // Written as a negated comparison so that a NaN pivot is refused too.
    if (!(std::fabs(a[pivot][col]) > tiny)) return std::nullopt;
    if (pivot != col) std::swap(a[pivot], a[col]);
    // Rows above the pivot are cleared as well as those below, which leaves a diagonal system.
    // That is why each unknown can be read off afterwards with one division and no back
    // substitution.
    for (std::size_t r = 0; r < 8; ++r) {
      if (r == col) continue;
      const double f = a[r][col] / a[col][col];
      if (f == 0.0) continue;
      for (std::size_t j = col; j < 9; ++j) a[r][j] -= f * a[col][j];
    }
  }
  std::array<double, 9> h{};
  for (std::size_t i = 0; i < 8; ++i) {
    h[i] = a[i][8] / a[i][i];
    if (!std::isfinite(h[i])) return std::nullopt;
  }
  h[8] = 1.0;
  return h;
}

// Takes the axis-aligned bounding box when warp_quadrilateral finds no usable homography. Corners
// from x = 10.4 to 20.2 give columns 10 up to but not including 21, so the crop is 11 wide. Tall
// crops are not turned here, and the transform is a plain shift by the box origin.
OcrResult<CroppedRegion> fallback_crop(const RgbImage& image, const Quad& quad,
                                       CropTransformRequest request) {
  // Starting from NaN lets the first real coordinate take over, so no artificial bound enters the
  // result.
  float min_x = std::numeric_limits<float>::quiet_NaN(), max_x = min_x, min_y = min_x,
        max_y = min_x;
  for (const Point& p : quad) {
    min_x = min_ignoring_nan(min_x, p.x);
    max_x = max_ignoring_nan(max_x, p.x);
    min_y = min_ignoring_nan(min_y, p.y);
    max_y = max_ignoring_nan(max_y, p.y);
  }
  const std::uint32_t left = saturating_u32(std::floor(min_x));
  const std::uint32_t top = saturating_u32(std::floor(min_y));
  const std::uint32_t right = saturating_u32(std::ceil(max_x));
  const std::uint32_t bottom = saturating_u32(std::ceil(max_y));
  // The left and top edges are held to the last index while right and bottom may reach the full
  // side, being exclusive. An empty image gives x0 = x1 = 0 and is refused by the test below.
  const std::uint32_t x0 = std::min(left, image.width == 0 ? 0 : image.width - 1);
  const std::uint32_t y0 = std::min(top, image.height == 0 ? 0 : image.height - 1);
  const std::uint32_t x1 = std::min(right, image.width);
  const std::uint32_t y1 = std::min(bottom, image.height);
  if (x1 <= x0 || y1 <= y0) return std::unexpected(OcrError::invalid_input("invalid crop bounds"));
  CroppedRegion region{copy_rect(image, x0, y0, x1, y1), std::nullopt};
  if (request == CropTransformRequest::Build) {
    const auto fx = static_cast<float>(x0), fy = static_cast<float>(y0);
    CropTransform t;
    t.crop_size = {region.crop.width, region.crop.height};
    t.source_size = {image.width, image.height};
    t.matrix = {1.0f, 0.0f, fx, 0.0f, 1.0f, fy, 0.0f, 0.0f, 1.0f};
    t.projection = ProjectiveMap::translation(fx, fy);
    region.transform = t;
  }
  return region;
}

// The published unit-square-to-quadrilateral mapping, scaled to crop pixels.
OcrResult<Mat3> closed_form_matrix(const Quad& q, std::uint32_t width, std::uint32_t height) {
  const double x0 = q[0].x, y0 = q[0].y, x1 = q[1].x, y1 = q[1].y;
  const double x2 = q[2].x, y2 = q[2].y, x3 = q[3].x, y3 = q[3].y;
  const double sum_x = x0 - x1 + x2 - x3;
  const double sum_y = y0 - y1 + y2 - y3;
  double g = 0.0, h = 0.0;
  // Both sums are zero for a parallelogram, where g and h stay 0 and the mapping is affine. Other
  // quads need the perspective terms.
  if (sum_x != 0.0 || sum_y != 0.0) {
    const double dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
    const double det = dx1 * dy2 - dx2 * dy1;
    if (det == 0.0)
      return std::unexpected(OcrError::invalid_input("invalid perspective selection transform"));
    g = (sum_x * dy2 - dx2 * sum_y) / det;
    h = (dx1 * sum_y - sum_x * dy1) / det;
  }
  const double a = x1 - x0 + g * x1, b = x3 - x0 + h * x3;
  const double d = y1 - y0 + g * y1, e = y3 - y0 + h * y3;
  const double w = width, hh = height;
  // Dividing the first two columns by the crop size turns unit-square input into crop pixels, so
  // (w, 0) lands on q[1] and (0, h) on q[3]. Finiteness is tested after narrowing because a finite
  // double can overflow a float.
  const Mat3 m = to_f32({a / w, b / hh, x0, d / w, e / hh, y0, g / w, h / hh, 1.0});
  for (std::size_t i = 0; i < 8; ++i) {
    if (!std::isfinite(m[i]))
      return std::unexpected(OcrError::invalid_input("invalid perspective selection transform"));
  }
  return m;
}

}  // namespace

ProjectiveMap ProjectiveMap::translation(float tx, float ty) noexcept {
  return {{1.0f, 0.0f, tx, 0.0f, 1.0f, ty, 0.0f, 0.0f, 1.0f},
          {1.0f, 0.0f, -tx, 0.0f, 1.0f, -ty, 0.0f, 0.0f, 1.0f},
          TransformKind::Translation};
}

ProjectiveMap ProjectiveMap::scaling(float sx, float sy) noexcept {
  return {{sx, 0.0f, 0.0f, 0.0f, sy, 0.0f, 0.0f, 0.0f, 1.0f},
          {1.0f / sx, 0.0f, 0.0f, 0.0f, 1.0f / sy, 0.0f, 0.0f, 0.0f, 1.0f},
          TransformKind::Affine};
}

// The kind selects which entries are read, so it must describe the matrix truthfully: a map marked
// Translation has everything but f[2] and f[5] ignored. In the projective case a zero w gives
// infinities or NaN, which sample_bicubic turns into black.
Point ProjectiveMap::apply(Point p) const noexcept {
  const Mat3& f = forward;
  switch (kind) {
    case TransformKind::Translation:
      return {p.x + f[2], p.y + f[5]};
    case TransformKind::Affine:
      return {f[0] * p.x + f[1] * p.y + f[2], f[3] * p.x + f[4] * p.y + f[5]};
    case TransformKind::Projective:
      break;
  }
  const float w = f[6] * p.x + f[7] * p.y + f[8];
  return {(f[0] * p.x + f[1] * p.y + f[2]) / w, (f[3] * p.x + f[4] * p.y + f[5]) / w};
}

Mat3 mat3_mul(const Mat3& a, const Mat3& b) noexcept {
  Mat3 r{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      r[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
    }
  }
  return r;
}

// The result applies b first and then a. The inverses are therefore multiplied in the opposite
// order, and the kind is the simplest one that still covers both: a translation adopts the kind of
// its partner, and two affine maps stay affine.
ProjectiveMap compose(const ProjectiveMap& a, const ProjectiveMap& b) noexcept {
  TransformKind kind = TransformKind::Projective;
  if (a.kind == TransformKind::Translation) {
    kind = b.kind;
  } else if (b.kind == TransformKind::Translation) {
    kind = a.kind;
  } else if (a.kind == TransformKind::Affine && b.kind == TransformKind::Affine) {
    kind = TransformKind::Affine;
  }
  return {mat3_mul(a.forward, b.forward), mat3_mul(b.inverse, a.inverse), kind};
}

CropTransform CropTransform::identity(std::uint32_t width, std::uint32_t height) noexcept {
  CropTransform t;
  t.crop_size = {width, height};
  t.source_size = {width, height};
  return t;
}

// The elimination runs in f64 and is narrowed at the end, which keeps rounding in the eight steps
// away from the f32 result.
std::optional<Mat3> homography_from_points(const Quad& src, const Quad& dst) noexcept {
  const auto h = solve_homography(src, dst);
  if (!h) return std::nullopt;
  return to_f32(*h);
}

std::optional<Mat3> invert_mat3(const Mat3& m) noexcept {
  std::array<double, 9> d{};
  for (std::size_t i = 0; i < 9; ++i) d[i] = m[i];
  const auto r = invert(d);
  if (!r) return std::nullopt;
  return to_f32(*r);
}

// Shrinks to the long-side limit first and then enlarges to the short-side limit, so the minimum
// wins when they conflict. With limits 192 and 2000, a 4000 x 200 image becomes 2016 x 96 and then
// 4032 x 192, which is over the maximum. The returned factors are original over resized size, here
// about 0.992 and 1.042, taken per axis because grid rounding alters the aspect ratio.
OcrResult<FittedImage> fit_side_limits(const RgbImage& image, std::uint32_t min_side_len,
                                       std::uint32_t max_side_len) {
  const std::uint32_t w = image.width, h = image.height;
  // An empty side would make the short-side factor infinite and ask for a side of 2^32 pixels.
  if (w == 0 || h == 0)
    return std::unexpected(OcrError::invalid_input("resized image has zero dimension"));
  std::optional<RgbImage> current;
  const std::uint32_t longer = std::max(w, h);
  if (longer > max_side_len) {
    const float r = static_cast<float>(max_side_len) / static_cast<float>(longer);
    current = resize_triangle(image, round_side_to_grid(w, r), round_side_to_grid(h, r));
  }
  const RgbImage& now = current ? *current : image;
  const std::uint32_t shorter = std::min(now.width, now.height);
  if (shorter < min_side_len) {
    const float r = static_cast<float>(min_side_len) / static_cast<float>(shorter);
    // now may refer to the image inside current. The new image is complete before the assignment
    // replaces that one, so the reference stays valid during the call.
    current =
        resize_triangle(now, round_side_to_grid(now.width, r), round_side_to_grid(now.height, r));
  }
  const RgbImage& result = current ? *current : image;
  if (result.width == 0 || result.height == 0) {
    return std::unexpected(OcrError::invalid_input("resized image has zero dimension"));
  }
  const float rx = static_cast<float>(w) / static_cast<float>(result.width);
  const float ry = static_cast<float>(h) / static_cast<float>(result.height);
  if (!current) return FittedImage{MaybeOwnedImage::borrow(image), 1.0f, 1.0f};
  return FittedImage{MaybeOwnedImage::own(std::move(*current)), rx, ry};
}

// Adds equal black bands above and below images that are too low or too wide for their height, and
// returns the band height. A ratio of -1 turns the width test off, leaving min_height as the sole
// trigger.
OcrResult<PaddedImage> pad_vertically(const RgbImage& image, float width_height_ratio,
                                      std::uint32_t min_height) {
  const std::uint32_t w = image.width, h = image.height;
  const float ratio = width_height_ratio;
  const bool ratio_off = ratio == -1.0f;
  bool pad = false;
  if (ratio_off) {
    pad = h <= min_height;
  } else {
    const float aspect = static_cast<float>(w) / static_cast<float>(std::max<std::uint32_t>(h, 1));
    if (h > min_height && !(aspect > ratio)) {
      pad = false;
    } else {
      // Tested before the target height divides by the ratio. An image that needs no padding
      // leaves earlier, so a bad ratio may go unreported for it.
      if (ratio <= 0.0f)
        return std::unexpected(
            OcrError::invalid_config("width_height_ratio must be positive or -1"));
      pad = true;
    }
  }
  if (!pad) return PaddedImage{MaybeOwnedImage::borrow(image), 0};

  const std::uint32_t target =
      ratio_off ? min_height : std::max(min_height, saturating_u32(static_cast<float>(w) / ratio));
  auto dimension_error = [](const char* message) {
    return std::unexpected(OcrError::input_limit(InputLimitKind::Dimension,
                                                 InputLimitStage::ImagePreparation, std::nullopt,
                                                 kU32Max, message));
  };
  // Keeps twice the target within 32 bits: 2 * (2^31 - 1) is 4294967294.
  if (target >= (1u << 31))
    return dimension_error("vertical padding height exceeds image dimension limits");
  // The padded height aims at twice the target. An 800 x 40 image with ratio 8 and min_height 30
  // has target 100, so diff is 160, each band 80 and the new height 200. An odd difference loses
  // one row: h = 21 with target 30 gives bands of 19 and height 59.
  const std::int64_t twice = 2 * static_cast<std::int64_t>(target);
  const std::int64_t diff = twice >= h ? twice - h : h - twice;
  const auto band = static_cast<std::uint32_t>(diff / 2);
  const std::uint64_t new_height =
      static_cast<std::uint64_t>(h) + 2 * static_cast<std::uint64_t>(band);
  if (new_height > kU32Max)
    return dimension_error("padded image height exceeds image dimension limits");
  RgbImage padded = RgbImage::black(w, static_cast<std::uint32_t>(new_height));
  place_onto(padded, image, 0, band);
  return PaddedImage{MaybeOwnedImage::own(std::move(padded)), band};
}

// Adds a replicated frame when a corner lies within two pixels of the edge, which spares other
// quads the copy. For a width of 100 the corners must keep to x = 2..97.
OcrResult<CroppedRegion> crop_text_region(const RgbImage& image, const Quad& quad,
                                          CropTransformRequest request) {
  const Quad ordered = order_crop_corners(quad);
  const float hi_x = last_index_f32(image.width) - 2.0f;
  const float hi_y = last_index_f32(image.height) - 2.0f;
  // NaN fails these comparisons and so counts as inside. The warp then refuses it in
  // solve_homography and takes the bounding-box path.
  const bool inside = std::none_of(ordered.begin(), ordered.end(), [&](const Point& p) {
    return p.x < 2.0f || p.x > hi_x || p.y < 2.0f || p.y > hi_y;
  });
  if (inside) return warp_quadrilateral(image, ordered, request);

  const RgbImage framed = replicate_border(image, kCropBorder);
  const auto shift = static_cast<float>(kCropBorder);
  Quad shifted = ordered;
  for (Point& p : shifted) p = {p.x + shift, p.y + shift};
  auto region = warp_quadrilateral(framed, shifted, request);
  // The warp worked in framed coordinates, so both mappings get a shift of -2 after them, and
  // source_size, recorded from the framed image, is put back to the real one. A bounding-box crop
  // made from the framed image needs the same correction.
  if (region && region->transform) {
    CropTransform& t = *region->transform;
    const ProjectiveMap back = ProjectiveMap::translation(-shift, -shift);
    t.projection = compose(back, t.projection);
    t.matrix = mat3_mul(back.forward, t.matrix);
    t.source_size = {image.width, image.height};
  }
  return region;
}

// Expects the corners clockwise from the top left, as the target corners below show. Opposite
// edges may differ in length; the longer one sets the crop size, rounded down and at least 1, so
// edges of 100.7 and 98.2 give a width of 100.
OcrResult<CroppedRegion> warp_quadrilateral(const RgbImage& image, const Quad& q,
                                            CropTransformRequest request) {
  const float raw_width = max_ignoring_nan(distance(q[0], q[1]), distance(q[3], q[2]));
  const float raw_height = max_ignoring_nan(distance(q[0], q[3]), distance(q[1], q[2]));
  const std::uint32_t w = saturating_u32(max_ignoring_nan(std::floor(raw_width), 1.0f));
  const std::uint32_t h = saturating_u32(max_ignoring_nan(std::floor(raw_height), 1.0f));
  if (w == 0 || h == 0)
    return std::unexpected(OcrError::invalid_input("invalid perspective crop size"));

  const auto fw = static_cast<float>(w), fh = static_cast<float>(h);
  const Quad corners = {Point{0.0f, 0.0f}, Point{fw, 0.0f}, Point{fw, fh}, Point{0.0f, fh}};
  // Solved from image to crop and then inverted in f64, since sampling needs crop to image and the
  // projection keeps both directions. Narrowing before the inversion would lose precision.
  const auto to_crop = solve_homography(q, corners);
  const auto to_image = to_crop ? invert(*to_crop) : std::nullopt;
  if (!to_image) return fallback_crop(image, q, request);

  ProjectiveMap projection{to_f32(*to_image), to_f32(*to_crop), TransformKind::Projective};
  RgbImage crop = RgbImage::black(w, h);
  // Walks the crop and pulls each pixel from the image, so the output has no gaps whatever the
  // stretch.
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const Point s = projection.apply({static_cast<float>(x), static_cast<float>(y)});
      sample_bicubic(image, s.x, s.y, crop.pixel(x, y));
    }
  }

  // A 40 x 60 crop has ratio 1.5 and is turned to 60 x 40. This happens before the request is
  // checked, so the pixels are the same with or without a transform.
  const bool turned = fh / fw >= 1.5f;
  if (turned) crop = rotate_quarter_ccw(crop);

  CroppedRegion region{std::move(crop), std::nullopt};
  if (request == CropTransformRequest::Skip) return region;

  // Uses w and h from before the turn, because the closed form describes the unturned crop. If it
  // fails, the whole call fails even though the pixels are ready.
  auto matrix = closed_form_matrix(q, w, h);
  if (!matrix) return std::unexpected(std::move(matrix.error()));
  CropTransform t;
  t.matrix = *matrix;
  t.projection = projection;
  if (turned) {
    const float last = fw - 1.0f;
    // Maps a pixel (x, y) of the turned crop to (last - y, x) of the unturned one, matching
    // rotate_quarter_ccw. For a width of 40, (0, 0) goes back to (39, 0). It is placed on the
    // right of both products because it must act first.
    const ProjectiveMap quarter{{0.0f, -1.0f, last, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f},
                                {0.0f, 1.0f, 0.0f, -1.0f, 0.0f, last, 0.0f, 0.0f, 1.0f},
                                TransformKind::Projective};
    t.matrix = mat3_mul(t.matrix, quarter.forward);
    t.projection = compose(t.projection, quarter);
  }
  t.crop_size = {region.crop.width, region.crop.height};
  t.source_size = {image.width, image.height};
  region.transform = t;
  return region;
}

// Extends a transform that ends in the padded, resized image so that it ends in the input image.
// The bands are counted in resized rows, so they come off before scaling: with 20 rows and ry = 2,
// y = 50 becomes 60. Calling it twice on one transform would undo the padding and scaling twice.
void build_crop_transform(CropTransform& t, float rx, float ry, std::uint32_t pad_rows,
                          std::uint32_t input_width, std::uint32_t input_height) noexcept {
  const auto rows = static_cast<float>(pad_rows);
  const ProjectiveMap unpad = ProjectiveMap::translation(0.0f, -rows);
  const ProjectiveMap scale = ProjectiveMap::scaling(rx, ry);
  t.projection = compose(scale, compose(unpad, t.projection));
  Mat3& m = t.matrix;
  for (std::size_t j = 0; j < 3; ++j) {
    m[j] = rx * m[j];
    // The row offset is multiplied by the third matrix row because the subtraction must hold after
    // the division by w. That third row itself stays as it is.
    m[3 + j] = ry * (m[3 + j] - rows * m[6 + j]);
  }
  t.source_size = {input_width, input_height};
}

// Prepends a step from unit coordinates to crop pixels, so the returned matrix takes inputs from 0
// to 1. For a crop 101 wide, u = 0.25 means x = 25, or x = 75 when the angle is 180. Other angles
// count as upright.
ItemMapping map_to_source(const CropTransform& t, std::uint16_t angle) noexcept {
  const float w1 = last_index_f32(t.crop_size.width);
  const float h1 = last_index_f32(t.crop_size.height);
  const Mat3 d = angle == 180 ? Mat3{-w1, 0.0f, w1, 0.0f, -h1, h1, 0.0f, 0.0f, 1.0f}
                              : Mat3{w1, 0.0f, 0.0f, 0.0f, h1, 0.0f, 0.0f, 0.0f, 1.0f};
  return {t.source_size, mat3_mul(t.matrix, d)};
}

// start and end are fractions of the crop width in reading direction. At 180 degrees they are
// measured from the right and the corners begin at the bottom edge, so the first corner is still
// the top left of the text as read.
Quad char_span_quad(const CropTransform& t, float start, float end, std::uint16_t angle) noexcept {
  const float w1 = last_index_f32(t.crop_size.width);
  const float h1 = last_index_f32(t.crop_size.height);
  const float xs = w1 * start;
  const float xe = w1 * end;
  Quad q = angle == 180 ? Quad{Point{w1 - xs, h1}, Point{w1 - xe, h1}, Point{w1 - xe, 0.0f},
                               Point{w1 - xs, 0.0f}}
                        : Quad{Point{xs, 0.0f}, Point{xe, 0.0f}, Point{xe, h1}, Point{xs, h1}};
  const float max_x = last_index_f32(t.source_size.width);
  const float max_y = last_index_f32(t.source_size.height);
  for (Point& p : q) {
    p = t.projection.apply(p);
    // The argument order matters: std::max with 0 first returns 0 for NaN, so an undefined
    // projection ends at the image edge rather than spreading NaN to the caller.
    p.x = std::min(max_x, std::max(0.0f, p.x));
    p.y = std::min(max_y, std::max(0.0f, p.y));
  }
  return q;
}

}  // namespace glintocr
