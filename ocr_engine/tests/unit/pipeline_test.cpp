#include <glintocr/pipeline.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace glintocr {
namespace {

TEST(BoxesToItems, KeepsOrderCornersAndScores) {
  std::vector<DetectedBox> boxes = {
      {Quad{Point{1, 2}, Point{3, 2}, Point{3, 4}, Point{1, 4}}, 0.75f},
      {Quad{Point{5, 6}, Point{7, 6}, Point{7, 8}, Point{5, 8}}, 0.5f},
  };
  auto items = boxes_to_items(boxes);
  ASSERT_EQ(items.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(items[i].quad, boxes[i].points);
    EXPECT_EQ(items[i].det_score, boxes[i].score);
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
  const std::vector<Case> cases = {
      {1, 1, Quad{Point{0, 0}, Point{0, 0}, Point{0, 0}, Point{0, 0}}},
      {640, 48, Quad{Point{0, 0}, Point{639, 0}, Point{639, 47}, Point{0, 47}}},
  };
  for (const auto& c : cases) {
    auto out = ocr_pipeline_run(pipeline, RgbImage::black(c.w, c.h), cancel);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->items.size(), 1u);
    EXPECT_EQ(out->items[0].quad, c.quad);
    EXPECT_FALSE(out->items[0].det_score);
    EXPECT_EQ(out->timings.prepare_ms, 0.0);
    EXPECT_EQ(out->timings.crop_ms, 0.0);
    EXPECT_GE(out->timings.total_ms, 0.0);
  }
}

TEST(PipelineRun, EmptyImageFailsAndCancelComesFirst) {
  const OcrPipeline pipeline;
  const CancelHandle cancel;
  for (auto [w, h] : {std::pair{0u, 10u}, std::pair{10u, 0u}}) {
    auto r = ocr_pipeline_run(pipeline, RgbImage::black(w, h), cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category(), OcrErrorCategory::InvalidInput);
    EXPECT_EQ(r.error().to_string(), "invalid image: width and height must be greater than 0");
  }
  const CancelHandle cancelled;
  cancelled.cancel();
  auto r = ocr_pipeline_run(pipeline, RgbImage::black(0, 0), cancelled);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST(PipelineRun, ShortPixelBufferIsRefused) {
  const OcrPipeline pipeline;
  RgbImage image = RgbImage::black(4, 4);
  image.pixels.resize(10);
  auto r = ocr_pipeline_run(pipeline, image, CancelHandle{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category(), OcrErrorCategory::InvalidInput);
}

class PipelineNew : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("glintocr-pipeline-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    cfg_.det.reset();
    cfg_.cls.reset();
    cfg_.pipeline = {.use_det = false, .use_cls = false, .use_rec = true};
    cfg_.rec = RecConfig{};
    cfg_.rec->model_path = dir_ / "rec.onnx";
    cfg_.rec->dict_path = dir_ / "keys.txt";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write_dict(const std::string& text) { std::ofstream(dir_ / "keys.txt", std::ios::binary) << text; }

  std::filesystem::path dir_;
  OcrConfig cfg_;
};

TEST_F(PipelineNew, ConfigErrorsCarryTheirContext) {
  cfg_.pipeline.use_rec = false;
  auto r = ocr_pipeline_new(cfg_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid OCR config: at least one of pipeline.use_det or pipeline.use_rec must be true");
}

TEST_F(PipelineNew, DictionaryProblemsFailTheRecognitionStage) {
  const std::string prefix = "failed to initialize recognition stage: ";
  const std::string dict = (dir_ / "keys.txt").string();
  {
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
  const std::vector<Case> cases = {
      {"blank", " \n\r\n\t\u3000\n", "recognition dictionary " + dict + " is empty", AssetErrorKind::InvalidData},
      {"empty", "", "recognition dictionary " + dict + " is empty", AssetErrorKind::InvalidData},
      {"not_utf8", "a\n\xff\n", "failed to read recognition dictionary " + dict, AssetErrorKind::Io},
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
  write_dict("a\nb\n");
  auto r = ocr_pipeline_new(cfg_);
  ASSERT_FALSE(r);
  const std::string model = (dir_ / "rec.onnx").string();
  EXPECT_EQ(r.error().to_string(), "failed to initialize recognition stage: failed to load recognition model " + model +
                                       ": ONNX model file not found at " + model +
                                       "; check the config model path or prepare the model cache");
}

TEST_F(PipelineNew, InvalidRecSectionGetsBothContexts) {
  cfg_.rec->batch_size = 0;
  auto r = ocr_pipeline_new(cfg_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid OCR config: rec.batch_size must be greater than 0");
  // The stage loader on its own reports the section under its own context.
  auto stage = load_recognizer(*cfg_.rec, cfg_.inference);
  ASSERT_FALSE(stage);
  EXPECT_EQ(stage.error().to_string(), "invalid recognition config: rec.batch_size must be greater than 0");
}

}  // namespace
}  // namespace glintocr
