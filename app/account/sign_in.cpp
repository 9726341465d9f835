#include "app/account/sign_in.hpp"

#include "app/account/account.hpp"
#include "app/account/platform_access.hpp"
#include "app/account/platform_state.hpp"
#include "app/core/app_state.hpp"
#include "app/core/diag.hpp"
#include "qel/platform/random.hpp"
#include "qel/platform/requests.hpp"

namespace qel::app {
namespace {

namespace platform = qel::platform;
using Clock = std::chrono::steady_clock;

// The completion: stored first, then PlatformState, unless a sign-out came since the flow began.
// Returns the phase to finish with and its detail.
std::pair<std::string_view, std::optional<std::string>> commit_sign_in(
    const AppHandle& app, std::uint64_t generation, platform::NativeCompleteResponse completion) {
  AppState& state = app_state(app);
  std::optional<std::string> email = completion.email();
  {
    // Under the change lock a sign-out cannot land between the check, the store and the update.
    auto change = lock_credential_change();
    const bool current = state.platform_state.with(
        [&](const PlatformState& p) { return p.account_generation == generation; });
    if (current) {
      const auto& credential = completion.device_credential;
      if (auto stored =
              store_platform_credentials(app, credential.value, credential.expires_at, email);
          !stored) {
        return {"error", "could not persist the credential: " + stored.error().message()};
      }
      std::optional<std::string> value(std::move(completion.device_credential.value));
      std::optional<std::string> expiry(std::move(completion.device_credential.expires_at));
      state.platform_state.with([&](PlatformState& p) {
        p.device_credential.swap(value);
        p.account_email.swap(email);
        p.credential_expiry.swap(expiry);
      });
      // The previous values go here, after the unlock.
      return {"complete", std::nullopt};
    }
  }
  write_diag(kPlatformTag, "stale sign-in completion dropped (generation mismatch)");
  return {"cancelled", std::nullopt};
}

// The flow's outcome is decided: from here an abort no longer silences it. False when an abort
// came first (the command that aborted speaks for the flow).
bool settle(const AppHandle& app, SignInTask& self) {
  return app_state(app).platform_state.with([&](PlatformState& p) {
    if (self.aborted) return false;
    self.settled = true;
    p.sign_in_active = false;
    return true;
  });
}

}  // namespace

void finish_sign_in(const AppHandle& app, std::string_view phase,
                    std::optional<std::string> detail) {
  app_state(app).platform_state.with([](PlatformState& p) { p.sign_in_active = false; });
  emit_platform_auth(app, phase, std::move(detail));
}

namespace {

// From an abort on, nothing more is said: the command that aborted speaks for the flow.
void finish_unless_aborted(const AppHandle& app, SignInTask& self, std::string_view phase,
                           std::optional<std::string> detail = std::nullopt) {
  if (settle(app, self)) emit_platform_auth(app, phase, std::move(detail));
}

void fail_unless_aborted(const AppHandle& app, SignInTask& self,
                         const platform::PlatformError& error) {
  finish_unless_aborted(app, self, "error", platform::platform_error_text(error));
}

}  // namespace

// g++ 12 pairs the frame's class-specific operator delete (Asio's recycling allocator, which frees
// with free()) with the aligned_alloc inside its operator new and warns of a mismatch that is not
// there, once a frame is large enough to take that path.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<void> run_native_sign_in(AppHandle app, std::string locale, std::uint64_t generation,
                              std::shared_ptr<SignInTask> self, SignInTimings timings) {
  const auto client = platform::new_account_client(resolve_platform_base(app));
  const platform::PkcePair pkce = platform::pkce_pair();
  const std::string state = platform::random_state();
  const auto cancel = self->cancel;

  auto start_job =
      [client, request = platform::native_start_request(state, pkce.challenge, std::move(locale)),
       cancel] { return platform::start_native_sign_in(client, request, cancel.get()); };
  auto started = co_await runtime().blocking(std::move(start_job));
  if (self->aborted) co_return;
  if (!started) {
    fail_unless_aborted(app, *self, started.error());
    co_return;
  }

  if (auto opened = open_in_browser(app, started->authorization_url); !opened) {
    finish_unless_aborted(app, *self, "error", opened.error().message());
    co_return;
  }
  if (self->aborted) co_return;
  emit_platform_auth(app, "waiting");
  const auto deadline = Clock::now() + timings.deadline;

  const auto complete_request =
      platform::native_complete_request(std::move(started->flow_id), pkce.verifier);
  for (;;) {
    auto poll_job = [client, complete_request, cancel] {
      return platform::poll_native_complete(client, complete_request, cancel.get());
    };
    auto answer = co_await runtime().blocking(std::move(poll_job));
    if (self->aborted) co_return;
    if (!answer) {
      fail_unless_aborted(app, *self, answer.error());
      co_return;
    }
    if (auto* completion = std::get_if<platform::NativeCompleteResponse>(&*answer)) {
      // Settled before the store: whatever cancel comes now, the page hears how it ended.
      if (!settle(app, *self)) co_return;
      auto [phase, detail] = commit_sign_in(app, generation, std::move(*completion));
      emit_platform_auth(app, phase, std::move(detail));
      if (phase == "complete") write_diag(kPlatformTag, "sign-in complete — cloud path live");
      co_return;
    }
    // Pending. The deadline counts only here: an answer that arrives after it still counts.
    if (Clock::now() >= deadline) {
      fail_unless_aborted(app, *self,
                          platform::PlatformError::incomplete(std::string(kSignInTimedOutText)));
      co_return;
    }
    co_await sleep_for(timings.poll_interval);
  }
}
#pragma GCC diagnostic pop

void start_sign_in(const AppHandle& app, SignInTimings timings) {
  AppState& state = app_state(app);
  std::shared_ptr<SignInTask> previous;
  state.platform_state.with([&](PlatformState& p) {
    previous = std::move(p.sign_in_task);
    p.sign_in_task.reset();
    if (previous) previous->abort_unless_settled();
    p.sign_in_active = true;
  });
  if (previous) previous->halt();

  std::string locale = state.settings.with([](const Settings& s) { return s.ui_language; });
  const std::uint64_t generation =
      state.platform_state.with([](const PlatformState& p) { return p.account_generation; });

  auto self = std::make_shared<SignInTask>();
  self->handle = runtime().spawn(
      run_native_sign_in(app, std::move(locale), generation, self, timings), "platform sign-in");

  // Another sign-in may have stored its task since the first step: the last one stored wins.
  std::shared_ptr<SignInTask> overtaken;
  state.platform_state.with([&](PlatformState& p) {
    overtaken = std::move(p.sign_in_task);
    if (overtaken) overtaken->abort_unless_settled();
    p.sign_in_task = self;
  });
  if (overtaken) overtaken->halt();
}

Result<nlohmann::json> platform_sign_in(const AppHandle& app) {
  start_sign_in(app, SignInTimings{});
  return nullptr;
}

Result<nlohmann::json> platform_sign_in_cancel(const AppHandle& app) {
  std::shared_ptr<SignInTask> task;
  bool was_active = false;
  app_state(app).platform_state.with([&](PlatformState& p) {
    task = std::move(p.sign_in_task);
    p.sign_in_task.reset();
    // A flow that has settled reports its own outcome; it cleared the flag when it settled.
    const bool stopped = !task || task->abort_unless_settled();
    was_active = p.sign_in_active && stopped;
    p.sign_in_active = false;
  });
  if (task) task->halt();
  if (was_active) emit_platform_auth(app, "cancelled");
  return nullptr;
}

}  // namespace qel::app
