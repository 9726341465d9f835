// The OCR job of a region capture and the engine choice behind every recognition.
#include "app/ocr/ocr_job.hpp"

#include <exception>
#include <system_error>

#include "app/core/app_state.hpp"
#include "app/core/delivery.hpp"
#include "app/core/result_window.hpp"
#include "app/core/runtime.hpp"
#include "app/core/toasts.hpp"
#include "app/ocr/glint_engine.hpp"
#include "app/ocr/native_ocr.hpp"
#include "qel/core/log.hpp"

namespace qel::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "qel_lib::ocr";

using Lines = std::expected<std::vector<std::string>, std::string>;

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The parameters are taken by value because the coroutine frame must own them: the function that
// spawned the job may return long before it finishes.
Task<void> ocr_job(AppHandle app, std::vector<std::uint8_t> png, OcrEngines engines) {
  AppState& state = app_state(app);
  const OcrEnginePreference preference =
      state.settings.with([](const Settings& s) { return s.ocr_engine; });
  fs::path models_dir = state.models_dir;
  if (needs_model_notice(preference, models_dir)) {
    show_toast(app, ToastLevel::Info, kModelNoticeText);
  }

  Lines result;
  std::exception_ptr failure;
  try {
    auto job = [png = std::move(png), preference, models_dir = std::move(models_dir),
                engines = std::move(engines)]() mutable {
      return recognize_text_with(png, preference, models_dir, engines);
    };
    result = co_await runtime().blocking(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  // Must be tested before result: after an exception result still holds its default, a successful
  // empty list, and would be reported as an image without text.
  if (failure) {
    show_toast(app, ToastLevel::Error, "OCR 失败：" + describe(failure));
    co_return;
  }
  if (!result) {
    show_toast(app, ToastLevel::Error, "OCR 失败：" + result.error());
    co_return;
  }
  if (result->empty()) {
    show_toast(app, ToastLevel::Info, "未识别到文字");
    co_return;
  }
  // The delivery task gets its own copy of the text, since the original is moved into the result
  // window afterwards.
  std::string text = join_lines(*result);
  // A clipboard failure is not reported: the result window still shows the text to copy.
  auto deliver = [app, text] { (void)deliver_text(app, text, Delivery::ClipboardOnly); };
  try {
    co_await runtime().blocking(std::move(deliver));
  } catch (...) {
  }
  qel::log::target(kLogTarget)->debug("{} lines delivered", result->size());
  show_result_window(app, std::move(text), false);
}

}  // namespace

OcrEngines default_ocr_engines() {
  return OcrEngines{
      [](std::span<const std::uint8_t> png, const fs::path& dir) { return run_glintocr(png, dir); },
      [](std::span<const std::uint8_t> png) { return run_native_ocr(png); },
  };
}

bool needs_model_notice(OcrEnginePreference preference, const fs::path& models_dir) {
  if (preference == OcrEnginePreference::Native) return false;
  std::error_code ec;
  // The error_code form reports a missing or unreadable folder through ec instead of throwing. An
  // iterator that already equals the end iterator means the folder has no entries.
  fs::directory_iterator it(models_dir, ec);
  if (ec) return true;
  return it == fs::directory_iterator();
}

Lines recognize_text_with(std::span<const std::uint8_t> png, OcrEnginePreference preference,
                          const fs::path& models_dir, const OcrEngines& engines) {
  // An explicit preference returns that engine's answer as it is, errors included; only Auto goes
  // on to the fallback below.
  switch (preference) {
    case OcrEnginePreference::Native:
      return engines.native(png);
    case OcrEnginePreference::Glint:
      return engines.glint(png, models_dir);
    case OcrEnginePreference::Auto:
      break;
  }
  // Auto tries the built-in engine first and stops if it has lines. If it succeeded with no lines,
  // the native result is returned even when that is an error. If it failed, native lines win and
  // the failure is only logged; when both fail, the message carries both texts.
  Lines built_in = engines.glint(png, models_dir);
  if (built_in && !built_in->empty()) return built_in;
  Lines native = engines.native(png);
  if (built_in) return native;  // found nothing: the system's answer alone
  if (native) {
    qel::log::target(kLogTarget)
        ->warn("GlintOCR unavailable, used native OCR: {}", built_in.error());
    return native;
  }
  return std::unexpected("GlintOCR 失败：" + built_in.error() + "；系统 OCR 失败：" +
                         native.error());
}

void run_ocr_job_with(const AppHandle& app, std::vector<std::uint8_t> png, OcrEngines engines) {
  runtime().spawn(ocr_job(app, std::move(png), std::move(engines)), "ocr job");
}

void run_ocr_job(const AppHandle& app, std::vector<std::uint8_t> png) {
  run_ocr_job_with(app, std::move(png), default_ocr_engines());
}

std::expected<std::vector<std::string>, std::string> recognize_text(
    const std::vector<std::uint8_t>& png, OcrEnginePreference preference,
    const fs::path& models_dir) {
  return recognize_text_with(png, preference, models_dir, default_ocr_engines());
}

}  // namespace qel::app
