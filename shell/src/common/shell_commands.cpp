/*
 * Checks menu item ids and maps window command names to shell methods. The names match those sent
 * by the page bridge.
 */
#include "qel/shell/shell.hpp"

namespace qel::shell {

Result<void> check_menu_items(const std::vector<MenuItem>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].id.empty()) return fail("a menu item needs an id");
    // Each id is compared with the earlier ones, so the second of a pair is reported. An empty
    // list passes.
    for (std::size_t k = 0; k < i; ++k) {
      if (items[k].id == items[i].id) return fail("duplicate menu item id: " + items[i].id);
    }
  }
  return {};
}

// The outer optional tells whether the name was a window command at all. A recognised command that
// fails comes back as an error inside it, so callers must test both layers.
std::optional<Result<void>> run_window_command(Shell& shell, std::string_view name,
                                               std::string_view label) {
  if (name == "plugin:window|minimize") return shell.minimize_window(label);
  if (name == "plugin:window|hide") return shell.hide_window(label);
  if (name == "plugin:window|close") return shell.close_window(label);
  if (name == "plugin:window|start_dragging") return shell.start_dragging(label);
  if (name == "plugin:window|internal_toggle_maximize") return shell.toggle_maximize(label);
  return std::nullopt;
}

}  // namespace qel::shell
