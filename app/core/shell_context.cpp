/*
 * Builds the shell configuration from the embedded assets and returns only its config part.
 */
#include "app/core/shell_context.hpp"

#include "app/shell_config/config.hpp"
#include "qel/shell/assets.hpp"

namespace qel::app {

qel::shell::ShellConfig shell_context_entry() {
  return build_shell_context(asset_record(qel::shell::embedded_assets())).config;
}

}  // namespace qel::app
