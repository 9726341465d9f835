// The "result" window for recognised text, its page's commands, and the preview's removal.
#include "app/core/result_window.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/core/app_state.hpp"
#include "app/core/delivery.hpp"
#include "qel/core/log.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kResultInitDelay = 300ms;
// Turns of the loop to wait for the old window to go before it is removed outright.
constexpr int kCloseTurns = 50;

// Main thread, a timer's delay after the window was built.
void emit_result_init(const std::weak_ptr<shell::Shell>& weak,
                      const nlohmann::ordered_json& payload) {
  if (auto app = weak.lock()) (void)app->emit("result-init", payload);
}

void build_result_window(const AppHandle& app, const std::string& text, bool pasted) {
  const std::string language =
      app_state(app).settings.with([](const Settings& s) { return s.ui_language; });
  shell::WindowOptions options;
  options.label = "result";
  options.page = "result.html";
  options.title = result_window_title(language);
  options.size = {440, 280};
  options.resizing = shell::Resizing::Resizable;
  options.decorations = shell::Decorations::None;
  options.stacking = shell::Stacking::AlwaysOnTop;
  if (auto built = app->create_window(options); !built) {
    qel::log::target("qel_lib::commands")
        ->warn("result window failed: {}", built.error().message());
    return;
  }
  nlohmann::ordered_json payload{{"text", text}, {"pasted", pasted}};
  std::weak_ptr<shell::Shell> weak = app;
  auto timer = app->post_after(
      kResultInitDelay, [weak, payload = std::move(payload)] { emit_result_init(weak, payload); });
  if (!timer) {
    qel::log::target("qel_lib::commands")
        ->warn("result text not sent: {}", timer.error().message());
  }
}

// The old window must be gone before the new one can take the label.
void build_when_gone(AppHandle app, std::string text, bool pasted, int turns_left) {
  if (app->has_window("result")) {
    if (turns_left > 0) {
      (void)app->post([app, text = std::move(text), pasted, turns_left]() mutable {
        build_when_gone(app, std::move(text), pasted, turns_left - 1);
      });
      return;
    }
    (void)app->destroy_window("result");
  }
  build_result_window(app, text, pasted);
}

void open_result_window(const AppHandle& app, std::string text, bool pasted) {
  if (app->has_window("result")) (void)app->close_window("result");
  build_when_gone(app, std::move(text), pasted, kCloseTurns);
}

}  // namespace

std::string result_window_title(std::string_view ui_language) {
  if (ui_language == "en-US") return "Kestrune QEL · Recognition result";
  if (ui_language == "ja-JP") return "Kestrune QEL · 認識結果";
  if (ui_language == "es-ES") return "Kestrune QEL · Resultado";
  if (ui_language == "fr-FR") return "Kestrune QEL · Résultat";
  if (ui_language == "de-DE") return "Kestrune QEL · Ergebnis";
  return "Kestrune QEL · 识别结果";
}

void show_result_window(const AppHandle& app, std::string text, bool pasted) {
  (void)app->post([app, text = std::move(text), pasted]() mutable {
    open_result_window(app, std::move(text), pasted);
  });
}

void destroy_preview_window(const AppHandle& app) {
  if (app->has_window("preview")) (void)app->destroy_window("preview");
}

Result<nlohmann::json> close_window(const AppHandle& app, const std::string& label) {
  (void)app->post([app, label] {
    if (app->has_window(label)) (void)app->close_window(label);
  });
  return nullptr;
}

Result<nlohmann::json> result_copy(const AppHandle& app, const std::string& text) {
  // The page that asks is the focused window: typing would land in the result window itself,
  // where each typed space presses its focused copy button again. Copy only.
  auto delivered = deliver_text(app, text, Delivery::ClipboardOnly);
  if (!delivered) return fail(delivered.error().message());
  return *delivered == Pasted::Yes;
}

}  // namespace qel::app
