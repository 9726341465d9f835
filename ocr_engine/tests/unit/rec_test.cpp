/*
 * Follows recognition from the dictionary to decoded text using small hand-made inputs instead of
 * a model. Dictionary lines become classes, crop ratios give a batch width that is checked against
 * limits, score rows are decoded greedily into text and character spans, and the results are
 * collected in crop order. The last tests cover bilinear resizing and the cutting of wide crops
 * into pieces. Most expected values can be worked out by hand from the case tables.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <glintocr/rec.hpp>
#include <limits>
#include <string>
#include <vector>

namespace glintocr {
namespace {

TEST(RecCharList, DictionaryLinesBecomeClasses) {
  struct Case {
    const char* name;
    std::string dict;
    std::vector<std::string> expected;
  };
  // Class 0 is the blank, the dictionary lines follow in file order, and a space comes last. An
  // empty line keeps its class, since dropping it would shift every later index against the
  // model's output. A carriage return is removed only as part of a line ending.
  const std::vector<Case> cases = {
      {"lf", "a\nb\n", {"blank", "a", "b", " "}},
      {"crlf", "a\r\nb\r\n", {"blank", "a", "b", " "}},
      {"no_final_newline", "a\nb", {"blank", "a", "b", " "}},
      {"empty_line_kept", "a\n\nb\n", {"blank", "a", "", "b", " "}},
      {"trailing_cr_without_newline_kept", "a\nb\r", {"blank", "a", "b\r", " "}},
      {"spaces_not_trimmed", " x \n", {"blank", " x ", " "}},
      {"utf8", "中\n文\n", {"blank", "中", "文", " "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_char_list(c.dict), c.expected);
  }
}

TEST(RecText, UnicodeBlankAndUtf8Validity) {
  // Empty text counts as blank.
  EXPECT_TRUE(is_unicode_blank(""));
  EXPECT_TRUE(is_unicode_blank(" \t\r\n"));
  EXPECT_TRUE(is_unicode_blank("\u3000\u00a0\u2028"));
  EXPECT_FALSE(is_unicode_blank(" a "));
  EXPECT_FALSE(is_unicode_blank("\u200b"));  // zero width space is not White_Space
  EXPECT_TRUE(is_valid_utf8("中文 abc"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xe4\xb8"));      // truncated
}

float ratio(std::uint32_t w, std::uint32_t h) {
  // The height is raised to at least 1, so an empty crop can't cause a division by zero.
  return static_cast<float>(w) / static_cast<float>(std::max(h, 1u));
}

TEST(RecBatchWidth, DefaultShapeCases) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> crops;  // w, h
    std::uint64_t width;
    std::vector<std::uint64_t> resized;
  };
  // The batch is as wide as its widest scaled crop, but never below 320: 2000 / 20 * 48 gives
  // 4800. The batch width is cut down and the crop width rounded up, so 481 / 72 * 48 = 320.67
  // gives a batch of 320 and a crop of 321, which is then capped to 320. A crop keeps at least one
  // column.
  const std::vector<Case> cases = {
      {"two_small_crops", {{100, 48}, {200, 32}}, 320, {100, 300}},
      {"just_wider_than_base", {{321, 48}}, 321, {321}},
      {"ceil_capped_at_batch_width", {{481, 72}}, 320, {320}},
      {"long_line", {{2000, 20}}, 4800, {4800}},
      {"tiny_crop_at_least_one_column", {{1, 1000}}, 320, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> ratios;
    for (auto [w, h] : c.crops) ratios.push_back(ratio(w, h));
    const std::uint64_t v = rec_batch_width(ratios, 48, 320);
    EXPECT_EQ(v, c.width);
    for (std::size_t i = 0; i < ratios.size(); ++i)
      EXPECT_EQ(rec_resized_width(ratios[i], 48, v), c.resized[i]);
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN ratio must not spread into the width; the base width stands.
  EXPECT_EQ(rec_batch_width(std::vector<float>{nan}, 48, 320), 320u);
}

TEST(RecBatchLimits, EachLimitReportsItsKind) {
  const RecInputLimits defaults;
  const RecInputLimits unlimited{.max_batch_pixels = std::nullopt, .max_width = std::nullopt};
  const std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t k, h, w;
    RecInputLimits limits;
    InputLimitKind kind;
    // Empty when the requested size overflowed and so has no number to report.
    std::optional<std::uint64_t> requested;
    std::uint64_t allowed;
    std::string message;
  };
  // Pixels are counted without channels: 6 * 48 * 8000 = 2304000. In "allocation" the 3 * 2^61
  // elements still fit in 64 bits, but their size at four bytes each passes the limit of 2^63 - 1.
  // That width is also beyond 32 bits, yet Allocation is reported, so the size is checked before
  // the 32-bit range. A zero width is refused under the same message as one that is too large.
  const std::vector<Case> cases = {
      {"width", 1, 48, 4800, defaults, InputLimitKind::BatchWidth, 4800, 4096,
       "recognition batch width 4800 exceeds rec.input_limits.max_width=4096; tile long text "
       "lines, raise the limit, "
       "or explicitly use RecInputLimits::unrestricted()"},
      {"pixels", 6, 48, 8000,
       RecInputLimits{.max_batch_pixels = 2097152, .max_width = std::nullopt},
       InputLimitKind::BatchPixels, 6 * 48 * 8000, 2097152,
       "recognition batch requests 2304000 padded pixels, exceeding "
       "rec.input_limits.max_batch_pixels=2097152; reduce "
       "rec.batch_size or raise the limit"},
      {"dimension_overflow", 2, u64max / 2, 3, unlimited, InputLimitKind::Dimension, std::nullopt,
       u64max, "recognition batch dimensions overflow platform limits"},
      {"allocation", 1, 1, std::uint64_t{1} << 61, unlimited, InputLimitKind::Allocation,
       std::nullopt, 9223372036854775807u, "recognition tensor allocation exceeds platform limits"},
      {"zero_width", 1, 48, 0, unlimited, InputLimitKind::Dimension, 0, 4294967295u,
       "recognition tensor dimensions exceed platform limits"},
      {"width_beyond_u32", 1, 1, 4294967296u, unlimited, InputLimitKind::Dimension, 4294967296u,
       4294967295u, "recognition tensor dimensions exceed platform limits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_rec_batch_limits(c.k, c.h, c.w, 3, c.limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category(), OcrErrorCategory::InputLimit);
    EXPECT_EQ(r.error().limit(), c.kind);
    EXPECT_EQ(r.error().stage(), InputLimitStage::Recognition);
    EXPECT_EQ(r.error().requested(), c.requested);
    EXPECT_EQ(r.error().allowed(), c.allowed);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // Limits are inclusive: a request equal to the limit passes, here first for the width and then
  // for both limits at once.
  EXPECT_TRUE(check_rec_batch_limits(
      6, 48, 4096, 3, RecInputLimits{.max_batch_pixels = std::nullopt, .max_width = 4096}));
  EXPECT_TRUE(check_rec_batch_limits(
      1, 48, 320, 3, RecInputLimits{.max_batch_pixels = 48 * 320, .max_width = 320}));
}

// A CTC output row built from the winning class of each step.
std::vector<float> row_of(const std::vector<std::size_t>& winners, std::size_t classes,
                          const std::vector<float>& values = {}) {
  // The other classes get 0.01, so a winner's value must be above that to win. When values are
  // given, there must be one per step.
  std::vector<float> row(winners.size() * classes, 0.01f);
  for (std::size_t t = 0; t < winners.size(); ++t)
    row[t * classes + winners[t]] = values.empty() ? 0.9f : values[t];
  return row;
}

// Holds the dictionary and file paths that the decoding tests share. The paths are only carried
// into errors; no file is opened here.
class CtcDecode : public ::testing::Test {
 protected:
  // blank, a, b, " " : four classes.
  std::vector<std::string> chars_ = build_char_list("a\nb\n");
  std::filesystem::path model_ = "rec.onnx";
  std::filesystem::path dict_ = "keys.txt";

  // The context points at the fixture's own paths, so it must not outlive the test. With the
  // defaults the crop fills the whole batch width, meaning no padding.
  CtcRowContext ctx(bool spans, std::uint64_t v = 320, std::uint64_t l = 320) const {
    return {.want_spans = spans,
            .batch_width = v,
            .resized_width = l,
            .model_path = &model_,
            .dict_path = &dict_};
  }
};

TEST_F(CtcDecode, RepeatsCollapseUnlessABlankSeparatesThem) {
  // a, a, blank, a, b, b
  const auto row = row_of({1, 1, 0, 1, 2, 2}, 4, {0.5f, 0.6f, 0.9f, 0.7f, 0.8f, 0.3f});
  auto r = ctc_greedy_decode(row, 6, 4, chars_, ctx(true, 6, 6));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "aab");
  // A run scores the value of its first step, not its best one: the 0.6 at step 1 is ignored. The
  // blank's 0.9 doesn't count either.
  EXPECT_FLOAT_EQ(r->score, (0.5f + 0.7f + 0.8f) / 3.0f);  // steps 0, 3 and 4
  ASSERT_TRUE(r->char_spans);
  const auto& s = r->char_spans->spans;
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].first_step, 0u);
  EXPECT_EQ(s[0].end_step, 2u);
  EXPECT_EQ(s[1].first_step, 3u);
  EXPECT_EQ(s[1].end_step, 4u);
  EXPECT_EQ(s[2].first_step, 4u);
  EXPECT_EQ(s[2].end_step, 6u);
  // The text range is half-open: 2 to 3 selects the "b" of "aab".
  EXPECT_EQ(s[2].text_start, 2u);
  EXPECT_EQ(s[2].text_end, 3u);
  EXPECT_FLOAT_EQ(s[0].score, 0.5f);
  // V / T / l = 1 / 6: centres 1/6, 3.5/6, 5/6; boundaries at the midpoints.
  EXPECT_FLOAT_EQ(s[0].centre, static_cast<float>(1.0 / 6.0));
  EXPECT_FLOAT_EQ(s[1].centre, static_cast<float>(3.5 / 6.0));
  EXPECT_EQ(s[0].start, 0.0f);
  // Neighbours share one boundary, here (1/6 + 3.5/6) / 2 = 0.375. With the outer ends fixed at 0
  // and 1, the spans cover the crop without gaps.
  EXPECT_FLOAT_EQ(s[0].end, (s[0].centre + s[1].centre) * 0.5f);
  EXPECT_EQ(s[1].start, s[0].end);
  EXPECT_EQ(s[2].start, s[1].end);
  EXPECT_EQ(s[2].end, 1.0f);
  EXPECT_EQ(r->char_spans->batch_width, 6u);
  EXPECT_EQ(r->char_spans->resized_width, 6u);
  EXPECT_EQ(r->char_spans->time_steps, 6u);
}

TEST_F(CtcDecode, RowTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> row;  // T x 4
    std::uint64_t classes;
    std::string text;  // expected text, or the error message when `fails`
    bool fails = false;
  };
  // On a tie the highest index wins, so three classes at 0.5 give "b". A positive NaN ranks above
  // every number, wins its step and is then rejected, even when the winner is the blank. A
  // negative NaN ranks below every number and never wins, so the blank at 0.2 decides that step.
  const std::vector<Case> cases = {
      {"blanks_only", row_of({0, 0, 0}, 4), 4, ""},
      {"last_class_is_space", row_of({1, 3, 2}, 4), 4, "a b"},
      {"tie_goes_to_higher_index", {0.5f, 0.5f, 0.5f, 0.1f}, 4, "b"},
      {"class_beyond_dictionary", row_of({1, 4}, 5), 5,
       "recognition class 4 is not present in the dictionary", true},
      {"nan_at_blank_step",
       {nan, 0.0f, 0.0f, 0.0f},
       4,
       "recognition output contains a non-finite confidence",
       true},
      {"positive_nan_beats_every_number",
       {0.9f, nan, 0.1f, 0.1f},
       4,
       "recognition output contains a non-finite confidence",
       true},
      {"infinity",
       {0.1f, 0.2f, inf, 0.1f},
       4,
       "recognition output contains a non-finite confidence",
       true},
      {"negative_nan_loses", {0.2f, -nan, 0.1f, 0.1f}, 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The step count follows from the row length, so each row must be a whole multiple of its
    // class count.
    const std::uint64_t steps = c.row.size() / c.classes;
    auto r = ctc_greedy_decode(c.row, steps, c.classes, chars_, ctx(false));
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.text);
      EXPECT_EQ(r.error().asset_kind(), AssetErrorKind::InvalidData);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->text, c.text);
      EXPECT_FALSE(r->char_spans);
      if (c.text.empty()) {
        // With no characters there is nothing to average, so the score is 0 and not a division by
        // zero.
        EXPECT_EQ(r->score, 0.0f);
      }
    }
  }
}

TEST_F(CtcDecode, ErrorsNameTheFileConcerned) {
  auto bad_class = ctc_greedy_decode(row_of({4}, 5), 1, 5, chars_, ctx(false));
  ASSERT_FALSE(bad_class);
  // A class beyond the dictionary points at the dictionary file, a non-finite score at the model
  // file, so the user is told which of the two to look at.
  EXPECT_EQ(bad_class.error().path(), dict_);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto bad_value = ctc_greedy_decode(std::vector<float>{nan, 0, 0, 0}, 1, 4, chars_, ctx(false));
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error().path(), model_);
}

TEST_F(CtcDecode, BlankRowWithSpansHasNoSpans) {
  auto r = ctc_greedy_decode(row_of({0, 0}, 4), 2, 4, chars_, ctx(true));
  ASSERT_TRUE(r);
  // The optional is filled but its list is empty, which differs from a call that didn't ask for
  // spans, where the optional itself is empty.
  ASSERT_TRUE(r->char_spans);
  EXPECT_TRUE(r->char_spans->spans.empty());
  EXPECT_EQ(r->score, 0.0f);
}

TEST_F(CtcDecode, SingleCharacterSpanCentre) {
  // One 'a' at step 7 of 40, V = 320, l = 100: centre = (7.5) * 320 / 40 / 100 = 0.6.
  std::vector<std::size_t> winners(40, 0);
  winners[7] = 1;
  auto r = ctc_greedy_decode(row_of(winners, 4), 40, 4, chars_, ctx(true, 320, 100));
  ASSERT_TRUE(r);
  const auto& s = r->char_spans->spans;
  ASSERT_EQ(s.size(), 1u);
  EXPECT_FLOAT_EQ(s[0].centre, 0.6f);
  EXPECT_EQ(s[0].start, 0.0f);
  EXPECT_EQ(s[0].end, 1.0f);
  // A centre past the resized width is capped at 1.
  winners.assign(40, 0);
  // Step 39 gives 39.5 * 320 / 40 / 100 = 3.16, which lies in the padding beyond the crop.
  winners[39] = 2;
  auto capped = ctc_greedy_decode(row_of(winners, 4), 40, 4, chars_, ctx(true, 320, 100));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->char_spans->spans[0].centre, 1.0f);
}

TEST_F(CtcDecode, EmptyDictionaryLineAddsItsScore) {
  const auto chars = build_char_list("a\n\nb\n");  // blank, a, "", b, " "
  auto r = ctc_greedy_decode(row_of({1, 2, 3}, 5, {0.9f, 0.3f, 0.6f}), 3, 5, chars, ctx(false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "ab");
  // The empty class adds no text but still counts as a character in the mean: 0.6 here, where
  // skipping it would give 0.75.
  EXPECT_FLOAT_EQ(r->score, (0.9f + 0.3f + 0.6f) / 3.0f);
}

TEST(RecCollect, FirstEmptySlotFails) {
  std::vector<std::optional<RecResult>> slots(3);
  slots[0] = RecResult{.text = "x", .char_spans = std::nullopt, .score = 1.0f};
  // A default result counts as present even though its text is empty; only the unset slot 1 is
  // missing.
  slots[2] = RecResult{};
  auto r = collect_rec_results(std::move(slots));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "recognition result missing for crop 1");
  EXPECT_EQ(r.error().runtime_kind(), RuntimeErrorKind::Inference);
}

TEST(RecResize, BilinearMatchesHandComputedValues) {
  // A 2x1 crop (black, white) stretched to 4x1: source positions -0.25, 0.25, 0.75, 1.25.
  RgbImage crop = RgbImage::black(2, 1);
  // Skips the three bytes of the first pixel, leaving it black and making the second white.
  std::fill(crop.pixels.begin() + 3, crop.pixels.end(), 255);
  CancelHandle cancel;
  auto r = resize_bilinear(crop, 4, 1, cancel);
  ASSERT_TRUE(r);
  // x0: f <= 0 -> pixel 0; x1: 0.25 -> 63.75 -> 64; x2: 0.75 -> 191.25 -> 191; x3: clamped -> 255.
  const std::vector<std::uint8_t> expected = {0, 0, 0, 64, 64, 64, 191, 191, 191, 255, 255, 255};
  EXPECT_EQ(r->pixels, expected);

  // Half-way samples round half away from zero: 1 and 2 averaged give 1.5 -> 2.
  RgbImage two = RgbImage::black(2, 1);
  two.pixels = {1, 1, 1, 2, 2, 2};
  auto half = resize_bilinear(two, 1, 1, cancel);  // f = 0.5
  ASSERT_TRUE(half);
  EXPECT_EQ(half->pixels, (std::vector<std::uint8_t>{2, 2, 2}));

  cancel.cancel();
  // The same crop and size succeeded above, so the failure can only come from the cancelled
  // handle.
  auto cancelled = resize_bilinear(crop, 4, 1, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
}

}  // namespace
}  // namespace glintocr

namespace glintocr {
namespace {

// A white crop 10 rows high with black ink over the column ranges given.
RgbImage inked(std::uint32_t width, std::vector<std::pair<std::uint32_t, std::uint32_t>> ink) {
  RgbImage img = RgbImage::black(width, 10);
  std::fill(img.pixels.begin(), img.pixels.end(), 255);
  for (const auto& [a, b] : ink) {
    for (std::uint32_t x = a; x < b; ++x) {
      // Ink covers rows 2 to 7 and leaves white rows above and below, so a column counts as inked
      // without being black from top to bottom. Column ranges exclude their end and must stay
      // within the width.
      for (std::uint32_t y = 2; y < 8; ++y) std::fill_n(img.pixel(x, y), 3, 0);
    }
  }
  return img;
}

TEST(RecWideCrop, CutsFallInBlankColumnsNearestThePieceEnd) {
  struct Case {
    const char* name;
    RgbImage crop;
    std::uint32_t piece;
    std::vector<std::uint32_t> ends;
    // Has one entry per cut between pieces, so it is one shorter than ends, whose last value is
    // the crop width.
    std::vector<bool> word_gap;
  };
  // In the second case the first cut falls in the middle of the gap 40 to 44, at 42. The next
  // piece may reach 92, so the gap at 70 is taken, and the remaining 50 columns fit in one piece.
  // In the last case the gap at 10 to 12 lies before column 25, the middle of the piece, so the
  // cut falls at 50.
  const Case cases[] = {
      {"fits: one piece", inked(100, {{0, 100}}), 100, {100}, {}},
      // Gaps at 40..44 (a word space: 4 >= 0.3 * 10) and 70..71 (a letter gap).
      {"word gap, then letter gap",
       inked(120, {{0, 40}, {44, 70}, {71, 120}}),
       50,
       {42, 70, 120},
       {true, false}},
      {"no blank column: cut at the full width",
       inked(120, {{0, 120}}),
       50,
       {50, 100, 120},
       {false, false}},
      // A gap in the front half of a piece is not taken: pieces stay at least half full.
      {"gap too early", inked(100, {{0, 10}, {12, 100}}), 50, {50, 100}, {false}},
  };
  for (const auto& c : cases) {
    const CropCuts cuts = cut_wide_crop(c.crop, c.piece);
    EXPECT_EQ(cuts.ends, c.ends) << c.name;
    EXPECT_EQ(cuts.word_gap, c.word_gap) << c.name;
  }
}

}  // namespace
}  // namespace glintocr
