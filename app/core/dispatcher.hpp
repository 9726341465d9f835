// The command dispatcher: joins the rows of the core and of each subsystem into one table of 30
// commands, matches the name, runs the row inline (main thread) or as a task, and answers the page.
#pragma once

#include <string_view>
#include <vector>

#include "app/core/commands.hpp"
#include "qel/shell/invoke.hpp"

namespace qel::app {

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
