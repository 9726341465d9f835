/*
 * Gives the account code its platform address, its way into the browser and its handling of a
 * refused credential. The last compares and empties PlatformState under the credential change
 * lock, then clears the credential store. The event follows once that lock is released.
 */
#include "app/account/platform_access.hpp"

#include "app/account/platform_state.hpp"
#include "app/core/app_state.hpp"
#include "app/core/services.hpp"
#include "app/dictation/whisper_config.hpp"
#include "qel/os/browser.hpp"
#include "qel/platform/client.hpp"

namespace qel::app {

std::string resolve_platform_base(const AppHandle& app) {
  return qel::platform::platform_base_url(
      qel::platform::process_environment,
      [&app](std::string_view name) { return config_value(app, name); });
}

Result<void> open_in_browser(const AppHandle& app, std::string_view url) {
  const auto& browser = services(app).browser;
  if (!browser) return fail("could not open the browser: no browser in this session");
  if (auto opened = browser->open(url); !opened) {
    return fail("could not open the browser: " + opened.error().message());
  }
  return {};
}

// The lock moves out to the caller and lasts as long as its variable. The mutex is not recursive,
// so a holder must not call this again.
std::unique_lock<std::mutex> lock_credential_change() {
  static std::mutex mutex;
  return std::unique_lock(mutex);
}

bool expire_platform_credential_if_current(const AppHandle& app, std::string_view sent) {
  {
    auto change = lock_credential_change();
    std::optional<std::string> old_credential;
    std::optional<std::string> old_expiry;
    const bool current = app_state(app).platform_state.with([&](PlatformState& p) {
      // A second refusal of the same credential finds none here and returns false, so "expired" is
      // emitted once.
      if (!p.device_credential || *p.device_credential != sent) return false;
      old_credential.swap(p.device_credential);
      old_expiry.swap(p.credential_expiry);
      return true;
    });
    if (!current) return false;
    clear_platform_credentials(app);
  }
  emit_platform_auth(app, "expired");
  return true;
}

}  // namespace qel::app
