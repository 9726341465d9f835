// Text delivery: the clipboard and synthetic typing into the focused application.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_types.hpp"
#include "qel/core/error.hpp"
#include "qel/os/input.hpp"

namespace qel::app {

// Puts `text` on the clipboard and, with ClipboardAndTyping, types it into the focused
// application (Ctrl+V as fall-back). Blocking; never on the main thread. Gives `pasted`.
Result<bool> deliver_text(const AppHandle& app, std::string_view text, Delivery delivery);
Result<void> type_text(const AppHandle& app, std::string_view text);
Result<void> copy_text_to_clipboard(const AppHandle& app, std::string_view text);
Result<void> copy_image_to_clipboard(const AppHandle& app, const std::vector<std::uint8_t>& rgba,
                                     std::uint32_t width, std::uint32_t height);

// Types `text` four characters at a time, 35 ms after each chunk; false when a chunk fails.
// Control characters other than tab and line feed are left out first: typed text partly comes
// from outside (transcripts), and a stray escape or backspace would act on the target window.
bool type_chunked(os::InputInjector& injector, std::string_view text);

// `text` without its control characters (C0 other than tab and line feed, DEL, C1).
std::string typeable_text(std::string_view text);

}  // namespace qel::app
