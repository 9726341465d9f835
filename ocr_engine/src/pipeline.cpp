/*
 * Loads the enabled OCR stages and runs them over one image: fit and pad, detect boxes, cut crops,
 * classify orientation, recognize text, then filter into items. Items, crops, transforms and
 * results are matched by index, so no step may drop or reorder entries before assemble_items
 * filters them at the end. Detection works in the resized and padded image, and quads are mapped
 * back to source pixels only after the crops are cut. Failures come back as OcrError, and
 * cancellation is polled between steps and inside loops.
 */
#include <chrono>
#include <glintocr/pipeline.hpp>
#include <new>
#include <utility>

namespace glintocr {

namespace {

using Clock = std::chrono::steady_clock;

// Returns from the enclosing function, so it fits only where the return type accepts
// std::unexpected with the cancel error. `check_` is scoped to the if, which lets one function use
// the macro repeatedly.
#define GLINTOCR_CHECK(cancel)                                                           \
  do {                                                                                   \
    if (auto check_ = (cancel).check(); !check_) return std::unexpected(check_.error()); \
  } while (false)

}  // namespace

std::vector<OcrItem> boxes_to_items(std::vector<DetectedBox> boxes) {
  std::vector<OcrItem> items;
  items.reserve(boxes.size());
  for (const DetectedBox& b : boxes) {
    OcrItem item;
    item.quad = b.points;
    item.det_score = b.score;
    items.push_back(std::move(item));
  }
  return items;
}

// Joins each item with the result at the same index and moves out those that pass the filters,
// keeping their order. The walk stops at the shorter list: with 5 items and 3 results, the last 2
// items are left out.
std::expected<std::vector<OcrItem>, OcrError> assemble_items(
    std::vector<OcrItem> items, std::vector<RecResult> results,
    std::span<const std::optional<CropTransform>> transforms, ScoreFilter filter, float text_score,
    const CancelHandle& cancel) {
  GLINTOCR_CHECK(cancel);
  std::vector<OcrItem> kept;
  kept.reserve(items.size());
  for (std::size_t k = 0; k < items.size() && k < results.size(); ++k) {
    GLINTOCR_CHECK(cancel);
    RecResult& result = results[k];
    if (is_unicode_blank(result.text)) continue;
    // The threshold itself passes: with text_score 0.5, a score of 0.5 is kept and 0.49 is
    // dropped. A run without a detector passes kSkip, so its whole-image text is dropped only when
    // blank.
    if (filter == ScoreFilter::kApply && result.score < text_score) continue;
    OcrItem& item = items[k];
    if (result.char_spans) {
      // Character quads can only be computed through the crop's transform, so a missing one fails
      // the whole call instead of returning an item without its spans.
      if (k >= transforms.size() || !transforms[k]) {
        return std::unexpected(OcrError::runtime(RuntimeErrorKind::Inference,
                                                 "recognition crop transform is missing"));
      }
      const CropTransform& t = *transforms[k];
      // The same angle goes into the mapping and into each character quad, so the two agree. An
      // item without an orientation counts as 0.
      const std::uint16_t angle = item.orientation ? item.orientation->angle : 0;
      ItemCharSpans spans;
      spans.mapping = map_to_source(t, angle);
      spans.chars.reserve(result.char_spans->spans.size());
      for (const CharSpan& s : result.char_spans->spans) {
        CharBox box;
        // Assigns just the CharSpan base of the box; the quad is then computed from the span's
        // start and end.
        static_cast<CharSpan&>(box) = s;
        box.quad = char_span_quad(t, s.start, s.end, angle);
        spans.chars.push_back(box);
      }
      spans.batch_width = result.char_spans->batch_width;
      spans.resized_width = result.char_spans->resized_width;
      spans.time_steps = result.char_spans->time_steps;
      item.char_spans = std::move(spans);
    }
    item.text = std::move(result.text);
    item.score = result.score;
    kept.push_back(std::move(item));
  }
  return kept;
}

// Validation comes first, so a bad config fails before a model is loaded. The first stage that
// fails ends the call, and stages loaded before it are destroyed with the local pipeline.
std::expected<OcrPipeline, OcrError> ocr_pipeline_new(OcrConfig config,
                                                      std::optional<OcrRuntime> runtime) try {
  if (auto v = with_context(validate_engine_config(config), "invalid OCR config"); !v) {
    return std::unexpected(std::move(v.error()));
  }
  OcrPipeline pipeline;
  const InferenceConfig& inference = config.inference;
  // A stage that is switched off leaves its member empty, and ocr_pipeline_run branches on that
  // rather than on the use_ flags.
  if (config.pipeline.use_det) {
    if (!config.det)
      return std::unexpected(
          OcrError::invalid_config("pipeline.use_det is true but [det] config is missing"));
    auto det = with_context(load_detector(*config.det, inference, runtime),
                            "failed to initialize detection stage");
    if (!det) return std::unexpected(std::move(det.error()));
    pipeline.det = std::move(*det);
  }
  if (config.pipeline.use_cls) {
    if (!config.cls)
      return std::unexpected(
          OcrError::invalid_config("pipeline.use_cls is true but [cls] config is missing"));
    auto cls = with_context(load_classifier(*config.cls, inference, runtime),
                            "failed to initialize classification stage");
    if (!cls) return std::unexpected(std::move(cls.error()));
    pipeline.cls = std::move(*cls);
  }
  if (config.pipeline.use_rec) {
    if (!config.rec)
      return std::unexpected(
          OcrError::invalid_config("pipeline.use_rec is true but [rec] config is missing"));
    auto rec = with_context(load_recognizer(*config.rec, inference, runtime),
                            "failed to initialize recognition stage");
    if (!rec) return std::unexpected(std::move(rec.error()));
    pipeline.rec = std::move(*rec);
  }
  // Must stay after the loaders, since `inference` refers into config and would otherwise read a
  // moved-from object.
  pipeline.config = std::move(config);
  return pipeline;
} catch (const std::bad_alloc&) {
  return std::unexpected(
      OcrError::runtime(RuntimeErrorKind::Session, "out of memory while loading the OCR models"));
}

std::expected<OcrPipeline, OcrError> new_with_runtime(OcrConfig config, OcrRuntime runtime) {
  return ocr_pipeline_new(std::move(config), std::move(runtime));
}

// Without a detector the whole image becomes a single item; without a recognizer the run ends
// after the boxes are mapped, and the classifier is not used.
std::expected<OcrOutput, OcrError> ocr_pipeline_run(const OcrPipeline& pipeline,
                                                    const RgbImage& image,
                                                    const CancelHandle& cancel) try {
  const auto total_start = Clock::now();
  GLINTOCR_CHECK(cancel);
  if (image.width == 0 || image.height == 0) {
    return std::unexpected(
        OcrError::invalid_input("invalid image: width and height must be greater than 0"));
  }
  // The cast widens the product before multiplying: 40000 x 40000 x 3 is 4,800,000,000, more than
  // 32 bits hold. A buffer larger than needed is accepted.
  if (image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * kRgbChannels) {
    return std::unexpected(
        OcrError::invalid_input("invalid image: pixel buffer is smaller than width * height * 3"));
  }
  const OcrConfig& cfg = pipeline.config;
  const bool want_spans = pipeline.rec && cfg.rec && cfg.rec->return_char_spans;
  const std::uint32_t W = image.width;
  const std::uint32_t H = image.height;

  OcrOutput out;
  std::vector<OcrItem> items;
  std::vector<RgbImage> crops;
  // Indexed by item, so a dropped item never shifts the transform of the ones after it.
  std::vector<std::optional<CropTransform>> transforms;

  if (!pipeline.det) {
    OcrItem whole;
    // Corners lie on the outermost pixels: a 100 x 50 image gives x from 0 to 99 and y from 0 to
    // 49. The zero-size check above keeps W - 1 from wrapping.
    const float x1 = static_cast<float>(W - 1);
    const float y1 = static_cast<float>(H - 1);
    whole.quad = {Point{0.0f, 0.0f}, Point{x1, 0.0f}, Point{x1, y1}, Point{0.0f, y1}};
    items.push_back(std::move(whole));
    crops.push_back(image);
    if (want_spans) transforms.emplace_back(CropTransform::identity(W, H));
  } else {
    GLINTOCR_CHECK(cancel);
    const auto prep_start = Clock::now();
    auto fitted = fit_side_limits(image, cfg.min_side_len, cfg.max_side_len);
    if (!fitted) return std::unexpected(std::move(fitted.error()));
    auto padded = pad_vertically(fitted->image.get(), cfg.width_height_ratio, cfg.min_height);
    if (!padded) return std::unexpected(std::move(padded.error()));
    out.timings.prepare_ms = elapsed_ms_since(prep_start);
    // This reference is reached through padded, which was built from fitted, so both must live
    // until the crops are cut.
    const RgbImage& prepared = padded->image.get();
    const float rx = fitted->rx;
    const float ry = fitted->ry;
    const std::uint32_t pad_rows = padded->rows_added;

    auto detected = detect_text_boxes(*pipeline.det, prepared, cancel);
    if (!detected) return std::unexpected(std::move(detected.error()));
    out.timings += detected->timings;
    items = boxes_to_items(std::move(detected->boxes));

    const auto crop_start = Clock::now();
    if (want_spans) transforms.reserve(items.size());
    if (pipeline.rec) {
      crops.reserve(items.size());
      const auto request = want_spans ? CropTransformRequest::Build : CropTransformRequest::Skip;
      // Crops are cut while quads are still in prepared-image coordinates, so this loop must run
      // before the next one rewrites them.
      for (const OcrItem& item : items) {
        GLINTOCR_CHECK(cancel);
        auto region = crop_text_region(prepared, item.quad, request);
        if (!region) return std::unexpected(std::move(region.error()));
        crops.push_back(std::move(region->crop));
        if (want_spans) {
          if (region->transform) build_crop_transform(*region->transform, rx, ry, pad_rows, W, H);
          // An absent transform is pushed too, which keeps transforms[k] paired with items[k].
          transforms.push_back(std::move(region->transform));
        }
      }
    }
    const float rows_f = static_cast<float>(pad_rows);
    for (OcrItem& item : items) {
      GLINTOCR_CHECK(cancel);
      for (Point& p : item.quad) {
        // Padding comes off before scaling because pad_rows counts rows of the resized image. With
        // pad_rows 20, ry 2 and y 50, the source y is (50 - 20) * 2 = 60; scaling first would give
        // 80.
        if (pad_rows > 0) p.y -= rows_f;
        p.x *= rx;
        p.y *= ry;
      }
      // A corner inside the top padding has a negative y by now, so the quad is clamped to the
      // source size.
      clamp_quad(item.quad, W, H);
    }
    out.timings.crop_ms = elapsed_ms_since(crop_start);
  }

  GLINTOCR_CHECK(cancel);
  if (!pipeline.rec) {
    out.items = std::move(items);
    out.timings.total_ms = elapsed_ms_since(total_start);
    return out;
  }

  if (pipeline.cls) {
    auto classified = classify_crops(*pipeline.cls, std::move(crops), cancel);
    if (!classified) return std::unexpected(std::move(classified.error()));
    out.timings += classified->timings;
    // The crops were moved into the classifier, so recognition has to read the ones it hands back.
    crops = std::move(classified->crops);
    for (std::size_t k = 0; k < items.size() && k < classified->orientations.size(); ++k) {
      items[k].orientation = std::move(classified->orientations[k]);
    }
  }

  auto recognized = recognize_crops(*pipeline.rec, crops, cancel);
  if (!recognized) return std::unexpected(std::move(recognized.error()));
  out.timings += recognized->timings;
  crops.clear();

  const auto assemble_start = Clock::now();
  auto assembled = assemble_items(std::move(items), std::move(recognized->results), transforms,
                                  pipeline.det ? ScoreFilter::kApply : ScoreFilter::kSkip,
                                  cfg.text_score, cancel);
  if (!assembled) return std::unexpected(std::move(assembled.error()));
  out.items = std::move(*assembled);
  out.timings.assemble_ms = elapsed_ms_since(assemble_start);
  out.timings.total_ms = elapsed_ms_since(total_start);
  return out;
} catch (const std::bad_alloc&) {
  return std::unexpected(
      OcrError::runtime(RuntimeErrorKind::Inference, "out of memory during OCR"));
}

// The cancel handle is local, so a caller has no way to stop this run. Timings are discarded and
// only the items are returned.
std::expected<std::vector<OcrItem>, OcrError> ocr_run_once(const OcrPipeline& pipeline,
                                                           const RgbImage& image) {
  const CancelHandle cancel;
  auto out = ocr_pipeline_run(pipeline, image, cancel);
  if (!out) return std::unexpected(std::move(out.error()));
  return std::move(out->items);
}

}  // namespace glintocr
