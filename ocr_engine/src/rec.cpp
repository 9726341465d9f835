/*
 * Reads text from RGB crops with a CTC model and returns one result per crop, in crop order.
 * recognize_crops cuts crops that are too wide into pieces, has them recognised like crops and
 * joins their results. recognize_whole_crops sorts by aspect ratio, groups crop indices into
 * batches and runs these on the calling thread or on several. A batch passes check_batch, then
 * recognize_batch fills a tensor, runs the model and decodes the rows. Results land in one slot
 * per crop index, which undoes the sorting and lets threads write without a lock.
 */
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <glintocr/numeric.hpp>
#include <glintocr/rec.hpp>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <qel/core/utf8.hpp>
#include <system_error>
#include <thread>

namespace glintocr {

namespace {

using Clock = std::chrono::steady_clock;

// Rows between two reads of the cancel flag during a resize.
constexpr std::uint32_t kResizeCancelRows = 16;
// Luminance span below which a column counts as background, and the blank run, as a share of
// the crop's height, that reads as a word space.
constexpr int kBlankColumnRange = 40;
// At a crop height of 48 this is 14.4 columns, which cut_wide_crop rounds up to 15.
constexpr float kWordGap = 0.3f;
// Below this count, elements * sizeof(float) cannot overflow 64 bits, which check_rec_batch_limits
// relies on.
constexpr std::uint64_t kMaxTensorElements = std::uint64_t{1} << 62;
constexpr std::uint64_t kMaxAllocationBytes =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The code points with the Unicode White_Space property. Zero width space (U+200B) does not have
// it, so the range stops at U+200A.
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// requested is none when the size overflowed and there is no number to report.
OcrError limit_error(InputLimitKind kind, std::optional<std::uint64_t> requested,
                     std::uint64_t allowed, std::string message) {
  return OcrError::input_limit(kind, InputLimitStage::Recognition, requested, allowed,
                               std::move(message));
}

// None on overflow, so that a wrapped product can never pass a limit check as a small number.
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Two neighbouring samples on one axis and the blend between them: the value is i0 * (1 - t) + i1
// * t.
struct AxisTap {
  std::uint32_t i0 = 0;
  std::uint32_t i1 = 0;
  float t = 0.0f;
};

// Source taps of output position `o` along an axis of `src` samples scaled by `scale`.
AxisTap bilinear_tap(std::uint32_t o, float scale, std::uint32_t src) noexcept {
  // Maps pixel centres onto pixel centres. Going from 4 samples to 2 (scale 2), output 0 lands at
  // 0.5 and output 1 at 2.5, so each averages two neighbours equally.
  const float f = (static_cast<float>(o) + 0.5f) * scale - 0.5f;
  // Positions before the first centre repeat the edge sample. Going from 2 samples to 4 (scale
  // 0.5), output 0 lands at -0.25 and takes sample 0 alone.
  if (src <= 1 || f <= 0.0f) return {0, 0, 0.0f};
  const std::uint32_t i0 = saturating_u32(std::floor(f));
  // i1 stays in range here; anything at or past the last sample falls through and repeats it, as
  // output 3 at 1.25 does in the same example.
  if (i0 < src - 1) return {i0, i0 + 1, f - static_cast<float>(i0)};
  return {src - 1, src - 1, 0.0f};
}

// The bilinear resize of `crop` to l x h_out, handing every output byte to
// sink(y, x, channel, byte). Polls `cancel` before every 16th row.
template <class Sink>
std::expected<void, OcrError> bilinear_resize(const RgbImage& crop, std::uint32_t l,
                                              std::uint32_t h_out, const CancelHandle& cancel,
                                              Sink&& sink) {
  // l and h_out must not be zero and the crop must hold pixels. resize_bilinear returns early on
  // empty images, and recognize_batch skips empty crops.
  const float sx = static_cast<float>(crop.width) / static_cast<float>(l);
  const float sy = static_cast<float>(crop.height) / static_cast<float>(h_out);
  // The column taps are the same for every row, so they are worked out once.
  std::vector<AxisTap> cols(l);
  for (std::uint32_t x = 0; x < l; ++x) cols[x] = bilinear_tap(x, sx, crop.width);
  for (std::uint32_t y = 0; y < h_out; ++y) {
    if (y % kResizeCancelRows == 0 && cancel.is_cancelled())
      return std::unexpected(OcrError::cancelled());
    const AxisTap row = bilinear_tap(y, sy, crop.height);
    // Both source rows are read through raw pointers, three bytes per pixel, so the crop's buffer
    // has to be as large as its size says; check_batch tests that for the batch path.
    const std::uint8_t* r0 = crop.pixel(0, row.i0);
    const std::uint8_t* r1 = crop.pixel(0, row.i1);
    for (std::uint32_t x = 0; x < l; ++x) {
      const AxisTap& c = cols[x];
      for (std::uint32_t ch = 0; ch < 3; ++ch) {
        const float p00 = r0[c.i0 * 3 + ch], p01 = r0[c.i1 * 3 + ch];
        const float p10 = r1[c.i0 * 3 + ch], p11 = r1[c.i1 * 3 + ch];
        // Blends along x in the lower and upper source rows, then between the two rows by row.t.
        const float v = (p11 * c.t + p10 * (1.0f - c.t)) * row.t +
                        (p01 * c.t + p00 * (1.0f - c.t)) * (1.0f - row.t);
        // Rounded to a byte even when the sink stores floats, so the tensor is built from the same
        // bytes resize_bilinear puts in an image.
        sink(y, x, ch, round_to_u8(v));
      }
    }
  }
  return {};
}

// Resizes `crop` straight into slot j of the batch tensor, B, G, R planes in [-1, 1].
std::expected<void, OcrError> resize_into_tensor(const RgbImage& crop, std::uint32_t l,
                                                 std::uint32_t h_out, FloatArray& tensor,
                                                 std::uint64_t j, const CancelHandle& cancel) {
  // h_out must equal the tensor's height. Columns from l up to the batch width are not written;
  // they keep the 0.0 the tensor was created with, which is mid-grey on the [-1, 1] scale. Bytes 0
  // and 255 map to -1 and 1.
  const std::size_t plane = static_cast<std::size_t>(tensor.shape[2]) * tensor.shape[3];
  float* slot = tensor.data.data() + tensor.offset4(j, 0, 0, 0);
  const std::size_t stride = static_cast<std::size_t>(tensor.shape[3]);
  return bilinear_resize(crop, l, h_out, cancel,
                         [&](std::uint32_t y, std::uint32_t x, std::uint32_t ch, std::uint8_t b) {
                           // Crop channel ch (R, G, B) lands in plane 2 - ch.
                           slot[(2 - ch) * plane + y * stride + x] =
                               static_cast<float>(b) / 255.0f * 2.0f - 1.0f;
                         });
}

// unique_ptr does not call its deleter on a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// Reads in blocks of 64 KiB without asking for the size first. The error carries errno for a
// failed open and a plain io_error for a failed read.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string out;
  char buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    // A short block means end of file or a read error, and ferror after the loop tells them apart.
    // A file of exactly 65536 bytes takes a second read, which returns 0.
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) return std::unexpected(std::make_error_code(std::errc::io_error));
  return out;
}

}  // namespace

// The position in this list is the class number of the model, with entry 0 reserved for the blank
// that ctc_greedy_decode skips. Empty lines are kept as empty entries, since dropping one would
// shift the classes after it: "a\n\nb" gives "blank", "a", "", "b", " ".
std::vector<std::string> build_char_list(std::string_view dictionary) {
  std::vector<std::string> list{"blank"};
  std::size_t pos = 0;
  while (pos < dictionary.size()) {
    const std::size_t nl = dictionary.find('\n', pos);
    if (nl == std::string_view::npos) {
      list.emplace_back(dictionary.substr(pos));
      break;
    }
    std::string_view line = dictionary.substr(pos, nl - pos);
    // Files with Windows line ends give the same entries. Just one "\r" goes, and the last line
    // keeps its own if no "\n" follows.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    list.emplace_back(line);
    pos = nl + 1;
  }
  list.emplace_back(" ");
  return list;
}

bool is_valid_utf8(std::string_view text) noexcept { return qel::is_valid_utf8(text); }

bool is_unicode_blank(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // decode_one moves i past the code point; the loop has no other step forward.
    const auto cp = qel::decode_one(text, i);
    if (!cp) return false;  // malformed bytes are not white space
    if (!is_white_space(*cp)) return false;
  }
  // Reached at once for an empty text, so load_recognizer rejects an empty dictionary by the same
  // test as one of white space.
  return true;
}

std::uint64_t rec_batch_width(std::span<const float> ratios, std::uint64_t height,
                              std::uint64_t base_width) noexcept {
  const float h = static_cast<float>(height);
  // Starts from the configured width, so narrow batches are padded to it. With height 48 and base
  // width 320, ratios 2 and 10.5 give max(6.67, 10.5) * 48 = 504.
  float x = static_cast<float>(base_width) / h;
  for (float r : ratios) x = std::fmax(x, r);  // a NaN is skipped
  return saturating_u64(h * x);
}

std::uint64_t rec_resized_width(float ratio, std::uint64_t height,
                                std::uint64_t batch_width) noexcept {
  // Rounds up while the batch width truncates, hence the cap. At height 48 a widest ratio of 10.51
  // is 504.48 columns: the batch gets 504 and the crop's 505 is cut back to 504. The floor of 1
  // keeps the resize scale from dividing by zero.
  std::uint64_t l = saturating_u64(std::ceil(ratio * static_cast<float>(height)));
  l = std::min(l, batch_width);
  return std::max<std::uint64_t>(l, 1);
}

std::expected<void, OcrError> check_rec_batch_limits(std::uint64_t k, std::uint64_t height,
                                                     std::uint64_t width, std::uint64_t channels,
                                                     const RecInputLimits& limits) {
  // The order matters: the products are proven not to overflow before they are used, and the
  // platform bounds come before the configured limits. Six crops of 48x320 are 92,160 pixels,
  // 276,480 floats with 3 channels and 1,105,920 bytes.
  const auto kh = checked_mul(k, height);
  const auto pixels = kh ? checked_mul(*kh, width) : std::nullopt;
  if (!pixels) {
    return std::unexpected(limit_error(InputLimitKind::Dimension, std::nullopt,
                                       std::numeric_limits<std::uint64_t>::max(),
                                       "recognition batch dimensions overflow platform limits"));
  }
  const auto elements = checked_mul(*pixels, channels);
  if (!elements || *elements >= kMaxTensorElements) {
    return std::unexpected(limit_error(InputLimitKind::Allocation, std::nullopt,
                                       kMaxAllocationBytes,
                                       "recognition tensor allocation exceeds platform limits"));
  }
  // recognize_batch casts each crop's column count to 32 bits; that count is at most the batch
  // width, so this bound keeps the cast exact.
  if (width == 0 || width > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(limit_error(InputLimitKind::Dimension, width,
                                       std::numeric_limits<std::uint32_t>::max(),
                                       "recognition tensor dimensions exceed platform limits"));
  }
  const std::uint64_t bytes = *elements * sizeof(float);  // < 2^64 since elements < 2^62
  if (bytes > kMaxAllocationBytes) {
    return std::unexpected(limit_error(InputLimitKind::Allocation, bytes, kMaxAllocationBytes,
                                       "recognition tensor dimensions exceed platform limits"));
  }
  if (limits.max_width && width > *limits.max_width) {
    return std::unexpected(
        limit_error(InputLimitKind::BatchWidth, width, *limits.max_width,
                    fmt::format("recognition batch width {} exceeds rec.input_limits.max_width={}; "
                                "tile long text lines, raise the "
                                "limit, or explicitly use RecInputLimits::unrestricted()",
                                width, *limits.max_width)));
  }
  // Counts padded pixels of one plane, without the channel factor. A single wide crop raises the
  // cost of every crop in its batch.
  if (limits.max_batch_pixels && *pixels > *limits.max_batch_pixels) {
    return std::unexpected(
        limit_error(InputLimitKind::BatchPixels, *pixels, *limits.max_batch_pixels,
                    fmt::format("recognition batch requests {} padded pixels, exceeding "
                                "rec.input_limits.max_batch_pixels={}; "
                                "reduce rec.batch_size or raise the limit",
                                *pixels, *limits.max_batch_pixels)));
  }
  return {};
}

std::expected<RgbImage, OcrError> resize_bilinear(const RgbImage& crop, std::uint32_t width,
                                                  std::uint32_t height,
                                                  const CancelHandle& cancel) {
  RgbImage out = RgbImage::black(width, height);
  // With nothing to sample or nothing to fill, the black image is the result and the division by
  // the output size is never reached.
  if (crop.empty() || out.empty()) return out;
  auto r = bilinear_resize(crop, width, height, cancel,
                           [&](std::uint32_t y, std::uint32_t x, std::uint32_t ch, std::uint8_t b) {
                             out.pixel(x, y)[ch] = b;
                           });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Takes the strongest class of each step, merges runs of the same class and drops blanks. row must
// hold time_steps * classes values, since it is read by raw offset. Classes 5, 5, 0, 5 emit the
// character twice: once for steps 0 and 1, and again for step 3 because the blank ends the run.
std::expected<RecResult, OcrError> ctc_greedy_decode(std::span<const float> row,
                                                     std::uint64_t time_steps,
                                                     std::uint64_t classes,
                                                     std::span<const std::string> char_list,
                                                     const CtcRowContext& ctx) {
  RecResult result;
  std::vector<CharSpan> spans;
  float score_sum = 0.0f;
  std::uint64_t kept = 0;
  std::uint64_t prev = 0;
  bool have_prev = false;
  for (std::uint64_t t = 0; t < time_steps; ++t) {
    std::uint64_t best = 0;
    float value = 0.0f;
    // With no classes, best stays 0 and the step counts as a blank.
    if (classes > 0) {
      const float* step = row.data() + t * classes;
      value = step[0];
      for (std::uint64_t c = 1; c < classes; ++c) {
        if (!total_order_less(step[c], value)) {  // ties go to the higher index
          value = step[c];
          best = c;
        }
      }
    }
    // Tests the winning value of every step, blank steps included, before it can enter the score.
    if (!std::isfinite(value)) {
      return std::unexpected(OcrError::asset(
          AssetErrorKind::InvalidData, "recognition output contains a non-finite confidence",
          ctx.model_path ? std::optional(*ctx.model_path) : std::nullopt));
    }
    if (best == 0) {
      // blank: nothing emitted
    } else if (have_prev && best == prev) {
      // A repeat only lengthens the current span. Its value is ignored, so text, score and kept
      // come from the first step of the run.
      if (ctx.want_spans && !spans.empty()) spans.back().end_step = t + 1;
    } else if (best >= char_list.size()) {
      return std::unexpected(OcrError::asset(
          AssetErrorKind::InvalidData,
          fmt::format("recognition class {} is not present in the dictionary", best),
          ctx.dict_path ? std::optional(*ctx.dict_path) : std::nullopt));
    } else {
      // Byte offset, not a character count. An empty dictionary entry yields a span with
      // text_start equal to text_end and still counts towards the mean.
      const std::uint64_t start = result.text.size();
      result.text += char_list[best];
      score_sum += value;
      ++kept;
      if (ctx.want_spans) {
        spans.push_back(CharSpan{.text_start = start,
                                 .text_end = result.text.size(),
                                 .first_step = t,
                                 .end_step = t + 1,
                                 .start = 0.0f,
                                 .end = 0.0f,
                                 .score = value,
                                 .centre = 0.0f});
      }
    }
    // Recorded for blanks too; that is what lets the same character be emitted again after one.
    prev = best;
    have_prev = true;
  }
  result.score = kept == 0 ? 0.0f : score_sum / static_cast<float>(kept);

  if (ctx.want_spans) {
    // Turns a step position into a fraction of the crop's resized width. With a batch width of
    // 320, 40 steps and a resized width of 160, s is 320 / 40 / 160 = 0.05, so a run over steps 4
    // and 5 has its middle at 5 and its centre at 0.25.
    const double s = static_cast<double>(ctx.batch_width) /
                     static_cast<double>(std::max<std::uint64_t>(time_steps, 1)) /
                     static_cast<double>(std::max<std::uint64_t>(ctx.resized_width, 1));
    for (auto& sp : spans) {
      const double mid =
          (static_cast<double>(sp.first_step) + static_cast<double>(sp.end_step)) * 0.5;
      // Steps over the padding to the right of the crop would give more than 1, hence the cap.
      sp.centre = static_cast<float>(std::min(1.0, mid * s));
    }
    // Needs the finished centres of the loop above. Neighbours meet halfway, so the extents cover
    // 0 to 1 without gaps: centres 0.25 and 0.55 meet at 0.40. Going upwards matters because each
    // start copies the end before it.
    for (std::size_t i = 0; i < spans.size(); ++i) {
      spans[i].start = i == 0 ? 0.0f : spans[i - 1].end;
      spans[i].end = i + 1 == spans.size() ? 1.0f : (spans[i].centre + spans[i + 1].centre) * 0.5f;
    }
    result.char_spans = CharSpans{.spans = std::move(spans),
                                  .batch_width = ctx.batch_width,
                                  .resized_width = ctx.resized_width,
                                  .time_steps = time_steps};
  }
  return result;
}

// A slot stays empty when the model answers with fewer rows than the batch had crops, as
// recognize_batch then stops at the last row. Reporting that here keeps results from being shorter
// than the crops.
std::expected<std::vector<RecResult>, OcrError> collect_rec_results(
    std::vector<std::optional<RecResult>> slots) {
  std::vector<RecResult> out;
  out.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) {
      return std::unexpected(OcrError::runtime(
          RuntimeErrorKind::Inference, fmt::format("recognition result missing for crop {}", i)));
    }
    out.push_back(std::move(*slots[i]));
  }
  return out;
}

std::expected<RecStage, OcrError> load_recognizer(RecConfig config,
                                                  const InferenceConfig& inference,
                                                  std::optional<OcrRuntime> runtime) {
  // Config, dictionary and model are checked in this order, so the cheap failures come before the
  // model load.
  if (auto v = with_context(validate_rec_config(config), "invalid recognition config"); !v) {
    return std::unexpected(std::move(v.error()));
  }

  // A reference into config, so config may not be moved before the return statement.
  const auto& dict_path = config.dict_path;
  const std::string read_failure =
      fmt::format("failed to read recognition dictionary {}", dict_path.string());
  std::error_code ec;
  const bool exists = std::filesystem::exists(dict_path, ec);
  if (!exists) {
    // exists() returns false both for a missing file and for a failed query; ec tells them apart,
    // and the missing case gets an error code of its own as the source.
    const auto kind = ec ? AssetErrorKind::Io : AssetErrorKind::NotFound;
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(OcrError::asset(kind, read_failure, dict_path).with_source(ec));
  }
  auto text = read_whole_file(dict_path);
  if (!text) {
    return std::unexpected(
        OcrError::asset(AssetErrorKind::Io, read_failure, dict_path).with_source(text.error()));
  }
  // The decoder appends these entries to the result text as they are, so invalid bytes would end
  // up in the output.
  if (!is_valid_utf8(*text)) {
    return std::unexpected(
        OcrError::asset(AssetErrorKind::Io, read_failure, dict_path)
            .with_source(std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  if (is_unicode_blank(*text)) {
    return std::unexpected(OcrError::asset(
        AssetErrorKind::InvalidData,
        fmt::format("recognition dictionary {} is empty", dict_path.string()), dict_path));
  }
  // Built before the model is loaded because its size is the class count the model must answer
  // with: 100 dictionary lines make 102 classes, counting the blank and the space.
  std::vector<std::string> char_list = build_char_list(*text);

  InferenceConfig rec_inference = inference;
  if (config.run_threads) rec_inference.intra_threads = *config.run_threads;
  // The height is fixed by the config, while batch size and width vary from one batch to the next.
  const InputShape expected_input{kAnyDim, 3, config.image_shape[1], kAnyDim};
  const std::vector<Dim> expected_output{kAnyDim, kAnyDim,
                                         static_cast<std::uint64_t>(char_list.size())};
  // Passes runtime without moving it, because a second load may need it for the lone session.
  const auto load = [&](const InferenceConfig& settings) {
    return with_context(
        load_onnx_model(config.model_path, settings, expected_input, expected_output, runtime),
        fmt::format("failed to load recognition model {}", config.model_path.string()));
  };
  auto model = load(rec_inference);
  if (!model) return std::unexpected(std::move(model.error()));
  std::optional<OnnxModel> lone_model;
  if (config.lone_run_threads) {
    // Starts from the caller's settings, not from rec_inference, so run_threads has no effect on
    // the lone session.
    InferenceConfig lone_inference = inference;
    lone_inference.intra_threads = *config.lone_run_threads;
    auto lone = load(lone_inference);
    if (!lone) return std::unexpected(std::move(lone.error()));
    lone_model = std::move(*lone);
  }
  // The last use of config: dict_path and the load lambda refer to it and must not be used after
  // the move.
  return RecStage{.config = std::move(config),
                  .model = std::move(*model),
                  .lone_model = std::move(lone_model),
                  .char_list = std::move(char_list)};
}

namespace {

// What every batch of one call shares.
struct RecCall {
  // Holds references and views, so what it points to must outlive it. Worker threads share one
  // instance and only read it. crops and ratios are indexed by crop number, not by position in the
  // sorted order.
  const RecStage& stage;
  const OnnxModel& model;  // the session the call's batches run on
  std::span<const RgbImage> crops;
  std::span<const float> ratios;
  const CancelHandle& cancel;
};

// The checks a batch makes before its model run, in the order a lone run meets them: the batch
// limits, then for each crop the channel count and the pixel buffer.
std::expected<void, OcrError> check_batch(const RecCall& call, std::span<const std::size_t> batch) {
  // Works out the width as recognize_batch does, from the same ratios, so the size tested here is
  // the size allocated there.
  const auto& cfg = call.stage.config;
  std::vector<float> batch_ratios(batch.size());
  for (std::size_t j = 0; j < batch.size(); ++j) batch_ratios[j] = call.ratios[batch[j]];
  const std::uint64_t width = rec_batch_width(batch_ratios, cfg.image_shape[1], cfg.image_shape[2]);
  if (auto lim = check_rec_batch_limits(batch.size(), cfg.image_shape[1], width, cfg.image_shape[0],
                                        cfg.input_limits);
      !lim) {
    return std::unexpected(lim.error());
  }
  for (const std::size_t i : batch) {
    if (cfg.image_shape[0] != 3)
      return std::unexpected(
          OcrError::invalid_config("only 3-channel recognition input is supported"));
    const RgbImage& crop = call.crops[i];
    // bilinear_resize reads rows through raw pointers, so a buffer shorter than width x height x 3
    // would be read past its end.
    if (crop.pixels.size() < static_cast<std::size_t>(crop.width) * crop.height * kRgbChannels) {
      return std::unexpected(OcrError::invalid_input(
          fmt::format("recognition crop {} holds fewer pixels than its size {}x{}", i, crop.width,
                      crop.height)));
    }
  }
  return {};
}

// One checked batch: tensor, model run, decoding into the crops' slots.
std::expected<void, OcrError> recognize_batch(const RecCall& call,
                                              std::span<const std::size_t> batch,
                                              std::vector<std::optional<RecResult>>& slots,
                                              OcrTimings& timings) try {
  // The function-level try turns a failed allocation of the tensor or of the texts into an error;
  // on a worker thread, an exception that got out of the work function would end the process.
  const RecStage& stage = call.stage;
  const auto& cfg = stage.config;
  const CancelHandle& cancel = call.cancel;
  if (auto c = cancel.check(); !c) return std::unexpected(c.error());
  const std::uint64_t channels = cfg.image_shape[0];
  const std::uint64_t height = cfg.image_shape[1];
  const std::size_t k = batch.size();
  std::vector<float> batch_ratios(k);
  for (std::size_t j = 0; j < k; ++j) batch_ratios[j] = call.ratios[batch[j]];
  const std::uint64_t width = rec_batch_width(batch_ratios, height, cfg.image_shape[2]);

  const auto pre_start = Clock::now();
  // The zeros are the padding: whatever no crop covers stays at 0.0.
  FloatArray tensor = FloatArray::zeros({k, channels, height, width});
  std::vector<std::uint64_t> resized(k, 0);
  for (std::size_t j = 0; j < k; ++j) {
    if (auto c = cancel.check(); !c) return std::unexpected(c.error());
    const RgbImage& crop = call.crops[batch[j]];
    const std::uint64_t l = rec_resized_width(batch_ratios[j], height, width);
    resized[j] = l;
    // An empty crop has nothing to sample; its slot stays mid-grey and reads as no text.
    if (crop.empty()) continue;
    if (auto r = resize_into_tensor(crop, static_cast<std::uint32_t>(l),
                                    static_cast<std::uint32_t>(height), tensor, j, cancel);
        !r) {
      return std::unexpected(r.error());
    }
  }
  // Added, not assigned, as batches run in sequence share one timings object.
  timings.rec_preprocess_ms += elapsed_ms_since(pre_start);

  const auto inf_start = Clock::now();
  auto output = run_model(call.model, tensor, cancel);
  timings.rec_inference_ms += elapsed_ms_since(inf_start);
  if (!output) return std::unexpected(std::move(output.error()));
  // Frees the input before decoding, which reads the output alone.
  tensor = FloatArray{};

  const auto post_start = Clock::now();
  // shape[1] and shape[2] are read next, so the rank has to be known first.
  if (output->rank() != 3) {
    return std::unexpected(
        OcrError::asset(AssetErrorKind::InvalidData, "recognition output must have rank 3",
                        call.model.model_path)
            .with_source(
                ArrayShapeError{fmt::format("expected rank 3, got rank {}", output->rank())}));
  }
  const std::uint64_t steps = output->shape[1];
  const std::uint64_t classes = output->shape[2];
  const std::size_t row_len = static_cast<std::size_t>(steps * classes);
  // Bounded by both counts: never more rows than crops, and no read past the output if it holds
  // fewer rows.
  for (std::size_t j = 0; j < k && j < output->shape[0]; ++j) {
    if (auto c = cancel.check(); !c) return std::unexpected(c.error());
    const CtcRowContext ctx{.want_spans = cfg.return_char_spans,
                            .batch_width = width,
                            .resized_width = resized[j],
                            .model_path = &call.model.model_path,
                            .dict_path = &cfg.dict_path};
    auto decoded =
        ctc_greedy_decode(std::span<const float>(output->data.data() + j * row_len, row_len), steps,
                          classes, stage.char_list, ctx);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // batch[j] is the crop's index in the call, so this write restores crop order. The vector is
    // never resized while threads run, and no two batches share an index.
    slots[batch[j]] = std::move(*decoded);
  }
  timings.rec_postprocess_ms += elapsed_ms_since(post_start);
  return {};
} catch (const std::bad_alloc&) {
  return std::unexpected(
      OcrError::runtime(RuntimeErrorKind::Inference, "out of memory during text recognition"));
}

// Padded pixels of a batch: crops x height x batch width.
std::uint64_t batch_pixels(const RecCall& call, std::span<const std::size_t> batch) {
  const auto& shape = call.stage.config.image_shape;
  float widest = 0.0f;
  // The width depends on the largest ratio alone, so one value stands in for the whole list. Six
  // crops at height 48 with a widest ratio of 10.5 count as 6 * 48 * 504 = 145,152 pixels.
  for (const std::size_t i : batch) widest = std::fmax(widest, call.ratios[i]);
  const std::span<const float> one(&widest, 1);
  return batch.size() * shape[1] * rec_batch_width(one, shape[1], shape[2]);
}

// Pixels in flight, bounded: a batch waits until it fits, or runs alone when it never would.
class PixelBudget {
 public:
  // Without a limit, acquire and release return before touching the mutex.
  explicit PixelBudget(std::optional<std::uint64_t> limit) : limit_(limit) {}
  void acquire(std::uint64_t pixels) {
    if (!limit_) return;
    std::unique_lock lock(mutex_);
    // With a limit of 100,000 and 60,000 in flight, a batch of 50,000 waits. One of 150,000 never
    // fits, and the test for zero lets it run once nothing else does; without that test it would
    // wait for ever. Waiters are not queued, so a small batch may pass a large one.
    freed_.wait(lock, [&] { return in_flight_ == 0 || in_flight_ + pixels <= *limit_; });
    in_flight_ += pixels;
  }
  // Must be called once per acquire with the same number, or the count drifts and waiters may
  // stall.
  void release(std::uint64_t pixels) {
    if (!limit_) return;
    {
      std::lock_guard lock(mutex_);
      in_flight_ -= pixels;
    }
    // Wakes every waiter, since they ask for different amounts and a single woken one might still
    // not fit.
    freed_.notify_all();
  }

 private:
  const std::optional<std::uint64_t> limit_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t in_flight_ = 0;
};

// Runs the batches on up to `workers` threads (the caller's among them), widest first so that
// the long lines do not end up last on one thread. Every batch writes only its own slots. The
// first failure stops the hand-out of batches; the failure of the earliest batch is reported.
std::expected<void, OcrError> recognize_batches_concurrently(
    const RecCall& call, const std::vector<std::span<const std::size_t>>& batches,
    std::size_t workers, std::vector<std::optional<RecResult>>& slots, OcrTimings& timings) {
  // workers must be at least 1, as workers - 1 threads are reserved below. Workers share next and
  // failed as atomics, while errors has an element per batch and worker_timings one per worker, so
  // neither needs a lock.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::optional<OcrError>> errors(batches.size());
  std::vector<OcrTimings> worker_timings(workers);
  PixelBudget budget(call.stage.config.parallel_max_pixels);
  // Declared noexcept, so an exception that escaped would terminate the process; the inner try
  // turns those of recognize_batch into errors.
  auto work = [&](std::size_t w) noexcept {
    for (;;) {
      // Looked at before a batch is drawn. Batches already drawn by other workers still run to
      // their end.
      if (failed.load(std::memory_order_acquire)) return;
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= batches.size()) return;
      // Batches are in rising order of aspect ratio, so counting from the back starts with the
      // widest: of 5 batches, the first draw gives number 4.
      const std::size_t b = batches.size() - 1 - i;
      const std::uint64_t pixels = batch_pixels(call, batches[b]);
      budget.acquire(pixels);
      std::expected<void, OcrError> r;
      try {
        r = recognize_batch(call, batches[b], slots, worker_timings[w]);
      } catch (const std::exception& e) {
        r = std::unexpected(OcrError::runtime(
            RuntimeErrorKind::Inference, fmt::format("text recognition failed: {}", e.what())));
      }
      // Reached on success, error and caught exception alike; skipping it would leave other
      // workers waiting for the budget.
      budget.release(pixels);
      if (!r) {
        errors[b] = std::move(r.error());
        failed.store(true, std::memory_order_release);
        return;
      }
    }
  };
  {
    // The jthread destructors join at the end of this block. errors and worker_timings are read
    // after it, so the block must not be flattened away.
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    try {
      for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
    } catch (const std::system_error&) {
      // Fewer threads than asked for: the ones started and this one share the batches.
    }
    // The calling thread is worker 0, so the batches get done even if no thread could be started.
    work(0);
  }
  // Summed over the workers, so with several threads the stage times can exceed the time the call
  // took.
  for (const OcrTimings& t : worker_timings) timings += t;
  // Goes by batch number, not by time, so of several failures the one with the lowest number is
  // returned.
  for (auto& e : errors) {
    if (e) return std::unexpected(std::move(*e));
  }
  return {};
}

}  // namespace

CropCuts cut_wide_crop(const RgbImage& crop, std::uint32_t piece_width) {
  CropCuts cuts;
  const std::uint32_t w = crop.width, h = crop.height;
  // At least 2 columns, so that half a piece is at least one column and a cut can move forward.
  piece_width = std::max<std::uint32_t>(piece_width, 2);
  if (w <= piece_width || h == 0) {
    cuts.ends.push_back(w);
    return cuts;
  }
  // A column is blank when its luminance spans little: background only.
  std::vector<bool> blank(w);
  for (std::uint32_t x = 0; x < w; ++x) {
    int lo = 255, hi = 0;
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* p = crop.pixel(x, y);
      // Integer luma with weights that add up to 1000, so the result stays within 0 to 255.
      const int lum = (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000;
      lo = std::min(lo, lum);
      hi = std::max(hi, lum);
    }
    // Compares the column with itself, not with a fixed background colour: values from 200 to 230
    // span 30 and count as blank, and so does an evenly dark column.
    blank[x] = hi - lo < kBlankColumnRange;
  }
  const auto word_space = static_cast<std::uint32_t>(std::ceil(static_cast<float>(h) * kWordGap));
  std::uint32_t start = 0;
  // Whatever is left once it fits into one piece becomes the last piece after the loop.
  while (w - start > piece_width) {
    const std::uint32_t limit = start + piece_width;
    std::uint32_t cut = limit;
    std::uint32_t run = 0;
    // The blank run nearest to the limit within the piece's back half.
    for (std::uint32_t x = limit; x > start + piece_width / 2; --x) {
      if (!blank[x - 1]) continue;
      // The run may reach past the limit on the right, and its full width counts for the word gap.
      // With a limit of 100, blank columns 80 to 89 give a cut at 85; columns 95 to 124 have their
      // middle at 110, so the cut is held at 100.
      std::uint32_t a = x - 1, b = x;  // run [a, b)
      while (a > start && blank[a - 1]) --a;
      while (b < w && blank[b]) ++b;
      cut = std::min(limit, a + (b - a) / 2);
      run = b - a;
      break;
    }
    // Every cut has to lie beyond start, or the loop would not end.
    if (cut <= start) cut = limit;
    cuts.ends.push_back(cut);
    // When no blank run was found, run is 0 and this is false, so the pieces are joined without a
    // space.
    cuts.word_gap.push_back(run >= word_space);
    start = cut;
  }
  cuts.ends.push_back(w);
  return cuts;
}

namespace {

// Copies the columns [x0, x1) into an image of their own, as recognition takes whole images. x0
// must not exceed x1.
RgbImage columns_of(const RgbImage& crop, std::uint32_t x0, std::uint32_t x1) {
  RgbImage out = RgbImage::black(x1 - x0, crop.height);
  const std::size_t row = static_cast<std::size_t>(x1 - x0) * kRgbChannels;
  for (std::uint32_t y = 0; y < crop.height; ++y)
    std::copy_n(crop.pixel(x0, y), row, out.pixel(0, y));
  return out;
}

// Counts the bytes that do not continue a UTF-8 sequence (10xxxxxx), so a two-byte letter counts
// once.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The pieces' results as one crop's: texts joined (a space where a word gap was cut), the
// score weighted by characters, spans moved into the whole crop's width and time steps.
RecResult join_pieces(std::span<RecResult> pieces, const CropCuts& cuts, std::uint32_t width) {
  // pieces and cuts.ends run in parallel: piece p covers the source columns from ends[p - 1], or 0
  // for the first, to ends[p].
  RecResult out;
  float score_sum = 0.0f;
  std::size_t chars = 0;
  std::optional<CharSpans> spans;
  std::uint64_t step_offset = 0;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    RecResult& piece = pieces[p];
    // Adds a space only between two texts that are not empty and have none at the joint, so spaces
    // are neither doubled nor put at the start.
    if (p > 0 && cuts.word_gap[p - 1] && !out.text.empty() && out.text.back() != ' ' &&
        !piece.text.empty() && piece.text.front() != ' ') {
      out.text += ' ';
    }
    // Taken after the space was added, so that space belongs to no span; it does not count towards
    // the score either.
    const std::uint64_t text_offset = out.text.size();
    const std::size_t n = code_points(piece.text);
    // Undoes the piece's mean so that long pieces weigh more: 3 characters at 0.9 and 1 at 0.5
    // give (2.7 + 0.5) / 4 = 0.8.
    score_sum += piece.score * static_cast<float>(n);
    chars += n;
    out.text += piece.text;
    if (piece.char_spans) {
      if (!spans) spans.emplace();
      const float x0 = static_cast<float>(p == 0 ? 0 : cuts.ends[p - 1]);
      const float x1 = static_cast<float>(cuts.ends[p]);
      const float w = static_cast<float>(std::max<std::uint32_t>(width, 1));
      // Turns a fraction of the piece into one of the whole crop. For a piece from column 400 to
      // 1000 of a crop 1000 wide, 0.5 becomes (400 + 300) / 1000 = 0.7.
      const auto place = [&](float f) { return (x0 + f * (x1 - x0)) / w; };
      for (CharSpan s : piece.char_spans->spans) {
        s.text_start += text_offset;
        s.text_end += text_offset;
        s.first_step += step_offset;
        s.end_step += step_offset;
        s.start = place(s.start);
        s.end = place(s.end);
        s.centre = place(s.centre);
        spans->spans.push_back(s);
      }
      // The widths and step counts are sums over the pieces, as if their outputs lay side by side.
      // If the first piece had 40 steps, step 3 of the second becomes 43.
      spans->batch_width += piece.char_spans->batch_width;
      spans->resized_width += piece.char_spans->resized_width;
      spans->time_steps += piece.char_spans->time_steps;
      step_offset += piece.char_spans->time_steps;
    }
  }
  out.score = chars == 0 ? 0.0f : score_sum / static_cast<float>(chars);
  out.char_spans = std::move(spans);
  return out;
}

// Declared ahead because recognize_crops comes before the definition.
std::expected<RecOutput, OcrError> recognize_whole_crops(const RecStage& stage,
                                                         std::span<const RgbImage> crops,
                                                         const CancelHandle& cancel);

}  // namespace

std::expected<RecOutput, OcrError> recognize_crops(const RecStage& stage,
                                                   std::span<const RgbImage> crops,
                                                   const CancelHandle& cancel) try {
  const auto& cfg = stage.config;
  // The tighter of max_piece_width and the batch width limit counts. With neither set there is no
  // limit and no crop is cut.
  std::optional<std::uint64_t> piece_limit = cfg.max_piece_width;
  if (cfg.input_limits.max_width) {
    piece_limit =
        std::min<std::uint64_t>(piece_limit.value_or(UINT64_MAX), *cfg.input_limits.max_width);
  }
  const std::uint64_t height = cfg.image_shape[1];
  // Source columns of a piece: its resized width stays within the limit.
  std::vector<CropCuts> cuts(crops.size());
  bool split = false;
  if (piece_limit && height > 0) {
    for (std::size_t i = 0; i < crops.size(); ++i) {
      const RgbImage& c = crops[i];
      if (c.empty()) continue;
      const float ratio = static_cast<float>(c.width) / static_cast<float>(c.height);
      // UINT64_MAX stands for an unbounded batch, so this is the width the crop would need uncut.
      if (rec_resized_width(ratio, height, UINT64_MAX) <= *piece_limit) continue;
      // Converts the limit from model columns to source columns. With a limit of 960, model height
      // 48 and a crop 24 high, a piece gets 960 * 24 / 48 = 480 columns. The division rounds down,
      // so a piece does not grow past the limit when resized.
      const auto piece_px = static_cast<std::uint32_t>(std::min<std::uint64_t>(
          *piece_limit * c.height / height, std::numeric_limits<std::uint32_t>::max()));
      cuts[i] = cut_wide_crop(c, piece_px);
      split = split || cuts[i].ends.size() > 1;
    }
  }
  // The usual path: no crop was cut, so none is copied.
  if (!split) return recognize_whole_crops(stage, crops, cancel);

  std::vector<RgbImage> pieces;
  std::vector<std::pair<std::size_t, std::size_t>> spans_of(crops.size());  // first, count
  for (std::size_t i = 0; i < crops.size(); ++i) {
    spans_of[i].first = pieces.size();
    // ends is empty for crops the loop above passed over, which then go in whole.
    if (cuts[i].ends.size() <= 1) {
      pieces.push_back(crops[i]);
    } else {
      std::uint32_t x0 = 0;
      for (const std::uint32_t x1 : cuts[i].ends) {
        pieces.push_back(columns_of(crops[i], x0, x1));
        x0 = x1;
      }
    }
    spans_of[i].second = pieces.size() - spans_of[i].first;
  }
  // Pieces are batched like independent crops, so those of one line can run in different batches.
  // The results come back in piece order, which spans_of relies on.
  auto read = recognize_whole_crops(stage, pieces, cancel);
  if (!read) return std::unexpected(std::move(read.error()));
  RecOutput out;
  out.timings = read->timings;
  out.results.reserve(crops.size());
  for (std::size_t i = 0; i < crops.size(); ++i) {
    const auto [first, count] = spans_of[i];
    std::span<RecResult> mine(read->results.data() + first, count);
    // Every crop added at least one piece, so count is never 0. A crop left whole keeps its result
    // unchanged.
    if (count == 1) {
      out.results.push_back(std::move(mine[0]));
    } else {
      out.results.push_back(join_pieces(mine, cuts[i], crops[i].width));
    }
  }
  return out;
} catch (const std::bad_alloc&) {
  return std::unexpected(
      OcrError::runtime(RuntimeErrorKind::Inference, "out of memory during text recognition"));
}

namespace {

std::expected<RecOutput, OcrError> recognize_whole_crops(const RecStage& stage,
                                                         std::span<const RgbImage> crops,
                                                         const CancelHandle& cancel) try {
  if (auto c = cancel.check(); !c) return std::unexpected(c.error());
  RecOutput out;
  // No crops means no results and no model run.
  if (crops.empty()) return out;

  const auto& cfg = stage.config;
  std::vector<float> ratios(crops.size());
  for (std::size_t i = 0; i < crops.size(); ++i) {
    // A crop of height 0 is divided by 1 instead, which keeps the ratio finite.
    ratios[i] = static_cast<float>(crops[i].width) /
                static_cast<float>(std::max<std::uint32_t>(crops[i].height, 1));
  }
  std::vector<std::size_t> order(crops.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Similar ratios end up in one batch and need little padding. The stable sort keeps equal ratios
  // in crop order, so the batches are the same on every call.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_order_less(ratios[a], ratios[b]);
  });

  // At least 1, or the loop below would never advance.
  const std::size_t batch_size =
      static_cast<std::size_t>(std::max<std::uint64_t>(cfg.batch_size, 1));
  std::vector<std::span<const std::size_t>> batches;
  // Batches are views into order, which must not change from here on. Ratios 8, 2 and 5 with a
  // batch size of 2 give the order 1, 2, 0 and the batches {1, 2} and {0}.
  for (std::size_t begin = 0; begin < order.size(); begin += batch_size) {
    batches.emplace_back(order.data() + begin, std::min(batch_size, order.size() - begin));
  }
  // A lone batch runs on the lone session's threads, if there is one. Two or more run at once,
  // one thread each: a line took 1.6 times as long on one thread as on eight.
  const bool lone = stage.lone_model && batches.size() == 1;
  const RecCall call{stage, lone ? *stage.lone_model : stage.model, crops, ratios, cancel};
  std::vector<std::optional<RecResult>> slots(crops.size());
  // No more workers than batches: parallel_runs of 4 with 3 batches gives 3, and a parallel_runs
  // of 0 counts as 1.
  const std::size_t workers =
      lone ? 1
           : static_cast<std::size_t>(std::min<std::uint64_t>(
                 std::max<std::uint64_t>(cfg.parallel_runs, 1), batches.size()));
  if (workers <= 1) {
    // Each batch is checked just before it runs, so a limit broken by a later batch shows up after
    // the earlier ones have run.
    for (const auto& batch : batches) {
      if (auto c = cancel.check(); !c) return std::unexpected(c.error());
      if (auto ok = check_batch(call, batch); !ok) return std::unexpected(std::move(ok.error()));
      if (auto r = recognize_batch(call, batch, slots, out.timings); !r)
        return std::unexpected(std::move(r.error()));
    }
  } else {
    // Checked up front, in batch order, so a limit fails the call as a lone run would.
    for (const auto& batch : batches) {
      if (auto ok = check_batch(call, batch); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (auto r = recognize_batches_concurrently(call, batches, workers, slots, out.timings); !r)
      return std::unexpected(std::move(r.error()));
  }

  // Every batch has succeeded at this point, and any slot still empty becomes an error here.
  auto results = collect_rec_results(std::move(slots));
  if (!results) return std::unexpected(std::move(results.error()));
  out.results = std::move(*results);
  return out;
} catch (const std::bad_alloc&) {
  return std::unexpected(
      OcrError::runtime(RuntimeErrorKind::Inference, "out of memory during text recognition"));
}

}  // namespace

}  // namespace glintocr
