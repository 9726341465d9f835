// Dictation: the toggle that hotkeys, tray and panel start, and the dictation commands' rows of
// the command table.
#pragma once

#include "app/core/app_types.hpp"
#include "app/core/commands.hpp"

#include <span>

namespace qel::app {

// Starts the toggle as a task; the caller does not wait.
void toggle_dictation(const AppHandle& app, Typing typing);

// dictate_toggle, dictate_toggle_from_panel, dictate_cancel, dictation_available,
// dictation_result_get, dictation_result_copy, voice_key_save, voice_key_clear, in that order.
std::span<const CommandRow> dictation_command_rows();

}  // namespace qel::app
