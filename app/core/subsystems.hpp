// Entry points and command handlers of the screen capture, dictation and account platform.
// Implemented by those subsystems; placeholders that are not yet replaced live in
// subsystems_stub.cpp.
//
// Handlers answer a JSON value or an error text. "inline" handlers run on the main thread and
// must stay short; "task" handlers run off the main thread and may block.
#pragma once

#include "app/core/app_types.hpp"
#include "qel/core/error.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace qel::app {

struct RectPayload {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// Reads {x, y, w, h} (JSON numbers); errors read "invalid type: ..., expected struct RectPayload",
// "missing field `x`", ...
Result<RectPayload> rect_from_value(const nlohmann::json& value);

// --- Screen capture ---------------------------------------------------------------------------
// Any thread; returns at once (the capture runs as a task).
void start_capture(const AppHandle& app, CaptureMode mode);

Result<nlohmann::json> overlay_init(const AppHandle& app, const std::string& label);      // inline
Result<nlohmann::json> overlay_set_mode(const AppHandle& app, const std::string& mode);   // inline
Result<nlohmann::json> overlay_ready(const AppHandle& app, const std::string& label);     // task
Result<nlohmann::json> overlay_submit(const AppHandle& app, const std::string& label,
                                      const RectPayload& rect);                           // task
Result<nlohmann::json> overlay_dismiss(const AppHandle& app);                             // task
Result<nlohmann::json> latest_screenshot(const AppHandle& app);                           // inline
Result<nlohmann::json> save_latest_screenshot(const AppHandle& app);                      // task
Result<nlohmann::json> preview_init(const AppHandle& app);                                // inline
Result<nlohmann::json> preview_ready(const AppHandle& app);                               // task
Result<nlohmann::json> preview_copy(const AppHandle& app);                                // task
Result<nlohmann::json> preview_discard(const AppHandle& app);                             // task

// --- Dictation --------------------------------------------------------------------------------
// Starts the toggle as a task; the caller does not wait.
void toggle_dictation(const AppHandle& app, Typing typing);

Result<nlohmann::json> dictate_cancel(const AppHandle& app);                              // task
Result<nlohmann::json> dictation_available(const AppHandle& app);                         // inline
Result<nlohmann::json> dictation_result_get(const AppHandle& app);                        // inline
Result<nlohmann::json> dictation_result_copy(const AppHandle& app, const std::string& text);  // task
Result<nlohmann::json> voice_key_save(const std::string& key);                            // inline
Result<nlohmann::json> voice_key_clear();                                                 // inline

// --- Account platform -------------------------------------------------------------------------
Result<nlohmann::json> platform_status(const AppHandle& app);                             // task
Result<nlohmann::json> platform_sign_in(const AppHandle& app);                            // task
Result<nlohmann::json> platform_sign_in_cancel(const AppHandle& app);                     // inline
Result<nlohmann::json> platform_sign_out(const AppHandle& app);                           // task
Result<nlohmann::json> platform_open_portal(const AppHandle& app);                        // inline

// --- Actions of the hotkeys, the tray and the gestures ----------------------------------------
// They reach the capture and the dictation through this seam so tests can record them.
class Actions {
 public:
  virtual ~Actions() = default;
  virtual void start_capture(const AppHandle& app, CaptureMode mode) = 0;
  virtual void toggle_dictation(const AppHandle& app, Typing typing) = 0;
};

// The actions in force: by default the real start_capture and toggle_dictation.
Actions& actions();
// Replaces them (tests); nullptr restores the real ones.
void set_actions(std::shared_ptr<Actions> replacement);

}  // namespace qel::app
