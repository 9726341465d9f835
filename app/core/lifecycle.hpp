// Start-up, run loop and shutdown: the process entry, the setup step, the window and run event
// handlers that keep the program resident, the start-up countdown and the heartbeat.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "app/core/app_types.hpp"
#include "qel/core/error.hpp"

namespace qel::shell {
class Shell;
struct WindowEvent;
struct RunEvent;
}  // namespace qel::shell

namespace qel::app {

// The credential-store service of every entry the program keeps.
inline constexpr std::string_view kCredentialService = "kestrune-qel";

inline constexpr int kCountdownSteps = 5;
inline constexpr std::chrono::seconds kCountdownStep{1};
inline constexpr std::chrono::seconds kHeartbeatPeriod{60};
inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

struct Services;

// The process entry: builds the shell with the platform's services (changed by
// `adjust_services` when given: test programs), runs the event loop and gives the exit code.
int program_main(int argc, char** argv, const std::function<void(Services&)>& adjust_services = {});

// The setup step, called once by the shell on the main thread when the loop is ready.
Result<void> setup_app(qel::shell::Shell& shell);

// Close requests: "main", "toast" and "recording" are hidden instead; closing an overlay ends
// the capture (every overlay goes and the capture map empties).
void handle_window_event(qel::shell::Shell& shell, const qel::shell::WindowEvent& event);

// Exit requests are logged; one without a code is refused so the program stays in the tray.
void on_run_event(qel::shell::Shell& shell, const qel::shell::RunEvent& event);

// Body of the countdown thread: "startup-countdown" 5..1 a second apart, then 0 and the hide,
// unless `startup_token` moved away from `token`.
void startup_countdown(AppHandle app, std::uint64_t token,
                       std::chrono::milliseconds step = kCountdownStep);

// Body of the heartbeat thread: "alive" every period, forever.
[[noreturn]] void heartbeat_loop(std::chrono::milliseconds period = kHeartbeatPeriod);

// Inline command: stops a running countdown and tells the pages (-1).
Result<nlohmann::json> startup_cancel(const AppHandle& app);

// Posted to the main thread: hides "main" when it exists.
void hide_main_window(const AppHandle& app);

// "exit requested (code=None)" / "exit requested (code=Some(0))"
std::string exit_request_line(std::optional<int> code);

}  // namespace qel::app
