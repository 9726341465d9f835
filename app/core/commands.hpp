// Rows of the command table. Each subsystem contributes its own rows; the dispatcher joins them
// in a fixed order (core, capture, dictation, account) into the one table the pages call.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "qel/core/error.hpp"
#include "qel/shell/invoke.hpp"

namespace qel::app {

enum class Runs { Inline, Task };

// Takes its arguments by key from the request (the application handle comes from the request,
// never from the JSON) and calls its handler; the first argument error is the reply.
using CommandCall = Result<nlohmann::json> (*)(const qel::shell::Invoke&);
// The same for a handler that serialises its reply itself (a record whose key order is part of
// its layout: nlohmann::json would sort the keys).
using CommandTextCall = Result<std::string> (*)(const qel::shell::Invoke&);

// A handler's reply that is a record: its keys in the record's declared order.
using RecordReply = Result<nlohmann::ordered_json>;

// The text call of a row whose handler answers with a record.
template <RecordReply (*Handler)(const qel::shell::Invoke&)>
Result<std::string> record_reply(const qel::shell::Invoke& request) {
  auto value = Handler(request);
  if (!value) return std::unexpected(value.error());
  return qel::shell::compact_json(*value);
}

struct CommandRow {
  std::string_view name;
  Runs runs;  // Inline: main thread, short; Task: the runtime's blocking pool, may block
  CommandCall call;
  CommandTextCall text_call = nullptr;  // used instead of `call` when set
};

// The core's own rows: settings_get, settings_save, startup_cancel, close_window, result_copy.
std::span<const CommandRow> core_command_rows();

}  // namespace qel::app
