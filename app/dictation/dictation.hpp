// Dictation: the toggle that hotkeys, tray and panel start, the cancel, and the dictation
// commands' rows of the command table.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "app/core/app_types.hpp"
#include "app/core/commands.hpp"

namespace qel::app {

// Starts the toggle as a task; the caller does not wait.
void toggle_dictation(const AppHandle& app, Typing typing);

// dictate_toggle, dictate_toggle_from_panel, dictate_cancel, dictation_available,
// dictation_result_get, dictation_result_copy, voice_key_save, voice_key_clear, in that order.
std::span<const CommandRow> dictation_command_rows();

// The commands' handlers.
// True with a transcription key, else whether a device credential is stored.
Result<nlohmann::json> dictation_available(const AppHandle& app);
// The last result of this run, or null.
Result<nlohmann::ordered_json> dictation_result_get(const AppHandle& app);
// The text on the clipboard only; the stored result's flags become pasted false, copied true
// when its text is exactly `text`.
Result<nlohmann::json> dictation_result_copy(const AppHandle& app, std::string_view text);

}  // namespace qel::app
