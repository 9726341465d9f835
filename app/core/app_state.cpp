#include "app/core/app_state.hpp"

#include "app/core/fatal.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {

void register_app_state(const AppHandle& app, std::shared_ptr<AppState> state) {
  app->manage<AppState>(std::move(state));
}

void unregister_app_state(const AppHandle& app) { app->manage<AppState>(nullptr); }

AppState* try_app_state(const AppHandle& app) {
  if (!app) return nullptr;
  // The shell keeps the registered record until the process ends.
  return app->try_state<AppState>().get();
}

AppState& app_state(const AppHandle& app) {
  AppState* state = try_app_state(app);
  if (!state) fatal("state not managed: qel::app::AppState is not registered yet");
  return *state;
}

}  // namespace qel::app
