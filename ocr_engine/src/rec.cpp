#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <glintocr/numeric.hpp>
#include <glintocr/rec.hpp>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <qel/core/utf8.hpp>
#include <system_error>

namespace glintocr {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kResizeCancelRows = 16;
constexpr std::uint64_t kMaxTensorElements = std::uint64_t{1} << 62;
constexpr std::uint64_t kMaxAllocationBytes =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

OcrError limit_error(InputLimitKind kind, std::optional<std::uint64_t> requested,
                     std::uint64_t allowed, std::string message) {
  return OcrError::input_limit(kind, InputLimitStage::Recognition, requested, allowed,
                               std::move(message));
}

std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

struct AxisTap {
  std::uint32_t i0 = 0;
  std::uint32_t i1 = 0;
  float t = 0.0f;
};

// Source taps of output position `o` along an axis of `src` samples scaled by `scale`.
AxisTap bilinear_tap(std::uint32_t o, float scale, std::uint32_t src) noexcept {
  const float f = (static_cast<float>(o) + 0.5f) * scale - 0.5f;
  if (src <= 1 || f <= 0.0f) return {0, 0, 0.0f};
  const std::uint32_t i0 = saturating_u32(std::floor(f));
  if (i0 < src - 1) return {i0, i0 + 1, f - static_cast<float>(i0)};
  return {src - 1, src - 1, 0.0f};
}

// The bilinear resize of `crop` to l x h_out, handing every output byte to
// sink(y, x, channel, byte). Polls `cancel` before every 16th row.
template <class Sink>
std::expected<void, OcrError> bilinear_resize(const RgbImage& crop, std::uint32_t l,
                                              std::uint32_t h_out, const CancelHandle& cancel,
                                              Sink&& sink) {
  const float sx = static_cast<float>(crop.width) / static_cast<float>(l);
  const float sy = static_cast<float>(crop.height) / static_cast<float>(h_out);
  std::vector<AxisTap> cols(l);
  for (std::uint32_t x = 0; x < l; ++x) cols[x] = bilinear_tap(x, sx, crop.width);
  for (std::uint32_t y = 0; y < h_out; ++y) {
    if (y % kResizeCancelRows == 0 && cancel.is_cancelled())
      return std::unexpected(OcrError::cancelled());
    const AxisTap row = bilinear_tap(y, sy, crop.height);
    const std::uint8_t* r0 = crop.pixel(0, row.i0);
    const std::uint8_t* r1 = crop.pixel(0, row.i1);
    for (std::uint32_t x = 0; x < l; ++x) {
      const AxisTap& c = cols[x];
      for (std::uint32_t ch = 0; ch < 3; ++ch) {
        const float p00 = r0[c.i0 * 3 + ch], p01 = r0[c.i1 * 3 + ch];
        const float p10 = r1[c.i0 * 3 + ch], p11 = r1[c.i1 * 3 + ch];
        const float v = (p11 * c.t + p10 * (1.0f - c.t)) * row.t +
                        (p01 * c.t + p00 * (1.0f - c.t)) * (1.0f - row.t);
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

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string out;
  char buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) return std::unexpected(std::make_error_code(std::errc::io_error));
  return out;
}

}  // namespace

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
    const auto cp = qel::decode_one(text, i);
    if (!cp) return false;  // malformed bytes are not white space
    if (!is_white_space(*cp)) return false;
  }
  return true;
}

std::uint64_t rec_batch_width(std::span<const float> ratios, std::uint64_t height,
                              std::uint64_t base_width) noexcept {
  const float h = static_cast<float>(height);
  float x = static_cast<float>(base_width) / h;
  for (float r : ratios) x = std::fmax(x, r);  // a NaN is skipped
  return saturating_u64(h * x);
}

std::uint64_t rec_resized_width(float ratio, std::uint64_t height,
                                std::uint64_t batch_width) noexcept {
  std::uint64_t l = saturating_u64(std::ceil(ratio * static_cast<float>(height)));
  l = std::min(l, batch_width);
  return std::max<std::uint64_t>(l, 1);
}

std::expected<void, OcrError> check_rec_batch_limits(std::uint64_t k, std::uint64_t height,
                                                     std::uint64_t width, std::uint64_t channels,
                                                     const RecInputLimits& limits) {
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
  if (crop.empty() || out.empty()) return out;
  auto r = bilinear_resize(crop, width, height, cancel,
                           [&](std::uint32_t y, std::uint32_t x, std::uint32_t ch, std::uint8_t b) {
                             out.pixel(x, y)[ch] = b;
                           });
  if (!r) return std::unexpected(r.error());
  return out;
}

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
    if (!std::isfinite(value)) {
      return std::unexpected(OcrError::asset(
          AssetErrorKind::InvalidData, "recognition output contains a non-finite confidence",
          ctx.model_path ? std::optional(*ctx.model_path) : std::nullopt));
    }
    if (best == 0) {
      // blank: nothing emitted
    } else if (have_prev && best == prev) {
      if (ctx.want_spans && !spans.empty()) spans.back().end_step = t + 1;
    } else if (best >= char_list.size()) {
      return std::unexpected(OcrError::asset(
          AssetErrorKind::InvalidData,
          fmt::format("recognition class {} is not present in the dictionary", best),
          ctx.dict_path ? std::optional(*ctx.dict_path) : std::nullopt));
    } else {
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
    prev = best;
    have_prev = true;
  }
  result.score = kept == 0 ? 0.0f : score_sum / static_cast<float>(kept);

  if (ctx.want_spans) {
    const double s = static_cast<double>(ctx.batch_width) /
                     static_cast<double>(std::max<std::uint64_t>(time_steps, 1)) /
                     static_cast<double>(std::max<std::uint64_t>(ctx.resized_width, 1));
    for (auto& sp : spans) {
      const double mid =
          (static_cast<double>(sp.first_step) + static_cast<double>(sp.end_step)) * 0.5;
      sp.centre = static_cast<float>(std::min(1.0, mid * s));
    }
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
  if (auto v = with_context(validate_rec_config(config), "invalid recognition config"); !v) {
    return std::unexpected(std::move(v.error()));
  }

  const auto& dict_path = config.dict_path;
  const std::string read_failure =
      fmt::format("failed to read recognition dictionary {}", dict_path.string());
  std::error_code ec;
  const bool exists = std::filesystem::exists(dict_path, ec);
  if (!exists) {
    const auto kind = ec ? AssetErrorKind::Io : AssetErrorKind::NotFound;
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(OcrError::asset(kind, read_failure, dict_path).with_source(ec));
  }
  auto text = read_whole_file(dict_path);
  if (!text) {
    return std::unexpected(
        OcrError::asset(AssetErrorKind::Io, read_failure, dict_path).with_source(text.error()));
  }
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
  std::vector<std::string> char_list = build_char_list(*text);

  const InputShape expected_input{kAnyDim, 3, config.image_shape[1], kAnyDim};
  const std::vector<Dim> expected_output{kAnyDim, kAnyDim,
                                         static_cast<std::uint64_t>(char_list.size())};
  auto model = with_context(
      load_onnx_model(config.model_path, inference, expected_input, expected_output, runtime),
      fmt::format("failed to load recognition model {}", config.model_path.string()));
  if (!model) return std::unexpected(std::move(model.error()));
  return RecStage{
      .config = std::move(config), .model = std::move(*model), .char_list = std::move(char_list)};
}

std::expected<RecOutput, OcrError> recognize_crops(const RecStage& stage,
                                                   std::span<const RgbImage> crops,
                                                   const CancelHandle& cancel) try {
  if (auto c = cancel.check(); !c) return std::unexpected(c.error());
  RecOutput out;
  if (crops.empty()) return out;

  const auto& cfg = stage.config;
  const std::uint64_t channels = cfg.image_shape[0];
  const std::uint64_t height = cfg.image_shape[1];
  const std::uint64_t base_width = cfg.image_shape[2];
  const bool want_spans = cfg.return_char_spans;

  std::vector<float> ratios(crops.size());
  for (std::size_t i = 0; i < crops.size(); ++i) {
    ratios[i] = static_cast<float>(crops[i].width) /
                static_cast<float>(std::max<std::uint32_t>(crops[i].height, 1));
  }
  std::vector<std::size_t> order(crops.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_order_less(ratios[a], ratios[b]);
  });

  std::vector<std::optional<RecResult>> slots(crops.size());
  const std::size_t batch_size =
      static_cast<std::size_t>(std::max<std::uint64_t>(cfg.batch_size, 1));
  for (std::size_t begin = 0; begin < order.size(); begin += batch_size) {
    if (auto c = cancel.check(); !c) return std::unexpected(c.error());
    const std::size_t k = std::min(batch_size, order.size() - begin);
    const std::span<const std::size_t> batch(order.data() + begin, k);

    std::vector<float> batch_ratios(k);
    for (std::size_t j = 0; j < k; ++j) batch_ratios[j] = ratios[batch[j]];
    const std::uint64_t width = rec_batch_width(batch_ratios, height, base_width);
    if (auto lim = check_rec_batch_limits(k, height, width, channels, cfg.input_limits); !lim) {
      return std::unexpected(lim.error());
    }

    const auto pre_start = Clock::now();
    FloatArray tensor = FloatArray::zeros({k, channels, height, width});
    std::vector<std::uint64_t> resized(k, 0);
    for (std::size_t j = 0; j < k; ++j) {
      if (auto c = cancel.check(); !c) return std::unexpected(c.error());
      if (channels != 3)
        return std::unexpected(
            OcrError::invalid_config("only 3-channel recognition input is supported"));
      const RgbImage& crop = crops[batch[j]];
      if (crop.pixels.size() < static_cast<std::size_t>(crop.width) * crop.height * kRgbChannels) {
        return std::unexpected(OcrError::invalid_input(
            fmt::format("recognition crop {} holds fewer pixels than its size {}x{}", batch[j],
                        crop.width, crop.height)));
      }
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
    out.timings.rec_preprocess_ms += elapsed_ms_since(pre_start);

    const auto inf_start = Clock::now();
    auto output = run_model(stage.model, tensor, cancel);
    out.timings.rec_inference_ms += elapsed_ms_since(inf_start);
    if (!output) return std::unexpected(std::move(output.error()));

    const auto post_start = Clock::now();
    if (output->rank() != 3) {
      return std::unexpected(
          OcrError::asset(AssetErrorKind::InvalidData, "recognition output must have rank 3",
                          stage.model.model_path)
              .with_source(
                  ArrayShapeError{fmt::format("expected rank 3, got rank {}", output->rank())}));
    }
    const std::uint64_t steps = output->shape[1];
    const std::uint64_t classes = output->shape[2];
    const std::size_t row_len = static_cast<std::size_t>(steps * classes);
    for (std::size_t j = 0; j < k && j < output->shape[0]; ++j) {
      if (auto c = cancel.check(); !c) return std::unexpected(c.error());
      const CtcRowContext ctx{.want_spans = want_spans,
                              .batch_width = width,
                              .resized_width = resized[j],
                              .model_path = &stage.model.model_path,
                              .dict_path = &cfg.dict_path};
      auto decoded =
          ctc_greedy_decode(std::span<const float>(output->data.data() + j * row_len, row_len),
                            steps, classes, stage.char_list, ctx);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      slots[batch[j]] = std::move(*decoded);
    }
    out.timings.rec_postprocess_ms += elapsed_ms_since(post_start);
  }

  auto results = collect_rec_results(std::move(slots));
  if (!results) return std::unexpected(std::move(results.error()));
  out.results = std::move(*results);
  return out;
} catch (const std::bad_alloc&) {
  return std::unexpected(
      OcrError::runtime(RuntimeErrorKind::Inference, "out of memory during text recognition"));
}

}  // namespace glintocr
