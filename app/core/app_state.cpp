/*
 * Finds the AppState through the AppContext attached to the shell. A null handle and a shell
 * without a context are treated alike: registering is then fatal, unregistering does nothing, and
 * a lookup ends in nullptr or a fatal error, depending on the function.
 */
#include "app/core/app_state.hpp"

#include "app/core/app_context.hpp"
#include "app/core/fatal.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {

void register_app_state(const AppHandle& app, std::shared_ptr<AppState> state) {
  auto context = app ? app_context(*app) : nullptr;
  if (!context) fatal("services not attached: attach_services was not called before run()");
  context->state.set(std::move(state));
}

void unregister_app_state(const AppHandle& app) {
  if (auto context = app ? app_context(*app) : nullptr) context->state.set(nullptr);
}

AppState* try_app_state(const AppHandle& app) {
  auto context = app ? app_context(*app) : nullptr;
  if (!context) return nullptr;
  // The record keeps the registered state until the process ends (or a test unregisters it).
  return context->state.get().get();
}

// Tests and returns the same copy, so an unregistration in between cannot make the result null;
// unlike with app_state, the caller then shares ownership.
std::shared_ptr<AppState> shared_app_state(const AppHandle& app) {
  auto context = app ? app_context(*app) : nullptr;
  std::shared_ptr<AppState> state = context ? context->state.get() : nullptr;
  if (!state) fatal("state not managed: qel::app::AppState is not registered yet");
  return state;
}

AppState& app_state(const AppHandle& app) {
  AppState* state = try_app_state(app);
  if (!state) fatal("state not managed: qel::app::AppState is not registered yet");
  return *state;
}

}  // namespace qel::app
