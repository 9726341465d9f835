// The built-in engine in the application: the process-wide slot, its build, the engine lock and
// the banding of tall images.
#include "app/ocr/glint_engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <glintocr/inference.hpp>
#include <glintocr/rec.hpp>
#include <memory>
#include <system_error>
#include <thread>

#include "app/core/allocator.hpp"
#include "app/ocr/prescale.hpp"
#include "qel/core/log.hpp"
#include "qel/core/png.hpp"
#include "qel/core/utf8.hpp"

namespace qel::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "qel_lib::ocr";

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string trim_white_space(std::string_view text) {
  // Scan scalar values; keep the byte range between the first and the last non-space one.
  std::size_t begin = text.size(), end = 0, i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    auto c = decode_one(text, i);
    if (!c) {
      ++i;  // a malformed byte is no white space
      begin = std::min(begin, at);
      end = i;
      continue;
    }
    if (!is_white_space(*c)) {
      begin = std::min(begin, at);
      end = i;
    }
  }
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

float centre_y(const glintocr::Quad& quad) {
  float lo = quad[0].y, hi = quad[0].y;
  for (const auto& p : quad) {
    lo = std::fmin(lo, p.y);
    hi = std::fmax(hi, p.y);
  }
  if (!std::isfinite(lo)) return 0.0f;
  return (lo + hi) / 2.0f;
}

glintocr::RgbImage to_rgb(const core::RgbaImage& image) {
  glintocr::RgbImage rgb;
  rgb.width = image.width();
  rgb.height = image.height();
  const auto px = image.pixels();
  rgb.pixels.resize(static_cast<std::size_t>(rgb.width) * rgb.height * glintocr::kRgbChannels);
  std::uint8_t* out = rgb.pixels.data();
  for (std::size_t i = 0; i < px.size(); i += core::kRgbaBytesPerPixel) {
    *out++ = px[i];
    *out++ = px[i + 1];
    *out++ = px[i + 2];
  }
  return rgb;
}

glintocr::RgbImage band_of(const glintocr::RgbImage& image, std::uint32_t top,
                           std::uint32_t bottom) {
  glintocr::RgbImage band;
  band.width = image.width;
  band.height = bottom - top;
  const auto from = image.pixels.begin() + static_cast<std::ptrdiff_t>(image.offset(0, top));
  const auto to =
      image.pixels.begin() + static_cast<std::ptrdiff_t>(image.offset(0, bottom - 1) +
                                                         image.width * glintocr::kRgbChannels);
  band.pixels.assign(from, to);
  return band;
}

// The process's one engine: its pipeline and the lock every recognition holds for its whole run.
struct GlintEngine {
  explicit GlintEngine(glintocr::OcrPipeline p) : pipeline(std::move(p)) {}
  const glintocr::OcrPipeline pipeline;
  std::mutex run_lock;
};

std::mutex g_slot_lock;
std::shared_ptr<GlintEngine> g_slot;  // set at most once

std::shared_ptr<GlintEngine> slot_engine() {
  std::lock_guard lock(g_slot_lock);
  return g_slot;
}

// Fills the slot unless another thread did first; the engine in the slot afterwards.
std::shared_ptr<GlintEngine> offer_engine(std::shared_ptr<GlintEngine> engine) {
  std::lock_guard lock(g_slot_lock);
  if (!g_slot) g_slot = std::move(engine);
  return g_slot;
  // a losing candidate is released after the unlock
}

std::expected<std::shared_ptr<GlintEngine>, std::string> build_engine(const fs::path& models_dir) {
  std::error_code ec;
  fs::create_directories(models_dir, ec);
  if (ec) return std::unexpected("无法创建 OCR 模型目录：" + ec.message());
  auto profile = glintocr::find_model_profile(kGlintProfileName);
  if (!profile) return std::unexpected("未知 OCR 模型集：" + std::string(kGlintProfileName));
  if (auto ready =
          glintocr::ensure_models(models_dir, *profile, {.det = true, .cls = false, .rec = true},
                                  glintocr::DownloadMode::allow);
      !ready) {
    return std::unexpected("下载/校验 GlintOCR 模型失败：" + ready.error().to_string());
  }
  auto pipeline =
      glintocr::ocr_pipeline_new(glint_engine_config(models_dir, *profile, glint_thread_budget()));
  if (!pipeline) return std::unexpected("初始化 GlintOCR 失败：" + pipeline.error().to_string());
  // Loading leaves some 15 MB of freed parse and optimisation memory in the heap, under the
  // first recognition's peak.
  release_free_memory();
  auto engine = offer_engine(std::make_shared<GlintEngine>(std::move(*pipeline)));
  if (!engine) return std::unexpected(std::string("GlintOCR 初始化失败"));
  return engine;
}

}  // namespace

// A run frees hundreds of megabytes of activations. The engine keeps its freed tensor blocks for
// the runs of the same image; after it they go. glibc keeps freed memory in the arena of the
// thread that freed it, and recognitions run on whichever pool thread is free (and on ONNX
// Runtime's own threads), so without the trim every arena grows to a run's peak in turn.
void release_run_memory() {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t tensor_bytes = glintocr::release_tensor_memory();
  release_free_memory();
  qel::log::target(kLogTarget)
      ->debug("free memory released in {:.1f} ms ({:.1f} MiB of tensor blocks)",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count(),
              static_cast<double>(tensor_bytes) / (1 << 20));
}

std::vector<RecognizedLine> to_recognized_lines(const std::vector<glintocr::OcrItem>& items) {
  std::vector<RecognizedLine> lines;
  lines.reserve(items.size());
  for (const auto& item : items) {
    std::string text = trim_white_space(item.text);
    if (text.empty()) continue;
    lines.push_back({std::move(text), centre_y(item.quad)});
  }
  return lines;
}

OcrLines recognize_in_bands(const glintocr::RgbImage& image, const LineRecognizer& recognize) {
  std::vector<std::string> texts;
  const std::uint32_t height = image.height;
  if (height <= kGlintBandRowsPx) {
    auto lines = recognize(image);
    if (!lines) return std::unexpected(std::move(lines.error()));
    for (auto& line : *lines) texts.push_back(std::move(line.text));
    return texts;
  }
  for (std::uint32_t top = 0;; top += kGlintBandStepPx) {
    const std::uint32_t bottom = std::min(top + kGlintBandRowsPx, height);
    const bool last = bottom == height;
    auto lines = recognize(band_of(image, top, bottom));
    if (!lines) return std::unexpected(std::move(lines.error()));
    // Neighbouring windows meet exactly (top + 1710 is the next band's top + 90).
    const auto keep_from = static_cast<float>(top == 0 ? 0 : top + kGlintBandMarginPx);
    const auto keep_below =
        static_cast<float>(last ? height : top + kGlintBandRowsPx - kGlintBandMarginPx);
    for (auto& line : *lines) {
      const float at = line.y + static_cast<float>(top);
      if (keep_from <= at && at < keep_below) texts.push_back(std::move(line.text));  // NaN fails
    }
    if (last) return texts;
    // The next band's detection would start on what this band's recognition left in its threads'
    // malloc arenas: 800 x 3600 peaked at 318 MiB in the second band, 286-303 MiB with this.
    release_run_memory();
  }
}

std::expected<std::vector<RecognizedLine>, std::string> glintocr_recognize(
    const glintocr::OcrPipeline& pipeline, const glintocr::RgbImage& image,
    glintocr::OcrTimings* timings) {
  // ocr_run_once with the stage times kept.
  const glintocr::CancelHandle cancel;
  auto output = glintocr::ocr_pipeline_run(pipeline, image, cancel);
  if (!output) return std::unexpected("GlintOCR 识别失败：" + output.error().to_string());
  // Recognition's own times add up over its concurrent runs; its wall time is what is left.
  const glintocr::OcrTimings& t = output->timings;
  const double det_ms =
      t.prepare_ms + t.det_preprocess_ms + t.det_inference_ms + t.det_postprocess_ms;
  qel::log::target(kLogTarget)
      ->debug(
          "{}x{} stages: det {:.1f} ms, crop {:.1f} ms, rec {:.1f} ms, total {:.1f} ms (det: "
          "prepare {:.1f}, pre {:.1f}, inference {:.1f}, post {:.1f} ms)",
          image.width, image.height, det_ms, t.crop_ms,
          t.total_ms - det_ms - t.crop_ms - t.assemble_ms, t.total_ms, t.prepare_ms,
          t.det_preprocess_ms, t.det_inference_ms, t.det_postprocess_ms);
  if (timings) *timings = t;
  return to_recognized_lines(output->items);
}

unsigned glint_thread_budget() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, kGlintMaxThreads);
}

glintocr::OcrConfig glint_engine_config(const fs::path& models_dir,
                                        const glintocr::ModelProfile& profile,
                                        std::uint64_t threads) {
  glintocr::OcrConfig config = glintocr::config_from_profile(models_dir, profile);
  config.pipeline.use_det = true;
  config.pipeline.use_cls = false;
  config.pipeline.use_rec = true;
  // A full-width line of small screen text is a crop some 100 times wider than high; at the
  // engine's default 4096 it failed the whole region. 16384 covers a 2000-pixel line 6 pixels high.
  config.rec->input_limits.max_width = kGlintRecMaxWidthPx;
  // One crop a run: a batch is padded to its widest crop, and six long lines in one tensor took
  // twice the time and half again the memory of six runs (bench/ocr_vs_tesseract.py).
  config.rec->batch_size = kGlintRecBatchSize;
  config.rec->input_limits.max_batch_pixels =
      std::uint64_t{kGlintRecMaxWidthPx} * config.rec->image_shape[1] * config.rec->batch_size;
  threads = std::max<std::uint64_t>(threads, 1);
  config.inference.intra_threads = threads;
  config.rec->parallel_runs = threads;
  config.rec->run_threads = kGlintRecRunThreads;
  if (threads > 1) config.rec->lone_run_threads = std::min(threads, kGlintRecLoneRunMaxThreads);
  // ONNX Runtime's arena stays off: the sessions draw from the engine's tensor allocator, which
  // keeps freed large blocks for the next operators and runs as fast as the arena (a fresh mmap
  // for every tensor of a megabyte or more, the program's allocator setting, made a full screen
  // 5-7 times slower), with a peak some 130 MB lower (bench/ocr_app_bench --arena on|off).
  config.inference.cpu_mem_arena = false;
  config.det->strip_max_pixels = kGlintDetStripMaxPixels;
  config.det->strip_overlap_rows = kGlintDetStripOverlapRows;
  // Recognition pieces (rec->max_piece_width) stay off: they lower the peak but their joins cost
  // characters on the image set (bench/ocr_app_bench --rec-piece).
  return config;
}

OcrLines run_with_engine_lock(std::mutex& engine_lock, const std::function<OcrLines()>& body) {
  // An exception unwinds through the guard, so a fault never leaves the lock held; the pipeline
  // is read-only during runs, so the next call can use it as it is.
  std::lock_guard lock(engine_lock);
  try {
    return body();
  } catch (const std::exception& e) {
    qel::log::target(kLogTarget)->error("recognition fault: {}", e.what());
    return std::unexpected("GlintOCR 识别失败：" + std::string(e.what()));
  } catch (...) {
    qel::log::target(kLogTarget)->error("recognition fault of an unknown kind");
    return std::unexpected(std::string("GlintOCR 识别失败：unknown fault"));
  }
}

std::expected<glintocr::RgbImage, std::string> prepare_glint_image(
    std::span<const std::uint8_t> png) {
  auto decoded = core::decode_png(png);
  if (!decoded) {
    const PrescaleError error{PrescaleErrorKind::DecodeFailed, decoded.error()};
    qel::log::target(kLogTarget)
        ->warn("OCR preprocessing failed, using original image: {}", error.text());
    return std::unexpected("无法解码截图：" + decoded.error());
  }
  auto scaled = prescale_image(*decoded, std::nullopt);
  if (!scaled) {
    qel::log::target(kLogTarget)
        ->warn("OCR preprocessing failed, using original image: {}", scaled.error().text());
    return to_rgb(*decoded);
  }
  return to_rgb(*scaled);
}

OcrLines run_glintocr(std::span<const std::uint8_t> png, const fs::path& models_dir) {
  try {
    using Clock = std::chrono::steady_clock;
    const auto ms_since = [](Clock::time_point t) {
      return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    };
    const auto start = Clock::now();
    // Decoded before the engine is built: an unreadable image never starts a model download.
    auto rgb = prepare_glint_image(png);
    if (!rgb) return std::unexpected(std::move(rgb.error()));
    const double prepare_ms = ms_since(start);

    const auto build_start = Clock::now();
    std::shared_ptr<GlintEngine> engine = slot_engine();
    if (!engine) {
      auto built = build_engine(models_dir);
      if (!built) return std::unexpected(std::move(built.error()));
      engine = std::move(*built);
    }
    const double build_ms = ms_since(build_start);
    const auto run_start = Clock::now();
    OcrLines lines = run_with_engine_lock(engine->run_lock, [&]() -> OcrLines {
      return recognize_in_bands(*rgb, [&](const glintocr::RgbImage& part) {
        return glintocr_recognize(engine->pipeline, part);
      });
    });
    const double run_ms = ms_since(run_start);
    qel::log::target(kLogTarget)
        ->debug("{}x{} recognised: prepare {:.1f} ms, engine {:.1f} ms, run {:.1f} ms", rgb->width,
                rgb->height, prepare_ms, build_ms, run_ms);
    release_run_memory();
    return lines;
  } catch (const std::exception& e) {
    // Outside the lock (decoding, prescale, the build): this call fails, nothing is kept.
    return std::unexpected("GlintOCR 识别失败：" + std::string(e.what()));
  }
}

}  // namespace qel::app
