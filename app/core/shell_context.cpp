#include "app/core/shell_context.hpp"

#include "qel/shell/assets.hpp"

namespace qel::app {

// Until the full shell configuration is in place: the identity and the panel window only.
qel::shell::ShellConfig shell_context_entry() {
  qel::shell::ShellConfig config;
  config.identity.product_name = "Kestrune QEL";
  config.identity.version = "0.10.7";
  config.identity.semver = {0, 10, 7};
  config.identity.identifier = "io.kestrune.qel";
  config.identity.description = "Kestrune QEL desktop productivity application";
  config.identity.package_name = "qel";
  qel::shell::WindowOptions main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Kestrune QEL";
  main.size = {420, 660};
  main.min_size = qel::shell::LogicalSize{360, 560};
  main.decorations = qel::shell::Decorations::None;
  config.windows.push_back(main);
  config.assets = &qel::shell::embedded_assets();
  return config;
}

}  // namespace qel::app
