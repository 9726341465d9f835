// Placeholders of the OCR job and recognition until text recognition is built here.
#include "app/core/toasts.hpp"
#include "app/ocr/ocr.hpp"

namespace qel::app {

void run_ocr_job(const AppHandle& app, std::vector<std::uint8_t>) {
  show_toast(app, ToastLevel::Error, "OCR is not available in this build");
}

std::expected<std::vector<std::string>, std::string> recognize_text(
    const std::vector<std::uint8_t>&, OcrEnginePreference, const std::filesystem::path&) {
  return std::unexpected(std::string("OCR is not available in this build"));
}

}  // namespace qel::app
