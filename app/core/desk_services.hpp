// The operating-system services that the desktop helpers use (clipboard, synthetic input, the
// global mouse listener) and the actions that hotkeys, tray and gestures start. Real ones by
// default; tests put stand-ins in place.
#pragma once

#include "app/core/subsystems.hpp"
#include "qel/os/clipboard.hpp"
#include "qel/os/input.hpp"
#include "qel/os/mouse_hook.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace qel::app {

struct DeskServices {
  std::shared_ptr<os::Clipboard> clipboard;
  std::shared_ptr<os::InputService> input;
  std::function<std::unique_ptr<os::MouseHook>()> make_mouse_hook;
};

// The services in force: GtkClipboard, XTest and XRecord unless replaced.
DeskServices desk_services();
// Replaces them; std::nullopt restores the real ones.
void set_desk_services(std::optional<DeskServices> replacement);

// The actions for hotkeys, tray and gestures. With QEL_TEST_RECORD_ACTIONS=1 in the environment
// (a hook for the end-to-end tests only) every call is written as a diagnostics line with the tag
// "test" ("start_capture ocr", "toggle_dictation allowed") instead of being carried out; with
// QEL_TEST_DELIVER_TEXT also set, the dictation toggle delivers that text (typed when typing is
// allowed), OCR opens the result window with it and the screenshot shows it as a toast pill.
Actions& desk_actions();

}  // namespace qel::app
