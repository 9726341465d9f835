// Region crop to PNG and the scroll stitcher on full-HD frames of a text-like page.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "qel/core/region.hpp"
#include "qel/core/scroll.hpp"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
// Two full-height frames cut this many rows apart share 1080 - 240 = 840 rows, and the page needs
// 1320 rows to hold both.
constexpr std::uint32_t kShift = 240;

// A SplitMix64 step: a fixed seed gives the same sequence everywhere, so the page has the same
// pixels in each run and figures stay comparable.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Dark glyph blocks in lines of random height on a light ground; never repeats.
qel::core::RgbaImage make_page(std::uint32_t w, std::uint32_t h) {
  // 255 in every byte makes an opaque white ground; the glyph loop writes just the three colour
  // bytes, so alpha stays 255.
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4, 255);
  std::uint64_t rng = 1;
  std::uint32_t y = 0;
  std::uint64_t line = 0;
  while (y < h) {
    rng = mix(rng);
    // Glyph rows come to 12 to 21 and the gap below to 4 to 13, taken from different bits of one
    // random value.
    const std::uint32_t line_h = 12 + rng % 10;
    const std::uint32_t gap = 4 + (rng >> 8) % 10;
    ++line;
    // r counts within the line and y on the page, so both advance together; the test on y cuts the
    // last line off at the bottom edge instead of writing past the buffer.
    for (std::uint32_t r = 0; r < line_h + gap && y < h; ++r, ++y) {
      if (r >= line_h) continue;
      for (std::uint32_t x = 0; x < w; ++x) {
        // One value per block of 4 columns by 3 rows: x / 4 and r / 3 stay equal inside a block,
        // while the line number in the high bits gives each line its own pattern. Without it a
        // shift by whole lines could match as well as the true one.
        const std::uint64_t cell = mix((line << 40) ^ (std::uint64_t{x / 4} << 8) ^ (r / 3));
        // About one block in four is drawn; its grey is masked to 0 to 63, far from the white
        // ground.
        if ((cell & 3) != 0) continue;
        std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
        p[0] = p[1] = p[2] = static_cast<std::uint8_t>(cell >> 8) & 0x3f;
      }
    }
  }
  auto image = qel::core::RgbaImage::from_pixels(w, h, std::move(px));
  if (!image) throw std::logic_error("bad page");
  return std::move(*image);
}

qel::core::RgbaImage cut(const qel::core::RgbaImage& page, std::uint32_t top, std::uint32_t h) {
  // Rows lie back to back without padding, so a full-width cut is one contiguous run of bytes. top
  // + h must not exceed the page's height, as subspan does not check it.
  const auto bytes = page.pixels().subspan(page.offset(0, top), std::size_t{page.width()} * 4 * h);
  return *qel::core::RgbaImage::from_pixels(page.width(), h, {bytes.begin(), bytes.end()});
}

const qel::core::RgbaImage& page() {
  // Built at the first call and shared by the benchmarks, so none of them times the drawing.
  static const qel::core::RgbaImage p = make_page(kWidth, kHeight + kShift);
  return p;
}

void BM_FindScrollShift(benchmark::State& state) {
  const auto a = cut(page(), 0, kHeight);
  // Row y of b equals row y + 240 of a, so the true shift between the two is 240.
  const auto b = cut(page(), kShift, kHeight);
  for (auto _ : state) {
    auto e = qel::core::find_scroll_shift(a, b, kHeight - 160);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_FindScrollShift)->Unit(benchmark::kMillisecond);

// The per-frame part of the shift search.
void BM_RowSignature(benchmark::State& state) {
  const auto a = cut(page(), 0, kHeight);
  for (auto _ : state) {
    auto sig = qel::core::row_signature(a);
    benchmark::DoNotOptimize(sig.luma.data());
  }
}
BENCHMARK(BM_RowSignature)->Unit(benchmark::kMicrosecond);

void BM_StitcherPush(benchmark::State& state) {
  const auto first = cut(page(), 0, kHeight);
  const auto next = cut(page(), kShift, kHeight);
  for (auto _ : state) {
    state.PauseTiming();
    // A push changes the stitcher and consumes the frame, so each iteration needs new ones; both
    // are made while the clock is paused.
    auto stitcher = qel::core::stitcher_new(first, 12000);
    auto frame = next;
    state.ResumeTiming();
    auto outcome = qel::core::stitcher_push_frame(*stitcher, std::move(frame));
    benchmark::DoNotOptimize(outcome);
    // A push that ended any other way would time different work, so it is reported as an error
    // rather than as a figure.
    if (!outcome || !outcome->is<qel::core::PushOutcome::Appended>())
      state.SkipWithError("frame not appended");
  }
}
BENCHMARK(BM_StitcherPush)->Unit(benchmark::kMillisecond);

// A whole session: 40 pushes of 240 new rows each and the finish; the first push above pays for
// the stitched buffer's first growth, here growth is spread over the session.
void BM_StitcherSession(benchmark::State& state) {
  constexpr std::uint32_t kPushes = 40;
  // 1080 + 40 * 240 = 10680 rows, which stays under the 12000 given to the stitcher, so all 40
  // pushes have room to append.
  static const qel::core::RgbaImage tall = make_page(kWidth, kHeight + kPushes * kShift);
  std::vector<qel::core::RgbaImage> frames;
  // The bound is inclusive: 41 frames, the first to start the stitcher and 40 to push. The last
  // begins at row 9600 and ends exactly at the page's end.
  for (std::uint32_t i = 0; i <= kPushes; ++i) frames.push_back(cut(tall, i * kShift, kHeight));
  for (auto _ : state) {
    state.PauseTiming();
    // The session moves its frames away, so each iteration works on a fresh copy, made off the
    // clock.
    auto batch = frames;
    state.ResumeTiming();
    auto stitcher = qel::core::stitcher_new(std::move(batch[0]), 12000);
    for (std::uint32_t i = 1; i <= kPushes; ++i) {
      auto outcome = qel::core::stitcher_push_frame(*stitcher, std::move(batch[i]));
      if (!outcome || !outcome->is<qel::core::PushOutcome::Appended>())
        state.SkipWithError("frame not appended");
    }
    auto image = qel::core::stitcher_finish(std::move(*stitcher));
    benchmark::DoNotOptimize(image);
  }
  // Seconds per push, from the session time.
  state.counters["per_push"] = benchmark::Counter(
      kPushes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StitcherSession)->Unit(benchmark::kMillisecond);

void BM_FrameDifference(benchmark::State& state) {
  const auto a = cut(page(), 0, kHeight);
  const auto b = cut(page(), kShift, kHeight);
  for (auto _ : state) benchmark::DoNotOptimize(qel::core::frame_difference(a, b));
}
BENCHMARK(BM_FrameDifference)->Unit(benchmark::kMicrosecond);

// Argument: 0 for the whole frame, 1 for an 800 x 600 selection.
void BM_CropToPng(benchmark::State& state) {
  const auto frame = cut(page(), 0, kHeight);
  const qel::core::RegionRect rect = state.range(0) == 0
                                         ? qel::core::RegionRect{0, 0, kWidth, kHeight}
                                         : qel::core::RegionRect{400, 200, 800, 600};
  std::size_t png_bytes = 0;
  for (auto _ : state) {
    // Crop and encoding together; BM_CropRgba times the same 800 x 600 crop without the PNG, so
    // comparing the two shows what the encoding costs.
    auto png = qel::core::crop_to_png(frame.pixels(), kWidth, kHeight, rect);
    if (!png) {
      state.SkipWithError("crop failed");
      break;
    }
    png_bytes = png->size();
    benchmark::DoNotOptimize(png);
  }
  state.counters["png_bytes"] = static_cast<double>(png_bytes);
}
BENCHMARK(BM_CropToPng)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CropRgba(benchmark::State& state) {
  const auto frame = cut(page(), 0, kHeight);
  for (auto _ : state) {
    auto crop = qel::core::crop_rgba(frame.pixels(), kWidth, kHeight, {400, 200, 800, 600});
    benchmark::DoNotOptimize(crop);
  }
}
BENCHMARK(BM_CropRgba)->Unit(benchmark::kMicrosecond);

}  // namespace
