#include "app/core/app_state.hpp"

#include "app/core/fatal.hpp"

#include <map>
#include <mutex>

namespace qel::app {
namespace {

// The managed state, one per application handle (tests run several headless shells).
std::mutex g_registry_mutex;
std::map<const void*, std::shared_ptr<AppState>> g_registry;

}  // namespace

void register_app_state(const AppHandle& app, std::shared_ptr<AppState> state) {
  std::shared_ptr<AppState> old;
  {
    std::lock_guard lock(g_registry_mutex);
    auto& slot = g_registry[app.get()];
    old.swap(slot);
    slot = std::move(state);
  }
}

void unregister_app_state(const AppHandle& app) {
  std::shared_ptr<AppState> old;
  std::lock_guard lock(g_registry_mutex);
  auto it = g_registry.find(app.get());
  if (it == g_registry.end()) return;
  old.swap(it->second);
  g_registry.erase(it);
}

AppState* try_app_state(const AppHandle& app) {
  std::lock_guard lock(g_registry_mutex);
  auto it = g_registry.find(app.get());
  return it == g_registry.end() ? nullptr : it->second.get();
}

AppState& app_state(const AppHandle& app) {
  AppState* state = try_app_state(app);
  if (!state) fatal("state not managed: qel::app::AppState is not registered yet");
  return *state;
}

}  // namespace qel::app
