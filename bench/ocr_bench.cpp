// Runs the OCR pipeline, configured as the application configures it, over PNG files and prints
// the recognised text, every stage time, the model load time and the peak memory.
//
//   ocr_bench [--text] [--repeat N] [--models DIR] [--threads N] IMAGE.png...
//
// --text prints only the recognised lines, one per line, in order, for scripts (the build
// information that every run starts with goes to stderr then).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glintocr/config.hpp>
#include <glintocr/model.hpp>
#include <glintocr/pipeline.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "build_info.hpp"
#include "png_rgb.hpp"

namespace {

using glintocr::OcrTimings;

// kReport prints everything to stdout, while kTextOnly keeps stdout to the recognised lines and
// sends the build information to stderr.
enum class OutputMode { kReport, kTextOnly };

// These defaults hold when an option is absent. Only images has no usable default: main ends with
// the usage text when it stays empty.
struct Options {
  OutputMode mode = OutputMode::kReport;
  int repeat = 1;
  std::uint64_t threads = 1;
  std::string models_dir = GLINTOCR_BENCH_MODELS_DIR;
  std::vector<std::string> images;
};

int usage() {
  std::fprintf(
      stderr, "usage: ocr_bench [--text] [--repeat N] [--models DIR] [--threads N] IMAGE.png...\n");
  return 2;
}

// Accepts text only when strtol consumes all of it and the value lies in min..max, so "12x", ""
// and "0" with a min of 1 are refused. An overflowing number comes back from strtol clamped to the
// limits of long and then fails the range test. On failure out keeps its old value.
bool parse_count(const char* text, long min, long max, long& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

long peak_rss_kib() {
  // ru_maxrss is a high-water mark for the whole process, so the figure covers model loading and
  // every image together and cannot be split per image.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // KiB on Linux
}

void print_timings(const OcrTimings& t, int runs) {
  // The divisor is the repeat count, which parse_count keeps at 1 or more, so the division is
  // never by zero. A stage summed to 30 ms over 4 runs prints as 7.500.
  const double n = runs;
  std::printf("  prepare_ms          %10.3f\n", t.prepare_ms / n);
  std::printf("  det_preprocess_ms   %10.3f\n", t.det_preprocess_ms / n);
  std::printf("  det_inference_ms    %10.3f\n", t.det_inference_ms / n);
  std::printf("  det_postprocess_ms  %10.3f\n", t.det_postprocess_ms / n);
  std::printf("  crop_ms             %10.3f\n", t.crop_ms / n);
  std::printf("  cls_preprocess_ms   %10.3f\n", t.cls_preprocess_ms / n);
  std::printf("  cls_inference_ms    %10.3f\n", t.cls_inference_ms / n);
  std::printf("  cls_postprocess_ms  %10.3f\n", t.cls_postprocess_ms / n);
  std::printf("  rec_preprocess_ms   %10.3f\n", t.rec_preprocess_ms / n);
  std::printf("  rec_inference_ms    %10.3f\n", t.rec_inference_ms / n);
  std::printf("  rec_postprocess_ms  %10.3f\n", t.rec_postprocess_ms / n);
  std::printf("  assemble_ms         %10.3f\n", t.assemble_ms / n);
  std::printf("  total_ms            %10.3f\n", t.total_ms / n);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  // An option with a missing or refused value matches none of the value branches and falls through
  // to the '-' test. So "--repeat 0" and a trailing "--models" both end in the usage text with
  // exit code 2.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    long v = 0;
    if (a == "--text") {
      opt.mode = OutputMode::kTextOnly;
    } else if (a == "--repeat" && i + 1 < argc && parse_count(argv[i + 1], 1, 1000, v)) {
      // The extra ++i steps over the value, which would otherwise be read as an image path on the
      // next turn. The limit of 1000 keeps the cast to int exact.
      opt.repeat = static_cast<int>(v), ++i;
    } else if (a == "--threads" && i + 1 < argc && parse_count(argv[i + 1], 1, 256, v)) {
      opt.threads = static_cast<std::uint64_t>(v), ++i;
    } else if (a == "--models" && i + 1 < argc) {
      opt.models_dir = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      // Because of this branch an image whose path starts with '-' must be given in another form,
      // such as "./-a.png".
      return usage();
    } else {
      opt.images.emplace_back(a);
    }
  }
  if (opt.images.empty()) return usage();
  const bool report = opt.mode == OutputMode::kReport;
  // Text mode keeps stdout to the recognised lines alone.
  qel::bench::print_build_info(report ? stdout : stderr);

  // The clock starts before the profile lookup and stops after the pipeline exists, so load_ms
  // covers lookup, model check and pipeline creation in one figure.
  const auto load_start = std::chrono::steady_clock::now();
  const auto profile = glintocr::find_model_profile(glintocr::kPinnedProfileName);
  if (!profile) {
    std::fprintf(stderr, "ocr_bench: profile %s is not built in\n",
                 std::string(glintocr::kPinnedProfileName).c_str());
    return 1;
  }
  // The set of models asked for here has to agree with the pipeline configuration below: cls is
  // left out in both places. Offline mode is requested, and an error ends the run before any image
  // is read.
  if (auto ready = glintocr::ensure_models(opt.models_dir, *profile,
                                           {.det = true, .cls = false, .rec = true},
                                           glintocr::DownloadMode::offline);
      !ready) {
    std::fprintf(stderr, "ocr_bench: %s\n", ready.error().to_string().c_str());
    return 1;
  }
  glintocr::OcrConfig cfg = glintocr::config_from_profile(opt.models_dir, *profile);
  cfg.pipeline.use_cls = false;
  // The thread count must be in cfg before ocr_pipeline_new, which is handed the configuration
  // once for all images.
  cfg.inference.intra_threads = opt.threads;
  auto pipeline = glintocr::ocr_pipeline_new(cfg);
  if (!pipeline) {
    std::fprintf(stderr, "ocr_bench: %s\n", pipeline.error().to_string().c_str());
    return 1;
  }
  const double load_ms = glintocr::elapsed_ms_since(load_start);
  if (report) {
    std::printf("profile %s, intra threads %llu, repeat %d\n", std::string(profile->name).c_str(),
                static_cast<unsigned long long>(opt.threads), opt.repeat);
    std::printf("model load (verify + sessions): %.3f ms\n", load_ms);
  }

  // A failed image is counted and skipped while the rest still run; a single failure is enough for
  // exit code 1.
  int failures = 0;
  OcrTimings all;
  for (const auto& path : opt.images) {
    std::string err;
    auto image = glintocr::testing::load_png_rgb(path, &err);
    if (!image) {
      std::fprintf(stderr, "ocr_bench: %s\n", err.c_str());
      ++failures;
      continue;
    }
    // sum is fresh for each image and joins all only after every repeat has succeeded, so a
    // half-measured image does not distort the totals.
    OcrTimings sum;
    std::vector<glintocr::OcrItem> items;
    bool ok = true;
    for (int r = 0; r < opt.repeat && ok; ++r) {
      auto out = glintocr::ocr_pipeline_run(*pipeline, *image, glintocr::CancelHandle{});
      if (!out) {
        std::fprintf(stderr, "ocr_bench: %s: %s\n", path.c_str(), out.error().to_string().c_str());
        ok = false;
        break;
      }
      sum += out->timings;
      // Each run replaces the items of the one before, so the text printed below is that of the
      // last run, once, whatever the repeat count.
      items = std::move(out->items);
    }
    if (!ok) {
      ++failures;
      continue;
    }
    all += sum;
    if (!report) {
      for (const auto& item : items) std::printf("%s\n", item.text.c_str());
      continue;
    }
    std::printf("\n== %s (%ux%u): %zu lines\n", path.c_str(), image->width, image->height,
                items.size());
    for (const auto& item : items)
      std::printf("  | %s   [score %.3f]\n", item.text.c_str(), item.score);
    std::printf("  stage times, mean of %d run(s):\n", opt.repeat);
    print_timings(sum, opt.repeat);
  }
  if (report) {
    std::printf("\nall images, mean per run:\n");
    // all holds the sums of every successful image, yet it is divided by the repeat count alone.
    // The result is the time of one pass over the whole set, not a mean per image: images
    // averaging 20 ms and 30 ms give 50 ms.
    print_timings(all, opt.repeat);
    std::printf("peak memory (ru_maxrss): %ld KiB\n", peak_rss_kib());
  }
  return failures == 0 ? 0 : 1;
}
