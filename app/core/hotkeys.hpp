#pragma once

#include <string_view>

#include "app/core/app_types.hpp"
#include "qel/shell/shortcuts.hpp"

namespace qel::app {

// Removes every global hotkey and binds the current Settings.hotkeys again. Any thread; every
// problem is logged and skipped.
void register_hotkeys(const AppHandle& app);

// What a bound hotkey does: on press, the action's capture or the dictation toggle (typing
// allowed); releases and unknown actions do nothing.
void dispatch_hotkey_action(const AppHandle& app, std::string_view action,
                            shell::ShortcutState state);

}  // namespace qel::app
