// Text delivery internals shared with the tests.
#pragma once

#include "qel/os/input.hpp"

#include <string>
#include <string_view>

namespace qel::app {

// Types `text` four characters at a time, 35 ms after each chunk; false when a chunk fails.
// Control characters other than tab and line feed are left out first: typed text partly comes
// from outside (transcripts), and a stray escape or backspace would act on the target window.
bool type_chunked(os::InputInjector& injector, std::string_view text);

// `text` without its control characters (C0 other than tab and line feed, DEL, C1).
std::string typeable_text(std::string_view text);

}  // namespace qel::app
