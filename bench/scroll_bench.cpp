// The work of one pass of the scrolling capture, region by region: the stitch of a frame (the
// shift search and the append), the settle check between two grabs, the grab of the region
// from the X server (when $DISPLAY is set), and the PNG encoding of a long result. The waits
// of a pass (90 ms after the wheel, 55 ms per settle poll) come on top; bench/scroll_bench.py
// measures whole sessions in the program.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel/core/png.hpp"
#include "qel/core/rgba_image.hpp"
#include "qel/core/scroll.hpp"
#include "qel/os/screen_capture.hpp"

namespace {

using qel::core::RgbaImage;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Lines of dark glyph blocks on a light ground, as a page of text looks to the stitcher.
RgbaImage make_page(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4, 250);
  std::uint64_t rng = 7;
  std::uint32_t y = 0;
  std::uint64_t line = 0;
  while (y < h) {
    rng = mix(rng);
    const std::uint32_t line_h = 14 + rng % 8;
    const std::uint32_t gap = 6 + (rng >> 8) % 12;
    const std::uint32_t indent = 40 + (rng >> 16) % 200;
    const std::uint32_t length = w / 3 + (rng >> 24) % (w / 2);
    ++line;
    for (std::uint32_t r = 0; r < line_h + gap && y < h; ++r, ++y) {
      if (r >= line_h) continue;
      for (std::uint32_t x = indent; x < std::min(w, indent + length); ++x) {
        const std::uint64_t cell = mix((line << 40) ^ (std::uint64_t{x / 3} << 8) ^ (r / 2));
        if ((cell & 3) != 0) continue;
        std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
        p[0] = p[1] = p[2] = static_cast<std::uint8_t>(cell >> 8) & 0x3f;
      }
    }
  }
  auto image = RgbaImage::from_pixels(w, h, std::move(px));
  if (!image) throw std::logic_error("bad page");
  return std::move(*image);
}

RgbaImage cut(const RgbaImage& page, std::uint32_t top, std::uint32_t h) {
  const auto bytes = page.pixels().subspan(page.offset(0, top), std::size_t{page.width()} * 4 * h);
  return *RgbaImage::from_pixels(page.width(), h, {bytes.begin(), bytes.end()});
}

struct Region {
  std::uint32_t w, h, step;
};

// Region sizes: a full-HD monitor, and the 600x500 region of an everyday selection. The step is
// what two or three wheel notches move a page.
const Region kRegions[] = {{1920, 1080, 240}, {600, 500, 120}};

void BM_StitchFrame(benchmark::State& state) {
  const Region r = kRegions[state.range(0)];
  const RgbaImage page = make_page(r.w, r.h + r.step);
  const RgbaImage first = cut(page, 0, r.h);
  const RgbaImage next = cut(page, r.step, r.h);
  for (auto _ : state) {
    state.PauseTiming();
    auto stitcher = qel::core::stitcher_new(first, 12000);
    RgbaImage frame = next;
    state.ResumeTiming();
    auto outcome = qel::core::stitcher_push_frame(*stitcher, std::move(frame));
    if (!outcome || !outcome->is<qel::core::PushOutcome::Appended>()) {
      state.SkipWithError("the frame was not appended");
      break;
    }
    benchmark::DoNotOptimize(outcome);
  }
  state.SetLabel(std::to_string(r.w) + "x" + std::to_string(r.h));
}
BENCHMARK(BM_StitchFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SettleCheck(benchmark::State& state) {
  const Region r = kRegions[state.range(0)];
  const RgbaImage page = make_page(r.w, r.h + 2);
  const RgbaImage a = cut(page, 0, r.h);
  const RgbaImage b = cut(page, 2, r.h);
  for (auto _ : state) benchmark::DoNotOptimize(qel::core::frame_difference(a, b));
  state.SetLabel(std::to_string(r.w) + "x" + std::to_string(r.h));
}
BENCHMARK(BM_SettleCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One grab of the region from the X server, as every settle poll makes it (its own
// connection, MIT-SHM). Needs a display of at least 1920x1080.
void BM_GrabRegion(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no $DISPLAY (run under xvfb-run -s '-screen 0 1920x1080x24')");
    return;
  }
  const Region r = kRegions[state.range(0)];
  auto capture = qel::os::make_screen_capture();
  for (auto _ : state) {
    auto frame = capture->capture(qel::os::ScreenArea{0, 0, r.w, r.h});
    if (!frame) {
      state.SkipWithError(frame.error().chain().c_str());
      break;
    }
    benchmark::DoNotOptimize(frame);
  }
  state.SetLabel(std::to_string(r.w) + "x" + std::to_string(r.h));
}
BENCHMARK(BM_GrabRegion)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The long image of a page ten full-HD screens long, as the scrolling screenshot encodes it
// (the latest screenshot keeps these bytes, saved as they are) and as scrolling OCR does.
void BM_EncodeLongImage(benchmark::State& state) {
  static const RgbaImage tall = make_page(1920, 10800);
  const auto effort =
      state.range(0) == 0 ? qel::core::PngEffort::Compact : qel::core::PngEffort::Fast;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = qel::core::encode_png(tall, effort);
    if (!png) {
      state.SkipWithError(png.error().c_str());
      break;
    }
    bytes = png->size();
  }
  state.SetLabel(std::string(state.range(0) == 0 ? "compact" : "fast") + ", 1920x10800, " +
                 std::to_string(bytes / 1024) + " KiB");
}
BENCHMARK(BM_EncodeLongImage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
