// The command dispatcher: matches the 30 command names, takes each handler's arguments by key,
// runs the handler inline (main thread) or as a task, and answers the page.
#pragma once

#include "qel/shell/invoke.hpp"

#include <string_view>
#include <vector>

namespace qel::app {

enum class Runs { Inline, Task };

// True when `request.command` is one of the commands; the request is then answered by the
// dispatcher or by the task it starts. False leaves it to the shell ("Command {} not found").
bool invoke_dispatch(qel::shell::Invoke& request);

struct CommandInfo {
  std::string_view name;
  Runs runs;
};
// Every command, in table order.
std::vector<CommandInfo> command_table();

}  // namespace qel::app
