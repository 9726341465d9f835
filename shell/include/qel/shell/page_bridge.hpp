// The script the shell injects at document start into every page of the program: the page
// interface window.__QEL__ (invoke, listen, window.*) and the drag-region handling.
#pragma once

#include <string>
#include <string_view>

namespace qel::shell {

// The injected text for a page hosted by window `label`.
std::string page_bridge_script(std::string_view label);

// The constant part of the bridge (what page_bridge_script wraps), for its policy hash.
std::string_view page_bridge_source();

// "'sha256-" + Base64(SHA-256(script)) + "'" (53 characters), a script-src policy source.
std::string csp_hash_source(std::string_view script);

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandlerName = "qel";

}  // namespace qel::shell
