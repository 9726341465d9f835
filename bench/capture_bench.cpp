// The region capture's own work, piece by piece, on what $DISPLAY shows (bench/capture_bench.py
// puts a desktop picture or the capture pattern there): the grab of one 1920x1080 monitor, the
// frame's PNG fast and compact, its Base64, both monitors grabbed and encoded side by side as the
// program does, and a 600x500 region's crop and PNG as the screenshot's finish makes them.
// Without a display only the encodings run, on a frame drawn here.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/capture/base64.hpp"
#include "qel/core/png.hpp"
#include "qel/core/region.hpp"
#include "qel/core/rgba_image.hpp"
#include "qel/os/screen_capture.hpp"

namespace {

using qel::core::RgbaImage;

constexpr qel::os::ScreenArea kFirst{0, 0, 1920, 1080};
constexpr qel::os::ScreenArea kSecond{1920, 0, 1920, 1080};

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

qel::os::ScreenCapture& screen() {
  static auto capture = qel::os::make_screen_capture();
  return *capture;
}

// Light panels with lines of dark text-like marks: what a desktop gives the encoder.
RgbaImage drawn_frame() {
  auto image = RgbaImage::filled(1920, 1080, 238, 241, 246);
  auto px = image.pixels();
  std::uint32_t seed = 1;
  for (std::uint32_t y = 40; y < 1040; ++y) {
    if (y % 24 >= 14) continue;
    for (std::uint32_t x = 60; x < 1860; ++x) {
      seed = seed * 1103515245u + 12345u;
      if ((seed >> 16) % 3 != 0) continue;
      auto* p = px.data() + image.offset(x, y);
      p[0] = p[1] = p[2] = static_cast<std::uint8_t>(30 + (seed >> 24) % 40);
    }
  }
  return image;
}

const RgbaImage& frame() {
  static const RgbaImage f = [] {
    if (have_display()) {
      auto grabbed = screen().capture(kSecond);
      if (grabbed) return std::move(*grabbed);
    }
    return drawn_frame();
  }();
  return f;
}

void BM_GrabMonitor(benchmark::State& state) {
  if (!have_display()) {
    state.SkipWithError("no DISPLAY");
    return;
  }
  for (auto _ : state) {
    auto image = screen().capture(kSecond);
    if (!image) throw std::runtime_error(image.error().chain());
    benchmark::DoNotOptimize(image->pixels().data());
  }
}
BENCHMARK(BM_GrabMonitor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeFrame(benchmark::State& state) {
  const auto effort =
      state.range(0) == 0 ? qel::core::PngEffort::Fast : qel::core::PngEffort::Compact;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = qel::core::encode_png(frame(), effort);
    bytes = png->size();
    benchmark::DoNotOptimize(png->data());
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
  state.SetLabel(effort == qel::core::PngEffort::Fast ? "fast" : "compact");
}
BENCHMARK(BM_EncodeFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Base64OfFramePng(benchmark::State& state) {
  const auto png = *qel::core::encode_png(frame(), qel::core::PngEffort::Fast);
  for (auto _ : state) benchmark::DoNotOptimize(qel::app::base64_encode(png).data());
}
BENCHMARK(BM_Base64OfFramePng)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the capture task waits for: each monitor grabbed, encoded fast and put in Base64 on a
// thread of its own.
void BM_BothMonitorsGrabbedAndEncoded(benchmark::State& state) {
  if (!have_display()) {
    state.SkipWithError("no DISPLAY");
    return;
  }
  for (auto _ : state) {
    std::vector<std::thread> jobs;
    for (const auto& area : {kFirst, kSecond}) {
      jobs.emplace_back([area] {
        auto image = screen().capture(area);
        if (!image) return;
        auto png = qel::core::encode_png(*image, qel::core::PngEffort::Fast);
        benchmark::DoNotOptimize(qel::app::base64_encode(*png).data());
      });
    }
    for (auto& j : jobs) j.join();
  }
}
BENCHMARK(BM_BothMonitorsGrabbedAndEncoded)->Unit(benchmark::kMillisecond)->UseRealTime();

// The screenshot's finish without the clipboard: the region's rows copied, its PNG (compact,
// kept as the latest screenshot) and Base64.
void BM_Region600x500CropAndPng(benchmark::State& state) {
  const auto& f = frame();
  for (auto _ : state) {
    auto crop = qel::core::crop_rgba(f.pixels(), f.width(), f.height(), {300, 200, 600, 500});
    auto png = qel::core::encode_png(*crop);
    benchmark::DoNotOptimize(qel::app::base64_encode(*png).data());
  }
}
BENCHMARK(BM_Region600x500CropAndPng)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
