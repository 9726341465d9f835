// Direction classification stage: turns upside-down text-line crops the right way up.
//
// Crops are read in their input order in batches of the configured size, each resized to the
// model height and at most the model width (B, G, R planes in [-1, 1], zero padding), and a crop
// whose winning label contains "180" with a score above the threshold is turned half round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <glintocr/cancel.hpp>
#include <glintocr/config.hpp>
#include <glintocr/error.hpp>
#include <glintocr/image.hpp>
#include <glintocr/inference.hpp>
#include <glintocr/tensor.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glintocr {

struct CropOrientation {
  std::string label;        // the winning entry of labels
  float score = 0.0f;       // the model's value for it
  std::uint16_t angle = 0;  // 180 when the crop was turned

  friend bool operator==(const CropOrientation&, const CropOrientation&) = default;
};

struct ClsStage {
  ClsConfig config;
  OnnxModel model;
};

struct ClsOutput {
  std::vector<RgbImage> crops;                // input order, some turned half round
  std::vector<CropOrientation> orientations;  // one per crop, same order
  OcrTimings timings;                         // only the cls_* fields are set
};

// Checks the config and loads the model ([any, 3, H, W] in, [any, labels] out).
OcrResult<ClsStage> load_classifier(ClsConfig config, const InferenceConfig& inference,
                                    std::optional<OcrRuntime> runtime = std::nullopt);

// Takes the crops over; on failure they are released with the call.
OcrResult<ClsOutput> classify_crops(const ClsStage& stage, std::vector<RgbImage> crops,
                                    const CancelHandle& cancel);

// --- Pieces of the stage, exposed for tests and tools. ---

// Columns a crop takes in the tensor: ceil(width / max(height, 1) * model_height), at most
// model_width, at least 1.
std::uint32_t cls_resized_width(std::uint32_t width, std::uint32_t height,
                                std::uint32_t model_height, std::uint32_t model_width) noexcept;

// Resizes `crop` and writes it into slot `index` of a zeroed [k, 3, H, W] tensor as B, G, R.
// A crop without pixels leaves its slot at zero.
void write_cls_slot(FloatArray& tensor, std::size_t index, const RgbImage& crop);

struct ClassPick {
  std::size_t index = 0;
  float value = 0.0f;
};

// The largest value by the IEEE total order, ties to the highest index; {0, 0} for an empty row.
ClassPick pick_class(std::span<const float> row) noexcept;

// Whether a crop with this winning label and score is turned half round.
bool turns_half(std::string_view label, float score, float thresh) noexcept;

}  // namespace glintocr
