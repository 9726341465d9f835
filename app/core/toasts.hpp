// App toasts ("qel-toast" to every page), the toast pill and the hidden utility windows.
#pragma once

#include <string>
#include <string_view>

#include "app/core/app_types.hpp"

namespace qel::app {

// Creates the hidden "recording" and "toast" utility windows (main thread, setup step). A window
// that cannot be created is skipped.
void create_recording_window(const AppHandle& app);
void create_toast_window(const AppHandle& app);

// Emits "qel-toast" {level, message} to every page. Any thread; never fails.
void show_toast(const AppHandle& app, ToastLevel level, std::string_view message);

// Places and shows the "toast" pill and sends it "toast-msg" {text}. Any thread.
void show_toast_pill(const AppHandle& app, std::string text);

}  // namespace qel::app
