#include <glib-unix.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app/capture/capture.hpp"
#include "app/core/allocator.hpp"
#include "app/core/diag.hpp"
#include "app/core/dispatcher.hpp"
#include "app/core/fatal.hpp"
#include "app/core/lifecycle.hpp"
#include "app/core/services.hpp"
#include "app/shell_config/config.hpp"
#include "qel/core/log.hpp"
#include "qel/os/clipboard.hpp"
#include "qel/shell/assets.hpp"
#include "qel/shell/gtk.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {
namespace {

// Builds the shell context on a thread of its own with an 8 MiB stack, and waits for it.
std::optional<qel::shell::ShellConfig> build_context_on_big_stack() {
  struct Job {
    std::optional<qel::shell::ShellConfig> config;
    bool faulted = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStackBytes);
  pthread_t thread;
  auto entry = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    j->faulted = !guarded("shell context", [j] {
      j->config = shell_context_entry(asset_record(qel::shell::embedded_assets())).config;
    });
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, entry, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.faulted || !job.config) {
    std::fprintf(stderr, "the generated shell context panicked during its creation\n");
    return std::nullopt;
  }
  return job.config;
}

// The application the quit signals end; set once the shell exists. Main thread only.
std::weak_ptr<qel::shell::Shell> g_quit_target;

gboolean on_quit_signal(gpointer) {
  // SIGTERM and SIGINT are how this platform asks a desktop program to quit: the same clean exit
  // as the tray's quit.
  if (auto app = g_quit_target.lock()) {
    qel::os::store_clipboard_for_exit();
    app->exit(0);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int program_main(int, char**, const std::function<void(Services&)>& adjust_services) {
  tune_allocator();  // before any thread has an arena
  qel::log::init();
  install_panic_hook();
  // Caught from the start; acted on once the event loop runs.
  g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);
  g_unix_signal_add(SIGINT, on_quit_signal, nullptr);

  auto config = build_context_on_big_stack();
  if (!config) return 101;

  auto built = qel::shell::create_gtk_shell(std::move(*config));
  if (!built) {
    std::string text = "error while building QEL: " + built.error().message();
    write_diag("panic", text + " @ " + __FILE__ + ":" + std::to_string(__LINE__));
    std::fprintf(stderr, "%s\n", text.c_str());
    return 101;
  }
  std::shared_ptr<qel::shell::Shell> app = *built;

  Services services = platform_services();
  if (adjust_services) adjust_services(services);
  attach_services(*app, std::move(services));

  app->set_setup([](qel::shell::Shell& shell) -> Result<void> {
    auto done = setup_app(shell);
    if (!done) {
      write_diag("panic", "Failed to setup app: " + done.error().message() + " @ " + __FILE__ +
                              ":" + std::to_string(__LINE__));
    }
    return done;
  });
  app->set_window_event_handler(handle_window_event);
  app->set_command_handler(invoke_dispatch);
  app->set_resource_handler(serve_capture_frame);

  g_quit_target = app;

  int code = app->run(on_run_event);
  std::fflush(nullptr);
  qel::log::flush_all();
  // Detached threads (heartbeat, countdown, runtime) still run: end without static teardown.
  std::_Exit(code);
}

}  // namespace qel::app
