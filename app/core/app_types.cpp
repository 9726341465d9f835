/*
 * Maps the enums to fixed text names and, for capture modes, back again. The returned views point
 * at string literals, so they stay valid for the whole run.
 */
#include "app/core/app_types.hpp"

namespace qel::app {

std::string_view to_string(CaptureMode mode) {
  switch (mode) {
    case CaptureMode::Screenshot:
      return "screenshot";
    case CaptureMode::Ocr:
      return "ocr";
    case CaptureMode::ScrollScreenshot:
      return "scroll_screenshot";
    case CaptureMode::ScrollOcr:
      return "scroll_ocr";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "screenshot";
}

CaptureMode capture_mode_from_string(std::string_view name) {
  if (name == "ocr") return CaptureMode::Ocr;
  if (name == "scroll_screenshot") return CaptureMode::ScrollScreenshot;
  if (name == "scroll_ocr") return CaptureMode::ScrollOcr;
  // Takes "screenshot" itself as well as unknown text; the comparison is exact, so "OCR" also
  // lands here.
  return CaptureMode::Screenshot;
}

std::string_view to_string(VoiceState state) {
  switch (state) {
    case VoiceState::Idle:
      return "idle";
    case VoiceState::Recording:
      return "recording";
    case VoiceState::Processing:
      return "processing";
  }
  return "idle";
}

std::string_view to_string(ToastLevel level) {
  switch (level) {
    case ToastLevel::Info:
      return "info";
    case ToastLevel::Warn:
      return "warn";
    case ToastLevel::Error:
      return "error";
  }
  return "info";
}

}  // namespace qel::app
