/*
 * Turns JSON text posted by a page into a call, lets handlers fetch arguments by key, and carries
 * one answer back through a sink. Parsing drops messages without a usable id or command, but a
 * repeated key inside the arguments is kept as a fault that surfaces when that argument is
 * fetched. Error texts name the key and the command. The reply object passes JSON text to its
 * sink, with a flag for success or failure.
 */
#include "qel/shell/invoke.hpp"

#include <fmt/format.h>

#include <atomic>
#include <span>
#include <vector>

#include "qel/core/strict_json.hpp"

namespace qel::shell {

// Held through a shared pointer, with an atomic flag so that competing answers from several
// threads still reach the sink just once.
struct Reply::State {
  Sink sink;
  std::atomic<bool> answered{false};
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

std::string compact_json(const nlohmann::ordered_json& value) {
  // Replace rather than throw: a handler's text may carry invalid UTF-8 (OCR, clipboard).
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

void Reply::ok(const nlohmann::json& value) {
  // The exchange claims the answer and tests for an earlier one in a single step, so of two racing
  // callers one returns silently. The same guard opens the other two answering methods.
  if (!state_ || state_->answered.exchange(true)) return;
  state_->sink(true, compact(value));
}

// The text goes to the sink as it is, without parsing, so the caller must supply valid JSON.
void Reply::ok_text(std::string json_text) {
  if (!state_ || state_->answered.exchange(true)) return;
  state_->sink(true, std::move(json_text));
}

void Reply::err(std::string_view text) {
  if (!state_ || state_->answered.exchange(true)) return;
  // The message is wrapped as a JSON string, so both outcomes reach the sink as JSON.
  state_->sink(false, compact(nlohmann::json(std::string(text))));
}

void Reply::send(const Result<nlohmann::json>& result) {
  if (result) {
    ok(*result);
  } else {
    err(result.error().message());
  }
}

bool Reply::answered() const noexcept { return state_ && state_->answered.load(); }

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string describe_json(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
      return "null";
    case T::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case T::number_integer:
      // The library keeps signed and unsigned integers apart. Reading each at its own width
      // preserves values above the signed 64-bit maximum.
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case T::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case T::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case T::string:
      return fmt::format("string {}", compact(value));
    case T::array:
      return "sequence";
    case T::object:
      return "map";
    case T::binary:
      return "byte array";
    case T::discarded:
      break;
  }
  return "unknown";
}

// Returns a copy of the argument. A key present with the value null counts as found, so
// take_string then reports a wrong type and not a missing key. Arguments that are not an object
// are reported as missing the key.
Result<nlohmann::json> take_value(const Invoke& request, std::string_view key) {
  if (std::holds_alternative<RawPayload>(request.args)) {
    return fail(invalid_args_text(
        key, request.command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    request.command, key)));
  }
  // Checked before the lookup, because the tolerant second parse still yields some value for a
  // repeated key. Other keys of the same call remain usable.
  if (request.args_fault && request.args_fault->key == key) {
    return fail(invalid_args_text(key, request.command, request.args_fault->reason));
  }
  const auto& args = std::get<nlohmann::json>(request.args);
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it != args.end()) return *it;
  }
  return fail(
      invalid_args_text(key, request.command,
                        fmt::format("command {} missing required key {}", request.command, key)));
}

Result<std::string> take_string(const Invoke& request, std::string_view key) {
  auto value = take_value(request, key);
  if (!value) return std::unexpected(value.error());
  if (!value->is_string()) {
    return fail(invalid_args_text(
        key, request.command,
        fmt::format("invalid type: {}, expected a string", describe_json(*value))));
  }
  return value->get<std::string>();
}

// For {"id":1,"cmd":"x","args":{"a":1,"a":2}} the call survives with a fault on "a". A repeated
// "id" leaves a path of one step and gives nullopt.
std::optional<BridgeCall> parse_bridge_call(std::string_view text) {
  // The reader stops at the first repeated key; the callback remembers where it looked last,
  // which is that key.
  std::vector<std::string> last_path;
  StrictJsonOptions options;
  options.unique_member = [&](std::span<const JsonPathStep> path, std::string_view key) {
    last_path.clear();
    for (const auto& step : path) last_path.emplace_back(step.is_index ? "" : step.key);
    last_path.emplace_back(key);
    // Uniqueness is demanded among the top-level members and at every depth below "args".
    // Elsewhere repeats are tolerated.
    return path.empty() || path.front().key == "args";
  };
  std::optional<ArgumentFault> fault;
  nlohmann::json message;
  if (auto strict = parse_strict_json(text, options)) {
    message = std::move(*strict);
  } else {
    // Only a repeat inside the arguments leaves the call standing; it is read again as nlohmann
    // reads it, for the id, the name and the other arguments.
    if (last_path.size() < 2 || last_path.front() != "args") return std::nullopt;
    // Exceptions are off, so text that is broken as JSON gives a discarded value, which the object
    // test below turns away.
    message = nlohmann::json::parse(text, nullptr, false);
    // The second step is the top-level argument holding the repeat, so a repeat deep inside "a" is
    // charged to "a", the key a handler asks for.
    fault = ArgumentFault{last_path[1], strict.error().message()};
  }
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  auto cmd = message.find("cmd");
  if (id == message.end() || !id->is_number_integer() || cmd == message.end() ||
      !cmd->is_string()) {
    return std::nullopt;
  }
  BridgeCall call;
  call.id = id->get<std::int64_t>();
  call.command = cmd->get<std::string>();
  if (auto args = message.find("args"); args != message.end()) call.args = std::move(*args);
  call.args_fault = std::move(fault);
  return call;
}

}  // namespace qel::shell
