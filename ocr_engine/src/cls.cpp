/*
 * Sorts text crops by reading direction with a classification model and turns the upside-down ones
 * by 180 degrees. classify_crops fills one zeroed tensor per batch through write_cls_slot, runs
 * the model and reduces each output row with pick_class to a label index and a score. Those pairs
 * collect in a list that shares its indices with the crops, which keeps the orientations in crop
 * order. Rotation waits for a second pass after the last batch, where turns_half decides for each
 * crop. An error or a cancellation at any point returns no crops at all.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <glintocr/cls.hpp>
#include <glintocr/image_ops.hpp>
#include <glintocr/numeric.hpp>
#include <limits>
#include <string>
#include <utility>

namespace glintocr {
namespace {

using Clock = std::chrono::steady_clock;

OcrError channel_error() {
  return OcrError::invalid_config("only 3-channel classification input is supported");
}

// Clamps instead of casting directly, since a cast would wrap 2^32 to 0. Dimensions that passed
// validate_cls_config are already below that bound and come through unchanged.
std::uint32_t shape_u32(std::uint64_t v) noexcept {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// What the first pass keeps of a crop. The label index is checked against cls.labels before it is
// stored, so the second pass can index the labels without another check.
struct Note {
  std::size_t label = 0;
  float value = 0.0f;
};

}  // namespace

// Keeps the crop's aspect ratio at the model height until the model width caps it. For a 48 x 192
// (height x width) model, a crop 100 wide and 20 high has ratio 5 and wants 240 columns, so it is
// squeezed into 192. A crop 1 wide and 100 high wants 0.48, which rounds up to 1. The floor of 1
// covers a zero width, and a zero height is divided as 1.
std::uint32_t cls_resized_width(std::uint32_t width, std::uint32_t height,
                                std::uint32_t model_height, std::uint32_t model_width) noexcept {
  const float ratio =
      static_cast<float>(width) / static_cast<float>(std::max<std::uint32_t>(height, 1));
  std::uint64_t l = saturating_u64(std::ceil(ratio * static_cast<float>(model_height)));
  l = std::min<std::uint64_t>(l, model_width);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(l, 1));
}

void write_cls_slot(FloatArray& tensor, std::size_t index, const RgbImage& crop) {
  const auto model_height = static_cast<std::uint32_t>(tensor.shape[2]);
  const auto model_width = static_cast<std::uint32_t>(tensor.shape[3]);
  // The slot stays at zero, which is mid-grey on the normalised scale, as are the columns to the
  // right of a narrow crop. The empty crop still occupies its slot and gets a score, so later
  // crops keep their indices.
  if (crop.empty()) return;
  const std::uint32_t columns =
      cls_resized_width(crop.width, crop.height, model_height, model_width);
  const RgbImage resized = resize_triangle(crop, columns, model_height);
  for (std::uint32_t y = 0; y < model_height; ++y) {
    for (std::uint32_t x = 0; x < columns; ++x) {
      const std::uint8_t* px = resized.pixel(x, y);
      // Tensor planes are B, G, R.
      for (std::size_t c = 0; c < kRgbChannels; ++c) {
        const float v = static_cast<float>(px[kRgbChannels - 1 - c]);
        // Maps 0 to -1 and 255 to 1; a sample of 51 gives (0.2 - 0.5) * 2 = -0.6.
        tensor.data[tensor.offset4(index, c, y, x)] = (v / 255.0f + (-0.5f)) * 2.0f;
      }
    }
  }
}

ClassPick pick_class(std::span<const float> row) noexcept {
  ClassPick pick;
  for (std::size_t i = 0; i < row.size(); ++i) {
    // The first value seeds the pick, and on a tie the later index wins: {0.5, 0.5} gives index 1.
    // In the total order a positive NaN ranks above every number, so it is picked and the caller's
    // finite check then refuses the row.
    if (i == 0 || !total_order_less(row[i], pick.value)) pick = {i, row[i]};
  }
  return pick;
}

// The comparison is strict, so a score equal to the threshold leaves the crop as it is. The label
// needs only to contain "180" somewhere.
bool turns_half(std::string_view label, float score, float thresh) noexcept {
  return label.find("180") != std::string_view::npos && score > thresh;
}

OcrResult<ClsStage> load_classifier(ClsConfig config, const InferenceConfig& inference,
                                    std::optional<OcrRuntime> runtime) {
  if (auto ok = validate_cls_config(config); !ok) {
    return std::unexpected(std::move(ok.error()).with_context("invalid classification config"));
  }
  const InputShape input = {kAnyDim, Dim{3}, Dim{config.image_shape[1]},
                            Dim{config.image_shape[2]}};
  // The class count is tied to the number of configured labels, while the batch axis stays open
  // because the last batch may be smaller.
  const std::array<Dim, 2> output = {kAnyDim, Dim{config.labels.size()}};
  auto model = load_onnx_model(config.model_path, inference, input, output, std::move(runtime));
  if (!model) {
    return std::unexpected(
        std::move(model.error())
            .with_context("failed to load classification model " + config.model_path.string()));
  }
  // The config is moved only here because the shapes and the error message above still read it.
  return ClsStage{std::move(config), std::move(*model)};
}

OcrResult<ClsOutput> classify_crops(const ClsStage& stage, std::vector<RgbImage> crops,
                                    const CancelHandle& cancel) {
  if (auto ok = cancel.check(); !ok) return std::unexpected(std::move(ok.error()));
  const ClsConfig& config = stage.config;
  const auto& path = stage.model.model_path;
  const std::uint64_t channels = config.image_shape[0];
  const std::uint32_t model_height = shape_u32(config.image_shape[1]);
  const std::uint32_t model_width = shape_u32(config.image_shape[2]);
  // A batch size of 0 would keep the loop below from advancing.
  const std::size_t batch_size =
      static_cast<std::size_t>(std::max<std::uint64_t>(config.batch_size, 1));

  ClsOutput out;
  std::vector<Note> notes;
  notes.reserve(crops.size());
  for (std::size_t begin = 0; begin < crops.size(); begin += batch_size) {
    if (auto ok = cancel.check(); !ok) return std::unexpected(std::move(ok.error()));
    if (channels != 3) return std::unexpected(channel_error());
    // The last batch takes what is left: 10 crops at batch size 6 run as 6 and then 4.
    const std::size_t k = std::min(batch_size, crops.size() - begin);

    auto start = Clock::now();
    FloatArray tensor = FloatArray::zeros({k, 3, model_height, model_width});
    for (std::size_t j = 0; j < k; ++j) {
      if (auto ok = cancel.check(); !ok) return std::unexpected(std::move(ok.error()));
      if (channels != 3) return std::unexpected(channel_error());
      write_cls_slot(tensor, j, crops[begin + j]);
    }
    out.timings.cls_preprocess_ms += elapsed_ms_since(start);

    start = Clock::now();
    auto scores = run_model(stage.model, tensor, cancel);
    if (!scores) return std::unexpected(std::move(scores.error()));
    out.timings.cls_inference_ms += elapsed_ms_since(start);

    start = Clock::now();
    const auto count = FloatArray::element_count(scores->shape);
    // The row slices below rely on this check: with k rows and a data length equal to the product
    // of the shape, j * classes + classes stays inside the data.
    if (scores->rank() != 2 || scores->shape[0] != k || !count || *count != scores->data.size()) {
      std::string detail = "expected [" + std::to_string(k) + ", classes], got rank " +
                           std::to_string(scores->rank());
      return std::unexpected(OcrError::asset(AssetErrorKind::InvalidData,
                                             "classification output must have rank 2", path)
                                 .with_source(ArrayShapeError{std::move(detail)}));
    }
    const auto classes = static_cast<std::size_t>(scores->shape[1]);
    for (std::size_t j = 0; j < k; ++j) {
      if (auto ok = cancel.check(); !ok) return std::unexpected(std::move(ok.error()));
      const ClassPick pick =
          pick_class(std::span<const float>(scores->data).subspan(j * classes, classes));
      if (!std::isfinite(pick.value)) {
        return std::unexpected(
            OcrError::asset(AssetErrorKind::InvalidData,
                            "classification output contains a non-finite confidence", path));
      }
      if (pick.index >= config.labels.size()) {
        return std::unexpected(
            OcrError::asset(AssetErrorKind::InvalidData,
                            "classification output class is not present in cls.labels", path));
      }
      notes.push_back({pick.index, pick.value});
    }
    out.timings.cls_postprocess_ms += elapsed_ms_since(start);
  }

  const auto start = Clock::now();
  out.orientations.reserve(crops.size());
  for (std::size_t i = 0; i < crops.size(); ++i) {
    if (auto ok = cancel.check(); !ok) return std::unexpected(std::move(ok.error()));
    // One note was stored per crop in crop order, so index i is valid for both lists.
    const std::string& label = config.labels[notes[i].label];
    const bool turn = turns_half(label, notes[i].value, config.thresh);
    if (turn) crops[i] = rotate_half(crops[i]);
    // The label and score are reported even when the crop was not turned: "180" at 0.6 with a
    // threshold of 0.9 is recorded with 0.
    out.orientations.push_back({label, notes[i].value, static_cast<std::uint16_t>(turn ? 180 : 0)});
  }
  out.timings.cls_postprocess_ms += elapsed_ms_since(start);
  out.crops = std::move(crops);
  return out;
}

}  // namespace glintocr
