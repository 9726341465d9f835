// Text delivery: the clipboard and synthetic typing into the focused application.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_types.hpp"
#include "qel/core/error.hpp"
#include "qel/os/input.hpp"

namespace qel::app {

enum class Pasted {
  No,        // clipboard only, as asked
  Yes,       // typed in full, or the paste chord was sent
  KeysHeld,  // typing was asked for, but the user kept a modifier down: clipboard only
};

enum class Typed { Yes, KeysHeld };

// Synthetic keys sent while the user holds a modifier become chords (Alt+letter opens menus),
// so typing first waits this long for the user's hands to leave the modifiers.
inline constexpr std::chrono::milliseconds kModifierWaitLimit{2000};

// Puts `text` on the clipboard and, with ClipboardAndTyping, types it into the focused
// application (Ctrl+V as fall-back) once no modifier is held. Blocking; never on the main
// thread.
Result<Pasted> deliver_text(const AppHandle& app, std::string_view text, Delivery delivery);
// Types `text` once no modifier is held; KeysHeld types nothing.
Result<Typed> type_text(const AppHandle& app, std::string_view text);
Result<void> copy_text_to_clipboard(const AppHandle& app, std::string_view text);
Result<void> copy_image_to_clipboard(const AppHandle& app, const std::vector<std::uint8_t>& rgba,
                                     std::uint32_t width, std::uint32_t height);

// Types `text` four characters at a time, 35 ms after each chunk; false when a chunk fails.
// Control characters other than tab and line feed are left out first: typed text partly comes
// from outside (transcripts), and a stray escape or backspace would act on the target window.
bool type_chunked(os::InputInjector& injector, std::string_view text);

enum class Chunked { Typed, Failed, KeysHeld };
// type_chunked that waits for free modifiers before each chunk (wait_for_free_modifiers) and
// stops with KeysHeld when they stay down; the chunks before stay typed.
Chunked type_when_free(os::InputInjector& injector, std::string_view text);

// Waits until the user holds no modifier, at most `limit`; false when one is still down. A
// keyboard state that cannot be read does not hold typing up.
bool wait_for_free_modifiers(os::InputInjector& injector,
                             std::chrono::milliseconds limit = kModifierWaitLimit);

// `text` without its control characters (C0 other than tab and line feed, DEL, C1).
std::string typeable_text(std::string_view text);

}  // namespace qel::app
