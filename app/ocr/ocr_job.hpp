// The OCR job and engine choice with the engines as values, so that the choice and the delivery
// can be driven with stand-in engines.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "app/ocr/ocr.hpp"

namespace qel::app {

inline constexpr std::string_view kModelNoticeText =
    "首次使用 GlintOCR 需要下载本地模型，识别会稍慢";

struct OcrEngines {
  // The built-in engine: PNG bytes and the model folder.
  std::function<std::expected<std::vector<std::string>, std::string>(std::span<const std::uint8_t>,
                                                                     const std::filesystem::path&)>
      glint;
  // The system's OCR: PNG bytes.
  std::function<std::expected<std::vector<std::string>, std::string>(std::span<const std::uint8_t>)>
      native;
};

// The program's engines: run_glintocr and run_native_ocr.
OcrEngines default_ocr_engines();

// True when the built-in engine may be used and `models_dir` is missing, unreadable or empty.
bool needs_model_notice(OcrEnginePreference preference, const std::filesystem::path& models_dir);

std::expected<std::vector<std::string>, std::string> recognize_text_with(
    std::span<const std::uint8_t> png, OcrEnginePreference preference,
    const std::filesystem::path& models_dir, const OcrEngines& engines);

void run_ocr_job_with(const AppHandle& app, std::vector<std::uint8_t> png, OcrEngines engines);

}  // namespace qel::app
