// Text recognition in the application: the OCR job the region capture starts and the one
// recognition entry that the scrolling capture calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/app_types.hpp"
#include "app/core/settings.hpp"

namespace qel::app {

// Recognises `png` and delivers the text (clipboard, result window) or a toast. Any thread;
// returns at once (the job runs as a task).
void run_ocr_job(const AppHandle& app, std::vector<std::uint8_t> png);

// The lines of `png`, in the engine's order, or one error text for the user. Blocking.
std::expected<std::vector<std::string>, std::string> recognize_text(
    const std::vector<std::uint8_t>& png, OcrEnginePreference preference,
    const std::filesystem::path& models_dir);

}  // namespace qel::app
