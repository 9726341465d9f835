// The front of the OCR engine: builds the enabled stages from one configuration and takes an RGB
// image through fit and pad, detection, cropping, optional direction classification and
// recognition, mapping every result back to the caller's image.
#pragma once

#include <cstdint>
#include <expected>
#include <glintocr/cancel.hpp>
#include <glintocr/cls.hpp>
#include <glintocr/config.hpp>
#include <glintocr/db_postprocess.hpp>
#include <glintocr/det.hpp>
#include <glintocr/error.hpp>
#include <glintocr/geometry.hpp>
#include <glintocr/image.hpp>
#include <glintocr/inference.hpp>
#include <glintocr/rec.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace glintocr {

// One recognised character with its quadrilateral in the caller's image.
struct CharBox : CharSpan {
  Quad quad;
};

struct ItemCharSpans {
  std::vector<CharBox> chars;  // text order
  ItemMapping mapping;         // normalised crop positions -> caller's image
  std::uint64_t batch_width = 0;
  std::uint64_t resized_width = 0;
  std::uint64_t time_steps = 0;
};

// One recognised (or, without recognition, detected) text region.
struct OcrItem {
  std::string text;                            // exactly as recognised, not trimmed
  std::optional<CropOrientation> orientation;  // when classification ran
  std::optional<ItemCharSpans> char_spans;     // when recognition returned spans
  std::optional<float> det_score;              // absent without detection
  Quad quad;                                   // caller's image: TL, TR, BR, BL
  float score = 0.0f;                          // recognition score
};

struct OcrOutput {
  std::vector<OcrItem> items;  // detection order, dropped items left out
  OcrTimings timings;
};

// Built once, read-only afterwards. The stages present drive the run.
struct OcrPipeline {
  OcrConfig config;
  std::optional<DetStage> det;
  std::optional<ClsStage> cls;
  std::optional<RecStage> rec;
};

// Validates the configuration and loads the enabled stages on the shared runtime (or `runtime`).
std::expected<OcrPipeline, OcrError> ocr_pipeline_new(
    OcrConfig config, std::optional<OcrRuntime> runtime = std::nullopt);

// The same on a runtime the application owns.
std::expected<OcrPipeline, OcrError> new_with_runtime(OcrConfig config, OcrRuntime runtime);

// One run over an 8-bit RGB image on the caller's thread. Either the whole output or one error.
std::expected<OcrOutput, OcrError> ocr_pipeline_run(const OcrPipeline& pipeline,
                                                    const RgbImage& image,
                                                    const CancelHandle& cancel);

// A run with a fresh CancelHandle; the timings are dropped.
std::expected<std::vector<OcrItem>, OcrError> ocr_run_once(const OcrPipeline& pipeline,
                                                           const RgbImage& image);

// One item per box, same order: empty text, score 0, the box's corners and score.
std::vector<OcrItem> boxes_to_items(std::vector<DetectedBox> boxes);

// Whether items below text_score are dropped: only when detection produced them.
enum class ScoreFilter : std::uint8_t { kApply, kSkip };

// The assembly step of a run: item k takes result k (and transform k for character spans);
// blank texts, and with kApply scores below `text_score`, drop their item.
std::expected<std::vector<OcrItem>, OcrError> assemble_items(
    std::vector<OcrItem> items, std::vector<RecResult> results,
    std::span<const std::optional<CropTransform>> transforms, ScoreFilter filter, float text_score,
    const CancelHandle& cancel);

}  // namespace glintocr
