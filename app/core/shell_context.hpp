// The shell context handed to the window shell before its loop starts.
#pragma once

#include "qel/shell/config.hpp"

namespace qel::app {

// Entry of the context thread: builds the shell configuration with the embedded asset table.
qel::shell::ShellConfig shell_context_entry();

}  // namespace qel::app
