/*
 * Finds text boxes in an RGB image by running a detection model on a suitably sized input and
 * passing its output map to db_postprocess. load_detector builds the DetStage that
 * detect_text_boxes reads. The sized image takes one of two paths: a single model run, or, above
 * strip_max_pixels, horizontal strips whose overlapping outputs are trimmed and stitched into one
 * map. The box extraction then gets that map together with the size of the original image. The
 * caller's cancel handle is passed down through normalisation, the model runs and the box
 * extraction.
 */
#include <algorithm>
#include <chrono>
#include <glintocr/det.hpp>
#include <glintocr/image_ops.hpp>
#include <glintocr/numeric.hpp>
#include <string>
#include <utility>

namespace glintocr {
namespace {

// Must stay a power of two: floor_to_grid clears the low bits with a mask built from it. The strip
// code also rounds its rows to multiples of it.
constexpr std::uint32_t kGrid = 32;
// 48 halvings narrow the search to scale / 2^48, finer than the spacing of floats near a scale
// such as 0.5.
constexpr int kBisectionSteps = 48;
constexpr std::uint32_t kCancelRowStride = 32;

// Truncated and cleared to the grid, no rounding up; at least 32.
std::uint32_t floor_to_grid(float v) noexcept {
  // 100 gives 96 and 1000 gives 992; 20 clears to 0 and is raised to 32, so a side never becomes
  // zero.
  const std::uint32_t n = saturating_u32(v) & ~(kGrid - 1);
  return n < 33 ? kGrid : n;
}

// An unset limit does not bind, and a size equal to a limit still fits.
bool fits(Size2 size, const DetInputLimits& limits) noexcept {
  if (limits.max_side_len && std::max(size.width, size.height) > *limits.max_side_len) return false;
  // Widened before the multiplication: 70000 x 70000 is 4.9e9, more than 32 bits can hold.
  const std::uint64_t pixels = static_cast<std::uint64_t>(size.width) * size.height;
  return !(limits.max_pixels && pixels > *limits.max_pixels);
}

template <class T>
std::string limit_text(const std::optional<T>& v) {
  return v ? std::to_string(*v) : std::string("unlimited");
}

}  // namespace

OcrResult<DetStage> load_detector(DetConfig config, const InferenceConfig& inference,
                                  std::optional<OcrRuntime> runtime) {
  // Checked before the model is loaded, so a bad setting is reported without that cost.
  if (auto ok = validate_det_config(config); !ok) {
    return std::unexpected(std::move(ok.error()).with_context("invalid detection config"));
  }
  // Batch and channel counts are fixed; height and width stay open because detection_input_size
  // picks them for each image.
  constexpr InputShape kInput = {Dim{1}, Dim{3}, kAnyDim, kAnyDim};
  const std::array<Dim, 4> output = {Dim{1}, Dim{1}, kAnyDim, kAnyDim};
  auto model = load_onnx_model(config.model_path, inference, kInput, output, std::move(runtime));
  if (!model) {
    return std::unexpected(
        std::move(model.error())
            .with_context("failed to load detection model " + config.model_path.string()));
  }
  // Built before the return statement moves config into the stage. The initialisers are
  // positional, so their order has to follow the fields of DbParams.
  DbParams params{config.max_candidates, config.thresh, config.box_thresh, config.unclip_ratio,
                  config.min_size};
  return DetStage{std::move(config), std::move(*model), params};
}

// One scale serves both sides, so the aspect ratio holds up to the grid rounding of each side. The
// input limits are applied to the rounded size and, by policy, let it stand, reject it or replace
// it with a smaller one.
OcrResult<Size2> detection_input_size(std::uint32_t width, std::uint32_t height,
                                      std::uint32_t limit_side_len, LimitType limit_type,
                                      const DetInputLimits& limits) {
  if (width == 0 || height == 0) {
    return std::unexpected(
        OcrError::invalid_input("detector input image must have non-zero dimensions"));
  }
  const auto fw = static_cast<float>(width), fh = static_cast<float>(height);
  const auto limit = static_cast<float>(limit_side_len);
  float scale = 1.0f;
  // Type min can only enlarge and the other type can only shrink; otherwise the scale stays 1.
  // With type min and limit 736, a 1000x500 image gets 736 / 500 = 1.472, which is 1472x736 before
  // grid rounding.
  if (limit_type == LimitType::min) {
    const std::uint32_t shorter = std::min(width, height);
    if (shorter < limit_side_len) scale = limit / static_cast<float>(shorter);
  } else {
    const std::uint32_t longer = std::max(width, height);
    if (longer > limit_side_len) scale = limit / static_cast<float>(longer);
  }
  const Size2 requested{round_to_grid32(scale * fw), round_to_grid32(scale * fh)};
  if (fits(requested, limits)) return requested;

  switch (limits.policy) {
    case InputLimitPolicy::allow:
      return requested;
    case InputLimitPolicy::error: {
      // When both limits are broken the side length is the one reported. If side is false here,
      // the pixel limit is what failed, so max_pixels is known to be set.
      const bool side =
          limits.max_side_len && std::max(requested.width, requested.height) > *limits.max_side_len;
      const std::uint64_t pixels = static_cast<std::uint64_t>(requested.width) * requested.height;
      std::string message = "detector resize requested " + std::to_string(requested.width) + "x" +
                            std::to_string(requested.height) +
                            " pixels, exceeding configured input limits (max_side_len=" +
                            limit_text(limits.max_side_len) +
                            ", max_pixels=" + limit_text(limits.max_pixels) +
                            "); use downscale, raise the limits, or explicitly select allow";
      if (side) {
        return std::unexpected(OcrError::input_limit(
            InputLimitKind::SideLength, InputLimitStage::Detection,
            std::max(requested.width, requested.height), *limits.max_side_len, std::move(message)));
      }
      return std::unexpected(OcrError::input_limit(InputLimitKind::PixelCount,
                                                   InputLimitStage::Detection, pixels,
                                                   limits.max_pixels, std::move(message)));
    }
    case InputLimitPolicy::downscale:
      break;
  }
  // Bisects for the largest scale in (0, scale) whose floored size fits; lo is the last scale that
  // fitted, hi one that did not or the start value. For 4000x3000 with scale 1 and max_side_len
  // 2000, lo climbs towards 0.504, where the width would step to 2016, and the result is
  // 1984x1504.
  float lo = 0.0f, hi = scale;
  // One grid cell is the smallest size floor_to_grid can give, and it is returned if no probe
  // fits.
  Size2 best{kGrid, kGrid};
  for (int step = 0; step < kBisectionSteps; ++step) {
    const float mid = (hi - lo) * 0.5f + lo;
    // Flooring keeps a probed side of 32 or more from exceeding the scaled side, which rounding to
    // nearest could do.
    const Size2 candidate{floor_to_grid(mid * fw), floor_to_grid(mid * fh)};
    if (fits(candidate, limits)) {
      best = candidate;
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return best;
}

OcrResult<MaybeOwnedImage> resize_for_detection(const RgbImage& image, std::uint32_t limit_side_len,
                                                LimitType limit_type,
                                                const DetInputLimits& limits) {
  auto size = detection_input_size(image.width, image.height, limit_side_len, limit_type, limits);
  if (!size) return std::unexpected(std::move(size.error()));
  // With the size already right, the resize is skipped and the result borrows the caller's image,
  // which therefore has to outlive it.
  if (size->width == image.width && size->height == image.height)
    return MaybeOwnedImage::borrow(image);
  return MaybeOwnedImage::own(resize_triangle(image, size->width, size->height));
}

namespace {

// Rows [top, bottom) of the image as a [1, 3, bottom - top, W] tensor, each value what
// normalize_for_detection gives it; the cancel flag is read on every 32nd row of the image.
OcrResult<FloatArray> normalize_rows(const RgbImage& image, std::uint32_t top, std::uint32_t bottom,
                                     const std::array<float, 3>& mean,
                                     const std::array<float, 3>& std, const CancelHandle& cancel) {
  // Planar layout: channel c starts at c * plane, and within a plane the rows count from top, not
  // from the start of the image.
  FloatArray tensor = FloatArray::zeros({1, kRgbChannels, bottom - top, image.width});
  const std::size_t plane = static_cast<std::size_t>(image.width) * (bottom - top);
  for (std::uint32_t y = top; y < bottom; ++y) {
    // Counts image rows, not strip rows. Strips start on multiples of 32, so the flag is also read
    // at the first row of every strip.
    if (y % kCancelRowStride == 0) {
      if (auto ok = cancel.check(); !ok) return std::unexpected(std::move(ok.error()));
    }
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* px = image.pixel(x, y);
      const std::size_t at = static_cast<std::size_t>(y - top) * image.width + x;
      for (std::size_t c = 0; c < kRgbChannels; ++c) {
        // Channel order is kept: crop channel c goes to plane c. With mean and std both 0.5, byte
        // 255 becomes 1 and byte 0 becomes -1.
        tensor.data[c * plane + at] = (static_cast<float>(px[c]) / 255.0f - mean[c]) / std[c];
      }
    }
  }
  return tensor;
}

}  // namespace

OcrResult<FloatArray> normalize_for_detection(const RgbImage& image,
                                              const std::array<float, 3>& mean,
                                              const std::array<float, 3>& std,
                                              const CancelHandle& cancel) {
  return normalize_rows(image, 0, image.height, mean, std, cancel);
}

namespace {

using Clock = std::chrono::steady_clock;

// The whole image in one run. The resized image goes as soon as the tensor is made.
OcrResult<FloatArray> detect_whole(const DetStage& stage, MaybeOwnedImage resized,
                                   const CancelHandle& cancel, Clock::time_point start,
                                   OcrTimings& timings) {
  const auto& cfg = stage.config;
  auto tensor = normalize_for_detection(resized.get(), cfg.mean, cfg.std, cancel);
  if (!tensor) return std::unexpected(std::move(tensor.error()));
  // Replaced by an empty image so that an owned resize does not sit in memory beside the tensor
  // during the model run.
  resized = MaybeOwnedImage::own(RgbImage{});
  // start was taken by the caller before the resize, so this time covers resizing as well as
  // normalising.
  timings.det_preprocess_ms = elapsed_ms_since(start);
  start = Clock::now();
  // Returned without a check; detect_text_boxes tests it. The inference time is recorded even if
  // the run failed.
  auto map = run_model(stage.model, *tensor, cancel);
  timings.det_inference_ms = elapsed_ms_since(start);
  return map;
}

// Horizontal strips, each normalised straight from the image: no tensor of the whole image is
// ever made. Strip bodies split the rows evenly on the 32-row grid; each runs with its overlap,
// which is cut away again.
OcrResult<FloatArray> detect_in_strips(const DetStage& stage, const RgbImage& image,
                                       const CancelHandle& cancel, Clock::time_point start,
                                       OcrTimings& timings) {
  const auto& cfg = stage.config;
  const std::uint64_t height = image.height, width = image.width;
  // Rounded up to the grid, so 40 rows become 64 and 0 stays 0. This keeps each strip's first row
  // on a multiple of 32.
  const std::uint64_t overlap = (cfg.strip_overlap_rows + kGrid - 1) / kGrid * kGrid;
  // Rows of body the pixel cap allows, rounded down to the grid but at least 32. A cap of
  // 1,000,000 at width 1280 gives 781, hence 768. The overlap is not counted: it comes on top of
  // the body.
  const std::uint64_t body_cap =
      std::max<std::uint64_t>(*cfg.strip_max_pixels / width, kGrid) / kGrid * kGrid;
  const std::uint64_t strips = (height + body_cap - 1) / body_cap;
  // Spreads the rows instead of leaving a thin last strip. Height 1600 with a cap of 768 needs 3
  // strips; 1600 / 3 rounds up to 534 and then to 544, so the bodies hold 544, 544 and 512 rows.
  // As body_cap is itself a grid multiple, body cannot exceed it.
  const std::uint64_t body = ((height + strips - 1) / strips + kGrid - 1) / kGrid * kGrid;
  FloatArray map = FloatArray::zeros({1, 1, height, width});
  double preprocess_ms = elapsed_ms_since(start);
  double inference_ms = 0.0;
  for (std::uint64_t top = 0; top < height; top += body) {
    const std::uint64_t bottom = std::min(top + body, height);
    // The overlap is clipped at the image edges. With height 1600, body 544 and overlap 64, the
    // strip at top 544 reads rows 480 to 1152 and keeps 544 to 1088.
    const std::uint64_t from = top > overlap ? top - overlap : 0;
    const std::uint64_t to = std::min(bottom + overlap, height);
    start = Clock::now();
    auto tensor = normalize_rows(image, static_cast<std::uint32_t>(from),
                                 static_cast<std::uint32_t>(to), cfg.mean, cfg.std, cancel);
    if (!tensor) return std::unexpected(std::move(tensor.error()));
    preprocess_ms += elapsed_ms_since(start);
    start = Clock::now();
    auto part = run_model(stage.model, *tensor, cancel);
    inference_ms += elapsed_ms_since(start);
    if (!part) return std::unexpected(std::move(part.error()));
    // The copy below indexes the output by the strip's own rows and width, so any other shape
    // would read the wrong values or run past the buffer.
    if (part->rank() != 4 || part->shape[2] != to - from || part->shape[3] != width) {
      return std::unexpected(OcrError::asset(
          AssetErrorKind::InvalidData, "detection output of a strip does not match its input size",
          stage.model.model_path));
    }
    // Skips the overlap rows above the body. Bodies tile the height without gaps, so every row of
    // map is written once.
    const float* src = part->data.data() + static_cast<std::size_t>((top - from) * width);
    std::copy(src, src + static_cast<std::size_t>((bottom - top) * width),
              map.data.data() + static_cast<std::size_t>(top * width));
  }
  timings.det_preprocess_ms = preprocess_ms;
  timings.det_inference_ms = inference_ms;
  return map;
}

}  // namespace

OcrResult<DetOutput> detect_text_boxes(const DetStage& stage, const RgbImage& image,
                                       const CancelHandle& cancel) {
  if (auto ok = cancel.check(); !ok) return std::unexpected(std::move(ok.error()));
  DetOutput out;
  const auto& cfg = stage.config;

  auto start = Clock::now();
  auto resized = resize_for_detection(image, cfg.limit_side_len, cfg.limit_type, cfg.input_limits);
  if (!resized) return std::unexpected(std::move(resized.error()));
  // Taken before the call below, which may move the resized image away.
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(resized->get().width) * resized->get().height;
  // An image of exactly strip_max_pixels still runs whole. The strip path reads the image by
  // reference and needs it alive until its last strip, while the whole path takes ownership to
  // free it early.
  auto map = cfg.strip_max_pixels && pixels > *cfg.strip_max_pixels
                 ? detect_in_strips(stage, resized->get(), cancel, start, out.timings)
                 : detect_whole(stage, std::move(*resized), cancel, start, out.timings);
  if (!map) return std::unexpected(std::move(map.error()));

  start = Clock::now();
  // Gets the original width and height, not those of the resized input the map was computed from.
  auto boxes = db_postprocess(std::move(*map), stage.params, image.width, image.height, cancel);
  if (!boxes) return std::unexpected(std::move(boxes.error()));
  out.timings.det_postprocess_ms = elapsed_ms_since(start);
  out.boxes = std::move(*boxes);
  return out;
}

}  // namespace glintocr
