// The detection and direction-classification stages on the real models: rendered lines of text
// must each get one box, and the classifier must see upright crops as upright and half-turned
// crops as turned.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <glintocr/cls.hpp>
#include <glintocr/config.hpp>
#include <glintocr/det.hpp>
#include <glintocr/geometry.hpp>
#include <glintocr/image_ops.hpp>
#include <glintocr/model.hpp>
#include <string>
#include <vector>

#include "../support/png_rgb.hpp"
#include "../support/text_truth.hpp"

namespace glintocr {
namespace {

const std::filesystem::path kModels = GLINTOCR_TEST_MODELS_DIR;
const std::filesystem::path kData = std::filesystem::path(GLINTOCR_TEST_DATA_DIR) / "ocr";

// Loads the two models once for the suite, and the tests share them through static pointers. The
// configuration comes first, since both loaders read their settings from it.
class DetClsModels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto profile = find_model_profile(kPinnedProfileName);
    ASSERT_TRUE(profile);
    // Recognition is left out of the request because no test here uses it.
    auto ready =
        ensure_models(kModels, *profile, ModelStages{.det = true, .cls = true, .rec = false},
                      DownloadMode::offline);
    ASSERT_TRUE(ready) << ready.error();
    config_ = new OcrConfig(config_from_profile(kModels, *profile));
    auto det = load_detector(*config_->det, config_->inference);
    ASSERT_TRUE(det) << det.error();
    det_ = new DetStage(std::move(*det));
    auto cls = load_classifier(*config_->cls, config_->inference);
    ASSERT_TRUE(cls) << cls.error();
    cls_ = new ClsStage(std::move(*cls));
  }
  static void TearDownTestSuite() {
    // Released in the reverse order of creation, then set to null so that no stale pointer is
    // left.
    delete cls_;
    delete det_;
    delete config_;
    cls_ = nullptr, det_ = nullptr, config_ = nullptr;
  }

  // Returns a value, so it cannot use ASSERT; a file that fails to load is reported and gives an
  // empty image.
  static RgbImage fixture(const std::string& name) {
    std::string err;
    auto img = testing::load_png_rgb(kData / (name + ".png"), &err);
    EXPECT_TRUE(img) << err;
    return img ? std::move(*img) : RgbImage{};
  }

  // As the pipeline prepares an image for detection; boxes come back in input pixels, and the
  // crops are cut from the prepared image.
  struct Detection {
    std::vector<Quad> quads;  // input-image pixels
    std::vector<RgbImage> crops;
  };
  // Fits the side lengths, pads, then detects. Each step needs the one before it, so a failure is
  // recorded and whatever has been gathered so far is returned.
  static Detection detect(const RgbImage& image) {
    Detection out;
    auto fitted = fit_side_limits(image, config_->min_side_len, config_->max_side_len);
    EXPECT_TRUE(fitted) << fitted.error();
    if (!fitted) return out;
    auto padded =
        pad_vertically(fitted->image.get(), config_->width_height_ratio, config_->min_height);
    EXPECT_TRUE(padded) << padded.error();
    if (!padded) return out;
    auto boxes = detect_text_boxes(*det_, padded->image.get(), CancelHandle{});
    EXPECT_TRUE(boxes) << boxes.error();
    if (!boxes) return out;
    for (const DetectedBox& box : boxes->boxes) {
      // Cuts with the box as detected, in pixels of the padded image, before the copy below is
      // mapped back.
      auto crop = crop_text_region(padded->image.get(), box.points, CropTransformRequest::Skip);
      EXPECT_TRUE(crop) << crop.error();
      // A failed crop is left out while its quad is still added, so the two lists match by index
      // only when every crop succeeded.
      if (crop) out.crops.push_back(std::move(crop->crop));
      Quad q = box.points;
      // Undoes the preparation in reverse: the added rows come off first, then the scale is
      // applied. With 20 rows added and ry of 2, a y of 70 becomes (70 - 20) * 2 = 100. Padding
      // adds rows only, so x needs just the scale.
      for (Point& p : q)
        p = {p.x * fitted->rx, (p.y - static_cast<float>(padded->rows_added)) * fitted->ry};
      out.quads.push_back(q);
    }
    return out;
  }

  static OcrConfig* config_;
  static DetStage* det_;
  static ClsStage* cls_;
};
OcrConfig* DetClsModels::config_ = nullptr;
DetStage* DetClsModels::det_ = nullptr;
ClsStage* DetClsModels::cls_ = nullptr;

float centre_x(const Quad& q) { return (q[0].x + q[1].x + q[2].x + q[3].x) / 4.0f; }
float centre_y(const Quad& q) { return (q[0].y + q[1].y + q[2].y + q[3].y) / 4.0f; }

// The edges of the label box count as inside.
bool centre_inside(const Quad& q, const testing::TruthLine& line) {
  const float cx = centre_x(q), cy = centre_y(q);
  return cx >= line.x && cx <= line.x + line.width && cy >= line.y && cy <= line.y + line.height;
}

// Every drawn line gets boxes whose centres lie inside its label box and which together span most
// of its width without reaching far beyond it (a long line enlarged for the detector may come in
// word groups); every box belongs to a line; lines are read top to bottom, each left to right.
TEST_F(DetClsModels, BoxesCoverEachDrawnLineInReadingOrder) {
  for (const std::string name : {"page_1920x1080", "line_en", "line_zh", "line_mixed"}) {
    SCOPED_TRACE(name);
    const RgbImage image = fixture(name);
    const auto truth = testing::load_truth(kData / (name + ".tsv"));
    ASSERT_FALSE(truth.empty());
    const Detection found = detect(image);
    ASSERT_GE(found.quads.size(), truth.size());
    // Runs on through all the lines and never goes back. A box out of line order stops the inner
    // loop early, and then a later line finds no box or the final count does not match.
    std::size_t next = 0;
    for (std::size_t i = 0; i < truth.size(); ++i) {
      const testing::TruthLine& line = truth[i];
      // The extent starts inside out, left at the line's right edge and right at its left edge, so
      // that the boxes found set both ends. last_x starts afresh because each line begins again at
      // the left.
      float left = line.x + line.width, right = line.x, last_x = -1.0f;
      std::size_t count = 0;
      for (; next < found.quads.size() && centre_inside(found.quads[next], line); ++next, ++count) {
        const Quad& q = found.quads[next];
        EXPECT_GT(centre_x(q), last_x) << "line " << i << " box " << next << " out of order";
        last_x = centre_x(q);
        left = std::min({left, q[0].x, q[3].x});
        right = std::max({right, q[1].x, q[2].x});
        // Corners 0 and 3 are the upper and lower left ones: together these checks make the box
        // straddle the middle of the line's height.
        EXPECT_LE(q[0].y, line.y + line.height * 0.5f);
        EXPECT_GE(q[3].y, line.y + line.height * 0.5f);
      }
      // Stops here when there is no box, as the extent would still be inside out and the width
      // checks would mean nothing.
      ASSERT_GT(count, 0u) << "no box for line " << i << " \"" << line.text << "\"";
      EXPECT_GE(right - left, 0.85f * line.width) << "line " << i;
      EXPECT_LE(right - left, 1.1f * line.width + 20.0f) << "line " << i;
    }
    EXPECT_EQ(next, found.quads.size()) << "boxes outside every drawn line";
  }
}

TEST_F(DetClsModels, ClassifierTurnsOnlyHalfTurnedLines) {
  const Detection found = detect(fixture("page_1920x1080"));
  // One crop for each of the page's eight lines; fatal, because the checks that follow go through
  // the crops by index.
  ASSERT_EQ(found.crops.size(), 8u);

  auto upright = classify_crops(*cls_, found.crops, CancelHandle{});
  ASSERT_TRUE(upright) << upright.error();
  for (std::size_t i = 0; i < found.crops.size(); ++i) {
    EXPECT_EQ(upright->orientations[i].angle, 0)
        << i << " " << upright->orientations[i].label << " " << upright->orientations[i].score;
    // A crop judged upright must come back with its pixels unchanged.
    EXPECT_EQ(upright->crops[i], found.crops[i]);
  }

  std::vector<RgbImage> turned;
  // Two half turns restore the original pixels exactly, so the corrected crops can be compared for
  // equality with the ones first detected.
  for (const RgbImage& c : found.crops) turned.push_back(rotate_half(c));
  auto fixed = classify_crops(*cls_, turned, CancelHandle{});
  ASSERT_TRUE(fixed) << fixed.error();
  for (std::size_t i = 0; i < found.crops.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fixed->orientations[i].label, "180");
    EXPECT_EQ(fixed->orientations[i].angle, 180) << fixed->orientations[i].score;
    EXPECT_EQ(fixed->crops[i], found.crops[i]);  // turned back the right way up
  }
  EXPECT_GT(fixed->timings.cls_inference_ms, 0.0);
}

// The handle is cancelled before either call, and each stage must report that as its error rather
// than return a result.
TEST_F(DetClsModels, CancelledRunsStopBeforeTheModels) {
  CancelHandle cancel;
  cancel.cancel();
  const RgbImage image = fixture("line_en");
  // The image goes in without the fitting and padding that detect() does, since no detection is
  // expected from it.
  auto det = detect_text_boxes(*det_, image, cancel);
  ASSERT_FALSE(det);
  EXPECT_TRUE(det.error().is_cancelled());
  // One crop is passed so that the classifier has work to give up.
  auto cls = classify_crops(*cls_, {image}, cancel);
  ASSERT_FALSE(cls);
  EXPECT_TRUE(cls.error().is_cancelled());
}

}  // namespace
}  // namespace glintocr
