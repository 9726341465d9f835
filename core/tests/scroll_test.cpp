/*
 * Checks stitching overlapping screen captures of a scrolling page into one tall image. The
 * stitcher starts from a first frame; each push estimates how far the new frame has moved against
 * the last accepted one and then appends the revealed rows, reports no movement, rejects the match
 * or reports the height limit. Only an accepted frame becomes the new reference, and finishing
 * consumes the stitcher. Frames are cut from generated pages at known offsets, so shifts and
 * pixels can be checked exactly. Later tests take the estimate apart into row signatures, shift
 * scores and candidate sorting, and check the separate frame difference.
 */
#include "qel/core/scroll.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using qel::core::PushOutcome;
using qel::core::RgbaImage;
using qel::core::RowSignature;
using qel::core::ShiftCandidate;
using qel::core::ShiftEstimate;
using qel::core::StitchError;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Stateless bit mixer on wrapping unsigned arithmetic. Equal input gives equal output, so a page
// built again from the same seed is identical and failures repeat from run to run.
std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Throws instead of asserting because the fatal gtest assertions only work in functions that
// return void. A wrong buffer size then fails the running test.
RgbaImage image_of(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> px) {
  auto image = RgbaImage::from_pixels(w, h, std::move(px));
  if (!image) throw std::logic_error("bad test image");
  return std::move(*image);
}

// A text-like page that never repeats: lines of random height and gap, glyph blocks of random
// dark colours on a white ground, and a background tint that drifts with the row.
RgbaImage make_page(std::uint32_t w, std::uint32_t h, std::uint64_t seed) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  std::uint64_t rng = seed;
  auto next = [&rng] { return rng = splitmix(rng); };
  std::uint32_t y = 0;
  std::uint64_t line = 0;
  while (y < h) {
    // Lines are 10 to 18 rows high with gaps of 3 to 10. The two draws are separate statements so
    // that their order, and with it the page, is fixed.
    const std::uint32_t line_h = 10 + next() % 9;
    const std::uint32_t gap = 3 + next() % 8;
    ++line;
    for (std::uint32_t r = 0; r < line_h + gap && y < h; ++r, ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
        // The tint runs from 235 to 254 and moves on by 7 (mod 20) with each row, so neighbouring
        // rows differ even in the gaps between lines, where a plain white ground would fit several
        // shifts.
        const auto tint = static_cast<std::uint8_t>(235 + (y * 7 + x / 50) % 20);
        p[0] = p[1] = p[2] = tint;
        p[3] = 255;
        if (r >= line_h) continue;
        // One cell is 3 pixels wide and 2 rows high, and about one in four is dark, with channels
        // from 0 to 127. Mixing in the line number keeps two text lines from carrying the same
        // glyphs, which would make a second shift fit.
        const std::uint64_t cell =
            splitmix(seed ^ (line << 40) ^ (std::uint64_t{x / 3} << 8) ^ (r / 2));
        if ((cell & 3) == 0) {
          p[0] = static_cast<std::uint8_t>(cell >> 8) & 0x7f;
          p[1] = static_cast<std::uint8_t>(cell >> 16) & 0x7f;
          p[2] = static_cast<std::uint8_t>(cell >> 24) & 0x7f;
        }
      }
    }
  }
  return image_of(w, h, std::move(px));
}

// Rows [top, top + h) of the page: what the screen shows when the page is scrolled to `top`.
RgbaImage cut(const RgbaImage& page, std::uint32_t top, std::uint32_t h) {
  // Rows lie back to back, so one span of h rows is the whole frame. The caller must keep top + h
  // within the page height, as subspan does not check it.
  const std::size_t row_bytes = std::size_t{page.width()} * 4;
  const auto first = page.pixels().subspan(page.offset(0, top), row_bytes * h);
  return image_of(page.width(), h, {first.begin(), first.end()});
}

RgbaImage noise(std::uint32_t w, std::uint32_t h, std::uint64_t seed) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  // Hashes seed + i for each byte, alpha included, so no two rows are related and only the true
  // shift can match.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(splitmix(seed + i));
  return image_of(w, h, std::move(px));
}

// Rows that repeat with a period of `period` rows.
RgbaImage periodic(std::uint32_t w, std::uint32_t h, std::uint32_t period) {
  // The tile is exactly one period high, so row y equals row y + period everywhere.
  const RgbaImage tile = make_page(w, period, 99);
  std::vector<std::uint8_t> px;
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto row = tile.row(y % period);
    px.insert(px.end(), row.begin(), row.end());
  }
  return image_of(w, h, std::move(px));
}

qel::core::ScrollStitcher make_stitcher(RgbaImage first, std::uint32_t max_height) {
  auto s = qel::core::stitcher_new(std::move(first), max_height);
  if (!s) throw std::logic_error("stitcher_new failed");
  return std::move(*s);
}

TEST(StitcherNew, RefusesEmptyFramesAndRaisesTheLimit) {
  // A zero side with no bytes passes from_pixels, so these reach the stitcher as valid images and
  // the refusal has to come from stitcher_new.
  for (auto [w, h] : {std::pair{0u, 10u}, std::pair{10u, 0u}, std::pair{0u, 0u}}) {
    auto s = qel::core::stitcher_new(image_of(w, h, {}), 12000);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), StitchError::EmptyImage);
    EXPECT_EQ(qel::core::to_string(s.error()), "image is empty or malformed");
  }
  auto s = make_stitcher(make_page(50, 600, 1), 100);
  // A limit of 100 below the first frame's 600 rows is raised to 600, so the total never starts
  // above the limit. Finishing without a push returns the first frame unchanged.
  EXPECT_EQ(s.max_height(), 600u);
  EXPECT_EQ(s.total_height(), 600u);
  EXPECT_EQ(s.appended_rows(), 0u);

  auto finished = qel::core::stitcher_finish(std::move(s));
  ASSERT_TRUE(finished);
  EXPECT_EQ(*finished, make_page(50, 600, 1));
}

TEST(StitchError, DisplayTexts) {
  EXPECT_EQ(qel::core::to_string(StitchError::DimensionMismatch),
            "frame dimensions do not match the first frame");
  EXPECT_EQ(qel::core::to_string(StitchError::EmptyImage), "image is empty or malformed");
  EXPECT_EQ(qel::core::to_error(StitchError::MalformedOutput).message(),
            "stitched image is malformed");
}

// Frames cut from a page at a known shift: the push must find exactly that shift and append
// exactly the revealed rows.
TEST(StitcherPush, AppendsExactlyTheRevealedRows) {
  struct Case {
    std::uint32_t width, height, shift;
  };
  const Case cases[] = {
      {300, 120, 4},    {300, 120, 10}, {300, 120, 96},  // below 300 rows: every row compared
      {800, 400, 4},    {800, 400, 5},  {800, 400, 137}, {800, 400, 320},
      {37, 200, 33},    {19, 150, 60},  {1, 150, 45},  // narrow frames: whole width sampled
      {100, 28, 4},                                    // largest shift tried is 4
      {1000, 900, 740},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " shift " << c.shift);
    // The page ends exactly where the second frame ends, so a correct stitch reproduces the whole
    // page. The seed differs from case to case.
    const RgbaImage page = make_page(c.width, c.height + c.shift, c.width * 7919 + c.shift);
    auto s = make_stitcher(cut(page, 0, c.height), 12000);
    auto outcome = qel::core::stitcher_push_frame(s, cut(page, c.shift, c.height));
    ASSERT_TRUE(outcome);
    const auto* appended = outcome->get_if<PushOutcome::Appended>();
    ASSERT_NE(appended, nullptr) << outcome->value.index();
    EXPECT_EQ(appended->dy, c.shift);
    EXPECT_EQ(appended->total_height, c.height + c.shift);
    // The overlapping rows are exact copies, so the right shift scores exactly 0; any wrong offset
    // would leave a remainder.
    EXPECT_EQ(appended->score, 0.0f);
    EXPECT_EQ(s.appended_rows(), c.shift);
    auto image = qel::core::stitcher_finish(std::move(s));
    ASSERT_TRUE(image);
    EXPECT_TRUE(*image == page) << "stitched pixels differ from the page";
  }
}

TEST(StitcherPush, SequenceRebuildsThePage) {
  constexpr std::uint32_t w = 800, h = 600;
  const RgbaImage page = make_page(w, 3000, 42);
  // (scroll position, expected outcome); a frame that is not appended leaves the last one in place.
  struct Step {
    std::uint32_t top;
    std::size_t outcome;  // index in PushOutcome::value
  };
  // Shifts count from the last accepted top. Frame 251 is 1 row from 250 and is skipped, so 252 is
  // measured from 250 as well and is 2 rows away. Frame 2400 lies 720 rows past 1680, more than
  // the 600 rows of a frame, so there is no overlap. It leaves the reference at 1680, and 2160 is
  // then a good shift of 480.
  const Step steps[] = {{100, 0}, {250, 0},  {251, 1},  {252, 1},  {730, 0},
                        {731, 1}, {1200, 0}, {1680, 0}, {2400, 2}, {2160, 0}};
  auto s = make_stitcher(cut(page, 0, h), 12000);
  std::uint32_t last_top = 0;
  for (const Step& step : steps) {
    auto outcome = qel::core::stitcher_push_frame(s, cut(page, step.top, h));
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->value.index(), step.outcome) << "top " << step.top;
    if (const auto* a = outcome->get_if<PushOutcome::Appended>()) {
      EXPECT_EQ(a->dy, step.top - last_top);
      last_top = step.top;
    }
    // Holds after skipped frames too: the total is always the last accepted top plus one frame,
    // ending at 2160 + 600 = 2760.
    EXPECT_EQ(s.total_height(), last_top + h);
  }
  auto image = qel::core::stitcher_finish(std::move(s));
  ASSERT_TRUE(image);
  EXPECT_TRUE(*image == cut(page, 0, 2160 + h));
}

TEST(StitcherPush, NoMovementForStillOrFlatFrames) {
  const RgbaImage page = make_page(400, 500, 3);
  struct Case {
    const char* name;
    RgbaImage first, next;
  };
  // Alpha is never looked at.
  RgbaImage other_alpha = page;
  // Overwrites every fourth byte, starting at the first alpha, and leaves the colours alone.
  for (std::size_t i = 3; i < other_alpha.pixels().size(); i += 4)
    other_alpha.pixels()[i] = static_cast<std::uint8_t>(i);
  Case cases[] = {
      {"identical", page, page},
      {"alpha only", page, other_alpha},
      {"uniform colour", RgbaImage::filled(400, 500, 10, 20, 30),
       RgbaImage::filled(400, 500, 10, 20, 30)},
      {"shift of 2", cut(page, 0, 400), cut(page, 2, 400)},
      {"height 27 scrolled by 10", cut(make_page(100, 40, 5), 0, 27),
       cut(make_page(100, 40, 5), 10, 27)},
      {"height 24 scrolled by 8", cut(make_page(100, 40, 6), 0, 24),
       cut(make_page(100, 40, 6), 8, 24)},
  };
  for (Case& c : cases) {
    // The first frame is copied in, since it is needed again below to show that the reference has
    // not changed.
    auto s = make_stitcher(c.first, 12000);
    auto outcome = qel::core::stitcher_push_frame(s, c.next);
    ASSERT_TRUE(outcome) << c.name;
    ASSERT_TRUE(outcome->is<PushOutcome::NoMovement>()) << c.name << " " << outcome->value.index();
    // The two short frames really did scroll, so their best score need not be 0; only the outcome
    // is fixed. The same goes for the shift of 2, which is below the smallest movement appended in
    // these tests, 4 rows.
    if (std::string_view(c.name).starts_with("height")) continue;
    if (std::string_view(c.name) != "shift of 2") {
      EXPECT_EQ(outcome->get_if<PushOutcome::NoMovement>()->score, 0.0f) << c.name;
    }
    EXPECT_EQ(s.total_height(), c.first.height()) << c.name;
    EXPECT_TRUE(s.last() == c.first) << c.name;
  }
}

TEST(StitcherPush, RejectsPoorAndAmbiguousMatches) {
  // The right shift, but half of the pixels replaced by noise: a poor score.
  {
    // Noise has no structure that could fit at another offset, so 50 stays the best shift even
    // with about half the pixels spoiled. The match is found and reported, but its score is too
    // high to append.
    const RgbaImage page = noise(320, 290, 1);
    RgbaImage next = cut(page, 50, 240);
    const RgbaImage spoil = noise(320, 240, 2);
    for (std::size_t i = 0; i < next.pixels().size(); i += 4) {
      // Copies whole pixels, chosen by the low bit of a hash of their offset, which is about every
      // second one.
      if (splitmix(i) & 1) std::copy_n(spoil.pixels().begin() + i, 4, next.pixels().begin() + i);
    }
    auto s = make_stitcher(cut(page, 0, 240), 12000);
    auto outcome = qel::core::stitcher_push_frame(s, std::move(next));
    ASSERT_TRUE(outcome);
    const auto* rejected = outcome->get_if<PushOutcome::Rejected>();
    ASSERT_NE(rejected, nullptr) << outcome->value.index();
    EXPECT_EQ(rejected->dy, 50u);
    EXPECT_GT(rejected->score, 22.0f);
    EXPECT_EQ(s.total_height(), 240u);
  }
  // Rows that repeat every 20: shifts 10 and 30 fit equally well, so the margin is 0.
  {
    // The frame moved by 30, but with a period of 20 a shift of 10 fits just as exactly. A perfect
    // score alone is therefore not enough: without a margin over the runner-up the frame is
    // rejected, since appending 10 rows instead of 30 would lose content.
    const RgbaImage content = periodic(300, 230, 20);
    auto s = make_stitcher(cut(content, 0, 200), 12000);
    auto outcome = qel::core::stitcher_push_frame(s, cut(content, 30, 200));
    ASSERT_TRUE(outcome);
    const auto* rejected = outcome->get_if<PushOutcome::Rejected>();
    ASSERT_NE(rejected, nullptr) << outcome->value.index();
    EXPECT_EQ(rejected->dy, 10u);
    EXPECT_EQ(rejected->score, 0.0f);
    EXPECT_EQ(rejected->margin, 0.0f);
    EXPECT_EQ(s.total_height(), 200u);
  }
}

TEST(StitcherPush, LimitReachedKeepsTheTotalAndAllowsASmallerShift) {
  const RgbaImage page = make_page(500, 900, 11);
  // With a limit of 700 a shift of 150 would reach 750, so nothing is appended, not even a part of
  // it, and the reference stays at row 0. The next frame is therefore measured as 100 and fills
  // the image to exactly 700, which is still allowed. After that even 4 more rows are too many.
  auto s = make_stitcher(cut(page, 0, 600), 700);
  auto big = qel::core::stitcher_push_frame(s, cut(page, 150, 600));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->value, (decltype(big->value){PushOutcome::LimitReached{600}}));
  auto small = qel::core::stitcher_push_frame(s, cut(page, 100, 600));
  ASSERT_TRUE(small);
  const auto* appended = small->get_if<PushOutcome::Appended>();
  ASSERT_NE(appended, nullptr);
  EXPECT_EQ(appended->total_height, 700u);
  auto full = qel::core::stitcher_push_frame(s, cut(page, 104, 600));
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->is<PushOutcome::LimitReached>());
  auto image = qel::core::stitcher_finish(std::move(s));
  ASSERT_TRUE(image);
  EXPECT_TRUE(*image == cut(page, 0, 700));
}

TEST(StitcherPush, OtherSizeIsAnErrorAndChangesNothing) {
  const RgbaImage page = make_page(300, 700, 8);
  auto s = make_stitcher(cut(page, 0, 400), 12000);
  ASSERT_TRUE(qel::core::stitcher_push_frame(s, cut(page, 100, 400))->is<PushOutcome::Appended>());
  // Iterates by value so that each frame can be moved into the push. The sizes are one column too
  // wide, one row too short, and empty.
  for (RgbaImage wrong : {make_page(301, 400, 1), make_page(300, 399, 1), RgbaImage{}}) {
    auto outcome = qel::core::stitcher_push_frame(s, std::move(wrong));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), StitchError::DimensionMismatch);
    EXPECT_EQ(qel::core::to_string(outcome.error()),
              "frame dimensions do not match the first frame");
  }
  EXPECT_EQ(s.total_height(), 500u);
  // Still matched against the last accepted frame.
  ASSERT_TRUE(qel::core::stitcher_push_frame(s, cut(page, 300, 400))->is<PushOutcome::Appended>());
  auto image = qel::core::stitcher_finish(std::move(s));
  ASSERT_TRUE(image);
  EXPECT_TRUE(*image == page);
}

TEST(StitcherFinish, MovedFromStitcherIsMalformed) {
  const RgbaImage page = make_page(120, 300, 9);
  auto s = make_stitcher(cut(page, 0, 200), 12000);
  // The move takes the collected rows and the reference frame along. The push comes before finish
  // because finish consumes the stitcher.
  auto taken = std::move(s);
  // The emptied stitcher matches nothing and finishes with an error rather than a bogus image.
  auto outcome =
      qel::core::stitcher_push_frame(s, cut(page, 50, 200));  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->is<PushOutcome::NoMovement>());
  auto bad = qel::core::stitcher_finish(std::move(s));
  ASSERT_FALSE(bad);
  EXPECT_EQ(qel::core::to_string(bad.error()), "stitched image is malformed");
  auto good = qel::core::stitcher_finish(std::move(taken));
  ASSERT_TRUE(good);
  EXPECT_TRUE(*good == cut(page, 0, 200));
}

TEST(FindScrollShift, DegenerateInputs) {
  const RgbaImage a = make_page(200, 100, 1);
  // The result for frames that cannot be compared: shift 0 with the highest possible mean
  // difference and no margin, which cannot pass for a good match.
  const ShiftEstimate worst{0, 255.0f, 0.0f};
  EXPECT_EQ(qel::core::find_scroll_shift(RgbaImage{}, RgbaImage{}, 50), worst);
  EXPECT_EQ(qel::core::find_scroll_shift(a, make_page(200, 101, 1), 50), worst);
  EXPECT_EQ(qel::core::find_scroll_shift(a, make_page(199, 100, 1), 50), worst);
  // max_shift is capped at height - 1; every shift of a flat pair scores 0.
  const RgbaImage flat = RgbaImage::filled(50, 30, 7, 7, 7);
  EXPECT_EQ(qel::core::find_scroll_shift(flat, flat, std::numeric_limits<std::uint32_t>::max()),
            (ShiftEstimate{0, 0.0f, 0.0f}));
  // A 10-row frame has no shift with 8 rows of overlap beyond 2, and none beyond 6 of it away.
  const RgbaImage tiny = make_page(50, 10, 2);
  // The last value is 255 here because there is no rival to compare with, unlike the flat pair
  // above, where a distant shift fits equally well and the margin is 0.
  const ShiftEstimate e = qel::core::find_scroll_shift(tiny, tiny, 9);
  EXPECT_EQ(e, (ShiftEstimate{0, 0.0f, 255.0f}));
}

TEST(RowSignature, SamplesTheDocumentedColumns) {
  // Grey level = column % 256, so each sample names its column.
  auto ramp = [](std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
      const auto grey = static_cast<std::uint8_t>((i / 4) % w);
      px[i] = px[i + 1] = px[i + 2] = grey;
    }
    return image_of(w, h, std::move(px));
  };
  // At width 800 the 128 samples spread evenly over columns 40 to 751, 711 / 127 or about 5.6
  // apart, rounded down: sample 3 falls at 56.8 and reads column 56. Narrower frames take fewer
  // samples, but at least two.
  struct Case {
    std::uint32_t width;
    std::uint32_t samples;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sample_column;  // (k, column)
  };
  const Case cases[] = {
      {800, 128, {{0, 40}, {1, 45}, {2, 51}, {3, 56}, {126, 745}, {127, 751}}},
      {19, 19, {{0, 0}, {18, 18}}},  // under 20 wide: no left margin
      {1, 2, {{0, 0}, {1, 0}}},      // one column, sampled twice
      {2, 2, {{0, 0}, {1, 1}}},
      {100, 84, {{0, 5}, {83, 88}}},  // margins 5 and 6: columns 5 .. 88
      {20, 18, {{0, 1}, {17, 18}}},   // left margin 1, no right margin
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const RowSignature sig = qel::core::row_signature(ramp(c.width, 3));
    ASSERT_EQ(sig.samples, c.samples);
    ASSERT_EQ(sig.rows, 3u);
    ASSERT_EQ(sig.luma.size(), std::size_t{c.samples} * 3);
    // Reads the second row, so a wrong row stride in luma would show. The modulo matches the 8-bit
    // grey level: column 751 holds 239.
    for (auto [k, column] : c.sample_column)
      EXPECT_EQ(sig.luma[sig.samples + k], column % 256) << "k " << k;
  }
  // Luma is floor((299 R + 587 G + 114 B) / 1000); activity the mean step between samples.
  std::vector<std::uint8_t> px = {255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0};
  // Pure red, green and blue give 76.245, 149.685 and 29.07, each cut to a whole number. The steps
  // between them are 73 and 120.
  const RowSignature sig = qel::core::row_signature(image_of(3, 1, px));
  ASSERT_EQ(sig.samples, 3u);
  EXPECT_EQ(sig.luma, (std::vector<std::uint8_t>{76, 149, 29}));
  EXPECT_EQ(sig.activity, (std::vector<float>{(73.0f + 120.0f) / 2.0f}));
  // A single column is sampled twice, so the two samples are equal and each row has activity 0.
  EXPECT_EQ(qel::core::row_signature(ramp(1, 4)).activity, (std::vector<float>(4, 0.0f)));
  EXPECT_EQ(qel::core::row_signature(RgbaImage{}).rows, 0u);
}

RowSignature signature(std::uint32_t rows, std::uint32_t samples, std::uint8_t luma,
                       float activity) {
  return RowSignature{std::vector<std::uint8_t>(std::size_t{rows} * samples, luma),
                      std::vector<float>(rows, activity), samples, rows};
}

TEST(ShiftScore, WeighsTexturedRowsMore) {
  // Flat rows (weight 0.6) with a difference of 10: 0.2 * 10 + 0.8 * 10.
  EXPECT_FLOAT_EQ(qel::core::shift_score(signature(20, 4, 0, 0), signature(20, 4, 10, 0), 0, 1),
                  10.0f);
  // Four textured rows (weight sqrt(4 * 4) + 0.6) differ by 10, four flat rows match:
  // 0.2 * 40 / 8 + 0.8 * (4 * 10 * 4.6) / (4 * 4.6 + 4 * 0.6).
  RowSignature p = signature(8, 4, 0, 0);
  RowSignature n = signature(8, 4, 0, 0);
  for (std::uint32_t r = 0; r < 4; ++r) {
    std::fill_n(n.luma.begin() + r * 4, 4, std::uint8_t{10});
    p.activity[r] = n.activity[r] = 4.0f;
  }
  EXPECT_FLOAT_EQ(qel::core::shift_score(p, n, 0, 1), 0.2f * 5.0f + 0.8f * (184.0f / 20.8f));
  // Overlap below 8 rows, a shift past the frame, and mismatched shapes.
  EXPECT_EQ(qel::core::shift_score(signature(20, 4, 0, 0), signature(20, 4, 0, 0), 13, 1), kInf);
  // Of 20 rows, shift 12 leaves 8 and is still scored, while shift 13 leaves 7 and is not.
  // Infinity marks a shift that cannot be judged, so it loses to every real score.
  EXPECT_EQ(qel::core::shift_score(signature(20, 4, 0, 0), signature(20, 4, 0, 0), 12, 1), 0.0f);
  EXPECT_EQ(qel::core::shift_score(signature(20, 4, 0, 0), signature(20, 4, 0, 0), 400, 1), kInf);
  EXPECT_EQ(qel::core::shift_score(signature(20, 4, 0, 0), signature(20, 5, 0, 0), 0, 1), kInf);
  EXPECT_EQ(qel::core::shift_score(signature(20, 4, 0, 0), signature(19, 4, 0, 0), 0, 1), kInf);
  RowSignature truncated = signature(20, 4, 0, 0);
  // 20 rows of 4 samples need 80 bytes. With 40 the declared shape and the data disagree, and the
  // score must refuse it before indexing the rows.
  truncated.luma.resize(40);
  EXPECT_EQ(qel::core::shift_score(signature(20, 4, 0, 0), truncated, 0, 1), kInf);
}

TEST(ShiftScore, ComparesOnlyTheUntrimmedRowsAtTheRowStep) {
  // 600 rows at shift 100: overlap 500, trim 40; rows 40, 43, ... 457 at step 3, 40 .. 459 at
  // step 1.
  RowSignature p{std::vector<std::uint8_t>(600 * 16), std::vector<float>(600, 1.0f), 16, 600};
  for (std::size_t i = 0; i < p.luma.size(); ++i)
    p.luma[i] = static_cast<std::uint8_t>(splitmix(i));
  RowSignature n = p;
  // Row r of the next frame equals row r + 100 of the previous one for the first 500 rows, so the
  // score at shift 100 is exactly 0 until a row is corrupted. The last 100 rows keep their old
  // content, but lie outside the overlap.
  std::copy(p.luma.begin() + 100 * 16, p.luma.end(), n.luma.begin());
  std::copy(p.activity.begin() + 100, p.activity.end(), n.activity.begin());
  struct Case {
    std::uint32_t corrupted_row;
    bool seen_at_step_3, seen_at_step_1;
  };
  // Probes both ends of the compared range and the rows the step jumps over. 457 is 40 + 139 * 3
  // and is visited at step 3; 458 and 459 are seen only at step 1.
  const Case cases[] = {{39, false, false}, {40, true, true},   {41, false, true},
                        {457, true, true},  {458, false, true}, {459, false, true},
                        {460, false, false}};
  for (const Case& c : cases) {
    RowSignature bad = n;
    std::fill_n(bad.luma.begin() + c.corrupted_row * 16, 16, std::uint8_t{0});
    // Flipping the top bit of the value it is compared with guarantees a difference of 128, even
    // if the random row happened to hold zeros.
    bad.luma[c.corrupted_row * 16] =
        static_cast<std::uint8_t>(p.luma[(100 + c.corrupted_row) * 16] ^ 0x80);
    EXPECT_EQ(qel::core::shift_score(p, bad, 100, 3) > 0.0f, c.seen_at_step_3) << c.corrupted_row;
    EXPECT_EQ(qel::core::shift_score(p, bad, 100, 1) > 0.0f, c.seen_at_step_1) << c.corrupted_row;
    // A row step of 0 must behave as 1; taken literally the loop over the rows would not advance.
    EXPECT_EQ(qel::core::shift_score(p, bad, 100, 0), qel::core::shift_score(p, bad, 100, 1));
  }
}

TEST(SortShiftCandidates, StableAscendingInfinityLast) {
  std::vector<ShiftCandidate> c = {{0, kInf}, {1, 2.0f}, {2, 1.0f}, {3, 2.0f},
                                   {4, 0.5f}, {5, kInf}, {6, 1.0f}};
  // Equal scores keep their input order: shift 2 stays before 6 and 1 before 3, so candidates
  // listed by rising shift leave the smaller one first.
  qel::core::sort_shift_candidates(c);
  const std::vector<ShiftCandidate> expected = {{4, 0.5f}, {2, 1.0f}, {6, 1.0f}, {1, 2.0f},
                                                {3, 2.0f}, {0, kInf}, {5, kInf}};
  EXPECT_EQ(c, expected);
}

TEST(FrameDifference, SampledMeanColourDifference) {
  // Frames that differ only in odd columns, by 30 in each of R, G, B.
  auto odd_columns_differ = [](std::uint32_t w, std::uint32_t h) {
    RgbaImage a = RgbaImage::filled(w, h, 100, 100, 100);
    RgbaImage b = a;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 1; x < w; x += 2) {
        for (int ch = 0; ch < 3; ++ch) b.pixels()[b.offset(x, y) + ch] = 130;
      }
    }
    return std::pair{a, b};
  };
  const auto [a239, b239] = odd_columns_differ(239, 10);
  // At width 239 every column is read, and 119 of them are odd, so the mean is 30 * 119 / 239,
  // about 14.94. From 240 on every second column is read, which skips all the changed ones and
  // gives 0.
  EXPECT_FLOAT_EQ(qel::core::frame_difference(a239, b239), 30.0f * 119.0f / 239.0f);
  const auto [a240, b240] = odd_columns_differ(240, 10);
  EXPECT_EQ(qel::core::frame_difference(a240, b240), 0.0f);

  const RgbaImage page = make_page(640, 480, 4);
  EXPECT_EQ(qel::core::frame_difference(page, page), 0.0f);
  EXPECT_EQ(qel::core::frame_difference(page, make_page(640, 481, 4)), 255.0f);
  EXPECT_EQ(qel::core::frame_difference(RgbaImage{}, RgbaImage{}), 255.0f);
  // d = floor((|dR| + |dG| + |dB|) / 3): (10 + 0 + 1) / 3 = 3.
  EXPECT_EQ(qel::core::frame_difference(RgbaImage::filled(5, 5, 10, 10, 10),
                                        RgbaImage::filled(5, 5, 0, 10, 11, 0)),
            3.0f);
  // 255 is both the true maximum, black against white, and the result for frames that cannot be
  // compared, so a caller cannot tell the two apart by this value.
  EXPECT_EQ(qel::core::frame_difference(RgbaImage::filled(5, 5, 0, 0, 0),
                                        RgbaImage::filled(5, 5, 255, 255, 255)),
            255.0f);
}

}  // namespace
