// The result window and the window helpers of the result and preview pages.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "app/core/app_types.hpp"
#include "qel/core/error.hpp"

namespace qel::app {

// Replaces any "result" window by a new one and sends it "result-init" {text, pasted}. Any thread.
void show_result_window(const AppHandle& app, std::string text, bool pasted);

// Main thread: removes the "preview" window without the close handling.
void destroy_preview_window(const AppHandle& app);

// Commands of the result page. Task commands: they run off the main thread and may block.
Result<nlohmann::json> close_window(const AppHandle& app, const std::string& label);
Result<nlohmann::json> result_copy(const AppHandle& app, const std::string& text);

// The result window's title in the interface language; Chinese for any other value.
std::string result_window_title(std::string_view ui_language);

}  // namespace qel::app
