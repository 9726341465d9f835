#include "app/account/platform_state.hpp"

#include "app/core/app_state.hpp"
#include "app/core/lifecycle.hpp"
#include "app/core/services.hpp"
#include "qel/os/credential_store.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {

namespace {

std::optional<std::string> read_entry(qel::os::CredentialStore& store, std::string_view entry) {
  auto value = store.read(kCredentialService, entry);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

nlohmann::ordered_json to_json(const PlatformAuthEvent& event) {
  nlohmann::ordered_json out{{"phase", event.phase}};
  if (event.detail) out["detail"] = *event.detail;
  return out;
}

PlatformState load_platform_state(qel::os::CredentialStore* store) {
  PlatformState state;
  if (!store) return state;
  auto credential = read_entry(*store, kDeviceCredentialEntry);
  if (!credential || credential->empty()) return state;
  state.device_credential = std::move(credential);
  state.credential_expiry = read_entry(*store, kCredentialExpiryEntry);
  auto email = read_entry(*store, kAccountEmailEntry);
  if (email && !email->empty()) state.account_email = std::move(email);
  return state;
}

Result<void> store_platform_credentials(const AppHandle& app, std::string_view credential,
                                        std::string_view expiry,
                                        const std::optional<std::string>& email) {
  const auto& store = services(app).credentials;
  if (!store) return fail("no credential store in this session");
  if (auto written = store->write(kCredentialService, kDeviceCredentialEntry, credential);
      !written) {
    return fail(written.error().message());
  }
  (void)store->write(kCredentialService, kCredentialExpiryEntry, expiry);
  if (email) (void)store->write(kCredentialService, kAccountEmailEntry, *email);
  return {};
}

void clear_platform_credentials(const AppHandle& app) {
  const auto& store = services(app).credentials;
  if (!store) return;
  for (std::string_view entry :
       {kDeviceCredentialEntry, kCredentialExpiryEntry, kAccountEmailEntry}) {
    (void)store->remove(kCredentialService, entry);
  }
}

void expire_platform_credential(const AppHandle& app) {
  // Build the cleared values outside the lock; the old secret is destroyed after it.
  std::optional<std::string> old_credential;
  std::optional<std::string> old_expiry;
  app_state(app).platform_state.with([&](PlatformState& p) {
    old_credential.swap(p.device_credential);
    old_expiry.swap(p.credential_expiry);
  });
  clear_platform_credentials(app);
  emit_platform_auth(app, "expired");
}

void emit_platform_auth(const AppHandle& app, std::string_view phase,
                        std::optional<std::string> detail) {
  (void)app->emit("platform-auth",
                  to_json(PlatformAuthEvent{std::string(phase), std::move(detail)}));
}

}  // namespace qel::app
