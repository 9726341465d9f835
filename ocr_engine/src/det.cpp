/*
 * Runs text detection on one image. load_detector checks the configuration and builds the DetStage
 * that detect_text_boxes needs. From there the image is resized to a size that suits the 32-pixel
 * grid and the input limits, normalized into a planar tensor, and run through the model whole or
 * in horizontal strips. The resulting map goes to db_postprocess together with the original image
 * size, so boxes come back in source pixels. Errors and cancels from any step end the run.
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

// Has to stay a power of two, because floor_to_grid clears the low bits with a mask.
constexpr std::uint32_t kGrid = 32;
// A fixed number of halvings, so the search ends without a convergence test.
constexpr int kBisectionSteps = 48;
constexpr std::uint32_t kCancelRowStride = 32;

// Truncated and cleared to the grid, no rounding up; at least 32.
std::uint32_t floor_to_grid(float v) noexcept {
  const std::uint32_t n = saturating_u32(v) & ~(kGrid - 1);
  return n < 33 ? kGrid : n;
}

// A limit that is not set restricts nothing. The product is taken in 64 bits because two 32-bit
// sides can overflow.
bool fits(Size2 size, const DetInputLimits& limits) noexcept {
  if (limits.max_side_len && std::max(size.width, size.height) > *limits.max_side_len) return false;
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
  if (auto ok = validate_det_config(config); !ok) {
    return std::unexpected(std::move(ok.error()).with_context("invalid detection config"));
  }
  // Batch of one with three channels in and one map out; height and width stay free since the
  // input size follows each image.
  constexpr InputShape kInput = {Dim{1}, Dim{3}, kAnyDim, kAnyDim};
  const std::array<Dim, 4> output = {Dim{1}, Dim{1}, kAnyDim, kAnyDim};
  auto model = load_onnx_model(config.model_path, inference, kInput, output, std::move(runtime));
  if (!model) {
    return std::unexpected(
        std::move(model.error())
            .with_context("failed to load detection model " + config.model_path.string()));
  }
  // Copied out before config is moved into the stage below. The values are positional, so their
  // order must match the fields of DbParams.
  DbParams params{config.max_candidates, config.thresh, config.box_thresh, config.unclip_ratio,
                  config.min_size};
  return DetStage{std::move(config), std::move(*model), params};
}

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
  // The min type only enlarges and the other only shrinks. With 1000x500 and a limit of 736, min
  // gives scale 1.472 and about 1472x736; with 1920x1080 and a limit of 960, the other type gives
  // scale 0.5.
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
      // When both limits are exceeded, the side length is the one reported.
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
  // Bisects for the largest scale whose floored size fits. Both sides shrink with the scale, so
  // once a size fits, smaller scales fit too. For 4000x3000 with a side limit of 1000, scale 0.5
  // gives 1984 and fails, then 0.25 gives 992x736 and fits.
  float lo = 0.0f, hi = scale;
  // The smallest size floor_to_grid can give, and the result if no candidate fits.
  Size2 best{kGrid, kGrid};
  for (int step = 0; step < kBisectionSteps; ++step) {
    const float mid = (hi - lo) * 0.5f + lo;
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
  // No copy when the size already matches; the result then refers to the caller's image, which
  // must outlive it.
  if (size->width == image.width && size->height == image.height)
    return MaybeOwnedImage::borrow(image);
  return MaybeOwnedImage::own(resize_triangle(image, size->width, size->height));
}

// Turns interleaved RGB bytes into separate channel planes. With mean 0.5 and std 0.5, a byte of
// 255 becomes 1 and 0 becomes -1.
OcrResult<FloatArray> normalize_for_detection(const RgbImage& image,
                                              const std::array<float, 3>& mean,
                                              const std::array<float, 3>& std,
                                              const CancelHandle& cancel) {
  FloatArray tensor = FloatArray::zeros({1, kRgbChannels, image.height, image.width});
  const std::size_t plane = static_cast<std::size_t>(image.width) * image.height;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    if (y % kCancelRowStride == 0) {
      if (auto ok = cancel.check(); !ok) return std::unexpected(std::move(ok.error()));
    }
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* px = image.pixel(x, y);
      const std::size_t at = static_cast<std::size_t>(y) * image.width + x;
      for (std::size_t c = 0; c < kRgbChannels; ++c) {
        tensor.data[c * plane + at] = (static_cast<float>(px[c]) / 255.0f - mean[c]) / std[c];
      }
    }
  }
  return tensor;
}

namespace {

// Rows [top, bottom) of a [1, C, H, W] tensor.
FloatArray tensor_rows(const FloatArray& tensor, std::uint64_t top, std::uint64_t bottom) {
  const std::uint64_t channels = tensor.shape[1], height = tensor.shape[2], width = tensor.shape[3];
  FloatArray out = FloatArray::zeros({1, channels, bottom - top, width});
  const std::size_t rows = static_cast<std::size_t>((bottom - top) * width);
  for (std::uint64_t c = 0; c < channels; ++c) {
    // Rows of one channel are contiguous, so a single copy per channel is enough, starting after c
    // full planes and top rows.
    const float* from = tensor.data.data() + static_cast<std::size_t>((c * height + top) * width);
    std::copy(from, from + rows, out.data.data() + static_cast<std::size_t>(c) * rows);
  }
  return out;
}

// Runs the model once if the tensor is within strip_max_pixels or no cap is set. Otherwise it runs
// overlapping strips and keeps just the body rows of each, so the neighbouring rows give context
// at the seams without being written twice.
OcrResult<FloatArray> run_detector(const DetStage& stage, const FloatArray& tensor,
                                   const CancelHandle& cancel) {
  const std::uint64_t height = tensor.shape[2], width = tensor.shape[3];
  const auto& cfg = stage.config;
  if (!cfg.strip_max_pixels || height * width <= *cfg.strip_max_pixels) {
    return run_model(stage.model, tensor, cancel);
  }
  // Strip bodies split the rows evenly on the 32-row grid; each runs with its overlap.
  const std::uint64_t overlap = (cfg.strip_overlap_rows + kGrid - 1) / kGrid * kGrid;
  // At least 32 rows even if the tensor is very wide. For a width of 960 and a cap of 1000000
  // pixels, 1041 rows are cut to 1024.
  const std::uint64_t strip_rows =
      std::max<std::uint64_t>(*cfg.strip_max_pixels / width, kGrid) / kGrid * kGrid;
  // Leaves room for an overlap on both sides: 1024 rows with an overlap of 64 give a body of 896.
  // The test also prevents the unsigned subtraction from wrapping.
  const std::uint64_t body_cap =
      strip_rows > 2 * overlap + kGrid ? strip_rows - 2 * overlap : kGrid;
  const std::uint64_t strips = (height + body_cap - 1) / body_cap;
  // Evens out the strips instead of leaving a thin last one: 3200 rows at up to 896 need 4 strips,
  // so each body is 800 rows.
  const std::uint64_t body = ((height + strips - 1) / strips + kGrid - 1) / kGrid * kGrid;
  FloatArray map = FloatArray::zeros({1, 1, height, width});
  for (std::uint64_t top = 0; top < height; top += body) {
    const std::uint64_t bottom = std::min(top + body, height);
    // The first strip has nothing above it, and a plain subtraction would wrap below zero. In the
    // example the second strip covers rows 736 to 1664.
    const std::uint64_t from = top > overlap ? top - overlap : 0;
    const std::uint64_t to = std::min(bottom + overlap, height);
    auto part = run_model(stage.model, tensor_rows(tensor, from, to), cancel);
    if (!part) return std::unexpected(std::move(part.error()));
    // The copy below relies on one output row per input row and on equal widths, so this has to be
    // checked first.
    if (part->rank() != 4 || part->shape[2] != to - from || part->shape[3] != width) {
      return std::unexpected(OcrError::asset(
          AssetErrorKind::InvalidData, "detection output of a strip does not match its input size",
          stage.model.model_path));
    }
    // Skips the leading overlap rows; the trailing ones are left out by the copy length.
    const float* src = part->data.data() + static_cast<std::size_t>((top - from) * width);
    std::copy(src, src + static_cast<std::size_t>((bottom - top) * width),
              map.data.data() + static_cast<std::size_t>(top * width));
  }
  return map;
}

}  // namespace

OcrResult<DetOutput> detect_text_boxes(const DetStage& stage, const RgbImage& image,
                                       const CancelHandle& cancel) {
  using Clock = std::chrono::steady_clock;
  if (auto ok = cancel.check(); !ok) return std::unexpected(std::move(ok.error()));
  DetOutput out;

  auto start = Clock::now();
  // The resized image lives only inside this lambda, so its memory is released before the model
  // runs.
  auto tensor = [&]() -> OcrResult<FloatArray> {
    auto resized = resize_for_detection(image, stage.config.limit_side_len, stage.config.limit_type,
                                        stage.config.input_limits);
    if (!resized) return std::unexpected(std::move(resized.error()));
    return normalize_for_detection(resized->get(), stage.config.mean, stage.config.std, cancel);
  }();
  if (!tensor) return std::unexpected(std::move(tensor.error()));
  out.timings.det_preprocess_ms = elapsed_ms_since(start);

  start = Clock::now();
  auto map = run_detector(stage, *tensor, cancel);
  if (!map) return std::unexpected(std::move(map.error()));
  out.timings.det_inference_ms = elapsed_ms_since(start);
  // Nothing reads the input tensor after inference, so it is dropped before postprocessing
  // allocates its own buffers.
  tensor = FloatArray{};

  start = Clock::now();
  // Takes the size of the original image, not the resized one, which also undoes the slightly
  // different scaling of each axis caused by the grid.
  auto boxes = db_postprocess(std::move(*map), stage.params, image.width, image.height, cancel);
  if (!boxes) return std::unexpected(std::move(boxes.error()));
  out.timings.det_postprocess_ms = elapsed_ms_since(start);
  out.boxes = std::move(*boxes);
  return out;
}

}  // namespace glintocr
