// The stored device credential of the account platform: its three credential-store entries,
// their load at start-up, store and clear, the reaction to a refused credential, and the
// "platform-auth" event through which every change of the sign-in state reaches the pages.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/app_types.hpp"
#include "qel/core/error.hpp"

namespace qel::os {
class CredentialStore;
}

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

// The start-up load: signed out when the credential entry is missing, empty or unreadable;
// otherwise the credential, the expiry as read (empty kept) and the e-mail when not empty.
PlatformState load_platform_state(qel::os::CredentialStore* store);

// Writes the credential (its failure is the result, and nothing else is written), then the
// expiry and, when given, the e-mail (their failures ignored; no e-mail leaves its entry alone).
Result<void> store_platform_credentials(const AppHandle& app, std::string_view credential,
                                        std::string_view expiry,
                                        const std::optional<std::string>& email);

// Deletes the three entries, each whatever happened to the one before; never fails.
void clear_platform_credentials(const AppHandle& app);

// A request that carried the credential was answered 401: the credential and its expiry leave
// PlatformState (the e-mail stays), the entries go, and "platform-auth" {phase "expired"}.
void expire_platform_credential(const AppHandle& app);

// Emits "platform-auth" to every window; a failure is ignored.
void emit_platform_auth(const AppHandle& app, std::string_view phase,
                        std::optional<std::string> detail = std::nullopt);

}  // namespace qel::app
