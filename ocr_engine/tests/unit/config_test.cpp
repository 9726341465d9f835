/*
 * Pins down the engine's configuration rules: which values are refused, with what exact message,
 * and which rule speaks first when several are broken. Tables of small changes to one valid
 * configuration go through run_cases, which validates each result and compares the error. Order is
 * tested by breaking two settings at once and expecting the message of the earlier rule. The last
 * test builds a configuration from every model profile, validates it and fixes the values that
 * callers get by default.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <glintocr/config.hpp>
#include <glintocr/model.hpp>
#include <limits>
#include <string>
#include <vector>

namespace glintocr {
namespace {

// Ordered comparisons with NaN are false, so a range check written as x < 0 || x > 1 would let it
// pass. The NaN cases hold the rules to their finiteness part.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The lookup result is dereferenced unchecked, so the profile name must exist in the profile
// table.
OcrConfig valid_config() {
  auto profile = find_model_profile("ppocrv4-ch-mobile");
  return config_from_profile("/models", *profile);
}

// One table row: change breaks or adjusts a valid configuration in place, and message is the
// complete error text, compared for equality.
struct Case {
  const char* name;
  std::function<void(OcrConfig&)> change;
  const char* message;  // nullptr: passes
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Built anew for each row, so a change cannot leak into the next one.
    OcrConfig config = valid_config();
    c.change(config);
    const auto result = validate_engine_config(config);
    if (c.message == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a valid result.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
      continue;
    }
    // A fatal assertion returns from run_cases, which keeps error() below from being called on a
    // success. The remaining rows of the table are then skipped, but the calling test goes on.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().to_string(), c.message) << c.name;
    EXPECT_EQ(result.error().category(), OcrErrorCategory::InvalidConfig) << c.name;
    EXPECT_EQ(result.error().kind_code(), 3) << c.name;
    // A broken rule concerns a value and not a file, so path and source stay unset even for the
    // model_path and dict_path rules.
    EXPECT_FALSE(result.error().path()) << c.name;
    EXPECT_EQ(result.error().source(), nullptr) << c.name;
  }
}

TEST(ValidateEngineConfig, TopLevelRulesInOrder) {
  run_cases({
      {"no det no rec, cls on",
       [](OcrConfig& c) {
         // The order of the flags is det, cls, rec. This combination also breaks the rule that cls
         // needs rec, but the rule on det and rec comes first.
         c.pipeline = {false, true, false};
       },
       "at least one of pipeline.use_det or pipeline.use_rec must be true"},
      {"cls without rec",
       [](OcrConfig& c) {
         c.pipeline = {true, true, false};
       },
       "pipeline.use_cls requires pipeline.use_rec because cls only rotates recognition crops"},
      {"inference before text_score",
       [](OcrConfig& c) {
         // Both settings are invalid; the inference section is checked before text_score.
         c.inference.intra_threads = 0;
         c.text_score = kNaN;
       },
       "inference.intra_threads must be between 1 and 2147483647"},
      {"text_score NaN", [](OcrConfig& c) { c.text_score = kNaN; },
       "text_score must be finite and between 0 and 1"},
      {"text_score above 1", [](OcrConfig& c) { c.text_score = 1.0001f; },
       "text_score must be finite and between 0 and 1"},
      {"text_score 0 and 1 pass", [](OcrConfig& c) { c.text_score = 0.0f; }, nullptr},
      {"text_score 1 passes", [](OcrConfig& c) { c.text_score = 1.0f; }, nullptr},
      {"min_side_len 0", [](OcrConfig& c) { c.min_side_len = 0; },
       "min_side_len must be greater than 0"},
      {"max_side_len 0", [](OcrConfig& c) { c.max_side_len = 0; },
       "max_side_len must be greater than 0"},
      {"min above max",
       [](OcrConfig& c) {
         // 41 against 40 is the closest pair that fails. The next row shows that equal sides are
         // accepted.
         c.min_side_len = 41;
         c.max_side_len = 40;
       },
       "min_side_len must be less than or equal to max_side_len"},
      {"min equals max",
       [](OcrConfig& c) {
         c.min_side_len = 40;
         c.max_side_len = 40;
       },
       nullptr},
      {"min_height 0", [](OcrConfig& c) { c.min_height = 0; }, "min_height must be greater than 0"},
      {"ratio -1 passes", [](OcrConfig& c) { c.width_height_ratio = -1.0f; }, nullptr},
      {"ratio -1.5", [](OcrConfig& c) { c.width_height_ratio = -1.5f; },
       "width_height_ratio must be finite and positive or -1"},
      {"ratio 0", [](OcrConfig& c) { c.width_height_ratio = 0.0f; },
       "width_height_ratio must be finite and positive or -1"},
      {"ratio NaN", [](OcrConfig& c) { c.width_height_ratio = kNaN; },
       "width_height_ratio must be finite and positive or -1"},
      {"ratio inf", [](OcrConfig& c) { c.width_height_ratio = kInf; },
       "width_height_ratio must be finite and positive or -1"},
      {"det missing", [](OcrConfig& c) { c.det.reset(); },
       "pipeline.use_det is true but [det] config is missing"},
      {"cls missing checked before rec",
       [](OcrConfig& c) {
         // With both sections gone, the message must name cls.
         c.cls.reset();
         c.rec.reset();
       },
       "pipeline.use_cls is true but [cls] config is missing"},
      {"rec missing",
       [](OcrConfig& c) {
         c.pipeline.use_cls = false;
         c.rec.reset();
       },
       "pipeline.use_rec is true but [rec] config is missing"},
      {"det checked before cls",
       [](OcrConfig& c) {
         // Both sections hold an invalid value, and the one in det is reported.
         c.det->limit_side_len = 0;
         c.cls->labels.clear();
       },
       "det.limit_side_len must be greater than 0"},
      {"disabled cls section not validated",
       [](OcrConfig& c) {
         // Empty labels are refused when cls is enabled, so a pass here shows that a disabled
         // section is not looked into.
         c.pipeline.use_cls = false;
         c.cls->labels.clear();
       },
       nullptr},
      {"disabled det section not validated",
       [](OcrConfig& c) {
         // Recognition stays on, which still satisfies the rule that det or rec must be used.
         c.pipeline.use_det = false;
         c.det->model_path.clear();
       },
       nullptr},
      {"detection only without sections of rec and cls",
       [](OcrConfig& c) {
         // The sections may be absent altogether as long as their stages are switched off.
         c.pipeline = {true, false, false};
         c.cls.reset();
         c.rec.reset();
       },
       nullptr},
  });
}

TEST(ValidateEngineConfig, InferenceRules) {
  // The upper bound is 2^31 - 1, the largest signed 32-bit value. 2147483648 is one above it and
  // must arrive unwrapped in the field to be refused.
  run_cases({
      {"intra 0", [](OcrConfig& c) { c.inference.intra_threads = 0; },
       "inference.intra_threads must be between 1 and 2147483647"},
      {"intra above i32", [](OcrConfig& c) { c.inference.intra_threads = 2147483648ull; },
       "inference.intra_threads must be between 1 and 2147483647"},
      {"intra at max", [](OcrConfig& c) { c.inference.intra_threads = 2147483647ull; }, nullptr},
      {"inter 0 after intra", [](OcrConfig& c) { c.inference.inter_threads = 0; },
       "inference.inter_threads must be between 1 and 2147483647"},
  });
  OcrConfig config = valid_config();
  config.inference.execution_provider = ExecutionProvider::direct_ml;
  const auto result = validate_inference_config(config.inference);
  ASSERT_FALSE(result);
  // Only fragments are matched here. The last search is independent of the one before it, because
  // "direct-ml" with its hyphen does not contain "directml".
  const std::string text = result.error().to_string();
  EXPECT_NE(text.find("inference.execution_provider"), std::string::npos) << text;
  EXPECT_NE(text.find("\"direct-ml\""), std::string::npos) << text;
  EXPECT_NE(text.find("directml"), std::string::npos) << text;
}

TEST(ValidateEngineConfig, DetRulesInOrder) {
  run_cases({
      {"model path empty",
       [](OcrConfig& c) {
         // The side limit is broken as well; the model path is checked first.
         c.det->model_path.clear();
         c.det->limit_side_len = 0;
       },
       "det.model_path must not be empty"},
      {"limit side 0", [](OcrConfig& c) { c.det->limit_side_len = 0; },
       "det.limit_side_len must be greater than 0"},
      {"max side 31",
       [](OcrConfig& c) {
         // 31 is one below the minimum, and the pixel limit of 0 is invalid too. The side length
         // is reported first.
         c.det->input_limits.max_side_len = 31;
         c.det->input_limits.max_pixels = 0;
       },
       "det.input_limits.max_side_len must be at least 32"},
      {"max pixels 1023", [](OcrConfig& c) { c.det->input_limits.max_pixels = 1023; },
       "det.input_limits.max_pixels must be at least 1024"},
      {"limits at their minimum",
       [](OcrConfig& c) {
         // Both minimums are inclusive; 1024 pixels is exactly one 32x32 image.
         c.det->input_limits.max_side_len = 32;
         c.det->input_limits.max_pixels = 1024;
       },
       nullptr},
      {"absent limits",
       [](OcrConfig& c) {
         // An absent limit is valid, unlike a limit of 0.
         c.det->input_limits.max_side_len.reset();
         c.det->input_limits.max_pixels.reset();
       },
       nullptr},
      {"mean[1] NaN before std",
       [](OcrConfig& c) {
         // Mean is checked before std, and the message carries the index of the offending channel.
         c.det->mean[1] = kNaN;
         c.det->std[0] = 0.0f;
       },
       "det.mean[1] must be finite"},
      {"std[2] inf before std[0] zero",
       [](OcrConfig& c) {
         // All of std is tested for finite values before any of it is tested for zero. Otherwise
         // std[0] would be reported here, as it has the lower index.
         c.det->std[0] = 0.0f;
         c.det->std[2] = kInf;
       },
       "det.std[2] must be finite"},
      {"first zero std index, -0",
       [](OcrConfig& c) {
         // Negative zero compares equal to 0 and is refused like it. Channels 1 and 2 are both
         // zero, and the lower index is named.
         c.det->std[1] = -0.0f;
         c.det->std[2] = 0.0f;
       },
       "det.std[1] must not be 0"},
      {"thresh", [](OcrConfig& c) { c.det->thresh = -0.1f; },
       "det.thresh must be finite and between 0 and 1"},
      {"box_thresh", [](OcrConfig& c) { c.det->box_thresh = kNaN; },
       "det.box_thresh must be finite and between 0 and 1"},
      {"max candidates", [](OcrConfig& c) { c.det->max_candidates = 0; },
       "det.max_candidates must be greater than 0"},
      {"unclip 0", [](OcrConfig& c) { c.det->unclip_ratio = 0.0f; },
       "det.unclip_ratio must be finite and greater than 0"},
      {"unclip inf", [](OcrConfig& c) { c.det->unclip_ratio = kInf; },
       "det.unclip_ratio must be finite and greater than 0"},
      {"min size", [](OcrConfig& c) { c.det->min_size = 0; },
       "det.min_size must be greater than 0"},
  });
}

TEST(ValidateEngineConfig, RecRulesInOrder) {
  // The base shape is 3 channels, height 48 and width 320, so the last rows turn at a width of 320
  // and at 48 * 320 = 15360 pixels: 319 and 15359 are refused, 320 and 15360 pass. Channels do not
  // count towards the pixels.
  run_cases({
      {"model path", [](OcrConfig& c) { c.rec->model_path.clear(); },
       "rec.model_path must not be empty"},
      {"dict path", [](OcrConfig& c) { c.rec->dict_path.clear(); },
       "rec.dict_path must not be empty"},
      {"channels",
       [](OcrConfig& c) {
         c.rec->image_shape = {1, 48, 320};
       },
       "rec.image_shape[0] must be 3 channels"},
      {"height 0",
       [](OcrConfig& c) {
         // Height and width are both 0; height is reported first.
         c.rec->image_shape = {3, 0, 0};
       },
       "rec.image_shape[1] must be greater than 0"},
      {"width 0",
       [](OcrConfig& c) {
         c.rec->image_shape = {3, 48, 0};
       },
       "rec.image_shape[2] must be greater than 0"},
      {"height 2^32",
       [](OcrConfig& c) {
         // 2^32 is one more than an unsigned 32-bit dimension can hold.
         c.rec->image_shape = {3, 1ull << 32, 320};
         c.rec->input_limits = {};
       },
       "rec.image_shape height and width must fit in a 32-bit image dimension"},
      {"width 2^32-1 fits the shape rule",
       [](OcrConfig& c) {
         // The largest width that fits. Both limits are removed because a max_width below the
         // shape's width, or a pixel limit too small for one crop, is refused by its own rule.
         c.rec->image_shape = {3, 1, (1ull << 32) - 1};
         c.rec->input_limits.max_width.reset();
         c.rec->input_limits.max_batch_pixels.reset();
       },
       nullptr},
      {"batch 0", [](OcrConfig& c) { c.rec->batch_size = 0; },
       "rec.batch_size must be greater than 0"},
      {"lone run threads 0", [](OcrConfig& c) { c.rec->lone_run_threads = 0; },
       "rec.lone_run_threads must be between 1 and 2147483647"},
      {"lone run threads 4", [](OcrConfig& c) { c.rec->lone_run_threads = 4; }, nullptr},
      {"max width below", [](OcrConfig& c) { c.rec->input_limits.max_width = 319; },
       "rec.input_limits.max_width must be at least rec.image_shape[2]"},
      {"max width equal", [](OcrConfig& c) { c.rec->input_limits.max_width = 320; }, nullptr},
      {"batch pixels below",
       [](OcrConfig& c) { c.rec->input_limits.max_batch_pixels = 48 * 320 - 1; },
       "rec.input_limits.max_batch_pixels must fit at least one configured crop"},
      {"batch pixels equal", [](OcrConfig& c) { c.rec->input_limits.max_batch_pixels = 48 * 320; },
       nullptr},
  });
}

TEST(ValidateEngineConfig, ClsRulesInOrder) {
  run_cases({
      {"model path", [](OcrConfig& c) { c.cls->model_path.clear(); },
       "cls.model_path must not be empty"},
      {"shape",
       [](OcrConfig& c) {
         // Height and width stay valid, so only the channel rule can apply.
         c.cls->image_shape = {4, 48, 192};
       },
       "cls.image_shape[0] must be 3 channels"},
      {"batch", [](OcrConfig& c) { c.cls->batch_size = 0; },
       "cls.batch_size must be greater than 0"},
      {"thresh", [](OcrConfig& c) { c.cls->thresh = 1.5f; },
       "cls.thresh must be finite and between 0 and 1"},
      {"labels", [](OcrConfig& c) { c.cls->labels.clear(); }, "cls.labels must not be empty"},
  });
}

TEST(ConfigFromProfile, FillsEverySectionAndPassesForEveryProfile) {
  // Covers the whole profile table, so a new profile whose values break a rule fails here under
  // its name.
  for (const ModelProfile& profile : model_profiles()) {
    const OcrConfig c = config_from_profile("/cache/ocr-models", profile);
    EXPECT_TRUE(validate_engine_config(c).has_value()) << profile.name;
    // Must be fatal, since the lines below dereference all three sections.
    ASSERT_TRUE(c.det && c.rec && c.cls);
    EXPECT_EQ(c.det->model_path, std::filesystem::path("/cache/ocr-models") / profile.det.file);
    EXPECT_EQ(c.rec->model_path, std::filesystem::path("/cache/ocr-models") / profile.rec.file);
    EXPECT_EQ(c.rec->dict_path, std::filesystem::path("/cache/ocr-models") / profile.dict.file);
    EXPECT_EQ(c.cls->model_path, std::filesystem::path("/cache/ocr-models") / profile.cls.file);
    EXPECT_EQ(c.cls->image_shape, profile.cls_image_shape);
  }

  // From here on one profile is checked value by value; a changed default has to be changed here
  // too.
  const OcrConfig c = config_from_profile("/m", *find_model_profile("ppocrv6-small"));
  // 4194304 is 2048 * 2048. The limit is optional, and an empty one compares unequal to any
  // number, so this also proves that it is set.
  EXPECT_EQ(c.det->input_limits.max_pixels, 4194304u);
  EXPECT_EQ(c.det->input_limits.max_side_len, 4096u);
  EXPECT_EQ(c.det->input_limits.policy, InputLimitPolicy::downscale);
  EXPECT_EQ(c.det->limit_side_len, 736u);
  EXPECT_EQ(c.det->limit_type, LimitType::min);
  EXPECT_EQ(c.det->max_candidates, 1000u);
  // Exact equality needs the f suffix: 0.3 as a double differs from 0.3f.
  EXPECT_EQ(c.det->thresh, 0.3f);
  EXPECT_EQ(c.det->box_thresh, 0.5f);
  EXPECT_EQ(c.det->unclip_ratio, 1.6f);
  EXPECT_EQ(c.det->min_size, 3u);
  EXPECT_EQ(c.det->mean, (std::array<float, 3>{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(c.det->std, (std::array<float, 3>{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(c.rec->image_shape, (std::array<std::uint64_t, 3>{3, 48, 320}));
  EXPECT_EQ(c.rec->batch_size, 6u);
  // 2097152 pixels hold 136 crops of 48x320, far more than the batch size of 6, so at the base
  // width the batch size is the tighter bound.
  EXPECT_EQ(c.rec->input_limits.max_batch_pixels, 2097152u);
  EXPECT_EQ(c.rec->input_limits.max_width, 4096u);
  EXPECT_FALSE(c.rec->return_char_spans);
  EXPECT_EQ(c.cls->image_shape, (std::array<std::uint64_t, 3>{3, 48, 192}));
  EXPECT_EQ(c.cls->labels, (std::vector<std::string>{"0", "180"}));
  EXPECT_EQ(c.cls->batch_size, 6u);
  EXPECT_EQ(c.cls->thresh, 0.9f);
  EXPECT_EQ(c.inference.intra_threads, 1u);
  EXPECT_EQ(c.inference.inter_threads, 1u);
  EXPECT_EQ(c.inference.parallel_execution, ExecutionMode::sequential);
  EXPECT_FALSE(c.inference.cpu_mem_arena);
  EXPECT_EQ(c.inference.execution_provider, ExecutionProvider::cpu);
  EXPECT_EQ(c.text_score, 0.5f);
  EXPECT_EQ(c.min_side_len, 30u);
  EXPECT_EQ(c.max_side_len, 2000u);
  EXPECT_EQ(c.min_height, 30u);
  EXPECT_EQ(c.width_height_ratio, 8.0f);
  EXPECT_TRUE(c.pipeline.use_det && c.pipeline.use_cls && c.pipeline.use_rec);

  // This profile's classifier takes 80x160 where the one above takes 48x192, so the shape has to
  // come from the profile and cannot be a constant.
  const OcrConfig v5 = config_from_profile("/m", *find_model_profile("ppocrv5-ch-server"));
  EXPECT_EQ(v5.cls->image_shape, (std::array<std::uint64_t, 3>{3, 80, 160}));
}

}  // namespace
}  // namespace glintocr
