// Scroll stitcher: joins the frames of a scrolling capture into one tall image.
//
// Each frame is the same screen region grabbed after the content scrolled down by an unknown
// number of rows. The stitcher estimates that shift from compact per-row luma signatures, judges
// whether the estimate can be trusted and appends only the newly revealed rows at the bottom.
//
// Conventions: rows are numbered from the top; content scrolled by s rows means row r of the new
// frame shows what row r + s of the previous frame showed. The alpha byte is never looked at.
// Scores are computed in f32, in a fixed order, so results are reproducible to the bit.
// Nothing here keeps state outside a ScrollStitcher value; no function takes a lock.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "qel/core/error.hpp"
#include "qel/core/rgba_image.hpp"

namespace qel::core {

enum class StitchError {
  DimensionMismatch,  // "frame dimensions do not match the first frame"
  EmptyImage,         // "image is empty or malformed"
  MalformedOutput,    // "stitched image is malformed"
};

// The display form given beside each variant above.
std::string to_string(StitchError error);
qel::Error to_error(StitchError error);

// The answer to one pushed frame.
struct PushOutcome {
  // The frame matched with shift dy; its last dy rows were appended; total_height is the new total.
  struct Appended {
    std::uint32_t dy = 0;
    std::uint32_t total_height = 0;
    float score = 0.0f;
    float margin = 0.0f;
    friend bool operator==(const Appended&, const Appended&) = default;
  };
  // The best shift is 3 rows or less; nothing appended.
  struct NoMovement {
    float score = 0.0f;
    friend bool operator==(const NoMovement&, const NoMovement&) = default;
  };
  // A shift was found but the match is too poor or too ambiguous; nothing appended.
  struct Rejected {
    std::uint32_t dy = 0;
    float score = 0.0f;
    float margin = 0.0f;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  // Appending would pass max_height; nothing appended; total_height is the unchanged total.
  struct LimitReached {
    std::uint32_t total_height = 0;
    friend bool operator==(const LimitReached&, const LimitReached&) = default;
  };

  std::variant<Appended, NoMovement, Rejected, LimitReached> value;

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const PushOutcome&, const PushOutcome&) = default;
};

// The result of find_scroll_shift.
struct ShiftEstimate {
  std::uint32_t shift = 0;  // rows
  float score = 0.0f;       // lower is better; always finite
  float margin = 0.0f;      // how much worse the best clearly different shift scores; finite, >= 0

  friend bool operator==(const ShiftEstimate&, const ShiftEstimate&) = default;
};

// A compact description of one frame.
struct RowSignature {
  std::vector<std::uint8_t> luma;  // rows x samples, row-major
  std::vector<float> activity;     // one per row: mean |luma step| between neighbouring samples
  std::uint32_t samples = 0;       // samples per row, 2 to 128 (0 for an empty frame)
  std::uint32_t rows = 0;          // the frame height (0 for an empty frame)
};

// One scored shift of the search.
struct ShiftCandidate {
  std::uint32_t shift = 0;
  float score = 0.0f;

  friend bool operator==(const ShiftCandidate&, const ShiftCandidate&) = default;
};

class ScrollStitcher;

// Starts a stitcher with `first` as the top of the result. A frame of width or height 0 is
// EmptyImage. The maximum height becomes the larger of max_height and the frame's height.
std::expected<ScrollStitcher, StitchError> stitcher_new(RgbaImage first, std::uint32_t max_height);

// Matches `frame` against the last accepted frame and appends its newly revealed rows when the
// match can be trusted. A frame of another size is DimensionMismatch. In every outcome but
// Appended, and on error, the frame is dropped and the stitcher is unchanged.
std::expected<PushOutcome, StitchError> stitcher_push_frame(ScrollStitcher& stitcher,
                                                            RgbaImage frame);

// The stitched image, width x total_height; the buffer is handed over, not copied.
// A stitcher without any accepted push gives back its first frame. A stitcher whose buffer no
// longer holds width x total_height pixels (one already moved from) gives MalformedOutput.
std::expected<RgbaImage, StitchError> stitcher_finish(ScrollStitcher&& stitcher);

// The vertical shift from `previous` to `next`, searched over 0..min(height - 1, max_shift).
// Frames of width or height 0, or of different sizes, give {0, 255, 0}.
ShiftEstimate find_scroll_shift(const RgbaImage& previous, const RgbaImage& next,
                                std::uint32_t max_shift);

RowSignature row_signature(const RgbaImage& frame);

// The mismatch of `next` against `previous` shifted by `shift` rows, comparing every
// `row_step`-th row of the overlap (a step of 0 counts as 1). Lower is better; +infinity when the
// overlap is under 8 rows or the signatures are of different or inconsistent shapes.
float shift_score(const RowSignature& previous, const RowSignature& next, std::uint32_t shift,
                  std::uint32_t row_step);

// Stable sort by score, ascending: among equal scores the earlier (smaller) shift stays first,
// and +infinity sorts last.
void sort_shift_candidates(std::vector<ShiftCandidate>& candidates);

// Mean colour difference of a sampled grid of pixels, 0 to 255; 255 when `a` has width or
// height 0 or the sizes differ. Cheap: about 120 to 240 samples each way whatever the size.
float frame_difference(const RgbaImage& a, const RgbaImage& b);

class ScrollStitcher {
 public:
  ScrollStitcher(ScrollStitcher&&) noexcept = default;
  ScrollStitcher& operator=(ScrollStitcher&&) noexcept = default;
  ScrollStitcher(const ScrollStitcher&) = delete;
  ScrollStitcher& operator=(const ScrollStitcher&) = delete;

  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  std::uint32_t total_height() const noexcept { return total_height_; }
  std::uint32_t max_height() const noexcept { return max_height_; }
  std::uint32_t appended_rows() const noexcept { return appended_rows_; }
  const RgbaImage& last() const noexcept { return last_; }

 private:
  ScrollStitcher() = default;

  friend std::expected<ScrollStitcher, StitchError> stitcher_new(RgbaImage, std::uint32_t);
  friend std::expected<PushOutcome, StitchError> stitcher_push_frame(ScrollStitcher&, RgbaImage);
  friend std::expected<RgbaImage, StitchError> stitcher_finish(ScrollStitcher&&);

  // Invariants: stitched_ holds width * total_height * 4 bytes;
  // total_height = height + appended_rows <= max_height.
  std::vector<std::uint8_t> stitched_;
  RgbaImage last_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t total_height_ = 0;
  std::uint32_t max_height_ = 0;
  std::uint32_t appended_rows_ = 0;
};

}  // namespace qel::core
