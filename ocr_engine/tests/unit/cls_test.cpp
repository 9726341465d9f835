/*
 * Checks the orientation classifier at two levels: the helpers for resized width, tensor filling,
 * class choice and turn rule on plain values, then load_classifier and classify_crops on small
 * ONNX models. The fixture writes a linear model into a temporary directory before each test, so
 * the red value of a crop decides its label and score. Tests that need other labels or weights
 * change the configuration before loading.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <glintocr/cls.hpp>
#include <limits>
#include <string>
#include <vector>

#include "onnx_test_models.hpp"

namespace glintocr {
namespace {

using testing::constant;
using testing::OnnxGraph;
using testing::op;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(ClsPieces, ResizedWidthTable) {
  struct Case {
    std::uint32_t w, h, model_h, model_w, out;
  };
  // Columns are crop width and height, model height and width, then the result, which follows
  // ceil(w * model_h / h) held between 1 and model_w. So 11x24 gives 11 * 48 / 24 = 22, and 7x0
  // gives 7 * 48 = 336, cut to 192.
  const Case cases[] = {
      {40, 48, 48, 192, 40},    // fills columns 0 to 39
      {500, 20, 48, 192, 192},  // ratio 25: squeezed to the full width
      {10, 48, 48, 192, 10},   {11, 24, 48, 192, 22}, {1, 1000, 48, 192, 1},  // ceil of 0.048
      {0, 5, 48, 192, 1},                                                     // at least one column
      {7, 0, 48, 192, 192},                                                   // height counted as 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cls_resized_width(c.w, c.h, c.model_h, c.model_w), c.out) << c.w << "x" << c.h;
  }
}

TEST(ClsPieces, SlotHoldsBgrAndZeroPadding) {
  FloatArray tensor = FloatArray::zeros({2, 3, 48, 192});
  RgbImage crop = RgbImage::black(40, 48);
  for (std::size_t i = 0; i < crop.pixels.size(); i += 3) {
    crop.pixels[i] = 255, crop.pixels[i + 1] = 0, crop.pixels[i + 2] = 127;
  }
  write_cls_slot(tensor, 1, crop);
  // About -0.0039 for a byte of 127. The steps stay in float and in this order because the result
  // is compared exactly; by the same formula 0 becomes -1 and 255 becomes 1.
  const float blue = (127.0f / 255.0f + (-0.5f)) * 2.0f;
  for (std::uint64_t y : {0u, 47u}) {
    for (std::uint64_t x : {0u, 39u}) {
      EXPECT_EQ(tensor.data[tensor.offset4(1, 0, y, x)], blue);
      EXPECT_EQ(tensor.data[tensor.offset4(1, 1, y, x)], -1.0f);
      EXPECT_EQ(tensor.data[tensor.offset4(1, 2, y, x)], 1.0f);
    }
    // Column 40 is the first one past the crop. Padding is 0, the middle of the value range, and
    // so differs from black, which is -1.
    for (std::uint64_t c = 0; c < 3; ++c) EXPECT_EQ(tensor.data[tensor.offset4(1, c, y, 40)], 0.0f);
  }
  // Slot 0 untouched; an empty crop leaves its slot at zero.
  write_cls_slot(tensor, 0, RgbImage::black(0, 48));
  // Slot 0 is the first 3 * 48 * 192 floats, so this loop also catches a write to slot 1 that
  // spills backwards.
  for (std::size_t i = 0; i < 3 * 48 * 192; ++i) ASSERT_EQ(tensor.data[i], 0.0f);
}

TEST(ClsPieces, PickClassAndTurnRule) {
  struct Pick {
    std::vector<float> row;
    std::size_t index;
  };
  // A tie goes to the later index, as 0.5 against 0.5 shows. Under the total order a positive NaN
  // ranks above every number and a negative NaN below -infinity, so the last row picks index 1.
  const Pick picks[] = {
      {{0.05f, 0.95f}, 1}, {{0.5f, 0.5f}, 1}, {{0.9f, 0.1f}, 0},
      {{-0.0f, 0.0f}, 1},  // +0 above -0 in the total order
      {{0.0f, -0.0f}, 0},  {{1.0f, kNaN}, 1}, {{-kNaN, -kInf}, 1},
  };
  for (const auto& p : picks)
    EXPECT_EQ(pick_class(p.row).index, p.index) << p.row[0] << "," << p.row[1];
  // An empty row has no maximum and yields index 0 with value 0.
  const ClassPick none = pick_class({});
  EXPECT_EQ(none.index, 0u);
  EXPECT_EQ(none.value, 0.0f);

  struct Turn {
    const char* label;
    float score;
    bool turns;
  };
  // The label only has to contain "180", and the score must be strictly above the threshold: 0.9
  // against 0.9 does not turn. NaN fails the comparison and leaves the crop as it is.
  const Turn turns[] = {{"180", 0.95f, true},      {"180", 0.9f, false},  {"180", kNaN, false},
                        {"180_flip", 0.91f, true}, {"x180", 0.99f, true}, {"18", 0.99f, false},
                        {"0", 0.99f, false}};
  for (const auto& t : turns)
    EXPECT_EQ(turns_half(t.label, t.score, 0.9f), t.turns) << t.label << " " << t.score;
}

// A stand-in classifier over [n, 3, 4, 8]: class 0 scores 0, class 1 scores the red value of the
// top-left pixel times `weight` (red is tensor plane 2).
class ClsStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep the directories of tests running at the same time
    // apart, so TearDown can remove the whole directory.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("glintocr-cls-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::create_directories(dir_);
    // Must match the input dimensions that model() declares.
    config_.image_shape = {3, 4, 8};
    // Five crops then need three batches, the last one holding a single crop.
    config_.batch_size = 2;
    config_.model_path = model("cls.onnx", 1.0f);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path model(const std::string& name, float weight) {
    // One row for each of the 3 * 4 * 8 = 96 flattened inputs, one column per class.
    std::vector<float> w(96 * 2, 0.0f);
    // Each plane has 32 values, so red starts at input 64; its class 1 weight sits at 64 * 2 + 1 =
    // 129 in row order.
    w[(2 * 32) * 2 + 1] = weight;
    const OnnxGraph graph{
        .nodes = {op("Flatten", {"x"}, {"f"}), constant("w", {96, 2}, w),
                  op("MatMul", {"f", "w"}, {"y"})},
        .inputs = {{"x",
                    testing::kOnnxFloat,
                    {std::string("n"), std::int64_t{3}, std::int64_t{4}, std::int64_t{8}}}},
        .outputs = {{"y", testing::kOnnxFloat, {std::string("n"), std::int64_t{2}}}}};
    testing::write_model(dir_ / name, graph);
    return dir_ / name;
  }

  // Red `red` everywhere, green counting the columns so that a turn shows.
  static RgbImage crop(std::uint8_t red, std::uint32_t w = 6, std::uint32_t h = 3) {
    RgbImage image = RgbImage::black(w, h);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = image.pixel(x, y);
        // Green is unique per pixel at the default 6x3 size, running from 0 at (0, 0) to 52 at (5,
        // 2).
        p[0] = red, p[1] = static_cast<std::uint8_t>(10 * x + y), p[2] = 9;
      }
    }
    return image;
  }

  std::filesystem::path dir_;
  ClsConfig config_;
  InferenceConfig inference_;
};

TEST_F(ClsStageTest, TurnsConfidentHalfLabelsAndKeepsTheOrderAcrossBatches) {
  auto stage = load_classifier(config_, inference_);
  ASSERT_TRUE(stage) << stage.error();
  // Class 1 scores (red / 255 - 0.5) * 2: 255 -> 1, 0 -> -1 (class 0 wins with 0), 242 -> 0.898.
  const std::uint8_t reds[] = {255, 0, 242, 255, 0};
  std::vector<RgbImage> crops;
  for (std::uint8_t r : reds) crops.push_back(crop(r));
  // Copied before the move, since the unturned pixels are needed for the comparison below.
  const std::vector<RgbImage> originals = crops;
  auto out = classify_crops(*stage, std::move(crops), CancelHandle{});
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->crops.size(), 5u);
  ASSERT_EQ(out->orientations.size(), 5u);
  const float just_below = (242.0f / 255.0f + (-0.5f)) * 2.0f;
  // The third entry keeps the label "180" with angle 0: the label reports the winning class, while
  // the turn also depends on the threshold.
  const CropOrientation expected[] = {{"180", 1.0f, 180},
                                      {"0", 0.0f, 0},
                                      {"180", just_below, 0},
                                      {"180", 1.0f, 180},
                                      {"0", 0.0f, 0}};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out->orientations[i].label, expected[i].label);
    EXPECT_FLOAT_EQ(out->orientations[i].score, expected[i].score);
    EXPECT_EQ(out->orientations[i].angle, expected[i].angle);
    const RgbImage& c = out->crops[i];
    ASSERT_EQ(c.width, originals[i].width);
    // A half turn sends (x, y) to (5 - x, 2 - y), so the opposite corners with green 0 and 52
    // trade places.
    if (expected[i].angle == 180) {
      EXPECT_EQ(c.pixel(0, 0)[1], originals[i].pixel(5, 2)[1]);
      EXPECT_EQ(c.pixel(5, 2)[1], originals[i].pixel(0, 0)[1]);
    } else {
      EXPECT_EQ(c, originals[i]);
    }
  }
  EXPECT_GT(out->timings.cls_inference_ms, 0.0);
  EXPECT_EQ(out->timings.det_inference_ms, 0.0);

  auto none = classify_crops(*stage, {}, CancelHandle{});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->crops.empty());
  EXPECT_TRUE(none->orientations.empty());
  EXPECT_EQ(none->timings.cls_inference_ms, 0.0);  // no model run
}

TEST_F(ClsStageTest, LabelsContainingTheHalfTurnAlsoTurn) {
  config_.labels = {"keep", "x180_flip"};
  auto stage = load_classifier(config_, inference_);
  ASSERT_TRUE(stage) << stage.error();
  auto out = classify_crops(*stage, {crop(255)}, CancelHandle{});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->orientations[0], (CropOrientation{"x180_flip", 1.0f, 180}));
}

TEST_F(ClsStageTest, FailuresAndCancellation) {
  ClsConfig infinite = config_;
  // Red 255 enters the model as 1 and gives class 1 a score of infinity. Loading still succeeds;
  // the error appears only once the model has run.
  infinite.model_path = model("inf.onnx", kInf);
  auto stage = load_classifier(infinite, inference_);
  ASSERT_TRUE(stage) << stage.error();
  auto bad = classify_crops(*stage, {crop(255)}, CancelHandle{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().asset_kind(), AssetErrorKind::InvalidData);
  EXPECT_EQ(bad.error().to_string(), "classification output contains a non-finite confidence");
  EXPECT_EQ(bad.error().path(), infinite.model_path);

  CancelHandle cancel;
  cancel.cancel();
  auto cancelled = classify_crops(*stage, {crop(0)}, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());

  ClsConfig no_labels = config_;
  no_labels.labels.clear();
  auto invalid = load_classifier(no_labels, inference_);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(),
            "invalid classification config: cls.labels must not be empty");

  // Three labels against a model with two classes: refused at load.
  ClsConfig three = config_;
  three.labels = {"0", "90", "180"};
  auto mismatch = load_classifier(three, inference_);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().asset_kind(), AssetErrorKind::InvalidData);
  EXPECT_TRUE(mismatch.error().to_string().starts_with("failed to load classification model " +
                                                       three.model_path.string() +
                                                       ": incompatible ONNX model"))
      << mismatch.error();
}

}  // namespace
}  // namespace glintocr
