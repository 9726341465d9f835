// End to end on the real PP-OCRv4 models: rendered images of known text, cancellation of real
// model runs, timings, and recognition batching.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <glintocr/config.hpp>
#include <glintocr/model.hpp>
#include <glintocr/pipeline.hpp>
#include <thread>

#include "../support/png_rgb.hpp"
#include "../support/text_truth.hpp"

namespace glintocr {
namespace {

const std::filesystem::path kModels = GLINTOCR_TEST_MODELS_DIR;
const std::filesystem::path kData = std::filesystem::path(GLINTOCR_TEST_DATA_DIR) / "ocr";

// The configuration the application builds: the pinned profile, classifier off.
OcrConfig app_config() {
  const auto profile = find_model_profile(kPinnedProfileName);
  EXPECT_TRUE(profile);
  OcrConfig cfg = config_from_profile(kModels, *profile);
  cfg.pipeline.use_cls = false;
  return cfg;
}

class ModelPipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto profile = find_model_profile(kPinnedProfileName);
    ASSERT_TRUE(profile);
    auto ready =
        ensure_models(kModels, *profile, ModelStages{.det = true, .cls = false, .rec = true},
                      DownloadMode::offline);
    ASSERT_TRUE(ready) << ready.error();
    auto p = ocr_pipeline_new(app_config());
    ASSERT_TRUE(p) << p.error();
    pipeline_ = new OcrPipeline(std::move(*p));
  }
  void SetUp() override { ASSERT_NE(pipeline_, nullptr) << "the pipeline failed to build"; }
  static void TearDownTestSuite() {
    delete pipeline_;
    pipeline_ = nullptr;
  }
  static RgbImage fixture(const std::string& name) {
    std::string err;
    auto img = testing::load_png_rgb(kData / (name + ".png"), &err);
    EXPECT_TRUE(img) << err;
    return img ? std::move(*img) : RgbImage{};
  }

  static OcrPipeline* pipeline_;
};
OcrPipeline* ModelPipeline::pipeline_ = nullptr;

Point centre(const Quad& q) {
  return {(q[0].x + q[1].x + q[2].x + q[3].x) / 4.0f, (q[0].y + q[1].y + q[2].y + q[3].y) / 4.0f};
}

TEST_F(ModelPipeline, RenderedTextIsReadAndBoxesLieOnTheDrawnLines) {
  struct Case {
    const char* name;
    double max_cer;            // character error rate, word spaces counted
    double max_cer_no_spaces;  // the same with white space removed
  };
  // Thresholds leave room above what the models reach on these renderings (see the printed CER).
  // The tall strip is shrunk by 2000 / 3600 to meet max_side_len, and at that size the recogniser
  // drops most word spaces: its characters are read, its spacing is not (the application bands
  // tall images before they reach the pipeline).
  const std::vector<Case> cases = {
      {"line_en", 0.05, 0.03},        {"line_zh", 0.05, 0.03},        {"line_mixed", 0.08, 0.05},
      {"page_1920x1080", 0.05, 0.03}, {"strip_800x3600", 0.15, 0.03},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbImage image = fixture(c.name);
    const auto truth = testing::load_truth(kData / (std::string(c.name) + ".tsv"));
    ASSERT_FALSE(truth.empty());
    auto out = ocr_pipeline_run(*pipeline_, image, CancelHandle{});
    ASSERT_TRUE(out) << out.error();

    // Every item sits on one drawn line, in reading order, and every line got an item. A line the
    // detector split into several boxes reads as its items joined by spaces.
    std::vector<int> hits(truth.size(), 0);
    std::vector<std::string> got(truth.size()), want;
    for (const auto& line : truth) want.push_back(line.text);
    std::size_t last_line = 0;
    for (const auto& item : out->items) {
      const Point m = centre(item.quad);
      std::size_t line = truth.size();
      for (std::size_t i = 0; i < truth.size(); ++i) {
        const auto& t = truth[i];
        if (m.x >= t.x && m.x <= t.x + t.width && m.y >= t.y && m.y <= t.y + t.height) line = i;
      }
      ASSERT_LT(line, truth.size())
          << "item '" << item.text << "' at (" << m.x << ", " << m.y << ") is on no line";
      EXPECT_GE(line, last_line) << "items out of reading order";
      last_line = line;
      ++hits[line];
      if (!got[line].empty()) got[line] += ' ';
      got[line] += item.text;
      for (const Point& p : item.quad) {
        EXPECT_GE(p.x, 0.0f);
        EXPECT_GE(p.y, 0.0f);
        EXPECT_LE(p.x, static_cast<float>(image.width - 1));
        EXPECT_LE(p.y, static_cast<float>(image.height - 1));
      }
      // The box spans most of its line's height and does not stray far beyond it.
      const auto& t = truth[line];
      EXPECT_LE(item.quad[0].y, t.y + t.height * 0.4f);
      EXPECT_GE(item.quad[2].y, t.y + t.height * 0.6f);
      EXPECT_GE(item.quad[0].y, t.y - t.height);
      EXPECT_LE(item.quad[2].y, t.y + 2 * t.height);
      ASSERT_TRUE(item.det_score);
      EXPECT_GE(item.score, pipeline_->config.text_score);
    }
    const double cer = testing::character_error_rate(got, want);
    const double cer_chars = testing::character_error_rate_ignoring_spaces(got, want);
    std::printf("[ CER      ] %s: %.4f (%.4f without spaces) over %zu lines (%zu items)\n", c.name,
                cer, cer_chars, want.size(), out->items.size());
    for (const auto& g : got) std::printf("             | %s\n", g.c_str());
    EXPECT_LE(cer, c.max_cer);
    EXPECT_LE(cer_chars, c.max_cer_no_spaces);
    for (std::size_t i = 0; i < truth.size(); ++i)
      EXPECT_GE(hits[i], 1) << "no item on line " << i << ": " << truth[i].text;
  }
}

TEST_F(ModelPipeline, TimingsAreFilledForTheStagesThatRan) {
  auto out = ocr_pipeline_run(*pipeline_, fixture("page_1920x1080"), CancelHandle{});
  ASSERT_TRUE(out) << out.error();
  const OcrTimings& t = out->timings;
  EXPECT_GT(t.prepare_ms, 0.0);
  EXPECT_GT(t.det_preprocess_ms, 0.0);
  EXPECT_GT(t.det_inference_ms, 0.0);
  EXPECT_GT(t.det_postprocess_ms, 0.0);
  EXPECT_GT(t.crop_ms, 0.0);
  EXPECT_GT(t.rec_preprocess_ms, 0.0);
  EXPECT_GT(t.rec_inference_ms, 0.0);
  EXPECT_GT(t.rec_postprocess_ms, 0.0);
  EXPECT_GT(t.assemble_ms, 0.0);
  EXPECT_EQ(t.cls_preprocess_ms, 0.0);  // classification is off
  EXPECT_EQ(t.cls_inference_ms, 0.0);
  EXPECT_EQ(t.cls_postprocess_ms, 0.0);
  const double parts = t.prepare_ms + t.det_preprocess_ms + t.det_inference_ms +
                       t.det_postprocess_ms + t.crop_ms + t.rec_preprocess_ms + t.rec_inference_ms +
                       t.rec_postprocess_ms + t.assemble_ms;
  EXPECT_GE(t.total_ms, parts);
}

TEST_F(ModelPipeline, CancelBeforeTheRunTouchesNothing) {
  const CancelHandle cancel;
  cancel.cancel();
  auto out = ocr_pipeline_run(*pipeline_, fixture("line_en"), cancel);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "OCR operation was cancelled");
}

TEST_F(ModelPipeline, CancelDuringAModelRunTerminatesIt) {
  // A detector input large enough that one run takes far longer than the delay below.
  const OnnxModel& det = pipeline_->det->model;
  FloatArray big = FloatArray::zeros({1, 3, 2048, 2048});
  const CancelHandle cancel;
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancel.cancel();
  });
  auto r = run_model(det, big, cancel);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled()) << r.error();
  // The model stays usable.
  auto small = run_model(det, FloatArray::zeros({1, 3, 64, 64}), CancelHandle{});
  EXPECT_TRUE(small) << small.error();
}

TEST_F(ModelPipeline, CancelAtAnyPointOfARunGivesTheCancelledErrorOrTheFullResult) {
  const RgbImage page = fixture("page_1920x1080");
  for (int delay_ms : {0, 5, 20, 60, 120, 250}) {
    SCOPED_TRACE(delay_ms);
    const CancelHandle cancel;
    std::thread canceller([cancel, delay_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      cancel.cancel();
    });
    auto out = ocr_pipeline_run(*pipeline_, page, cancel);
    canceller.join();
    if (!out) {
      EXPECT_TRUE(out.error().is_cancelled()) << out.error();
    } else {
      EXPECT_EQ(out->items.size(), 8u);
    }
  }
}

TEST_F(ModelPipeline, RecognitionResultsFollowCropOrderWhateverTheBatching) {
  const RecStage& rec = *pipeline_->rec;
  const std::vector<RgbImage> crops = {fixture("line_zh"), fixture("line_en"),
                                       fixture("line_mixed"), fixture("line_en"),
                                       fixture("line_zh")};
  auto six = recognize_crops(rec, crops, CancelHandle{});
  ASSERT_TRUE(six) << six.error();
  ASSERT_EQ(six->results.size(), crops.size());
  EXPECT_EQ(six->results[0].text, six->results[4].text);
  EXPECT_EQ(six->results[1].text, six->results[3].text);
  EXPECT_NE(six->results[0].text, six->results[1].text);

  // The same crops in reverse order form the same batch: the results come back reversed.
  const std::vector<RgbImage> reversed(crops.rbegin(), crops.rend());
  auto back = recognize_crops(rec, reversed, CancelHandle{});
  ASSERT_TRUE(back) << back.error();
  for (std::size_t i = 0; i < crops.size(); ++i) {
    EXPECT_EQ(back->results[crops.size() - 1 - i].text, six->results[i].text) << i;
  }

  // One crop per batch pads each crop to its own width only; the padding may change a word space
  // but not the characters.
  RecConfig one_by_one = rec.config;
  one_by_one.batch_size = 1;
  auto single = load_recognizer(one_by_one, pipeline_->config.inference);
  ASSERT_TRUE(single) << single.error();
  auto ones = recognize_crops(*single, crops, CancelHandle{});
  ASSERT_TRUE(ones) << ones.error();
  for (std::size_t i = 0; i < crops.size(); ++i) {
    EXPECT_EQ(testing::character_error_rate_ignoring_spaces({ones->results[i].text},
                                                            {six->results[i].text}),
              0.0)
        << ones->results[i].text << " vs " << six->results[i].text;
  }
  EXPECT_GT(six->timings.rec_inference_ms, 0.0);

  // Batches run at once on one session, one thread each, give what they give one after another.
  RecConfig parallel = one_by_one;
  parallel.parallel_runs = 3;
  parallel.run_threads = 1;
  auto concurrent = load_recognizer(parallel, pipeline_->config.inference);
  ASSERT_TRUE(concurrent) << concurrent.error();
  auto at_once = recognize_crops(*concurrent, crops, CancelHandle{});
  ASSERT_TRUE(at_once) << at_once.error();
  ASSERT_EQ(at_once->results.size(), crops.size());
  for (std::size_t i = 0; i < crops.size(); ++i) {
    EXPECT_EQ(at_once->results[i].text, ones->results[i].text) << i;
    EXPECT_EQ(at_once->results[i].score, ones->results[i].score) << i;
  }

  // With a second session for small calls: a single crop goes through it, two and more run at
  // once as before; the results stay those of one run after another.
  parallel.lone_run_threads = 2;
  auto with_lone = load_recognizer(parallel, pipeline_->config.inference);
  ASSERT_TRUE(with_lone) << with_lone.error();
  ASSERT_TRUE(with_lone->lone_model.has_value());
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}, crops.size()}) {
    auto read = recognize_crops(*with_lone, std::span(crops).first(n), CancelHandle{});
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->results.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(read->results[i].text, ones->results[i].text) << n << " crops, " << i;
      EXPECT_EQ(read->results[i].score, ones->results[i].score) << n << " crops, " << i;
    }
  }

  auto none = recognize_crops(rec, {}, CancelHandle{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->results.empty());
  EXPECT_EQ(none->timings.rec_preprocess_ms, 0.0);
  EXPECT_EQ(none->timings.rec_inference_ms, 0.0);
  EXPECT_EQ(none->timings.rec_postprocess_ms, 0.0);
}

// A 7680-pixel strip of 20-pixel text: aspect 384, resized to 18432 columns, beyond any width
// limit. It is read in pieces cut at blank columns and comes back as the whole line.
TEST_F(ModelPipeline, LineWiderThanTheWidthLimitIsReadWhole) {
  const std::string truth =
      "The quick brown fox jumps over the lazy dog while seven bold wizards quietly pack twelve "
      "boxes of liquor jugs and the morning train leaves the station at nine sharp, then everybody "
      "waits for the evening bus that never comes because the driver forgot the route and stopped "
      "for coffee near the old bridge. Meanwhile the city council debates a plan to paint every "
      "lamp post green before the summer festival begins on the first Sunday of June, and a small "
      "bakery on the corner sells forty loaves of rye bread before noon to hungry students who "
      "study late into the night for their final exams in physics and history. Far away on a "
      "quiet island an old sailor mends his nets by the harbour wall and tells the children "
      "stories about storms, whales and hidden treasure, while gulls circle above the fishing "
      "boats that return at dusk with silver cod.";
  const std::vector<RgbImage> crops = {fixture("line_en"), fixture("line_7680x20")};
  for (const std::uint32_t max_width : {4096u, 16384u}) {
    RecConfig cfg = pipeline_->rec->config;
    cfg.input_limits.max_width = max_width;
    cfg.input_limits.max_batch_pixels = std::uint64_t{max_width} * cfg.image_shape[1] * 6;
    auto stage = load_recognizer(cfg, pipeline_->config.inference);
    ASSERT_TRUE(stage) << stage.error();
    auto r = recognize_crops(*stage, crops, CancelHandle{});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->results.size(), 2u);
    EXPECT_FALSE(r->results[0].text.empty());
    const double cer = testing::character_error_rate_ignoring_spaces({r->results[1].text}, {truth});
    EXPECT_LT(cer, 0.02) << max_width << ": " << r->results[1].text;
    EXPECT_GT(r->results[1].score, 0.5f);
  }
}

TEST(ModelPipelineSpans, CharacterBoxesFallInsideTheirItem) {
  OcrConfig cfg = app_config();
  cfg.rec->return_char_spans = true;
  auto p = ocr_pipeline_new(cfg);
  ASSERT_TRUE(p) << p.error();
  std::string err;
  auto image = testing::load_png_rgb(kData / "line_en.png", &err);
  ASSERT_TRUE(image) << err;
  auto out = ocr_pipeline_run(*p, *image, CancelHandle{});
  ASSERT_TRUE(out) << out.error();
  ASSERT_FALSE(out->items.empty());
  for (const auto& item : out->items) {
    ASSERT_TRUE(item.char_spans);
    const auto& spans = *item.char_spans;
    EXPECT_EQ(spans.chars.size(), testing::code_points(item.text).size());
    float min_x = item.quad[0].x, max_x = item.quad[0].x;
    for (const Point& q : item.quad) min_x = std::min(min_x, q.x), max_x = std::max(max_x, q.x);
    float last_left = -1.0f;
    for (const CharBox& c : spans.chars) {
      const Point m = centre(c.quad);
      EXPECT_GE(m.x, min_x - 2.0f);
      EXPECT_LE(m.x, max_x + 2.0f);
      EXPECT_GE(c.quad[0].x, last_left) << "characters run left to right";
      last_left = c.quad[0].x;
      EXPECT_LE(c.start, c.end);
    }
  }
}

TEST(ModelPipelineCls, UpsideDownLineIsTurnedAndItsCharactersMapBackReversed) {
  OcrConfig cfg = app_config();
  cfg.pipeline.use_cls = true;
  cfg.rec->return_char_spans = true;
  auto p = ocr_pipeline_new(cfg);
  ASSERT_TRUE(p) << p.error();
  std::string err;
  auto upright = testing::load_png_rgb(kData / "line_zh.png", &err);
  ASSERT_TRUE(upright) << err;
  RgbImage turned = *upright;  // a half turn: pixel order reversed
  const std::size_t n = static_cast<std::size_t>(turned.width) * turned.height;
  for (std::size_t i = 0; i < n; ++i) {
    std::copy_n(upright->pixels.data() + (n - 1 - i) * 3, 3, turned.pixels.data() + i * 3);
  }
  auto out = ocr_pipeline_run(*p, turned, CancelHandle{});
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->items.size(), 1u);
  const OcrItem& item = out->items[0];
  EXPECT_EQ(item.text, "今天天气很好我们一起去公园散步");
  ASSERT_TRUE(item.orientation);
  EXPECT_EQ(item.orientation->angle, 180);
  EXPECT_GT(out->timings.cls_inference_ms, 0.0);
  ASSERT_TRUE(item.char_spans);
  const auto& chars = item.char_spans->chars;
  ASSERT_EQ(chars.size(), 15u);
  // Upside down, the first character lies at the right end of the image.
  EXPECT_GT(centre(chars.front().quad).x, centre(chars.back().quad).x);
  for (std::size_t i = 1; i < chars.size(); ++i)
    EXPECT_LT(centre(chars[i].quad).x, centre(chars[i - 1].quad).x) << i;
}

TEST(ModelPipelineOnce, RunOnceReturnsTheItems) {
  auto p = ocr_pipeline_new(app_config());
  ASSERT_TRUE(p) << p.error();
  std::string err;
  auto image = testing::load_png_rgb(kData / "line_zh.png", &err);
  ASSERT_TRUE(image) << err;
  auto items = ocr_run_once(*p, *image);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].text, "今天天气很好我们一起去公园散步");
}

}  // namespace
}  // namespace glintocr
