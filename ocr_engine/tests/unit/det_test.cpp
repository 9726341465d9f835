/*
 * Exercises the detector stage from size arithmetic to finished boxes without a trained model. The
 * resize and normalise tests call their functions directly with small inputs worked out by hand.
 * The stage tests write a tiny ONNX graph to a temporary directory, load it through load_detector
 * and run detect_text_boxes on painted images, so file loading, resizing, inference and box
 * extraction run together. They share config_, which SetUp points at that graph and a test adjusts
 * before it loads a stage.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <glintocr/det.hpp>
#include <string>

#include "onnx_test_models.hpp"

namespace glintocr {
namespace {

using testing::constant;
using testing::OnnxGraph;
using testing::op;

// One row of the table: an image of w x h and the network input expected for it. The side length
// is 736 in each row and the limits are the defaults, 4096 per side and 4194304 pixels.
struct SizeCase {
  std::uint32_t w, h;
  LimitType type;
  InputLimitPolicy policy;
  std::uint32_t out_w, out_h;
};

// Two rounding rules show in the rows. A size within the limits goes to the nearest multiple of
// 32, a half going up: 2000 / 32 = 62.5 becomes 63, so 2016. A downscaled size is floored instead:
// 2000 x 30 at 4096 / 2000 = 2.048 is 61.4 rows, which gives 32 and not 64.
TEST(DetResize, InputSizeTable) {
  const auto min = LimitType::min, max = LimitType::max;
  const auto down = InputLimitPolicy::downscale, allow = InputLimitPolicy::allow;
  const SizeCase cases[] = {
      {800, 600, min, down, 992, 736},      // s = 736 / 600
      {1800, 2000, min, down, 1792, 2016},  // s = 1: 1800 rounds down, 2000 up
      {100, 20, min, down, 3680, 736},      // s = 36.8, within the limits
      {2000, 300, min, down, 4096, 608},    // 4896 x 736 requested: bisection
      {2000, 300, min, allow, 4896, 736},
      {2000, 30, min, down, 4096, 32},  // 49056 x 736 requested
      {1, 1, min, down, 736, 736},
      {736, 736, min, down, 736, 736},
      {800, 600, max, down, 736, 544},  // s = 0.92
      {2000, 300, max, down, 736, 96},
      {10, 10, max, down, 32, 32},  // below the grid: 32
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    DetInputLimits limits;
    limits.policy = c.policy;
    auto size = detection_input_size(c.w, c.h, 736, c.type, limits);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(*size, (Size2{c.out_w, c.out_h}));
  }
}

// 992 x 736 is 730112 pixels, over the limit of 500000. Keeping the 4:3 shape, scales from about
// 1.013 (608 rows) up to 1.04 (832 columns) floor to 800 x 608, so the expected size is the
// largest that fits, not merely one that does.
TEST(DetResize, PixelLimitDownscalesAndAbsentLimitsAreIgnored) {
  DetInputLimits limits;
  limits.max_side_len = std::nullopt;
  limits.max_pixels = 500'000;
  auto size = detection_input_size(800, 600, 736, LimitType::min, limits);  // 992 x 736 requested
  ASSERT_TRUE(size) << size.error();
  // Sides floored to the grid: 800 x 608 (486400) fits, the next width step 832 x 608 does not.
  EXPECT_EQ(*size, (Size2{800, 608}));

  // The side limit is still absent from above, so now neither limit applies and the full request
  // passes, although it is far over both defaults.
  limits.max_pixels = std::nullopt;
  size = detection_input_size(2000, 30, 736, LimitType::min, limits);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (Size2{49056, 736}));
}

TEST(DetResize, ErrorPolicyAndEmptyImages) {
  DetInputLimits limits;
  limits.policy = InputLimitPolicy::error;
  // 4896 x 736 is 3603456 pixels, within the pixel limit, so the side length alone is broken here
  // and requested() carries the longer side.
  auto side = detection_input_size(2000, 300, 736, LimitType::min, limits);
  ASSERT_FALSE(side);
  const OcrError& e = side.error();
  EXPECT_EQ(e.category(), OcrErrorCategory::InputLimit);
  EXPECT_EQ(e.limit(), InputLimitKind::SideLength);
  EXPECT_EQ(e.stage(), InputLimitStage::Detection);
  EXPECT_EQ(e.requested(), 4896u);
  EXPECT_EQ(e.allowed(), 4096u);
  EXPECT_EQ(e.to_string(),
            "detector resize requested 4896x736 pixels, exceeding configured input limits "
            "(max_side_len=4096, "
            "max_pixels=4194304); use downscale, raise the limits, or explicitly select allow");

  // Here 64 is already above the side length of 32, so the size stays 64 x 64. With the side limit
  // gone, requested() and allowed() count pixels, and the message prints the absent limit as
  // unlimited.
  limits.max_side_len = std::nullopt;
  limits.max_pixels = 1024;
  auto pixels = detection_input_size(64, 64, 32, LimitType::min, limits);
  ASSERT_FALSE(pixels);
  EXPECT_EQ(pixels.error().limit(), InputLimitKind::PixelCount);
  EXPECT_EQ(pixels.error().requested(), 4096u);
  EXPECT_EQ(pixels.error().allowed(), 1024u);
  EXPECT_EQ(pixels.error().to_string(),
            "detector resize requested 64x64 pixels, exceeding configured input limits "
            "(max_side_len=unlimited, "
            "max_pixels=1024); use downscale, raise the limits, or explicitly select allow");

  // The tight limits and the error policy are still set, yet a zero side must be reported as
  // invalid input and not as an exceeded limit.
  for (auto [w, h] : {std::pair{0u, 10u}, std::pair{10u, 0u}}) {
    auto r = resize_for_detection(RgbImage::black(w, h), 736, LimitType::min, limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category(), OcrErrorCategory::InvalidInput);
    EXPECT_EQ(r.error().to_string(), "detector input image must have non-zero dimensions");
  }

  // The result can refer to the caller's own image, so that image has to outlive it; hence a named
  // variable and not a temporary.
  const RgbImage square = RgbImage::black(736, 736);
  auto same = resize_for_detection(square, 736, LimitType::min, DetInputLimits{});
  ASSERT_TRUE(same);
  EXPECT_EQ(&same->get(), &square);  // already the target size: not copied
}

TEST(DetNormalize, ValuesLayoutAndCancellation) {
  RgbImage image = RgbImage::black(2, 1);
  // Two interleaved pixels, (0, 127, 255) and (255, 0, 127). Each channel becomes (v / 255 - mean)
  // / std, so 127 gives (0.49804 - 0.5) / 0.5 = -0.00392.
  image.pixels = {0, 127, 255, 255, 0, 127};
  auto t = normalize_for_detection(image, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, CancelHandle{});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->shape, (std::vector<std::uint64_t>{1, 3, 1, 2}));
  // Planes R, G, B; each row of a plane left to right.
  EXPECT_EQ(t->data,
            (std::vector<float>{-1.0f, 1.0f, -0.0039215684f, -1.0f, 1.0f, -0.0039215684f}));

  // A different mean and deviation per channel exposes a mix-up of channels, which the equal
  // values above would hide.
  auto uneven =
      normalize_for_detection(image, {0.0f, 0.25f, 1.0f}, {1.0f, 2.0f, 0.5f}, CancelHandle{});
  ASSERT_TRUE(uneven);
  // The index is channel * 2 + x: 0 is red of the first pixel, 2 green of the first, 5 blue of the
  // second. The comparison is exact, so reordering the float arithmetic in the normaliser can fail
  // it.
  EXPECT_EQ(uneven->data[0], 0.0f);
  EXPECT_EQ(uneven->data[2], (127.0f / 255.0f - 0.25f) / 2.0f);
  EXPECT_EQ(uneven->data[5], (127.0f / 255.0f - 1.0f) / 0.5f);

  CancelHandle cancel;
  cancel.cancel();
  auto cancelled = normalize_for_detection(image, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
}

// A stand-in detector: a 1x1 convolution that reads dark pixels as text,
// p = 0.5 - (r + g + b) / 6 on the [-1, 1] input, so black gives 1 and white 0.
class DetStageTest : public ::testing::Test {
 protected:
  // The process id and the test name make the directory unique, so tests run in parallel processes
  // do not overwrite each other's model.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("glintocr-det-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::create_directories(dir_);
    // Height and width are named, not fixed, so one graph accepts any input size, and the output
    // has one probability per input pixel.
    const OnnxGraph graph{
        .nodes = {constant("w", {1, 3, 1, 1}, {-1.0f / 6, -1.0f / 6, -1.0f / 6}),
                  constant("b", {1}, {0.5f}), op("Conv", {"x", "w", "b"}, {"y"})},
        .inputs = {{"x",
                    testing::kOnnxFloat,
                    {std::int64_t{1}, std::int64_t{3}, std::string("h"), std::string("w")}}},
        .outputs = {{"y",
                     testing::kOnnxFloat,
                     {std::int64_t{1}, std::int64_t{1}, std::string("h"), std::string("w")}}}};
    testing::write_model(dir_ / "det.onnx", graph);
    config_.model_path = dir_ / "det.onnx";
  }
  // Runs after the test body has returned, when the stages it loaded are already destroyed.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  // GoogleTest builds a new fixture object for each test, so changes made to the configuration in
  // one test do not reach the next.
  DetConfig config_;
  InferenceConfig inference_;
};

TEST_F(DetStageTest, FindsDarkBlocksInImageCoordinates) {
  config_.limit_type = LimitType::max;
  // The sides scale differently, 200 / 192 across and 60 / 64 down, so boxes left in network
  // coordinates would be off.
  config_.limit_side_len = 200;  // 200 x 60 is read at 192 x 64
  auto stage = load_detector(config_, inference_);
  ASSERT_TRUE(stage) << stage.error();
  EXPECT_EQ(stage->params.max_candidates, config_.max_candidates);
  EXPECT_EQ(stage->params.unclip_ratio, config_.unclip_ratio);

  RgbImage image = RgbImage::black(200, 60);
  std::fill(image.pixels.begin(), image.pixels.end(), 255);
  struct Block {
    std::uint32_t x0, x1, y0, y1;
  };
  // Bounds are inclusive. Since the upper block lies further right, ordering the boxes by x alone
  // would swap them.
  const Block blocks[] = {{120, 179, 8, 19}, {20, 99, 36, 51}};  // the lower one is further left
  for (const Block& b : blocks) {
    for (std::uint32_t y = b.y0; y <= b.y1; ++y) {
      for (std::uint32_t x = b.x0; x <= b.x1; ++x) std::fill_n(image.pixel(x, y), 3, 0);
    }
  }
  auto out = detect_text_boxes(*stage, image, CancelHandle{});
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->boxes.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Quad& q = out->boxes[i].points;
    const Block& b = blocks[i];  // reading order: the upper block first
    // Around the block, pushed out by the unclip (about 0.8 * area / half perimeter) and a pixel or
    // two of dilation and rounding, not more.
    const float w = static_cast<float>(b.x1 - b.x0 + 1), h = static_cast<float>(b.y1 - b.y0 + 1);
    // For the first block, 60 x 12, this is 0.8 * 720 / 72 + 5 = 13 pixels; for the second, 80 x
    // 16, about 15.7.
    const float margin = 0.8f * w * h / (w + h) + 5.0f;
    EXPECT_LE(q[0].x, b.x0);
    EXPECT_LE(q[0].y, b.y0);
    EXPECT_GE(q[2].x, b.x1);
    EXPECT_GE(q[2].y, b.y1);
    EXPECT_GE(q[0].x, b.x0 - margin);
    EXPECT_GE(q[0].y, b.y0 - margin);
    EXPECT_LE(q[2].x, b.x1 + margin);
    EXPECT_LE(q[2].y, b.y1 + margin);
    // Corner 0 is top left and corner 2 bottom right; the top edge must be level and the left edge
    // upright.
    EXPECT_EQ(q[0].y, q[1].y);
    EXPECT_EQ(q[0].x, q[3].x);
    EXPECT_GT(out->boxes[i].score, 0.6f);
  }
  EXPECT_GE(out->timings.det_inference_ms, 0.0);
  EXPECT_EQ(out->timings.rec_inference_ms, 0.0);

  CancelHandle cancel;
  cancel.cancel();
  auto cancelled = detect_text_boxes(*stage, image, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  auto empty = detect_text_boxes(*stage, RgbImage{}, CancelHandle{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "detector input image must have non-zero dimensions");
}

// The stand-in reads each pixel on its own, so strips must give exactly the boxes of one run:
// blocks that cross the seams of the strips show any row slip in normalising or stitching.
TEST_F(DetStageTest, StripsGiveTheBoxesOfOneRun) {
  config_.limit_side_len = 32;  // 96 x 256 is read as it is
  RgbImage image = RgbImage::black(96, 256);
  std::fill(image.pixels.begin(), image.pixels.end(), 255);
  // Each entry is x0, x1, y0, y1, inclusive. With strip bodies counted from row 0, the block on
  // rows 60 to 130 crosses a seam at each size tried below: at 64, 96 and 128 for 32 rows, at 96
  // for 96 rows, at 128 for 128 rows.
  for (const auto [x0, x1, y0, y1] : {std::array<std::uint32_t, 4>{10, 80, 20, 45},
                                      {30, 60, 60, 130},
                                      {5, 90, 150, 160},
                                      {40, 70, 200, 250}}) {
    for (std::uint32_t y = y0; y <= y1; ++y) {
      for (std::uint32_t x = x0; x <= x1; ++x) std::fill_n(image.pixel(x, y), 3, 0);
    }
  }
  // The reference is loaded and run before the strip settings are changed below, so it stays
  // independent of them.
  auto whole_stage = load_detector(config_, inference_);
  ASSERT_TRUE(whole_stage) << whole_stage.error();
  auto whole = detect_text_boxes(*whole_stage, image, CancelHandle{});
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->boxes.size(), 4u);

  config_.strip_overlap_rows = 32;
  for (const std::uint64_t strip_pixels : {96u * 32u, 96u * 96u, 96u * 128u}) {
    SCOPED_TRACE(strip_pixels);  // strip bodies of 32, 96 and 128 rows
    // The limit counts pixels, so the rows of a body follow from the width: 96 * 96 = 9216 pixels
    // at 96 columns is 96 rows, which does not divide the 256 rows evenly.
    config_.strip_max_pixels = strip_pixels;
    auto stage = load_detector(config_, inference_);
    ASSERT_TRUE(stage) << stage.error();
    auto strips = detect_text_boxes(*stage, image, CancelHandle{});
    ASSERT_TRUE(strips) << strips.error();
    ASSERT_EQ(strips->boxes.size(), whole->boxes.size());
    for (std::size_t i = 0; i < whole->boxes.size(); ++i) {
      EXPECT_EQ(strips->boxes[i].points, whole->boxes[i].points) << i;
      EXPECT_EQ(strips->boxes[i].score, whole->boxes[i].score) << i;
    }
    // Cancellation is repeated for each strip size because the stripped run must honour it as the
    // single run does.
    CancelHandle cancel;
    cancel.cancel();
    auto cancelled = detect_text_boxes(*stage, image, cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is_cancelled());
  }
}

// A bad setting and a missing file must stay distinguishable: the first names the field, the
// second has an asset kind and the path.
TEST_F(DetStageTest, LoadFailuresCarryTheirContext) {
  DetConfig bad = config_;
  bad.limit_side_len = 0;
  auto invalid = load_detector(bad, inference_);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().category(), OcrErrorCategory::InvalidConfig);
  EXPECT_EQ(invalid.error().to_string(),
            "invalid detection config: det.limit_side_len must be greater than 0");

  DetConfig missing = config_;
  missing.model_path = dir_ / "absent.onnx";
  auto absent = load_detector(missing, inference_);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().asset_kind(), AssetErrorKind::NotFound);
  const std::string p = missing.model_path.string();
  EXPECT_EQ(absent.error().to_string(),
            "failed to load detection model " + p + ": ONNX model file not found at " + p +
                "; check the config model path or prepare the model cache");
}

}  // namespace
}  // namespace glintocr
