// platform_status and platform_open_portal: the panel's account view and the platform's site.
#include <nlohmann/json.hpp>

#include "app/account/account.hpp"
#include "app/account/platform_access.hpp"
#include "app/core/app_state.hpp"

namespace qel::app {

std::string platform_status(const AppHandle& app) {
  nlohmann::ordered_json status;
  // All three values are read under one lock, so they belong to the same sign-in state.
  app_state(app).platform_state.with([&](const PlatformState& p) {
    status["signedIn"] = p.device_credential.has_value();
    // A missing value becomes JSON null, so the key is present either way.
    status["email"] = p.account_email ? nlohmann::ordered_json(*p.account_email) : nullptr;
    status["expiresAt"] =
        p.credential_expiry ? nlohmann::ordered_json(*p.credential_expiry) : nullptr;
  });
  // Compact output; invalid UTF-8 is replaced, where the default handler would throw.
  return status.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<nlohmann::json> platform_open_portal(const AppHandle& app) {
  if (auto opened = open_in_browser(app, resolve_platform_base(app)); !opened) {
    return fail(opened.error());
  }
  return nullptr;
}

}  // namespace qel::app
