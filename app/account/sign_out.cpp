// platform_sign_out: the device signed out locally first, then its session revoked as a best
// effort with the credential just removed.
#include "app/account/account.hpp"
#include "app/account/platform_access.hpp"
#include "app/account/platform_state.hpp"
#include "app/core/app_state.hpp"
#include "app/core/diag.hpp"
#include "app/dictation/session.hpp"
#include "qel/platform/requests.hpp"

namespace qel::app {

Result<nlohmann::json> platform_sign_out(const AppHandle& app) {
  AppState& state = app_state(app);
  std::optional<std::string> credential;
  {
    auto change = lock_credential_change();
    std::optional<std::string> expiry;
    std::optional<std::string> email;
    state.platform_state.with([&](PlatformState& p) {
      // A sign-in still polling is not aborted here. If it began at generation 4, commit_sign_in
      // now finds 5 and drops its completion.
      ++p.account_generation;
      p.sign_in_active = false;
      // The swap empties the state and keeps the credential for the revocation below.
      credential.swap(p.device_credential);
      expiry.swap(p.credential_expiry);
      email.swap(p.account_email);
    });
    clear_platform_credentials(app);
  }

  if (state.voice_state.get() != VoiceState::Idle) cancel_dictation(app);

  // With no credential held, the network is skipped and the event still goes out.
  if (credential) {
    const auto client = qel::platform::new_account_client(resolve_platform_base(app));
    // Blocks this thread, outside the change lock, so a slow server does not hold up other
    // credential changes.
    auto revoked = qel::platform::revoke_current_session(client, *credential, nullptr);
    if (revoked) {
      write_diag(kPlatformTag, "credential revoked server-side");
    } else {
      write_diag(kPlatformTag, "server revocation best-effort failed: " +
                                   qel::platform::platform_error_text(revoked.error()));
    }
  }
  // Sent whether or not the revocation succeeded, and only after that attempt has ended.
  emit_platform_auth(app, "signed_out");
  return nullptr;
}

}  // namespace qel::app
