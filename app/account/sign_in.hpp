// The native sign-in: PKCE through the system browser and a polled completion, whose credential
// goes to the credential store and PlatformState; every step reaches the pages as
// "platform-auth".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/app_types.hpp"
#include "app/core/runtime.hpp"
#include "qel/net/cancel.hpp"

namespace qel::app {

// The running sign-in, held in PlatformState. An abort stops its request at once and its task at
// the next wait; from then on it emits nothing. Once the flow has settled its outcome (a
// credential on its way to the store, an error) an abort comes too late: the outcome is
// reported, so the page never hears "cancelled" for a device that is signed in.
struct SignInTask {
  TaskHandle handle;
  std::shared_ptr<qel::net::CancelToken> cancel = std::make_shared<qel::net::CancelToken>();
  std::atomic<bool> aborted{false};
  bool settled = false;  // under platform_state's lock, like the choice between the two

  // Under platform_state's lock: false when the flow has settled and will report.
  bool abort_unless_settled() {
    if (settled) return false;
    aborted = true;
    return true;
  }
  // Outside the lock: stops the request and the task's next wait.
  void halt() const {
    cancel->cancel();
    handle.abort();
  }
};

struct SignInTimings {
  std::chrono::milliseconds poll_interval{1500};
  std::chrono::milliseconds deadline{600'000};  // from the "waiting" event
};

inline constexpr std::string_view kSignInTimedOutText = "timed out — sign-in window expired";

// platform_sign_in with other timings (tests).
void start_sign_in(const AppHandle& app, SignInTimings timings);

// The task: start, browser, "waiting", polls until complete, pending past the deadline or failed.
Task<void> run_native_sign_in(AppHandle app, std::string locale, std::uint64_t generation,
                              std::shared_ptr<SignInTask> self, SignInTimings timings);

// Clears sign_in_active, then emits the phase.
void finish_sign_in(const AppHandle& app, std::string_view phase,
                    std::optional<std::string> detail = std::nullopt);

}  // namespace qel::app
