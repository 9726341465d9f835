// The geometric steps between the caller's image and the text-line crops, and the way back.
//
// fit_side_limits and pad_vertically prepare the image for detection; crop_text_region cuts each
// detected quadrilateral out with a perspective warp; build_crop_transform, map_to_source and
// char_span_quad map crop positions back to the caller's image. In the crop geometry pixel (x, y)
// sits at the integer position (x, y).
#pragma once

#include <cstdint>
#include <glintocr/error.hpp>
#include <glintocr/image.hpp>
#include <optional>

namespace glintocr {

struct Size2 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const Size2&, const Size2&) = default;
};

// How a ProjectiveMap maps a point; the codes are stable.
enum class TransformKind : std::uint8_t {
  Translation = 0,  // (x + f[2], y + f[5])
  Affine = 1,       // the upper two rows
  Projective = 2,   // the upper two rows divided by the third
};

// A plane projective transform held in both directions.
struct ProjectiveMap {
  Mat3 forward = kIdentityMat3;  // crop position -> image position
  Mat3 inverse = kIdentityMat3;
  TransformKind kind = TransformKind::Translation;

  static ProjectiveMap identity() noexcept { return {}; }
  static ProjectiveMap translation(float tx, float ty) noexcept;
  static ProjectiveMap scaling(float sx, float sy) noexcept;  // affine

  // Maps p through `forward` by `kind`.
  Point apply(Point p) const noexcept;

  friend bool operator==(const ProjectiveMap&, const ProjectiveMap&) = default;
};

// a * b, f32, row-major.
Mat3 mat3_mul(const Mat3& a, const Mat3& b) noexcept;

// a∘b: apply b, then a.
ProjectiveMap compose(const ProjectiveMap& a, const ProjectiveMap& b) noexcept;

// How one crop lies in an image.
struct CropTransform {
  Size2 crop_size;              // as handed to recognition, after any quarter turn
  Size2 source_size;            // the image `matrix` and `projection` map into
  Mat3 matrix = kIdentityMat3;  // crop pixel (x, y, 1) -> homogeneous image coordinates
  ProjectiveMap projection;     // the same mapping, from the warp's own transform

  // crop_size and source_size both (width, height), identity maps of kind translation.
  static CropTransform identity(std::uint32_t width, std::uint32_t height) noexcept;
};

// Normalised crop positions (u, v, 1), u and v in 0..1, -> homogeneous input-image coordinates.
struct ItemMapping {
  Size2 source_size;
  Mat3 matrix = kIdentityMat3;
};

// Whether a crop step also returns its CropTransform.
enum class CropTransformRequest : std::uint8_t { Skip, Build };

struct FittedImage {
  MaybeOwnedImage image;
  float rx = 1.0f;  // input width / fitted width
  float ry = 1.0f;  // input height / fitted height
};

struct PaddedImage {
  MaybeOwnedImage image;
  std::uint32_t rows_added = 0;  // black rows above (and as many below)
};

struct CroppedRegion {
  RgbImage crop;
  std::optional<CropTransform> transform;
};

// Brings the image within the side limits: a long side above max_side_len, then a short side
// below min_side_len, resizes to sides on the grid of 32. Borrows `image` when nothing changes.
OcrResult<FittedImage> fit_side_limits(const RgbImage& image, std::uint32_t min_side_len,
                                       std::uint32_t max_side_len);

// Adds equal black bands above and below an image that is too low or too wide for its height.
// Borrows `image` when no band is added.
OcrResult<PaddedImage> pad_vertically(const RgbImage& image, float width_height_ratio,
                                      std::uint32_t min_height);

// Cuts the quadrilateral (corners in any order) out into an upright crop; quads near the edge are
// warped from a copy with a two-pixel replicated border.
OcrResult<CroppedRegion> crop_text_region(const RgbImage& image, const Quad& quad,
                                          CropTransformRequest request);

// The perspective warp of an ordered quadrilateral (TL, TR, BR, BL), tall crops turned a quarter.
OcrResult<CroppedRegion> warp_quadrilateral(const RgbImage& image, const Quad& ordered,
                                            CropTransformRequest request);

// Re-targets a transform from the fitted and padded image to the caller's input image.
void build_crop_transform(CropTransform& transform, float rx, float ry, std::uint32_t pad_rows,
                          std::uint32_t input_width, std::uint32_t input_height) noexcept;

// The item mapping; angle 180 means the classifier turned the crop half round.
ItemMapping map_to_source(const CropTransform& transform, std::uint16_t angle) noexcept;

// One character's extent (fractions of the crop width) as four points in the input image.
Quad char_span_quad(const CropTransform& transform, float start, float end,
                    std::uint16_t angle) noexcept;

// The projective transform taking src[i] to dst[i], or none for degenerate points.
std::optional<Mat3> homography_from_points(const Quad& src, const Quad& dst) noexcept;

// The inverse of a 3x3 matrix, or none when it is singular.
std::optional<Mat3> invert_mat3(const Mat3& m) noexcept;

}  // namespace glintocr
