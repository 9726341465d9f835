/*
 * Brings the program up and then keeps it resident in the tray. setup_app loads the settings,
 * registers the shared state and only then starts the parts that read it: hotkeys, mouse listener,
 * windows and countdown. Later, close requests for the lasting windows become hides, and an exit
 * request without a code is refused. The countdown and startup_cancel meet only in startup_token,
 * a counter whose change tells the running countdown to stop.
 */
#include "app/core/lifecycle.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "app/capture/capture.hpp"
#include "app/core/app_state.hpp"
#include "app/core/diag.hpp"
#include "app/core/fatal.hpp"
#include "app/core/hotkeys.hpp"
#include "app/core/mouse_gestures.hpp"
#include "app/core/services.hpp"
#include "app/core/toasts.hpp"
#include "app/core/tray.hpp"
#include "qel/os/credential_store.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {
namespace {

namespace fs = std::filesystem;

// Reads one credential-store entry; a store that cannot be reached counts as an absent entry.
std::optional<std::string> read_entry(qel::os::CredentialStore& store, std::string_view entry) {
  auto value = store.read(kCredentialService, entry);
  if (!value) return std::nullopt;
  return *value;
}

PlatformState read_platform_state(const AppHandle& app) {
  PlatformState state;
  const auto& store = services(app).credentials;
  if (!store) return state;
  auto credential = read_entry(*store, "platform-device-credential");
  // Without a device credential the other entries are not read and the state stays at its
  // defaults, so an expiry or email never appears alone.
  if (!credential || credential->empty()) return state;
  state.device_credential = std::move(credential);
  state.credential_expiry = read_entry(*store, "platform-credential-expiry");  // empty is kept
  auto email = read_entry(*store, "platform-account-email");
  if (email && !email->empty()) state.account_email = std::move(email);
  return state;
}

// Nothing joins these threads, so the body must own or share what it uses. A thread that cannot be
// created becomes a Fault for the caller.
template <class F>
void spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

bool is_overlay_label(std::string_view label) {
  return label.size() >= 8 && label.starts_with("overlay-");
}

}  // namespace

std::string exit_request_line(std::optional<int> code) {
  return "exit requested (code=" +
         (code ? "Some(" + std::to_string(*code) + ")" : std::string("None")) + ")";
}

void hide_main_window(const AppHandle& app) {
  // Only into a tray that shows the icon: without a tray host nothing would bring it back.
  hide_panel_into_tray(app);
}

Result<nlohmann::json> startup_cancel(const AppHandle& app) {
  // Adding one is enough to stop a countdown, which looks for its own token after each sleep. With
  // none running this does no harm, since the next start takes a fresh number.
  app_state(app).startup_token.fetch_add(1);
  (void)app->emit("startup-countdown", nlohmann::json{{"remaining", -1}});
  return nullptr;
}

void startup_countdown(AppHandle app, std::uint64_t token, std::chrono::milliseconds step) {
  // A share, not a reference: the state must outlive this thread's sleeps.
  const std::shared_ptr<AppState> shared = shared_app_state(app);
  AppState& state = *shared;
  // With the default step the pages get 5 at once, 1 after four seconds and 0 after five. A cancel
  // during the sleep that follows 3 means 2 is not sent.
  for (int n = kCountdownSteps; n > 0; --n) {
    (void)app->emit("startup-countdown", nlohmann::json{{"remaining", n}});
    std::this_thread::sleep_for(step);
    if (state.startup_token.load() != token) return;
  }
  (void)app->emit("startup-countdown", nlohmann::json{{"remaining", 0}});
  // A weak handle: a task left in the queue of a shell that is going must not keep it alive.
  (void)app->post([weak = std::weak_ptr<qel::shell::Shell>(app)] {
    // The hide runs from the shell's queue, not on this thread; if the shell has gone by then,
    // nothing happens.
    if (auto strong = weak.lock()) hide_main_window(strong);
  });
}

void heartbeat_loop(std::chrono::milliseconds period) {
  for (;;) {
    std::this_thread::sleep_for(period);
    write_diag("app", "alive");
  }
}

Result<void> setup_app(qel::shell::Shell& shell) {
  AppHandle app = shell.shared_from_this();

  auto config_dir = shell.config_dir();
  LoadedSettings loaded =
      load_settings(config_dir ? std::optional<fs::path>(*config_dir) : std::nullopt);

  auto data_dir = shell.data_dir();
  // Without a data folder the models path is relative to the working directory.
  fs::path models_dir = (data_dir ? *data_dir : fs::path(".")) / "ocr-models";

  AppStateInit init;
  // A clone, because `loaded.settings` is read again below for the start panel choice.
  init.settings = clone_settings(loaded.settings);
  init.settings_path = loaded.path;
  init.models_dir = std::move(models_dir);
  init.platform_state = read_platform_state(app);
  init.settings_file_rejected = loaded.file_rejected;
  // Must come before the hotkeys and the mouse listener, which look the state up and read their
  // settings from it.
  register_app_state(app, std::make_shared<AppState>(std::move(init)));
  AppState& state = app_state(app);

  if (const auto& store = services(app).credentials) {
    (void)store->remove(kCredentialService, "zoh-password");
  }

  write_diag("diag", "=== session start ===");

  spawn_detached([] { guarded("heartbeat", [] { heartbeat_loop(); }); });

  // A tray that cannot be built fails the whole setup, while hotkey and listener problems are only
  // logged. It comes before the panel may be hidden, since the panel hides into it.
  if (auto tray = build_tray_menu(app); !tray) return tray;

  register_hotkeys(app);
  spawn_mouse_listener_once(app);
  create_recording_window(app);
  create_toast_window(app);
  // The overlays are made once the start-up's own windows are done: the first selection then
  // shows at once too.
  prepare_overlay_windows_soon(app, std::chrono::milliseconds(1500));

  if (loaded.settings.show_panel_on_start) {
    // fetch_add gives the old value, so one is added to get the current one: from 0 the token is
    // 1, and a cancel moves the counter to 2.
    std::uint64_t token = state.startup_token.fetch_add(1) + 1;
    spawn_detached(
        [app, token] { guarded("startup countdown", [&] { startup_countdown(app, token); }); });
  } else {
    hide_main_window(app);
  }
  return {};
}

void handle_window_event(qel::shell::Shell& shell, const qel::shell::WindowEvent& event) {
  if (event.kind != qel::shell::WindowEventKind::CloseRequested || !event.close) return;
  const std::string& label = event.label;
  if (label == "main" || label == "toast" || label == "recording") {
    // Preventing the close keeps the window in existence, so it can be shown again later.
    event.close->prevent();
    if (label == "main") {
      hide_main_window(shell.shared_from_this());
    } else {
      (void)shell.hide_window(label);
    }
    return;
  }
  if (is_overlay_label(label)) {
    AppHandle app = shell.shared_from_this();
    // The lookup may give null when no state is registered; the overlays are closed all the same.
    if (AppState* state = try_app_state(app)) {
      // An empty capture map is also what on_global_mouse_event requires before it starts a new
      // capture.
      state->captures.set({});
    }
    // Closing one overlay ends the capture: the others go too.
    close_overlays(app);
  }
}

void on_run_event(qel::shell::Shell&, const qel::shell::RunEvent& event) {
  switch (event.kind) {
    case qel::shell::RunEventKind::ExitRequested:
      if (!event.exit) return;
      write_diag("app", exit_request_line(event.exit->code()));
      // Code 0 counts as a code and lets the program end; only a request with none is held back.
      if (!event.exit->code()) event.exit->prevent();
      return;
    case qel::shell::RunEventKind::Exited:
      write_diag("app", "event loop exited");
      return;
    case qel::shell::RunEventKind::Ready:
      return;
  }
}

}  // namespace qel::app
