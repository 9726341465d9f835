/*
 * Keeps the credential store's copy of the sign-in and announces its phases to the pages. Storing
 * and clearing touch the store alone; the callers change PlatformState themselves. They hold
 * lock_credential_change around both, since nothing here takes it.
 */
#include "app/account/platform_state.hpp"

#include "app/core/app_state.hpp"
#include "app/core/lifecycle.hpp"
#include "app/core/services.hpp"
#include "qel/os/credential_store.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {

nlohmann::ordered_json to_json(const PlatformAuthEvent& event) {
  // A pair inside the outer braces makes an object: phase "waiting" without detail gives
  // {"phase":"waiting"}.
  nlohmann::ordered_json out{{"phase", event.phase}};
  if (event.detail) out["detail"] = *event.detail;
  return out;
}

Result<void> store_platform_credentials(const AppHandle& app, std::string_view credential,
                                        std::string_view expiry,
                                        const std::optional<std::string>& email) {
  const auto& store = services(app).credentials;
  if (!store) return fail("no credential store in this session");
  // On failure commit_sign_in returns before it touches PlatformState, so the credential in memory
  // stays as it was.
  if (auto written = store->write(kCredentialService, kDeviceCredentialEntry, credential);
      !written) {
    // The store's own words (its cause) too: they are what the user can act on.
    return fail(written.error().chain());
  }
  (void)store->write(kCredentialService, kCredentialExpiryEntry, expiry);
  if (email) (void)store->write(kCredentialService, kAccountEmailEntry, *email);
  return {};
}

void clear_platform_credentials(const AppHandle& app) {
  const auto& store = services(app).credentials;
  // Without a store the sign-out still goes through, in memory alone; storing reports an error
  // instead.
  if (!store) return;
  for (std::string_view entry :
       {kDeviceCredentialEntry, kCredentialExpiryEntry, kAccountEmailEntry}) {
    (void)store->remove(kCredentialService, entry);
  }
}

void emit_platform_auth(const AppHandle& app, std::string_view phase,
                        std::optional<std::string> detail) {
  (void)app->emit("platform-auth",
                  to_json(PlatformAuthEvent{std::string(phase), std::move(detail)}));
}

}  // namespace qel::app
