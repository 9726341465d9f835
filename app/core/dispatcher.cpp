/*
 * Looks up a page's request by command name in one fixed table, runs the matching handler and
 * sends its result or error back through the request's reply. invoke_dispatch decides where the
 * handler runs: on the calling thread for an inline row, otherwise in a blocking task that takes
 * the request with it. Both ways end in run_and_answer, which also turns an escaping exception
 * into an error reply. The table is built on first use and not changed afterwards, so row pointers
 * may be passed between threads.
 */
#include "app/core/dispatcher.hpp"

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "app/account/account.hpp"
#include "app/capture/capture.hpp"
#include "app/core/fatal.hpp"
#include "app/core/lifecycle.hpp"
#include "app/core/result_window.hpp"
#include "app/core/runtime.hpp"
#include "app/core/settings_commands.hpp"
#include "app/dictation/dictation.hpp"

namespace qel::app {
namespace {

using nlohmann::json;
using qel::shell::Invoke;
using qel::shell::take_record;
using qel::shell::take_string;

// The core's own rows, in table order.
const std::array<CommandRow, 5> kCoreRows = {{
    {"settings_get", Runs::Inline, nullptr,
     [](const Invoke& r) -> Result<std::string> { return settings_get(r.app); }},
    {"settings_save", Runs::Task,
     [](const Invoke& r) -> Result<json> {
       // An argument that cannot be taken ends the command with that error, so settings_save is
       // not called with a half-read record.
       auto s = take_record<Settings>(r, "settings", settings_from_value);
       if (!s) return fail(s.error());
       return settings_save(r.app, *s);
     }},
    {"startup_cancel", Runs::Inline, [](const Invoke& r) { return startup_cancel(r.app); }},
    {"close_window", Runs::Task,
     [](const Invoke& r) -> Result<json> {
       auto label = take_string(r, "label");
       if (!label) return fail(label.error());
       return close_window(r.app, *label);
     }},
    {"result_copy", Runs::Task,
     [](const Invoke& r) -> Result<json> {
       auto text = take_string(r, "text");
       if (!text) return fail(text.error());
       return result_copy(r.app, *text);
     }},
}};

// The whole table: the core's rows, then each subsystem's, in this fixed order.
const std::vector<CommandRow>& table() {
  // The static is initialised once even when several threads call first. Rows must not be added
  // later: a growing vector would move them and break the pointers that running tasks hold.
  static const std::vector<CommandRow> rows = [] {
    std::vector<CommandRow> all;
    for (auto part : {std::span<const CommandRow>(kCoreRows), capture_command_rows(),
                      dictation_command_rows(), account_command_rows()}) {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }();
  return rows;
}

// The match is exact, and the first row wins if two share a name. The pointer stays good for the
// rest of the normal run because it points into the static table.
const CommandRow* find_command(std::string_view name) {
  for (const auto& c : table()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Runs the command and answers it. A fault inside the handler is written to the diagnostics
// log and answered with an error text, so the page's promise never stays pending.
void run_and_answer(Invoke& request, const CommandRow& command) {
  Result<json> result = fail("");
  try {
    // A row with a text_call is answered by it alone, its string going to ok_text rather than
    // through a JSON value. The settings_get row, for one, has no `call` at all, so this test must
    // come first.
    if (command.text_call) {
      Result<std::string> text = command.text_call(request);
      if (text) {
        request.reply.ok_text(std::move(*text));
      } else {
        request.reply.err(text.error().message());
      }
      return;
    }
    // Only the handler's result is taken here. The reply is sent after the try block, so an
    // exception from send is not caught below and answered a second time.
    result = command.call(request);
  } catch (...) {
    const std::string context = "command " + std::string(command.name);
    report_fault(std::current_exception(), context);
    // The page learns just the command name; the fault's own text goes to the log through
    // report_fault.
    request.reply.err("internal error in command " + std::string(command.name));
    return;
  }
  request.reply.send(result);
}

}  // namespace

std::span<const CommandRow> core_command_rows() { return kCoreRows; }

bool invoke_dispatch(Invoke& request) {
  const CommandRow* command = find_command(request.command);
  // Nothing has been moved or answered yet, so the request goes back to the shell intact.
  if (!command) return false;
  if (command->runs == Runs::Inline) {
    run_and_answer(request, *command);
    return true;
  }
  // The task takes the request over; nothing waits for it.
  auto owned = std::make_shared<Invoke>(std::move(request));
  // The shared pointer keeps the request alive until the task has answered it. After the move the
  // caller's `request` is spent and must not be used for a reply.
  runtime().post_blocking([owned, command] { run_and_answer(*owned, *command); },
                          "command " + std::string(command->name));
  return true;
}

std::vector<CommandInfo> command_table() {
  std::vector<CommandInfo> out;
  out.reserve(table().size());
  for (const auto& c : table()) out.push_back({c.name, c.runs});
  return out;
}

}  // namespace qel::app
