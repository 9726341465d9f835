// The engine's one configuration record and its validators.
//
// Every validator fails with an invalid-configuration OcrError whose message is the text of the
// first rule that fails; later rules are not looked at. The texts are part of the interface.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <glintocr/error.hpp>
#include <glintocr/model.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glintocr {

enum class ExecutionProvider : std::uint8_t {
  cpu = 0,
  direct_ml = 1,  // "direct-ml"; this build has no directml feature and refuses it
};

enum class InputLimitPolicy : std::uint8_t {
  downscale = 0,  // shrink the detector input until it meets the limits
  error = 1,      // fail the run when the input exceeds them
  allow = 2,      // ignore them
};

enum class ExecutionMode : std::uint8_t { sequential, parallel };

inline constexpr std::uint64_t kMaxThreadCount = 2'147'483'647;

struct InferenceConfig {
  std::uint64_t intra_threads = 1;
  std::uint64_t inter_threads = 1;
  ExecutionMode parallel_execution = ExecutionMode::sequential;
  bool cpu_mem_arena = false;  // the CPU execution provider's arena flag
  ExecutionProvider execution_provider = ExecutionProvider::cpu;
};

struct DetInputLimits {
  std::optional<std::uint64_t> max_pixels = 4'194'304;
  std::optional<std::uint32_t> max_side_len = 4096;
  InputLimitPolicy policy = InputLimitPolicy::downscale;
};

struct DetConfig {
  DetInputLimits input_limits;
  std::filesystem::path model_path;
  std::uint64_t max_candidates = 1000;
  std::uint32_t limit_side_len = 736;
  std::array<float, 3> mean{0.5f, 0.5f, 0.5f};
  std::array<float, 3> std{0.5f, 0.5f, 0.5f};
  float thresh = 0.3f;
  float box_thresh = 0.5f;
  float unclip_ratio = 1.6f;
  std::uint32_t min_size = 3;
  LimitType limit_type = LimitType::min;
  // A detector input of more pixels than this runs in horizontal strips whose bodies hold at
  // most about this many pixels, each with `strip_overlap_rows` of context above and below that
  // is cut away again: the model's peak memory follows the strip, not the image. Unset: always
  // whole.
  std::optional<std::uint64_t> strip_max_pixels;
  std::uint32_t strip_overlap_rows = 96;  // a multiple of 32
};

struct RecInputLimits {
  std::optional<std::uint64_t> max_batch_pixels = 2'097'152;
  std::optional<std::uint32_t> max_width = 4096;
};

struct RecConfig {
  RecInputLimits input_limits;
  std::filesystem::path model_path;
  std::filesystem::path dict_path;
  std::array<std::uint64_t, 3> image_shape{3, 48, 320};  // channels, height, width
  std::uint64_t batch_size = 6;
  bool return_char_spans = false;  // keep crop transforms so items carry character spans
  // Batches recognised at the same time, each by its own run of the one session: one line's
  // small tensors do not spread over many threads, several lines at once do.
  std::uint64_t parallel_runs = 1;
  // Most padded pixels (crops x height x batch width) of the batches in flight together: a run's
  // memory grows with its width, so wide lines run fewer at a time. A batch above it runs
  // alone. Unset: no bound.
  std::optional<std::uint64_t> parallel_max_pixels;
  // A crop that would be resized wider than this many columns (or than input_limits.max_width)
  // is read in pieces cut at blank columns, their texts joined. Unset: only max_width splits.
  std::optional<std::uint64_t> max_piece_width;
  // Intra-op threads of the recognition session; unset: the engine's.
  std::optional<std::uint64_t> run_threads;
  // Intra-op threads of a second session of the model, for calls of a single batch: a lone line
  // then runs on several threads instead of one. Unset: no second session.
  std::optional<std::uint64_t> lone_run_threads;
};

struct ClsConfig {
  std::filesystem::path model_path;
  std::vector<std::string> labels{"0", "180"};           // model output order
  std::array<std::uint64_t, 3> image_shape{3, 48, 192};  // channels, height, width
  std::uint64_t batch_size = 6;
  float thresh = 0.9f;
};

struct PipelineConfig {
  bool use_det = true;
  bool use_cls = true;
  bool use_rec = true;
};

struct OcrConfig {
  std::optional<DetConfig> det;
  std::optional<RecConfig> rec;
  std::optional<ClsConfig> cls;
  InferenceConfig inference;
  float text_score = 0.5f;
  std::uint32_t min_side_len = 30;
  std::uint32_t max_side_len = 2000;
  std::uint32_t min_height = 30;
  float width_height_ratio = 8.0f;  // -1 switches the ratio rule off
  PipelineConfig pipeline;
};

// The configuration for `profile` with its files in `model_dir`. Touches no file.
OcrConfig config_from_profile(const std::filesystem::path& model_dir, const ModelProfile& profile);

std::expected<void, OcrError> validate_engine_config(const OcrConfig& config);
std::expected<void, OcrError> validate_inference_config(const InferenceConfig& inference);
std::expected<void, OcrError> validate_det_config(const DetConfig& det);
std::expected<void, OcrError> validate_cls_config(const ClsConfig& cls);
std::expected<void, OcrError> validate_rec_config(const RecConfig& rec);

std::expected<void, OcrError> validate_det_input_limits(const DetInputLimits& limits);
std::expected<void, OcrError> validate_image_shape(const std::array<std::uint64_t, 3>& shape,
                                                   std::string_view name);
std::expected<void, OcrError> validate_unit_interval(float value, std::string_view name);

}  // namespace glintocr
