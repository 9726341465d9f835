// The GTK 3 + WebKitGTK 4.1 backend (X11 only).
#pragma once

#include <memory>

#include "qel/shell/shell.hpp"

namespace qel::shell {

// Initialises GTK on the X11 backend (call once, on the thread that will run the loop).
// Fails when no X display can be opened. `config` and its asset table must outlive the shell.
Result<std::shared_ptr<Shell>> create_gtk_shell(ShellConfig config);

}  // namespace qel::shell
