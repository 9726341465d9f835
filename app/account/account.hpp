// The account platform: the platform commands' rows of the command table and their handlers.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "app/core/app_types.hpp"
#include "app/core/commands.hpp"

namespace qel::app {

// platform_status, platform_sign_in, platform_sign_in_cancel, platform_sign_out,
// platform_open_portal, in that order.
std::span<const CommandRow> account_command_rows();

// {"signedIn", "email", "expiresAt"} in that order, from PlatformState alone; never fails.
std::string platform_status(const AppHandle& app);

// Starts the sign-in task (ending one that still runs, silently) and answers null at once; the
// outcome comes as "platform-auth" events.
Result<nlohmann::json> platform_sign_in(const AppHandle& app);

// Stops a running sign-in; "cancelled" only when one was active. Answers null.
Result<nlohmann::json> platform_sign_in_cancel(const AppHandle& app);

// Signs the device out at once (memory and credential store), cancels a running dictation, then
// revokes the device's current session as a best effort; always null and "signed_out".
Result<nlohmann::json> platform_sign_out(const AppHandle& app);

// Opens the platform's base address in the browser; null or "could not open the browser: …".
Result<nlohmann::json> platform_open_portal(const AppHandle& app);

}  // namespace qel::app
