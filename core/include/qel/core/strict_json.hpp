// The strict JSON reader of records read from files and from services: exactly one value with
// only white space around it, no comments, a bounded nesting depth, and the members a record
// knows refused when they occur twice (nlohmann's own parser keeps the last one silently).
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "qel/core/error.hpp"

namespace qel {

// One step from the top value down to an object: a member name, or a position in an array.
struct JsonPathStep {
  std::string_view key;  // the member name when !is_index
  std::size_t index = 0;
  bool is_index = false;
};

// Whether `key`, met in the object at `path`, is a member that may occur only once there.
using JsonUniqueMember =
    std::function<bool(std::span<const JsonPathStep> path, std::string_view key)>;

struct StrictJsonOptions {
  JsonUniqueMember unique_member;  // empty: no member is checked
  std::size_t max_depth = 127;     // objects and arrays open at once
};

// The value, or the reader's error: "duplicate field `name`", "recursion limit exceeded", or
// nlohmann's syntax error text (with its position).
Result<nlohmann::json> parse_strict_json(std::string_view text, const StrictJsonOptions& options);

// The kind of a value for error texts, never its content (a value can be a secret): "null",
// "boolean", "integer", "floating point", "string", "sequence", "map", "bytes".
std::string_view json_kind_name(const nlohmann::json& value) noexcept;

}  // namespace qel
