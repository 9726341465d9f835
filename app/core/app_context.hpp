// The application's record inside the shell: its services and, once the setup step has
// registered it, its AppState. Internal to the core; everything else uses services() and
// app_state().
#pragma once

#include <memory>

#include "app/core/app_state.hpp"
#include "app/core/services.hpp"

namespace qel::app {

struct AppContext {
  explicit AppContext(Services s) : services(std::move(s)) {}
  const Services services;
  Guarded<std::shared_ptr<AppState>> state;
};

// The attached record, or nullptr.
std::shared_ptr<AppContext> app_context(const qel::shell::Shell& app);

}  // namespace qel::app
