#include "qel/shell/invoke.hpp"

#include <fmt/format.h>

#include <atomic>

namespace qel::shell {

struct Reply::State {
  Sink sink;
  std::atomic<bool> answered{false};
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

namespace {
std::string compact(const nlohmann::json& value) {
  // Replace rather than throw: a handler's text may carry invalid UTF-8 (OCR, clipboard).
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

void Reply::ok(const nlohmann::json& value) {
  if (!state_ || state_->answered.exchange(true)) return;
  state_->sink(true, compact(value));
}

void Reply::ok_text(std::string json_text) {
  if (!state_ || state_->answered.exchange(true)) return;
  state_->sink(true, std::move(json_text));
}

void Reply::err(std::string_view text) {
  if (!state_ || state_->answered.exchange(true)) return;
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

Result<nlohmann::json> take_value(const Invoke& request, std::string_view key) {
  if (std::holds_alternative<RawPayload>(request.args)) {
    return fail(invalid_args_text(
        key, request.command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    request.command, key)));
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

}  // namespace qel::shell
