// What the account commands share: the platform's base address resolved afresh at every use,
// the browser, and the one order in which the device credential changes hands.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "app/core/app_types.hpp"
#include "qel/core/error.hpp"

namespace qel::app {

inline constexpr std::string_view kPlatformTag = "platform";

// QEL_PLATFORM_BASE of the environment, else of the developer file, else the built-in address.
std::string resolve_platform_base(const AppHandle& app);

// The browser of the services record; "could not open the browser: {e}" on any failure (an
// address that is not https, or plain http to another computer, included).
Result<void> open_in_browser(const AppHandle& app, std::string_view url);

// Held while the credential changes in memory and in the credential store together: the
// sign-in's store and update, the sign-out's removal and the refused credential's removal. So
// the store always ends as memory does, whatever order those land in. It is held across
// credential-store calls only: never across a network request, a wait or an event.
std::unique_lock<std::mutex> lock_credential_change();

// A request under `sent` was answered 401: the device is signed out ("expired") only when `sent`
// is still the stored credential; a newer sign-in's credential stays. True when it signed out.
bool expire_platform_credential_if_current(const AppHandle& app, std::string_view sent);

}  // namespace qel::app
