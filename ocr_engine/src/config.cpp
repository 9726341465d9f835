/*
 * Fills a complete configuration from a model profile and checks configurations before they are
 * used. config_from_profile only assigns values; it neither validates them nor looks for the model
 * files. validate_engine_config checks the combination of stages first, then the shared settings,
 * then the section of each enabled stage through that stage's own validator. Validation stops at
 * the first broken rule, so the order of the checks decides which message the caller sees. The
 * stage validators also stand alone, as load_classifier uses one directly.
 */
#include <cmath>
#include <glintocr/config.hpp>
#include <string>

namespace glintocr {
namespace {

// Returning std::unexpected lets each validator pass the result straight back as its own
// std::expected.
std::unexpected<OcrError> invalid(std::string message) {
  return std::unexpected(OcrError::invalid_config(std::move(message)));
}

// Puts the caller's field name before a shared message, so one check can report both "cls.thresh"
// and "text_score" by name.
std::string named(std::string_view name, std::string_view rest) {
  std::string out(name);
  out += rest;
  return out;
}

}  // namespace

// File names are joined to model_dir with the path operator, so an absolute name in the profile
// replaces the directory instead of being placed below it.
OcrConfig config_from_profile(const std::filesystem::path& model_dir, const ModelProfile& profile) {
  OcrConfig config;

  DetConfig det;
  det.input_limits = DetInputLimits{4'194'304, 4096, InputLimitPolicy::downscale};
  det.model_path = model_dir / profile.det.file;
  det.max_candidates = profile.det_max_candidates;
  det.limit_side_len = profile.det_limit_side_len;
  det.mean = profile.det_mean;
  det.std = profile.det_std;
  det.thresh = profile.det_thresh;
  det.box_thresh = profile.det_box_thresh;
  det.unclip_ratio = profile.det_unclip_ratio;
  det.min_size = profile.det_min_size;
  det.limit_type = profile.det_limit_type;
  config.det = std::move(det);

  RecConfig rec;
  rec.input_limits = RecInputLimits{2'097'152, 4096};
  rec.model_path = model_dir / profile.rec.file;
  rec.dict_path = model_dir / profile.dict.file;
  rec.image_shape = profile.rec_image_shape;
  rec.batch_size = profile.rec_batch_size;
  // Character spans are off by default; a caller that wants them sets this flag on the returned
  // config before the stage is loaded.
  rec.return_char_spans = false;
  config.rec = std::move(rec);

  ClsConfig cls;
  cls.model_path = model_dir / profile.cls.file;
  cls.labels.assign(profile.cls_labels.begin(), profile.cls_labels.end());
  cls.image_shape = profile.cls_image_shape;
  cls.batch_size = profile.cls_batch_size;
  cls.thresh = profile.cls_thresh;
  config.cls = std::move(cls);

  config.inference = InferenceConfig{};
  // These shared defaults pass validate_engine_config: 0.5 lies in the unit interval, 30 does not
  // exceed 2000, and 8 is a positive ratio.
  config.text_score = 0.5f;
  config.min_side_len = 30;
  config.max_side_len = 2000;
  config.min_height = 30;
  config.width_height_ratio = 8.0f;
  // config.cls was filled just above, so all three flags come out true.
  config.pipeline = PipelineConfig{true, config.cls.has_value(), true};
  return config;
}

// Both ends are allowed, so 0 and 1 pass while 1.01 and infinity are refused.
std::expected<void, OcrError> validate_unit_interval(float value, std::string_view name) {
  // The negated form also refuses NaN.
  if (!std::isfinite(value) || !(value >= 0.0f && value <= 1.0f)) {
    return invalid(named(name, " must be finite and between 0 and 1"));
  }
  return {};
}

// The shape is read as channels, height, width. The upper bound is a guarantee for other code:
// validate_rec_config multiplies height by width and counts on both being below 2^32.
std::expected<void, OcrError> validate_image_shape(const std::array<std::uint64_t, 3>& shape,
                                                   std::string_view name) {
  if (shape[0] != 3) return invalid(named(name, "[0] must be 3 channels"));
  if (shape[1] == 0) return invalid(named(name, "[1] must be greater than 0"));
  if (shape[2] == 0) return invalid(named(name, "[2] must be greater than 0"));
  // The shift is done on a 64-bit value because shifting a 32-bit one by 32 is undefined.
  // 4294967295 still passes and 4294967296 is the first value refused.
  constexpr std::uint64_t kDimLimit = std::uint64_t{1} << 32;
  if (shape[1] >= kDimLimit || shape[2] >= kDimLimit) {
    return invalid(named(name, " height and width must fit in a 32-bit image dimension"));
  }
  return {};
}

std::expected<void, OcrError> validate_inference_config(const InferenceConfig& inference) {
  const std::string max = std::to_string(kMaxThreadCount);
  if (inference.intra_threads < 1 || inference.intra_threads > kMaxThreadCount) {
    return invalid("inference.intra_threads must be between 1 and " + max);
  }
  if (inference.inter_threads < 1 || inference.inter_threads > kMaxThreadCount) {
    return invalid("inference.inter_threads must be between 1 and " + max);
  }
  // Refused here whatever the other settings are, so the choice is reported as a configuration
  // error before a model is loaded.
  if (inference.execution_provider == ExecutionProvider::direct_ml) {
    return invalid(
        "inference.execution_provider \"direct-ml\" requires the directml build feature, "
        "which this build does not have");
  }
  return {};
}

// An unset limit passes, as there is nothing to compare. The two minimums agree with each other:
// 1024 pixels is the area of a 32 x 32 square.
std::expected<void, OcrError> validate_det_input_limits(const DetInputLimits& limits) {
  if (limits.max_side_len && *limits.max_side_len < 32) {
    return invalid("det.input_limits.max_side_len must be at least 32");
  }
  if (limits.max_pixels && *limits.max_pixels < 1024) {
    return invalid("det.input_limits.max_pixels must be at least 1024");
  }
  return {};
}

std::expected<void, OcrError> validate_det_config(const DetConfig& det) {
  if (det.model_path.empty()) return invalid("det.model_path must not be empty");
  if (det.limit_side_len == 0) return invalid("det.limit_side_len must be greater than 0");
  if (auto ok = validate_det_input_limits(det.input_limits); !ok) return ok;
  for (std::size_t i = 0; i < det.mean.size(); ++i) {
    if (!std::isfinite(det.mean[i]))
      return invalid("det.mean[" + std::to_string(i) + "] must be finite");
  }
  for (std::size_t i = 0; i < det.std.size(); ++i) {
    if (!std::isfinite(det.std[i]))
      return invalid("det.std[" + std::to_string(i) + "] must be finite");
  }
  // A separate loop, so a non-finite entry anywhere is reported before a zero: {0, NaN, 1} fails
  // on det.std[1], not on det.std[0]. Negative values pass.
  for (std::size_t i = 0; i < det.std.size(); ++i) {
    // == also holds for -0.
    if (det.std[i] == 0.0f) return invalid("det.std[" + std::to_string(i) + "] must not be 0");
  }
  if (auto ok = validate_unit_interval(det.thresh, "det.thresh"); !ok) return ok;
  if (auto ok = validate_unit_interval(det.box_thresh, "det.box_thresh"); !ok) return ok;
  if (det.max_candidates == 0) return invalid("det.max_candidates must be greater than 0");
  // Unlike the thresholds above, this ratio has no upper bound and may exceed 1.
  if (!std::isfinite(det.unclip_ratio) || !(det.unclip_ratio > 0.0f)) {
    return invalid("det.unclip_ratio must be finite and greater than 0");
  }
  if (det.min_size == 0) return invalid("det.min_size must be greater than 0");
  return {};
}

std::expected<void, OcrError> validate_rec_config(const RecConfig& rec) {
  if (rec.model_path.empty()) return invalid("rec.model_path must not be empty");
  if (rec.dict_path.empty()) return invalid("rec.dict_path must not be empty");
  // Has to come before the limit checks below, whose product relies on the bounds it sets for
  // height and width.
  if (auto ok = validate_image_shape(rec.image_shape, "rec.image_shape"); !ok) return ok;
  if (rec.batch_size == 0) return invalid("rec.batch_size must be greater than 0");
  if (rec.parallel_runs == 0) return invalid("rec.parallel_runs must be greater than 0");
  // An unset thread count passes; only a value that is present is held to the range.
  if (rec.run_threads && (*rec.run_threads < 1 || *rec.run_threads > kMaxThreadCount)) {
    return invalid("rec.run_threads must be between 1 and " + std::to_string(kMaxThreadCount));
  }
  if (rec.lone_run_threads &&
      (*rec.lone_run_threads < 1 || *rec.lone_run_threads > kMaxThreadCount)) {
    return invalid("rec.lone_run_threads must be between 1 and " + std::to_string(kMaxThreadCount));
  }
  const std::uint64_t height = rec.image_shape[1];
  const std::uint64_t width = rec.image_shape[2];
  // rec_batch_width starts from the configured width and only widens for longer crops, so a lower
  // limit would leave no room even for the narrowest batch.
  if (rec.input_limits.max_width && *rec.input_limits.max_width < width) {
    return invalid("rec.input_limits.max_width must be at least rec.image_shape[2]");
  }
  // Both sides are below 2^32 here, so the product cannot wrap.
  if (rec.input_limits.max_batch_pixels && *rec.input_limits.max_batch_pixels < height * width) {
    return invalid("rec.input_limits.max_batch_pixels must fit at least one configured crop");
  }
  return {};
}

std::expected<void, OcrError> validate_cls_config(const ClsConfig& cls) {
  if (cls.model_path.empty()) return invalid("cls.model_path must not be empty");
  if (auto ok = validate_image_shape(cls.image_shape, "cls.image_shape"); !ok) return ok;
  if (cls.batch_size == 0) return invalid("cls.batch_size must be greater than 0");
  if (auto ok = validate_unit_interval(cls.thresh, "cls.thresh"); !ok) return ok;
  // load_classifier takes the model's class count from this list, and classify_crops rejects any
  // class index outside it, so an empty list could never yield a result.
  if (cls.labels.empty()) return invalid("cls.labels must not be empty");
  return {};
}

// Detection alone and recognition alone are both valid. The section of a disabled stage is not
// examined, so it may be missing or hold values that would fail.
std::expected<void, OcrError> validate_engine_config(const OcrConfig& config) {
  const PipelineConfig& p = config.pipeline;
  if (!p.use_det && !p.use_rec) {
    return invalid("at least one of pipeline.use_det or pipeline.use_rec must be true");
  }
  if (p.use_cls && !p.use_rec) {
    return invalid(
        "pipeline.use_cls requires pipeline.use_rec because cls only rotates recognition crops");
  }
  if (auto ok = validate_inference_config(config.inference); !ok) return ok;
  if (auto ok = validate_unit_interval(config.text_score, "text_score"); !ok) return ok;
  if (config.min_side_len == 0) return invalid("min_side_len must be greater than 0");
  if (config.max_side_len == 0) return invalid("max_side_len must be greater than 0");
  if (config.min_side_len > config.max_side_len) {
    return invalid("min_side_len must be less than or equal to max_side_len");
  }
  if (config.min_height == 0) return invalid("min_height must be greater than 0");
  const float ratio = config.width_height_ratio;
  // -1 is the one negative value accepted and is matched exactly; 0, -0.5, NaN and infinity all
  // fail.
  if (!(ratio == -1.0f || (std::isfinite(ratio) && ratio > 0.0f))) {
    return invalid("width_height_ratio must be finite and positive or -1");
  }
  if (p.use_det) {
    // The presence test must come first because the next line dereferences the optional; the same
    // holds for the two stages below.
    if (!config.det) return invalid("pipeline.use_det is true but [det] config is missing");
    if (auto ok = validate_det_config(*config.det); !ok) return ok;
  }
  if (p.use_cls) {
    if (!config.cls) return invalid("pipeline.use_cls is true but [cls] config is missing");
    if (auto ok = validate_cls_config(*config.cls); !ok) return ok;
  }
  if (p.use_rec) {
    if (!config.rec) return invalid("pipeline.use_rec is true but [rec] config is missing");
    if (auto ok = validate_rec_config(*config.rec); !ok) return ok;
  }
  return {};
}

}  // namespace glintocr
