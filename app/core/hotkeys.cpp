// Global hotkeys: the five accelerators of Settings.hotkeys bound to their actions.
#include "app/core/hotkeys.hpp"

#include <array>
#include <utility>

#include "app/core/app_state.hpp"
#include "app/core/services.hpp"
#include "qel/core/log.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {

void dispatch_hotkey_action(const AppHandle& app, std::string_view action,
                            shell::ShortcutState state) {
  // A key stroke reports both press and release; acting on both would toggle dictation on and
  // straight off again.
  if (state == shell::ShortcutState::Released) return;
  if (action == "dictate") {
    actions(app).toggle_dictation(app, Typing::Allowed);
  } else if (action == "screenshot" || action == "ocr" || action == "scroll_screenshot" ||
             action == "scroll_ocr") {
    // The action name doubles as the capture mode's name, so the names bound in register_hotkeys
    // must match this list.
    actions(app).start_capture(app, capture_mode_from_string(action));
  }
}

void register_hotkeys(const AppHandle& app) {
  // The old bindings go first, so a key dropped from the settings stops working and an unchanged
  // one can be bound again.
  shell::GlobalShortcuts& shortcuts = app->shortcuts();
  (void)shortcuts.unregister_all();
  // A copy, so the whole round works on one set of keys even if the settings change meanwhile.
  const Hotkeys keys = app_state(app).settings.with([](const Settings& s) { return s.hotkeys; });
  const std::array<std::pair<std::string_view, std::string>, 5> bindings{{
      {"dictate", keys.dictate},
      {"screenshot", keys.screenshot},
      {"ocr", keys.ocr},
      {"scroll_screenshot", keys.scroll_screenshot},
      {"scroll_ocr", keys.scroll_ocr},
  }};
  auto log = qel::log::target("qel_lib");
  for (const auto& [action, text] : bindings) {
    auto shortcut = shell::parse_accelerator(text);
    // One unreadable accelerator costs only its own action; the loop goes on to the others.
    if (!shortcut) {
      log->warn("invalid hotkey '{}' for {}", text, action);
      continue;
    }
    // The callback is kept by the shell's shortcuts, so a strong handle in it could keep the shell
    // alive. `action` views a string literal and outlives the array.
    std::weak_ptr<shell::Shell> weak = app;
    auto bound = shortcuts.register_shortcut(
        *shortcut, [weak, action](const shell::Shortcut&, shell::ShortcutState state) {
          if (auto strong = weak.lock()) dispatch_hotkey_action(strong, action, state);
        });
    if (!bound) {
      log->warn("hotkey '{}' for {} failed to register: {}", text, action, bound.error().message());
    }
  }
}

}  // namespace qel::app
