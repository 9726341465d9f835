// The application's OCR path over PNG files in one process: the engine is loaded once, then each
// image goes the way a region does (decode, prescale, whole or in bands, lines). Prints one JSON
// object per image and a closing one with the load time and the peak memory, for scripts.
//
//   ocr_app_bench [--engine glint|native] [--models DIR] [--threads N] [--det min|max:SIDE]
//                 [--arena on|off] [--rec-budget PIXELS] [--rec-piece COLUMNS] [--det-strip PIXELS]
//                 [--det-overlap ROWS]
//                 [--rec-batch N]
//                 [--rec-parallel N]
//                 [--rec-threads N] [--unclip R] [--repeat N] [--stages] IMAGE.png...
//
// --stages adds the pipeline's own times of the fastest run to each row (images up to one band
// high; taller ones are read in bands and get none).
//
// --threads N gives the engine a budget of N threads as the program's is (detector threads,
// concurrent recognition runs); --det, --det-strip (0: whole), --det-overlap, --rec-batch,
// --rec-parallel, --rec-threads and --unclip change the built-in engine's configuration from the
// application's own (for choosing those values); without them the engine runs exactly as the
// application runs it, with the program's allocator settings.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <glintocr/model.hpp>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/allocator.hpp"
#include "app/ocr/glint_engine.hpp"
#include "app/ocr/native_ocr.hpp"

namespace {

using Clock = std::chrono::steady_clock;

enum class Engine { kGlint, kNative };

struct Options {
  Engine engine = Engine::kGlint;
  std::string models_dir = QEL_BENCH_MODELS_DIR;
  // An empty optional here and below means the flag was not given, and main then leaves the
  // application's own value untouched. That differs from a given 0, which some flags use to lift a
  // limit.
  std::optional<std::uint64_t> threads;
  // parse_det sets this together with det_side, so main tests only this one before reading both.
  std::optional<glintocr::LimitType> det_type;
  std::optional<std::uint32_t> det_side;
  std::optional<std::uint64_t> rec_batch;
  std::optional<std::uint64_t> rec_parallel;
  std::optional<std::uint64_t> det_strip;  // 0: whole
  std::optional<bool> arena;
  std::optional<std::uint64_t> rec_piece;   // 0: only over the width limit
  std::optional<std::uint64_t> rec_budget;  // 0: unbounded
  std::optional<std::uint32_t> det_overlap;
  std::optional<std::uint64_t> rec_threads;
  std::optional<float> unclip;
  int repeat = 1;
  bool stages = false;
  std::vector<std::string> images;
};

// Returns the exit status for bad arguments, 2, so that main can return the call directly; failed
// loading or failed images give 1.
int usage() {
  std::fprintf(stderr,
               "usage: ocr_app_bench [--engine glint|native] [--models DIR] [--threads N] "
               "[--det min|max:SIDE] [--det-strip PIXELS] [--det-overlap ROWS] [--rec-batch N] "
               "[--rec-parallel N] [--rec-threads N] "
               "[--unclip R] [--repeat N] [--stages] IMAGE.png...\n");
  return 2;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long peak_rss_kib() {
  // The process's highest resident size so far, in KiB on Linux. It never falls, so a reading
  // taken later includes everything before it.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
  // Only a file that cannot be opened gives nullopt; an empty one gives an empty vector and is
  // left to the decoder.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Takes text such as "max:960": the word before the colon picks the limit type, the number after
// it the side, from 32 to 8192. On false the type may already be stored, so the caller must not go
// on with opt.
bool parse_det(std::string_view text, Options& opt) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view type = text.substr(0, colon);
  if (type == "min") {
    opt.det_type = glintocr::LimitType::min;
  } else if (type == "max") {
    opt.det_type = glintocr::LimitType::max;
  } else {
    return false;
  }
  // Text without leading digits gives 0, which the range check refuses. The copy is there because
  // strtol needs a terminated string.
  const long side = std::strtol(std::string(text.substr(colon + 1)).c_str(), nullptr, 10);
  if (side < 32 || side > 8192) return false;
  opt.det_side = static_cast<std::uint32_t>(side);
  return true;
}

// rec_ms is recognition's wall time; its three parts add up over its concurrent runs.
nlohmann::json stages_json(const glintocr::OcrTimings& t) {
  const double det_ms = t.det_preprocess_ms + t.det_inference_ms + t.det_postprocess_ms;
  // Recognition is what remains of the total: with 100 ms in all, 5 to prepare, 40 for detection,
  // 3 for crops and 2 to assemble, rec_ms is 50. With two runs side by side the summed
  // rec_inference_ms can be larger than that.
  return {{"prepare_ms", t.prepare_ms},
          {"det_ms", det_ms},
          {"rec_ms", t.total_ms - t.prepare_ms - det_ms - t.crop_ms - t.assemble_ms},
          {"det_inference_ms", t.det_inference_ms},
          {"crop_ms", t.crop_ms},
          {"rec_preprocess_ms", t.rec_preprocess_ms},
          {"rec_inference_ms", t.rec_inference_ms},
          {"rec_postprocess_ms", t.rec_postprocess_ms},
          {"assemble_ms", t.assemble_ms},
          {"total_ms", t.total_ms}};
}

}  // namespace

int main(int argc, char** argv) {
  // The program's allocator settings: they decide how much a run spends in page faults.
  qel::app::tune_allocator();
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--engine" && has_value) {
      const std::string_view v = argv[++i];
      if (v == "glint") {
        opt.engine = Engine::kGlint;
      } else if (v == "native") {
        opt.engine = Engine::kNative;
      } else {
        return usage();
      }
    } else if (a == "--models" && has_value) {
      opt.models_dir = argv[++i];
    } else if (a == "--threads" && has_value) {
      const long v = std::strtol(argv[++i], nullptr, 10);
      if (v < 1 || v > 256) return usage();
      opt.threads = static_cast<std::uint64_t>(v);
    } else if (a == "--det" && has_value) {
      if (!parse_det(argv[++i], opt)) return usage();
    } else if (a == "--rec-batch" && has_value) {
      const long v = std::strtol(argv[++i], nullptr, 10);
      if (v < 1 || v > 64) return usage();
      opt.rec_batch = static_cast<std::uint64_t>(v);
    } else if (a == "--det-strip" && has_value) {
      const long v = std::strtol(argv[++i], nullptr, 10);
      if (v < 0) return usage();
      opt.det_strip = static_cast<std::uint64_t>(v);
    } else if (a == "--det-overlap" && has_value) {
      const long v = std::strtol(argv[++i], nullptr, 10);
      if (v < 0 || v > 1024) return usage();
      opt.det_overlap = static_cast<std::uint32_t>(v);
    } else if (a == "--rec-budget" && has_value) {
      const long v = std::strtol(argv[++i], nullptr, 10);
      if (v < 0) return usage();
      opt.rec_budget = static_cast<std::uint64_t>(v);
    } else if (a == "--rec-piece" && has_value) {
      const long v = std::strtol(argv[++i], nullptr, 10);
      if (v < 0) return usage();
      opt.rec_piece = static_cast<std::uint64_t>(v);
    } else if (a == "--arena" && has_value) {
      opt.arena = std::string_view(argv[++i]) == "on";
    } else if (a == "--rec-parallel" && has_value) {
      const long v = std::strtol(argv[++i], nullptr, 10);
      if (v < 1 || v > 64) return usage();
      opt.rec_parallel = static_cast<std::uint64_t>(v);
    } else if (a == "--rec-threads" && has_value) {
      const long v = std::strtol(argv[++i], nullptr, 10);
      if (v < 1 || v > 64) return usage();
      opt.rec_threads = static_cast<std::uint64_t>(v);
    } else if (a == "--unclip" && has_value) {
      const float v = std::strtof(argv[++i], nullptr);
      if (!(v > 0.5f && v < 4.0f)) return usage();
      opt.unclip = v;
    } else if (a == "--stages") {
      opt.stages = true;
    } else if (a == "--repeat" && has_value) {
      opt.repeat = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
      if (opt.repeat < 1 || opt.repeat > 1000) return usage();
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else {
      opt.images.emplace_back(a);
    }
  }
  if (opt.images.empty()) return usage();

  // Loading: the pipeline for the built-in engine, the Chinese recogniser for the system's.
  const auto load_start = Clock::now();
  std::optional<glintocr::OcrPipeline> pipeline;
  nlohmann::json config_report;
  if (opt.engine == Engine::kGlint) {
    auto profile = glintocr::find_model_profile(qel::app::kGlintProfileName);
    if (!profile) return std::fprintf(stderr, "ocr_app_bench: profile missing\n"), 1;
    if (auto ready = glintocr::ensure_models(opt.models_dir, *profile,
                                             {.det = true, .cls = false, .rec = true},
                                             glintocr::DownloadMode::offline);
        !ready) {
      std::fprintf(stderr, "ocr_app_bench: %s\n", ready.error().to_string().c_str());
      return 1;
    }
    glintocr::OcrConfig config = qel::app::glint_engine_config(
        opt.models_dir, *profile, opt.threads.value_or(qel::app::glint_thread_budget()));
    if (opt.det_type) {
      config.det->limit_type = *opt.det_type;
      config.det->limit_side_len = *opt.det_side;
    }
    if (opt.unclip) config.det->unclip_ratio = *opt.unclip;
    if (opt.rec_parallel) config.rec->parallel_runs = *opt.rec_parallel;
    if (opt.arena) config.inference.cpu_mem_arena = *opt.arena;
    if (opt.rec_piece) {
      config.rec->max_piece_width =
          *opt.rec_piece == 0 ? std::nullopt : std::optional<std::uint64_t>(*opt.rec_piece);
    }
    if (opt.rec_budget) {
      config.rec->parallel_max_pixels =
          *opt.rec_budget == 0 ? std::nullopt : std::optional<std::uint64_t>(*opt.rec_budget);
    }
    if (opt.det_strip) {
      config.det->strip_max_pixels =
          *opt.det_strip == 0 ? std::nullopt : std::optional<std::uint64_t>(*opt.det_strip);
    }
    if (opt.det_overlap) config.det->strip_overlap_rows = *opt.det_overlap;
    if (opt.rec_threads) config.rec->run_threads = *opt.rec_threads;
    if (opt.rec_batch) {
      config.rec->batch_size = *opt.rec_batch;
      config.rec->input_limits.max_batch_pixels = std::uint64_t{qel::app::kGlintRecMaxWidthPx} *
                                                  config.rec->image_shape[1] * *opt.rec_batch;
    }
    auto built = glintocr::ocr_pipeline_new(config);
    if (!built)
      return std::fprintf(stderr, "ocr_app_bench: %s\n", built.error().to_string().c_str()), 1;
    pipeline = std::move(*built);
    qel::app::release_free_memory();  // as the program does once its engine is built
    config_report = {
        {"engine", "glint"},
        {"profile", std::string(profile->name)},
        {"threads", config.inference.intra_threads},
        {"rec_batch", config.rec->batch_size},
        {"rec_parallel", config.rec->parallel_runs},
        {"rec_threads", config.rec->run_threads.value_or(config.inference.intra_threads)},
        {"unclip", config.det->unclip_ratio},
        {"det", std::string(config.det->limit_type == glintocr::LimitType::min ? "min" : "max") +
                    ":" + std::to_string(config.det->limit_side_len)},
    };
  } else {
    if (!qel::app::system_ocr().try_create_from_language("zh-Hans")) {
      std::fprintf(stderr, "ocr_app_bench: no Chinese recogniser installed\n");
      return 1;
    }
    config_report = {{"engine", "native"}};
  }
  const double load_ms = ms_since(load_start);
  const long rss_after_load = peak_rss_kib();

  int failures = 0;
  double total_ms = 0.0;
  for (const auto& path : opt.images) {
    auto png = read_file(path);
    if (!png) {
      std::fprintf(stderr, "ocr_app_bench: cannot read %s\n", path.c_str());
      ++failures;
      continue;
    }
    double best_ms = 0.0;
    qel::app::OcrLines lines;
    std::optional<glintocr::OcrTimings> best_stages;
    for (int r = 0; r < opt.repeat; ++r) {
      const auto start = Clock::now();
      std::optional<glintocr::OcrTimings> run_stages;
      if (pipeline) {
        auto rgb = qel::app::prepare_glint_image(*png);
        lines = rgb ? qel::app::recognize_in_bands(
                          *rgb,
                          [&](const glintocr::RgbImage& part) {
                            const bool whole = opt.stages && part.height == rgb->height;
                            if (whole) run_stages.emplace();
                            return qel::app::glintocr_recognize(*pipeline, part,
                                                                whole ? &*run_stages : nullptr);
                          })
                    : qel::app::OcrLines(std::unexpected(rgb.error()));
        qel::app::release_run_memory();  // as run_glintocr does before it answers
      } else {
        lines = qel::app::run_native_ocr(*png);
      }
      const double ms = ms_since(start);
      if (r == 0 || ms < best_ms) best_stages = run_stages;
      best_ms = r == 0 ? ms : std::min(best_ms, ms);
    }
    if (!lines) {
      std::fprintf(stderr, "ocr_app_bench: %s: %s\n", path.c_str(), lines.error().c_str());
      ++failures;
      continue;
    }
    total_ms += best_ms;
    nlohmann::json row{{"image", path}, {"ms", best_ms}, {"lines", *lines}};
    if (best_stages) row["stages"] = stages_json(*best_stages);
    std::printf("%s\n", row.dump().c_str());
  }
  config_report["load_ms"] = load_ms;
  config_report["images_ms"] = total_ms;
  config_report["rss_after_load_kib"] = rss_after_load;
  config_report["peak_rss_kib"] = peak_rss_kib();
  std::printf("%s\n", config_report.dump().c_str());
  return failures == 0 ? 0 : 1;
}
