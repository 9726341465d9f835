// Entry points of the desktop services that the start-up and the dispatcher call: tray,
// hotkeys, mouse gestures, utility windows, toasts, text delivery and the result window.
// Implemented in their own files; placeholders that are not yet replaced live in
// services_stub.cpp.
#pragma once

#include "app/core/app_types.hpp"
#include "qel/core/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::app {

// Builds the tray icon and its menu (main thread, once). An error ends the start-up.
Result<void> build_tray_menu(const AppHandle& app);

// Removes every global hotkey and binds the current Settings.hotkeys again. Any thread; every
// problem is logged and skipped.
void register_hotkeys(const AppHandle& app);

// Starts the global mouse listener the first time it is called; later calls do nothing.
void spawn_mouse_listener_once(const AppHandle& app);

// Creates the hidden "recording" and "toast" utility windows (main thread, setup step). A window
// that cannot be created is skipped.
void create_recording_window(const AppHandle& app);
void create_toast_window(const AppHandle& app);

// Emits "qel-toast" {level, message} to every page. Any thread; never fails.
void show_toast(const AppHandle& app, ToastLevel level, std::string_view message);

// Places and shows the "toast" pill and sends it "toast-msg" {text}. Any thread.
void show_toast_pill(const AppHandle& app, std::string text);

// Puts `text` on the clipboard and, with ClipboardAndTyping, types it into the focused
// application (Ctrl+V as fall-back). Blocking; never on the main thread. Gives `pasted`.
Result<bool> deliver_text(std::string_view text, Delivery delivery);
Result<void> type_text(std::string_view text);
Result<void> copy_text_to_clipboard(std::string_view text);
Result<void> copy_image_to_clipboard(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                     std::uint32_t height);

// Replaces any "result" window by a new one and sends it "result-init" {text, pasted}. Any thread.
void show_result_window(const AppHandle& app, std::string text, bool pasted);

// Main thread: removes the "preview" window without the close handling.
void destroy_preview_window(const AppHandle& app);

// Commands of the result page. Task commands: they run off the main thread and may block.
Result<nlohmann::json> close_window(const AppHandle& app, const std::string& label);
Result<nlohmann::json> result_copy(const AppHandle& app, const std::string& text);

}  // namespace qel::app
