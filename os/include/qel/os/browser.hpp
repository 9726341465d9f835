// The user's default web browser. The address is handed to the operating system as data (on
// Linux GIO's default handler for its scheme, started without a command interpreter), so no
// character in it can end the request or start another program. Only https addresses are opened,
// and plain http only to this computer (127.0.0.0/8, ::1, localhost).
#pragma once

#include <memory>
#include <string_view>

#include "qel/core/error.hpp"

namespace qel::os {

class BrowserLauncher {
 public:
  virtual ~BrowserLauncher() = default;
  // Opens `url` and returns without waiting for the browser. Errors: the refusal of
  // check_browser_address, or the system's description of its failure.
  virtual Result<void> open(std::string_view url) = 0;
};

// Whether `url` may be opened: an absolute https URL with a host, or http to a loopback host, and
// no white space or control characters anywhere.
Result<void> check_browser_address(std::string_view url);

// The platform's launcher (GIO on Linux).
std::shared_ptr<BrowserLauncher> make_browser_launcher();

}  // namespace qel::os
