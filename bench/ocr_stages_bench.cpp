// The pixel and geometry work of the OCR stages on full-HD sized inputs, without models:
// detector resize and normalisation, DB post-processing of a page-like map, perspective crops,
// and the classifier's batch tensor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <glintocr/cls.hpp>
#include <glintocr/db_postprocess.hpp>
#include <glintocr/det.hpp>
#include <glintocr/geometry.hpp>
#include <glintocr/image_ops.hpp>
#include <vector>

namespace {

using namespace glintocr;

// A page-like image: light background, dark bars where lines of text would be.
RgbImage page(std::uint32_t w, std::uint32_t h) {
  RgbImage image = RgbImage::black(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Each bar is 24 rows high (rows 20 to 43 of every 60) and up to 340 pixels wide in every
      // 400. The last term leaves a third of the 7 by 5 cells light, so a bar has inner edges
      // instead of being solid. A 1080-row page holds 18 rows of bars.
      const bool ink =
          (y % 60) >= 20 && (y % 60) < 44 && (x % 400) < 340 && ((x / 7 + y / 5) % 3 != 0);
      std::uint8_t* p = image.pixel(x, y);
      // The background runs from 230 to 249, which fits in a byte and keeps it from being one flat
      // value.
      p[0] = p[1] = p[2] = ink ? 30 : static_cast<std::uint8_t>(230 + (x + y) % 20);
    }
  }
  return image;
}

// A probability map with one text-line block every 32 rows, four to a row.
FloatArray page_map(std::uint32_t w, std::uint32_t h) {
  // The shape order is the one offset4 is indexed with below: batch, channel, row, column. Pixels
  // outside the blocks stay at zero.
  FloatArray map = FloatArray::zeros({1, 1, h, w});
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Full blocks are 280 by 14 pixels with 40 columns and 18 rows between them. At 1312 by 736
      // that makes 23 rows of four, and the 32 columns left over hold a further strip 22 pixels
      // wide at the right edge of each row.
      if ((y % 32) >= 8 && (y % 32) < 22 && (x % 320) >= 10 && (x % 320) < 290) {
        map.data[map.offset4(0, 0, y, x)] = 0.8f + 0.1f * static_cast<float>((x * 7 + y) % 3);
      }
    }
  }
  return map;
}

void BM_DetResize1080p(benchmark::State& state) {
  // The page is built before the loop, so only the resize is timed.
  const RgbImage image = page(1920, 1080);
  for (auto _ : state) {
    auto resized = resize_for_detection(image, 736, LimitType::min, DetInputLimits{});
    benchmark::DoNotOptimize(resized->get().pixels.data());
  }
}
BENCHMARK(BM_DetResize1080p)->Unit(benchmark::kMillisecond);

void BM_DetNormalize(benchmark::State& state) {
  // A 1920 by 1080 page scaled to a height of 736 is about 1308 wide; 1312 is the nearest multiple
  // of 32.
  const RgbImage image = page(1312, 736);
  const CancelHandle cancel;
  for (auto _ : state) {
    auto t = normalize_for_detection(image, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, cancel);
    benchmark::DoNotOptimize(t->data.data());
  }
}
BENCHMARK(BM_DetNormalize)->Unit(benchmark::kMillisecond);

void BM_DbPostprocessPage(benchmark::State& state) {
  const FloatArray map = page_map(1312, 736);
  const CancelHandle cancel;
  std::size_t boxes = 0;
  for (auto _ : state) {
    auto out = db_postprocess(map, DbParams{}, 1920, 1080, cancel);
    boxes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  // The input never changes, so the count from the last iteration stands for all; a changed number
  // means the timings cover different work.
  state.counters["boxes"] = static_cast<double>(boxes);
}
BENCHMARK(BM_DbPostprocessPage)->Unit(benchmark::kMillisecond);

void BM_CropTextLine(benchmark::State& state) {
  const RgbImage image = page(1920, 1080);
  // The corners are fractional and the top edge rises 7.25 pixels over its length, so the region,
  // about 712 by 44, cannot be copied out as straight rows.
  const Quad quad = {Point{100.5f, 212.25f}, Point{812, 205}, Point{813, 249.5f}, Point{101, 256}};
  for (auto _ : state) {
    auto crop = crop_text_region(image, quad, CropTransformRequest::Build);
    benchmark::DoNotOptimize(crop->crop.pixels.data());
  }
}
BENCHMARK(BM_CropTextLine)->Unit(benchmark::kMicrosecond);

void BM_ClsBatchTensor(benchmark::State& state) {
  const RgbImage line = page(712, 44);
  for (auto _ : state) {
    // The tensor is allocated inside the loop, so zeroing its 165,888 floats is part of the
    // figure. The slot loop below must stay within the first dimension, 6.
    FloatArray tensor = FloatArray::zeros({6, 3, 48, 192});
    for (std::size_t j = 0; j < 6; ++j) write_cls_slot(tensor, j, line);
    benchmark::DoNotOptimize(tensor.data.data());
  }
}
BENCHMARK(BM_ClsBatchTensor)->Unit(benchmark::kMicrosecond);

}  // namespace
