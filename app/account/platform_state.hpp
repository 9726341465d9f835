// The stored device credential of the account platform: its three credential-store entries,
// store and clear, and the "platform-auth" event through which every change of the sign-in
// state reaches the pages. The entries are loaded at start-up (app/core/lifecycle.cpp); a
// refused credential signs out through expire_platform_credential_if_current.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/app_types.hpp"
#include "qel/core/error.hpp"

namespace qel::app {

inline constexpr std::string_view kDeviceCredentialEntry = "platform-device-credential";
inline constexpr std::string_view kCredentialExpiryEntry = "platform-credential-expiry";
inline constexpr std::string_view kAccountEmailEntry = "platform-account-email";
inline constexpr std::string_view kLegacyPasswordEntry = "zoh-password";

// The payload of "platform-auth": {"phase"} and, only when present, {"detail"}.
struct PlatformAuthEvent {
  std::string phase;
  std::optional<std::string> detail;
  friend bool operator==(const PlatformAuthEvent&, const PlatformAuthEvent&) = default;
};
nlohmann::ordered_json to_json(const PlatformAuthEvent& event);

// Writes the credential (its failure is the result, and nothing else is written), then the
// expiry and, when given, the e-mail (their failures ignored; no e-mail leaves its entry alone).
Result<void> store_platform_credentials(const AppHandle& app, std::string_view credential,
                                        std::string_view expiry,
                                        const std::optional<std::string>& email);

// Deletes the three entries, each whatever happened to the one before; never fails.
void clear_platform_credentials(const AppHandle& app);

// Emits "platform-auth" to every window; a failure is ignored.
void emit_platform_auth(const AppHandle& app, std::string_view phase,
                        std::optional<std::string> detail = std::nullopt);

}  // namespace qel::app
