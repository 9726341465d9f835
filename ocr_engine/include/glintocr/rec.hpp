// Text recognition stage: CTC text-line recogniser over crops of fixed height.
//
// Crops are sorted by aspect ratio into batches that pad little, resized bilinearly to the model
// height, normalised (B, G, R planes in [-1, 1]) and decoded greedily. Results come back in the
// order of the crops.
#pragma once

#include <cstdint>
#include <expected>
#include <glintocr/cancel.hpp>
#include <glintocr/config.hpp>
#include <glintocr/error.hpp>
#include <glintocr/image.hpp>
#include <glintocr/inference.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glintocr {

struct CharSpan {
  std::uint64_t text_start = 0;  // byte range of the character in RecResult::text
  std::uint64_t text_end = 0;
  std::uint64_t first_step = 0;  // output step that emitted it
  std::uint64_t end_step = 0;    // one past the last step of its run of repeats
  float start = 0.0f;            // extent as fractions of the crop's resized width
  float end = 0.0f;
  float score = 0.0f;   // model output at first_step
  float centre = 0.0f;  // centre of the step run as a fraction of the resized width, at most 1
};

struct CharSpans {
  std::vector<CharSpan> spans;
  std::uint64_t batch_width = 0;    // padded width V of the batch the crop was read in
  std::uint64_t resized_width = 0;  // tensor columns that hold the crop
  std::uint64_t time_steps = 0;     // T of the model's output row
};

struct RecResult {
  std::string text;
  std::optional<CharSpans> char_spans;  // only with return_char_spans
  float score = 0.0f;                   // mean of the emitted characters' values; 0 when empty
};

struct RecStage {
  RecConfig config;
  OnnxModel model;
  std::optional<OnnxModel> lone_model;  // with config.lone_run_threads
  std::vector<std::string> char_list;   // "blank", the dictionary lines, " "
};

struct RecOutput {
  std::vector<RecResult> results;  // one per crop, in crop order
  OcrTimings timings;              // only the rec_* fields are set
};

// Checks the config, reads the dictionary and loads the model ([any, 3, H, any] in,
// [any, any, classes] out).
std::expected<RecStage, OcrError> load_recognizer(RecConfig config,
                                                  const InferenceConfig& inference,
                                                  std::optional<OcrRuntime> runtime = std::nullopt);

// Recognises every crop (8-bit RGB). Any error fails the whole call.
std::expected<RecOutput, OcrError> recognize_crops(const RecStage& stage,
                                                   std::span<const RgbImage> crops,
                                                   const CancelHandle& cancel);

// --- Pieces of the stage, exposed for tests and tools. ---

// "blank", then each line of `dictionary` (split at "\n", a "\r" before it dropped, nothing
// else altered; a final "\n" adds no line), then " ".
std::vector<std::string> build_char_list(std::string_view dictionary);

// True when `text` is empty or holds only Unicode White_Space. `text` must be valid UTF-8.
bool is_unicode_blank(std::string_view text) noexcept;

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// Padded width of a batch: H * max(W / H, largest ratio), truncated with saturation.
std::uint64_t rec_batch_width(std::span<const float> ratios, std::uint64_t height,
                              std::uint64_t base_width) noexcept;

// Columns a crop of aspect `ratio` fills in a batch of width `batch_width`: ceil(ratio * H),
// at most the batch width, at least 1.
std::uint64_t rec_resized_width(float ratio, std::uint64_t height,
                                std::uint64_t batch_width) noexcept;

// The batch-size limit checks for k crops of a batch of width V.
std::expected<void, OcrError> check_rec_batch_limits(std::uint64_t k, std::uint64_t height,
                                                     std::uint64_t width, std::uint64_t channels,
                                                     const RecInputLimits& limits);

// Bilinear resize of an RGB crop to width x height (round half away from zero), polling
// `cancel` before rows 0, 16, 32, ...
std::expected<RgbImage, OcrError> resize_bilinear(const RgbImage& crop, std::uint32_t width,
                                                  std::uint32_t height, const CancelHandle& cancel);

// Where a crop too wide for one run is cut: piece ends in source columns, each at the middle of
// a run of blank columns when one lies in the back half of the piece, else at the piece's full
// width. `word_gap` tells for each cut whether its blank run is as wide as a word space.
struct CropCuts {
  std::vector<std::uint32_t> ends;  // increasing, the last one the crop's width
  std::vector<bool> word_gap;       // one per cut (ends.size() - 1)
};
CropCuts cut_wide_crop(const RgbImage& crop, std::uint32_t piece_width);

// Where a decoded row came from, for spans and messages.
struct CtcRowContext {
  bool want_spans = false;
  std::uint64_t batch_width = 0;    // V
  std::uint64_t resized_width = 0;  // l
  const std::filesystem::path* model_path = nullptr;
  const std::filesystem::path* dict_path = nullptr;
};

// Greedy CTC decoding of one output row of `time_steps` x `classes` values.
std::expected<RecResult, OcrError> ctc_greedy_decode(std::span<const float> row,
                                                     std::uint64_t time_steps,
                                                     std::uint64_t classes,
                                                     std::span<const std::string> char_list,
                                                     const CtcRowContext& context);

// The results in crop order; the first empty slot is an inference error.
std::expected<std::vector<RecResult>, OcrError> collect_rec_results(
    std::vector<std::optional<RecResult>> slots);

}  // namespace glintocr
