/*
 * Exercises the OCR pipeline at its seams without running a model. Detected boxes become items,
 * items are joined with recognition results and crop transforms, and a pipeline with no stages
 * loaded runs on plain images. The PipelineNew tests build pipelines from configurations that must
 * fail and compare the whole error text, which grows a prefix at each layer it passes through. No
 * model file is ever created, so no successful load is covered here.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <glintocr/pipeline.hpp>
#include <string>

namespace glintocr {
namespace {

TEST(BoxesToItems, KeepsOrderCornersAndScores) {
  std::vector<DetectedBox> boxes = {
      {Quad{Point{1, 2}, Point{3, 2}, Point{3, 4}, Point{1, 4}}, 0.75f},
      {Quad{Point{5, 6}, Point{7, 6}, Point{7, 8}, Point{5, 8}}, 0.5f},
  };
  auto items = boxes_to_items(boxes);
  // Fatal, because the loop indexes both vectors.
  ASSERT_EQ(items.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(items[i].quad, boxes[i].points);
    EXPECT_EQ(items[i].det_score, boxes[i].score);
    // The fields that later stages fill start out empty: no text, a score of 0, no orientation and
    // no character spans.
    EXPECT_TRUE(items[i].text.empty());
    EXPECT_EQ(items[i].score, 0.0f);
    EXPECT_FALSE(items[i].orientation);
    EXPECT_FALSE(items[i].char_spans);
  }
}

TEST(PipelineRun, WithoutStagesTheWholeImageIsOneItem) {
  const OcrPipeline pipeline;  // neither detection nor recognition loaded
  const CancelHandle cancel;
  struct Case {
    std::uint32_t w, h;
    Quad quad;
  };
  // Corners are inclusive pixel coordinates, so a 640 x 48 image ends at (639, 47) and a 1 x 1
  // image collapses to the single point (0, 0).
  const std::vector<Case> cases = {
      {1, 1, Quad{Point{0, 0}, Point{0, 0}, Point{0, 0}, Point{0, 0}}},
      {640, 48, Quad{Point{0, 0}, Point{639, 0}, Point{639, 47}, Point{0, 47}}},
  };
  for (const auto& c : cases) {
    auto out = ocr_pipeline_run(pipeline, RgbImage::black(c.w, c.h), cancel);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->items.size(), 1u);
    EXPECT_EQ(out->items[0].quad, c.quad);
    // Without detection there is no score to report, so the optional stays empty instead of
    // holding a made-up value.
    EXPECT_FALSE(out->items[0].det_score);
    // Stages that didn't run report exactly 0, whereas the total is measured and can only be
    // bounded from below.
    EXPECT_EQ(out->timings.prepare_ms, 0.0);
    EXPECT_EQ(out->timings.crop_ms, 0.0);
    EXPECT_GE(out->timings.total_ms, 0.0);
  }
}

TEST(PipelineRun, EmptyImageFailsAndCancelComesFirst) {
  const OcrPipeline pipeline;
  const CancelHandle cancel;
  // One zero dimension is enough to be refused, whichever it is.
  for (auto [w, h] : {std::pair{0u, 10u}, std::pair{10u, 0u}}) {
    auto r = ocr_pipeline_run(pipeline, RgbImage::black(w, h), cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category(), OcrErrorCategory::InvalidInput);
    EXPECT_EQ(r.error().to_string(), "invalid image: width and height must be greater than 0");
  }
  const CancelHandle cancelled;
  cancelled.cancel();
  // This image is invalid as well, so getting the cancelled error proves that cancellation is
  // checked before the dimensions.
  auto r = ocr_pipeline_run(pipeline, RgbImage::black(0, 0), cancelled);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST(PipelineRun, ShortPixelBufferIsRefused) {
  const OcrPipeline pipeline;
  RgbImage image = RgbImage::black(4, 4);
  // A 4 x 4 RGB image needs 48 bytes. With 10 left the dimensions still look valid, so only a
  // check of the buffer length can catch it.
  image.pixels.resize(10);
  auto r = ocr_pipeline_run(pipeline, image, CancelHandle{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category(), OcrErrorCategory::InvalidInput);
}

// Makes a box 10 wide and 5 high whose left edge is at x. The detection score is set so that tests
// can see it pass through assembly unchanged.
OcrItem item_at(float x) {
  OcrItem item;
  item.quad = {Point{x, 0}, Point{x + 10, 0}, Point{x + 10, 5}, Point{x, 5}};
  item.det_score = 0.9f;
  return item;
}

// Carries no character spans; tests that need them attach them afterwards, and results without
// spans need no crop transform.
RecResult result(std::string text, float score) {
  return RecResult{.text = std::move(text), .char_spans = std::nullopt, .score = score};
}

TEST(AssembleItems, BlankTextsAndLowScoresDropTheirItems) {
  struct Case {
    const char* name;
    std::string text;
    float score;
    // Expected outcome under ScoreFilter::kApply; the next field is the outcome under kSkip.
    bool kept_with_det;
    bool kept_without_det;
  };
  // Blank text drops an item under both filters, however high its score, while the threshold
  // counts only under kApply. The threshold is inclusive: 0.5 stays, and the next float below it
  // goes. Surrounding spaces do not make text blank and are kept in the result.
  const std::vector<Case> cases = {
      {"plain", "abc", 0.9f, true, true},
      {"spaces_and_tabs", " \t ", 0.99f, false, false},
      {"unicode_white_space", "\u3000\u00a0", 0.99f, false, false},
      {"empty", "", 0.0f, false, false},
      {"untrimmed", "  x ", 0.7f, true, true},
      {"score_equal_to_text_score", "y", 0.5f, true, true},
      {"score_just_below", "z", std::nextafter(0.5f, 0.0f), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (ScoreFilter filter : {ScoreFilter::kApply, ScoreFilter::kSkip}) {
      auto out =
          assemble_items({item_at(0)}, {result(c.text, c.score)}, {}, filter, 0.5f, CancelHandle{});
      ASSERT_TRUE(out) << out.error();
      const bool kept = filter == ScoreFilter::kApply ? c.kept_with_det : c.kept_without_det;
      // Fatal, because the checks below read the first item.
      ASSERT_EQ(out->size(), kept ? 1u : 0u);
      if (kept) {
        EXPECT_EQ((*out)[0].text, c.text);
        EXPECT_EQ((*out)[0].score, c.score);
        EXPECT_EQ((*out)[0].det_score, 0.9f);
      }
    }
  }
}

TEST(AssembleItems, ItemKAlwaysUsesTransformK) {
  // Item 1 is dropped; item 2 must still map its characters through transform 2.
  std::vector<std::optional<CropTransform>> transforms;
  // The three offsets are far apart, so using a neighbour's transform would move the corners by
  // 100 and fail the quad check.
  for (float x0 : {100.0f, 200.0f, 300.0f}) {
    CropTransform t = CropTransform::identity(11, 6);
    // Large enough to contain the furthest mapped corner, (310, 5).
    t.source_size = {1000, 100};
    // The matrix is row by row, so index 2 is the shift in x. The projection on the next line
    // describes the same shift, and the two must agree.
    t.matrix = {1, 0, x0, 0, 1, 0, 0, 0, 1};
    t.projection = ProjectiveMap::translation(x0, 0);
    transforms.push_back(t);
  }
  // Builds one character covering the part of the crop from start to end, given as fractions of
  // its width.
  auto spans = [](float start, float end) {
    CharSpans s;
    s.spans.push_back(CharSpan{.text_start = 0,
                               .text_end = 1,
                               .first_step = 0,
                               .end_step = 1,
                               .start = start,
                               .end = end,
                               .score = 0.9f,
                               .centre = 0.5f});
    s.batch_width = 320;
    s.resized_width = 100;
    s.time_steps = 40;
    return s;
  };
  // The blank middle result is dropped, so the third input lands at output index 1 while its
  // transform stays at index 2.
  std::vector<RecResult> results = {result("a", 0.9f), result(" ", 0.9f), result("c", 0.9f)};
  results[0].char_spans = spans(0.0f, 1.0f);
  results[2].char_spans = spans(0.0f, 1.0f);
  auto out = assemble_items({item_at(0), item_at(20), item_at(40)}, std::move(results), transforms,
                            ScoreFilter::kApply, 0.5f, CancelHandle{});
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 2u);
  ASSERT_TRUE((*out)[1].char_spans);
  const auto& c = (*out)[1].char_spans->chars;
  ASSERT_EQ(c.size(), 1u);
  // A span (0, 1) of a translation to (300, 0) over an 11 x 6 crop: (300, 0) to (310, 5).
  EXPECT_EQ(c[0].quad, (Quad{Point{300, 0}, Point{310, 0}, Point{310, 5}, Point{300, 5}}));
  // The batch figures are carried over from the recognition result into the assembled item.
  EXPECT_EQ((*out)[1].char_spans->batch_width, 320u);
  EXPECT_EQ((*out)[1].char_spans->time_steps, 40u);
  EXPECT_FLOAT_EQ((*out)[1].char_spans->mapping.matrix[2], 300.0f);

  // Spans without a transform for their item are an inference error.
  std::vector<RecResult> orphan = {result("a", 0.9f)};
  orphan[0].char_spans = spans(0.0f, 1.0f);
  auto missing = assemble_items({item_at(0)}, std::move(orphan), {}, ScoreFilter::kApply, 0.5f,
                                CancelHandle{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "recognition crop transform is missing");
  EXPECT_EQ(missing.error().runtime_kind(), RuntimeErrorKind::Inference);
}

TEST(AssembleItems, HalfTurnedCropMapsItsCharactersReversed) {
  CropTransform t = CropTransform::identity(11, 6);
  t.source_size = {100, 100};
  OcrItem item = item_at(0);
  // The angle tells assembly that the crop was turned before recognition, so positions along the
  // text run against the crop's own x axis.
  item.orientation = CropOrientation{.label = "180", .score = 0.99f, .angle = 180};
  std::vector<RecResult> results = {result("ab", 0.9f)};
  CharSpans s;
  // Splits the text "ab" at the middle of the crop. The crop is 11 wide, so its last column is 10
  // and the middle falls at x = 5.
  s.spans = {CharSpan{.text_start = 0,
                      .text_end = 1,
                      .first_step = 0,
                      .end_step = 1,
                      .start = 0.0f,
                      .end = 0.5f,
                      .score = 0.9f,
                      .centre = 0.25f},
             CharSpan{.text_start = 1,
                      .text_end = 2,
                      .first_step = 1,
                      .end_step = 2,
                      .start = 0.5f,
                      .end = 1.0f,
                      .score = 0.9f,
                      .centre = 0.75f}};
  results[0].char_spans = s;
  auto out =
      assemble_items({item}, std::move(results), std::vector<std::optional<CropTransform>>{t},
                     ScoreFilter::kApply, 0.5f, CancelHandle{});
  ASSERT_TRUE(out) << out.error();
  const auto& chars = (*out)[0].char_spans->chars;
  // Turned half round, the first character covers the right half of the crop, bottom up.
  EXPECT_EQ(chars[0].quad, (Quad{Point{10, 5}, Point{5, 5}, Point{5, 0}, Point{10, 0}}));
  // The second character takes the left half and shares the edge x = 5 with the first.
  EXPECT_EQ(chars[1].quad, (Quad{Point{5, 5}, Point{0, 5}, Point{0, 0}, Point{5, 0}}));
}

TEST(AssembleItems, CancelledHandleStopsAssembly) {
  const CancelHandle cancel;
  cancel.cancel();
  // The inputs would otherwise give one item, so the error can only come from the handle.
  auto out =
      assemble_items({item_at(0)}, {result("a", 0.9f)}, {}, ScoreFilter::kApply, 0.5f, cancel);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is_cancelled());
}

// Gives each test its own directory and a configuration with recognition alone. Neither the model
// nor the dictionary exists at the start; a test writes the dictionary when it wants loading to
// get past that step.
class PipelineNew : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name keep parallel runs apart. Removing the directory first clears
    // leftovers of an earlier run that had the same id.
    dir_ = std::filesystem::temp_directory_path() /
           ("glintocr-pipeline-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // With detection and classification both absent and switched off, a failure can only concern
    // the recognition stage or the configuration itself.
    cfg_.det.reset();
    cfg_.cls.reset();
    cfg_.pipeline = {.use_det = false, .use_cls = false, .use_rec = true};
    cfg_.rec = RecConfig{};
    cfg_.rec->model_path = dir_ / "rec.onnx";
    cfg_.rec->dict_path = dir_ / "keys.txt";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Replaces any earlier content. Binary mode matters because some cases depend on exact bytes
  // such as \r\n or \xff.
  void write_dict(const std::string& text) {
    std::ofstream(dir_ / "keys.txt", std::ios::binary) << text;
  }

  std::filesystem::path dir_;
  OcrConfig cfg_;
};

TEST_F(PipelineNew, ConfigErrorsCarryTheirContext) {
  // The fixture has already turned detection off, so this leaves no stage that could produce
  // items.
  cfg_.pipeline.use_rec = false;
  auto r = ocr_pipeline_new(cfg_);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().to_string(),
      "invalid OCR config: at least one of pipeline.use_det or pipeline.use_rec must be true");
}

TEST_F(PipelineNew, DictionaryProblemsFailTheRecognitionStage) {
  const std::string prefix = "failed to initialize recognition stage: ";
  const std::string dict = (dir_ / "keys.txt").string();
  {
    // The model file is missing too, yet the error names the dictionary, so the dictionary is read
    // before the model is loaded.
    auto r = ocr_pipeline_new(cfg_);  // no dictionary yet
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), prefix + "failed to read recognition dictionary " + dict);
    EXPECT_EQ(r.error().asset_kind(), AssetErrorKind::NotFound);
    EXPECT_EQ(r.error().path(), dir_ / "keys.txt");
  }
  struct Case {
    const char* name;
    std::string text;
    std::string message;
    AssetErrorKind kind;
  };
  // A file holding nothing but white space, including the ideographic space, counts as empty.
  // Bytes that aren't UTF-8 are reported as a failed read of kind Io, not as InvalidData.
  const std::vector<Case> cases = {
      {"blank", " \n\r\n\t\u3000\n", "recognition dictionary " + dict + " is empty",
       AssetErrorKind::InvalidData},
      {"empty", "", "recognition dictionary " + dict + " is empty", AssetErrorKind::InvalidData},
      {"not_utf8", "a\n\xff\n", "failed to read recognition dictionary " + dict,
       AssetErrorKind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_dict(c.text);
    auto r = ocr_pipeline_new(cfg_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), prefix + c.message);
    EXPECT_EQ(r.error().asset_kind(), c.kind);
  }
}

TEST_F(PipelineNew, MissingRecognitionModelNamesEveryLayer) {
  // A valid dictionary is needed here, or loading would stop before it reaches the model.
  write_dict("a\nb\n");
  auto r = ocr_pipeline_new(cfg_);
  ASSERT_FALSE(r);
  const std::string model = (dir_ / "rec.onnx").string();
  EXPECT_EQ(r.error().to_string(),
            "failed to initialize recognition stage: failed to load recognition model " + model +
                ": ONNX model file not found at " + model +
                "; check the config model path or prepare the model cache");
}

TEST_F(PipelineNew, InvalidRecSectionGetsBothContexts) {
  // Neither file exists, yet the batch size is reported, so the configuration is validated before
  // any file is opened.
  cfg_.rec->batch_size = 0;
  auto r = ocr_pipeline_new(cfg_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid OCR config: rec.batch_size must be greater than 0");
  // The stage loader on its own reports the section under its own context.
  auto stage = load_recognizer(*cfg_.rec, cfg_.inference);
  ASSERT_FALSE(stage);
  EXPECT_EQ(stage.error().to_string(),
            "invalid recognition config: rec.batch_size must be greater than 0");
}

}  // namespace
}  // namespace glintocr
