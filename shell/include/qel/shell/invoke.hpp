// A page's command request as the shell hands it to the program's command handler, with the
// one-shot reply channel and the helpers that take arguments out of it by key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/core/error.hpp"

namespace qel::shell {

class Shell;

// One-shot reply channel. Answering twice is a no-op; a reply may be sent from any thread.
// Dropping a Reply unanswered leaves the page's promise pending (nothing is sent).
class Reply {
 public:
  // ok: the reply's JSON text (compact); err: the error value (always a JSON string here).
  using Sink = std::function<void(bool ok, std::string json_text)>;

  Reply() = default;
  explicit Reply(Sink sink);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // Success: `value` serialised compactly (invalid UTF-8 replaced, never throws).
  void ok(const nlohmann::json& value = nullptr);
  // Success with a reply already serialised by the handler (keeps the order of its keys, which
  // nlohmann::json would sort). `json_text` must be one valid JSON value.
  void ok_text(std::string json_text);
  // Failure: the error text, unchanged, as a JSON string.
  void err(std::string_view text);
  // A handler's result: a value or an error whose message() is sent unchanged.
  void send(const Result<nlohmann::json>& result);

  bool answered() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The one writer of what reaches the pages: compact JSON, keys in the order the value holds
// them, invalid UTF-8 replaced (never throws).
std::string compact_json(const nlohmann::ordered_json& value);

using RawPayload = std::vector<std::uint8_t>;

// An argument the page's message spelt wrongly for any reader (a key given twice in it or in a
// record under it): taking that argument fails with `reason`, other arguments are unaffected.
struct ArgumentFault {
  std::string key;  // the argument's key in the arguments object
  std::string reason;
};

struct Invoke {
  std::string command;
  std::variant<nlohmann::json, RawPayload> args = nlohmann::json::object();
  std::string window_label;    // label of the window hosting the calling page
  std::shared_ptr<Shell> app;  // the application handle
  Reply reply;
  std::optional<ArgumentFault> args_fault;
};

// A page's call as the bridge posts it: {"id": integer, "cmd": text, "args": value}.
struct BridgeCall {
  std::int64_t id = 0;
  std::string command;
  nlohmann::json args = nlohmann::json::object();  // {} when the message has none
  std::optional<ArgumentFault> args_fault;
};

// Reads a bridge message with the strict reader: nothing for a message that is not one JSON
// object with an integer "id" and a text "cmd", each given once. A key repeated inside "args"
// becomes the fault of the argument it lies in; the value read keeps the last of the repeats.
std::optional<BridgeCall> parse_bridge_call(std::string_view text);

// The program's command handler: true when it knows the name (it then owns the request and
// answers it, possibly later from another thread); false leaves it to the shell, which answers
// "Command <name> not found".
using CommandHandler = std::function<bool(Invoke& request)>;

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);

// How the JSON reader names a value of the wrong type: "integer `5`", "floating point `1.5`",
// "boolean `true`", "string \"x\"", "null", "sequence", "map".
std::string describe_json(const nlohmann::json& value);

// The raw value under `key`, or the full invalid-args text: a bytes payload, or a missing key
// (a key whose value is null is present).
Result<nlohmann::json> take_value(const Invoke& request, std::string_view key);

// A text argument; any non-string value fails with "invalid type: ..., expected a string".
Result<std::string> take_string(const Invoke& request, std::string_view key);

// A record argument read by `reader`, whose error text becomes the reason of the invalid-args
// text (readers word wrong types as "invalid type: ..., expected ...").
template <class T>
Result<T> take_record(const Invoke& request, std::string_view key,
                      const std::function<Result<T>(const nlohmann::json&)>& reader) {
  auto value = take_value(request, key);
  if (!value) return std::unexpected(value.error());
  auto record = reader(*value);
  if (!record) return fail(invalid_args_text(key, request.command, record.error().message()));
  return record;
}

}  // namespace qel::shell
