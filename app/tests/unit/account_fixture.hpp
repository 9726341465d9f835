// A started headless application signed in or out of a loopback account platform, with a
// recording browser; the platform's address comes from QEL_PLATFORM_BASE as a user's developer
// setup would give it.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/account/account.hpp"
#include "app/account/sign_in.hpp"
#include "dictation_fixture.hpp"
#include "qel/os/fakes/browser.hpp"
#include "qel/test_fakes/platform_fake.hpp"

namespace qel::app::testing {

using Endpoint = qel::test_fakes::PlatformFake::Endpoint;

inline constexpr const char* kStoredCredential = "dc_stored_credential_42";

// Nothing runs until a test calls start_account_app, so store entries that the start-up load must
// see are written before that call, while platform_ already has its address when SetUp exports it.
class AccountFixture : public DictationFixture {
 protected:
  void SetUp() override {
    DictationFixture::SetUp();
    ::setenv("QEL_PLATFORM_BASE", (platform_.base() + "/").c_str(), 1);
    browser_ = std::make_shared<qel::os::FakeBrowser>();
    services_.browser = browser_;
  }

  // The order matters: a running sign-in is cancelled and given up to 5 s to finish while the fake
  // platform and the shell still exist, then the platform stops, and the base tears down last.
  // shell_ is null when a test started nothing.
  void TearDown() override {
    if (shell_) {
      (void)platform_sign_in_cancel(shell_);
      settle([&] { return !sign_in_running(); }, std::chrono::seconds(5));
    }
    platform_.stop();
    DictationFixture::TearDown();
  }

  // Started; signed in with kStoredCredential when `signed_in`.
  qel::shell::HeadlessShell& start_account_app(bool signed_in) {
    // These entries go in before the start because the application loads the account once, at
    // start-up. The fake gets the same credential, so a sign-out finds "ses_stored" as the current
    // session.
    if (signed_in) {
      (void)store_->write("kestrune-qel", "platform-device-credential", kStoredCredential);
      (void)store_->write("kestrune-qel", "platform-credential-expiry", "2030-01-01T00:00:00Z");
      (void)store_->write("kestrune-qel", "platform-account-email", "old@example.com");
      platform_.add_session({"ses_stored", kStoredCredential, true, false});
    }
    return start_dictation_app(false);
  }

  // A sign-in with polls 20 ms apart.
  void sign_in(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    start_sign_in(shell_, SignInTimings{std::chrono::milliseconds(20), deadline});
  }

  // Asks the task itself rather than p.sign_in_active, so the answer stays true until the work has
  // ended; a null task means no sign-in was started.
  bool sign_in_running() const {
    auto task =
        state_of().platform_state.with([](const PlatformState& p) { return p.sign_in_task; });
    return task && !task->handle.finished();
  }

  AppState& state_of() const { return app_state(shell_); }

  // "phase" or "phase: detail" of every "platform-auth".
  std::vector<std::string> auth_events() const {
    std::vector<std::string> out;
    for (const auto& p : payloads("platform-auth")) {
      std::string line = p["phase"].get<std::string>();
      // For example {"phase":"error","detail":"no seat"} becomes "error: no seat". A detail that
      // is present must be a string, or get throws.
      if (p.contains("detail")) line += ": " + p["detail"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  bool ended_with(std::string_view prefix) const {
    // Looks at the last event alone, so a match may stem from an earlier flow; a test that runs
    // several flows with the same ending has to count events instead.
    const auto events = auth_events();
    return !events.empty() && events.back().starts_with(prefix);
  }

  // An unsuccessful read gives nullopt, while an entry holding an empty text gives "", so the two
  // can be told apart.
  std::optional<std::string> stored(const char* entry) {
    auto value = store_->read("kestrune-qel", entry);
    if (!value) return std::nullopt;
    return *value;
  }

  qel::test_fakes::PlatformFake platform_;
  std::shared_ptr<qel::os::FakeBrowser> browser_;
};

}  // namespace qel::app::testing
