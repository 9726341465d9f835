// Text detection stage: the DB detector's probability map turned into boxes in reading order.
//
// The image is resized to sides on the grid of 32 within the configured limits, normalised into a
// [1, 3, H, W] R, G, B tensor, run through the model, and post-processed into boxes in the
// coordinates of the image that was given.
#pragma once

#include <array>
#include <cstdint>
#include <glintocr/cancel.hpp>
#include <glintocr/config.hpp>
#include <glintocr/db_postprocess.hpp>
#include <glintocr/error.hpp>
#include <glintocr/geometry.hpp>
#include <glintocr/image.hpp>
#include <glintocr/inference.hpp>
#include <glintocr/tensor.hpp>
#include <optional>
#include <vector>

namespace glintocr {

struct DetStage {
  DetConfig config;
  OnnxModel model;
  DbParams params;  // copied from config
};

struct DetOutput {
  std::vector<DetectedBox> boxes;  // reading order, pixels of the image given to detect_text_boxes
  OcrTimings timings;              // only the det_* fields are set
};

// Checks the config and loads the model ([1, 3, any, any] in, [1, 1, any, any] out).
OcrResult<DetStage> load_detector(DetConfig config, const InferenceConfig& inference,
                                  std::optional<OcrRuntime> runtime = std::nullopt);

OcrResult<DetOutput> detect_text_boxes(const DetStage& stage, const RgbImage& image,
                                       const CancelHandle& cancel);

// The detector input size for a width x height image: limit_side_len applied by limit_type,
// sides on the grid of 32, then the input limits by their policy.
OcrResult<Size2> detection_input_size(std::uint32_t width, std::uint32_t height,
                                      std::uint32_t limit_side_len, LimitType limit_type,
                                      const DetInputLimits& limits);

// The image resized to detection_input_size with the triangle filter; borrowed when it already
// has that size.
OcrResult<MaybeOwnedImage> resize_for_detection(const RgbImage& image, std::uint32_t limit_side_len,
                                                LimitType limit_type, const DetInputLimits& limits);

// [1, 3, H, W] with (v / 255 - mean[c]) / std[c]; reads the cancel flag every 32 rows.
OcrResult<FloatArray> normalize_for_detection(const RgbImage& image,
                                              const std::array<float, 3>& mean,
                                              const std::array<float, 3>& std,
                                              const CancelHandle& cancel);

}  // namespace glintocr
