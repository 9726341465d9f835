/*
 * Joins screenshots of a downward-scrolling view into one tall image. Each frame is reduced to a
 * few brightness samples per row, and two such reductions are compared at every allowed vertical
 * shift to find how far the content moved. The stitcher starts from a first frame, appends the
 * rows a confident match reveals at the bottom, and is consumed when the final image is taken. New
 * frames are compared with the last appended frame, not with the last one pushed, so refused
 * frames leave the state untouched.
 */
#include "qel/core/scroll.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace qel::core {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
// The largest mean difference two 8-bit samples can have; it also stands in for infinite scores in
// the results handed to callers.
constexpr float kWorstScore = 255.0f;
constexpr std::uint32_t kMaxSamplesPerRow = 128;
constexpr std::uint32_t kMinOverlapRows = 8;
constexpr std::uint32_t kNoMovementRows = 3;
constexpr std::uint32_t kDuplicateRows = 3;    // candidates this close count as one
constexpr std::uint32_t kAlternativeRows = 5;  // a different shift for the runner-up
constexpr std::size_t kSelectedCandidates = 16;
constexpr float kMaxAcceptedScore = 22.0f;

std::uint32_t distance(std::uint32_t a, std::uint32_t b) noexcept { return a > b ? a - b : b - a; }

// |a[k] - b[k]| summed over N bytes. A trip count fixed at compile time is what lets -O2's cheap
// vectoriser take the loop (psadbw on SSE2); a loop over a run-time count stays scalar below -O3.
// Not unrolled: -O3 would unroll a short block completely and then leave it scalar.
template <std::uint32_t N>
std::uint32_t abs_diff_fixed(const std::uint8_t* a, const std::uint8_t* b) noexcept {
  std::uint32_t sum = 0;
#pragma GCC unroll 1
  for (std::uint32_t k = 0; k < N; ++k) {
    const int d = int{a[k]} - int{b[k]};
    sum += static_cast<std::uint32_t>(d < 0 ? -d : d);
  }
  return sum;
}

constexpr std::uint32_t kDiffBlockBytes = 16;

// Sum of |a[k] - b[k]| over n bytes; an integer sum, so the grouping cannot change it. Inlined
// into the per-row loops, which a call would make spill their float sums.
[[gnu::always_inline]] inline std::uint32_t abs_diff_sum(const std::uint8_t* a,
                                                         const std::uint8_t* b,
                                                         std::uint32_t n) noexcept {
  // Every frame 148 pixels wide or more has the full sample count.
  if (n == kMaxSamplesPerRow) return abs_diff_fixed<kMaxSamplesPerRow>(a, b);
  std::uint32_t sum = 0;
  std::uint32_t k = 0;
  // With n = 127, as for the activity of a fully sampled row, seven blocks cover 112 bytes and the
  // loop below takes the last 15.
  for (; k + kDiffBlockBytes <= n; k += kDiffBlockBytes)
    sum += abs_diff_fixed<kDiffBlockBytes>(a + k, b + k);
  for (; k < n; ++k) {
    const int d = int{a[k]} - int{b[k]};
    sum += static_cast<std::uint32_t>(d < 0 ? -d : d);
  }
  return sum;
}

std::uint8_t luma(const std::uint8_t* rgba) noexcept {
  // The weights add up to 1000, so white gives exactly 255 and the cast cannot overflow.
  return static_cast<std::uint8_t>((299u * rgba[0] + 587u * rgba[1] + 114u * rgba[2]) / 1000u);
}

}  // namespace

std::string to_string(StitchError error) {
  switch (error) {
    case StitchError::DimensionMismatch:
      return "frame dimensions do not match the first frame";
    case StitchError::EmptyImage:
      return "image is empty or malformed";
    case StitchError::MalformedOutput:
      return "stitched image is malformed";
  }
  return "stitched image is malformed";
}

qel::Error to_error(StitchError error) { return qel::Error(to_string(error)); }

// Samples the same columns in every row, so rows of two equally sized frames can be compared byte
// by byte. An empty frame gives a default signature.
RowSignature row_signature(const RgbaImage& frame) {
  RowSignature sig;
  if (frame.empty()) return sig;
  const std::uint32_t w = frame.width();
  const std::uint32_t h = frame.height();

  // The side margins are left out of the comparison. A width of 1000 gives left = 48 (50 capped)
  // and right = 10, so columns 48 to 941 remain, a span of 894.
  const std::uint32_t left = std::min(w / 20, 48u);
  const std::uint32_t right = w < 100 ? 0 : std::clamp(w / 100, 6u, 24u);
  std::uint32_t start = left;
  std::uint32_t end = w - left - right;  // left + right < w, never negative
  if (end <= left + 8) {
    start = 0;
    end = w;
  }
  std::uint32_t span = end - start;
  // At least two samples are needed, because n - 1 is a divisor below. For a frame one pixel wide
  // the clamp to w - 1 makes both samples read column 0.
  if (span < 3) span = 2;
  const std::uint32_t n = std::min(span, kMaxSamplesPerRow);

  std::vector<std::uint32_t> columns(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    // Spreads the samples evenly from the first column of the span to its last: with span 894 and
    // n 128, k = 1 gives offset 7 and k = 127 gives 893.
    const std::uint64_t step = std::uint64_t{k} * (span - 1) / (n - 1);
    columns[k] = static_cast<std::uint32_t>(std::min<std::uint64_t>(start + step, w - 1));
  }

  sig.samples = n;
  sig.rows = h;
  sig.luma.resize(std::size_t{n} * h);
  sig.activity.resize(h);
  const float steps = static_cast<float>(n - 1);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = frame.pixels().data() + frame.offset(0, y);
    std::uint8_t* out = sig.luma.data() + std::size_t{y} * n;
    for (std::uint32_t k = 0; k < n; ++k)
      out[k] = luma(row + std::size_t{columns[k]} * kRgbaBytesPerPixel);
    // |out[k] - out[k - 1]| for k = 1..n-1.
    const std::uint32_t activity = abs_diff_sum(out + 1, out, n - 1);
    sig.activity[y] = static_cast<float>(activity) / steps;
  }
  return sig;
}

// Scores the guess that the content moved up by `shift` rows: row shift + r of the previous frame
// is compared with row r of the next. Lower is better, 0 means the compared samples are identical,
// and infinity marks signatures or shifts that cannot be compared.
float shift_score(const RowSignature& previous, const RowSignature& next, std::uint32_t shift,
                  std::uint32_t row_step) {
  if (previous.samples != next.samples || previous.rows != next.rows || previous.samples == 0)
    return kInfinity;
  const std::size_t cells = std::size_t{previous.rows} * previous.samples;
  if (previous.luma.size() != cells || next.luma.size() != cells ||
      previous.activity.size() != previous.rows || next.activity.size() != next.rows) {
    return kInfinity;
  }
  if (shift >= previous.rows || previous.rows - shift < kMinOverlapRows) return kInfinity;
  const std::uint32_t overlap = previous.rows - shift;
  const std::uint32_t step = std::max(row_step, 1u);
  // Rows at both ends of a large overlap are ignored. An overlap of 500 trims 40 at each end and
  // compares rows 40 to 459; one of 79 is compared whole.
  const std::uint32_t trim = overlap < 80 ? 0 : std::min(overlap / 10, 40u);
  const std::uint32_t n = previous.samples;
  const float n_f = static_cast<float>(n);

  // Two averages are kept: a plain one, and one weighted by row detail. The weighted one makes up
  // 80% of the score, so blank rows that match at almost any shift cannot hide a mismatch in the
  // detailed ones.
  float sum_d = 0.0f;
  float sum_dw = 0.0f;
  float sum_w = 0.0f;
  std::uint32_t m = 0;
  for (std::uint32_t r = trim; r < overlap - trim; r += step) {
    const std::uint8_t* p = previous.luma.data() + std::size_t{shift + r} * n;
    const std::uint8_t* q = next.luma.data() + std::size_t{r} * n;
    const float d = static_cast<float>(abs_diff_sum(p, q, n)) / n_f;
    // The geometric mean needs detail in both rows: activities 16 and 4 give 8 + 0.6, while a flat
    // row on either side gives just 0.6. That constant also keeps sum_w above zero when every row
    // is flat.
    const float w =
        std::sqrt(std::max(previous.activity[shift + r], 0.0f) * std::max(next.activity[r], 0.0f)) +
        0.6f;
    sum_d += d;
    sum_dw += d * w;
    sum_w += w;
    ++m;
  }
  // overlap >= 8 and trim <= overlap / 10 leave at least one row.
  return 0.2f * (sum_d / static_cast<float>(m)) + 0.8f * (sum_dw / sum_w);
}

// Best score first. The sort is stable, so equal scores keep their order, and the coarse list,
// built by rising shift, prefers the smaller movement on a tie.
void sort_shift_candidates(std::vector<ShiftCandidate>& candidates) {
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const ShiftCandidate& a, const ShiftCandidate& b) { return a.score < b.score; });
}

ShiftEstimate find_scroll_shift(const RgbaImage& previous, const RgbaImage& next,
                                std::uint32_t max_shift) {
  if (previous.empty() || next.width() != previous.width() || next.height() != previous.height()) {
    return ShiftEstimate{0, kWorstScore, 0.0f};
  }
  const std::uint32_t h = previous.height();
  // The previous frame is not empty here, so h - 1 cannot wrap. The cap also keeps every shift
  // inside the frame.
  max_shift = std::min(h - 1, max_shift);
  const RowSignature a = row_signature(previous);
  const RowSignature b = row_signature(next);

  // Coarse pass: every shift, every third row on tall frames.
  const std::uint32_t coarse_step = h >= 300 ? 3 : 1;
  std::vector<ShiftCandidate> coarse;
  coarse.reserve(std::size_t{max_shift} + 1);
  for (std::uint32_t s = 0; s <= max_shift; ++s)
    coarse.push_back({s, shift_score(a, b, s, coarse_step)});
  sort_shift_candidates(coarse);

  std::vector<ShiftCandidate> selected;
  selected.reserve(kSelectedCandidates);
  for (const ShiftCandidate& c : coarse) {
    // The list is sorted, so the first of a group of neighbours is its best. Once shift 100 is
    // taken, 97 to 103 are passed over and 104 may still enter, which stops one broad minimum from
    // filling all 16 places.
    const bool duplicate = std::any_of(
        selected.begin(), selected.end(),
        [&](const ShiftCandidate& s) { return distance(s.shift, c.shift) <= kDuplicateRows; });
    if (duplicate) continue;
    selected.push_back(c);
    if (selected.size() == kSelectedCandidates) break;
  }

  // Refine on every row.
  for (ShiftCandidate& c : selected) c.score = shift_score(a, b, c.shift, 1);
  // The coarse scores may have skipped rows, so the order can change after refinement. Shift 0 is
  // always in the coarse list, so front() has an element.
  sort_shift_candidates(selected);
  const ShiftCandidate best = selected.front();

  // The runner-up must be a clearly different shift. One 4 rows from the best can be selected but
  // is still too close to count as a rival here.
  float second = kInfinity;
  for (const ShiftCandidate& c : selected) {
    if (distance(c.shift, best.shift) >= kAlternativeRows && c.score < second) second = c.score;
  }

  ShiftEstimate estimate;
  estimate.shift = best.shift;
  estimate.score = std::isfinite(best.score) ? best.score : kWorstScore;
  // With no usable rival the margin is the maximum, not zero, so a lone candidate counts as
  // unambiguous.
  estimate.margin = std::isfinite(second) ? std::max(second - best.score, 0.0f) : kWorstScore;
  return estimate;
}

// Mean colour difference from 0 to 255 on a sparse grid, alpha ignored. Each axis is stepped by
// size / 120: a width of 1920 reads every 16th column, and widths below 240 read every one.
float frame_difference(const RgbaImage& a, const RgbaImage& b) {
  if (a.empty() || a.width() != b.width() || a.height() != b.height()) return kWorstScore;
  const std::uint32_t w = a.width();
  const std::uint32_t h = a.height();
  const std::uint32_t sx = std::max(w / 120, 1u);
  const std::uint32_t sy = std::max(h / 120, 1u);
  std::uint64_t sum = 0;
  std::uint64_t count = 0;
  for (std::uint32_t y = 0; y < h; y += sy) {
    for (std::uint32_t x = 0; x < w; x += sx) {
      const std::uint8_t* p = a.pixels().data() + a.offset(x, y);
      const std::uint8_t* q = b.pixels().data() + b.offset(x, y);
      const int sum_rgb = std::abs(int{p[0]} - int{q[0]}) + std::abs(int{p[1]} - int{q[1]}) +
                          std::abs(int{p[2]} - int{q[2]});
      // Integer division drops small noise: channel differences that add up to 1 or 2 count as 0.
      sum += static_cast<std::uint64_t>(sum_rgb / 3);
      ++count;
    }
  }
  return static_cast<float>(sum) / static_cast<float>(count);
}

std::expected<ScrollStitcher, StitchError> stitcher_new(RgbaImage first, std::uint32_t max_height) {
  if (first.empty()) return std::unexpected(StitchError::EmptyImage);
  ScrollStitcher s;
  s.width_ = first.width();
  s.height_ = first.height();
  s.total_height_ = first.height();
  // The limit is never below the first frame, which is already part of the image.
  s.max_height_ = std::max(max_height, first.height());
  s.appended_rows_ = 0;
  s.stitched_.assign(first.pixels().begin(), first.pixels().end());
  // Moved last, since the lines above still read its size and pixels.
  s.last_ = std::move(first);
  return s;
}

// Appends the newly revealed rows or reports why not. Only the append path changes the stitcher;
// since `last_` stays put otherwise, several movements too small to append add up until one frame
// exceeds the threshold.
std::expected<PushOutcome, StitchError> stitcher_push_frame(ScrollStitcher& s, RgbaImage frame) {
  if (frame.width() != s.width_ || frame.height() != s.height_)
    return std::unexpected(StitchError::DimensionMismatch);

  // A fifth of the height must stay shared, within 24 to 160 rows. Height 1000 allows shifts up to
  // 840, height 100 up to 76, and a frame of 24 rows or fewer can only report no movement.
  const std::uint32_t min_overlap = std::clamp(s.height_ / 5, 24u, 160u);
  const std::uint32_t max_shift = s.height_ > min_overlap ? s.height_ - min_overlap : 0;
  const ShiftEstimate e = find_scroll_shift(s.last_, frame, max_shift);

  if (e.shift <= kNoMovementRows) return PushOutcome{PushOutcome::NoMovement{e.score}};
  if (e.score > kMaxAcceptedScore)
    return PushOutcome{PushOutcome::Rejected{e.shift, e.score, e.margin}};
  // A poorer match must beat its rival more clearly: score 0 needs a margin of 1.0, score 10 needs
  // 1.5, and the highest accepted score, 22, needs 2.1.
  const float required_margin = std::min(1.0f + 0.05f * e.score, 2.5f);
  if (e.margin < required_margin)
    return PushOutcome{PushOutcome::Rejected{e.shift, e.score, e.margin}};

  // Saturates on overflow, because a wrapped total would look small to the height check.
  std::uint32_t new_total = 0;
  if (__builtin_add_overflow(s.total_height_, e.shift, &new_total))
    new_total = std::numeric_limits<std::uint32_t>::max();
  if (new_total > s.max_height_) return PushOutcome{PushOutcome::LimitReached{s.total_height_}};

  // shift <= height - 1, so the revealed rows lie inside the frame.
  const auto revealed = frame.pixels().subspan(frame.offset(0, s.height_ - e.shift));
  // `revealed` points into the frame's pixels, so they are copied before the frame is moved into
  // `last_`. With height 1000 and shift 120 these are rows 880 to 999.
  s.stitched_.insert(s.stitched_.end(), revealed.begin(), revealed.end());
  s.total_height_ = new_total;
  s.appended_rows_ += e.shift;
  s.last_ = std::move(frame);
  return PushOutcome{PushOutcome::Appended{e.shift, new_total, e.score, e.margin}};
}

std::expected<RgbaImage, StitchError> stitcher_finish(ScrollStitcher&& s) {
  // Takes over the stitcher's state, so the caller's object must not be pushed to afterwards,
  // whether or not this succeeds.
  ScrollStitcher owned = std::move(s);
  const auto bytes = rgba_byte_count(owned.width_, owned.total_height_);
  if (!bytes || *bytes > owned.stitched_.size())
    return std::unexpected(StitchError::MalformedOutput);
  // The check above ensures this can only shorten the buffer, never pad it with blank pixels;
  // from_pixels needs the exact size.
  owned.stitched_.resize(*bytes);
  auto image =
      RgbaImage::from_pixels(owned.width_, owned.total_height_, std::move(owned.stitched_));
  if (!image) return std::unexpected(StitchError::MalformedOutput);
  return std::move(*image);
}

}  // namespace qel::core
