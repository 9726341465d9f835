// The dictation phase as the pages see it: the one announcement of a phase (the "recording"
// indicator shown or hidden, "dictation-state" to every page) and the last result's JSON form.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "app/core/app_types.hpp"
#include "qel/shell/types.hpp"

namespace qel::app {

// Announces `phase`: Recording places and shows the indicator, Idle hides it, Processing leaves
// it alone; then "dictation-state" {phase, detail} goes to every page. Does not store the phase:
// the caller writes `voice_state` first. Any thread; never fails.
void set_voice_state(const AppHandle& app, VoiceState phase, std::string_view detail);

// The stored phase.
VoiceState current_voice_state(const AppHandle& app);

// Stores `phase` in `voice_state`, then announces it with `detail`.
void store_and_announce(const AppHandle& app, VoiceState phase, std::string_view detail);

// Where the indicator goes on `monitor`, in physical pixels: centred, its top 140 px above the
// bottom edge (100 px nominal width). Signed 32-bit arithmetic, truncating toward zero.
qel::shell::PhysicalPosition recording_window_position(const qel::shell::Monitor& monitor);

// Main thread: the indicator placed on the primary monitor (kept where it is when none is
// known) and shown; or hidden. A missing window is skipped.
void show_recording_window(const AppHandle& app);
void hide_recording_window(const AppHandle& app);

// {"text", "pasted", "copied"}; an absent result is null.
nlohmann::ordered_json to_json(const DictationResult& result);
nlohmann::ordered_json to_json(const std::optional<DictationResult>& result);

}  // namespace qel::app
