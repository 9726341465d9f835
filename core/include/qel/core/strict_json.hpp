// The strict JSON reader of records read from files and from services: exactly one value with
// only white space around it, no comments, a bounded nesting depth, and the members a record
// knows refused when they occur twice (nlohmann's own parser keeps the last one silently).
// Values the caller does not want are read and checked but never built, so what a hostile
// text costs is bounded by what the record knows, not by the text's size. Never throws.
#pragma once

#include <cstddef>
#include <cstdint>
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

// What becomes of a value about to be read.
enum class JsonKeep : std::uint8_t {
  whole,  // built as it stands
  empty,  // an empty value of its kind in its place (a string "", a container with nothing)
  none,   // left out of its object; in an array its place holds null (the count stays right)
};

// The kind of the value that starts.
enum class JsonStart : std::uint8_t { object, array, scalar };

// `path` leads from the top value to the value itself (empty for the top value). Only asked for
// values inside built containers: what lies below a value kept empty or left out is not asked.
using JsonKeepValue = std::function<JsonKeep(std::span<const JsonPathStep> path, JsonStart start)>;

struct StrictJsonOptions {
  JsonUniqueMember unique_member;  // empty: no member is checked
  std::size_t max_depth = 127;     // objects and arrays open at once
  JsonKeepValue keep = {};         // empty: every value is built
  std::size_t max_values = 0;      // values built, at most ("too many values"); 0: no bound
};

// The value, or the reader's error: "duplicate field `name`", "recursion limit exceeded", "too
// many values", or nlohmann's syntax error text (with its position).
Result<nlohmann::json> parse_strict_json(std::string_view text, const StrictJsonOptions& options);

// The kind of a value for error texts, never its content (a value can be a secret): "null",
// "boolean", "integer", "floating point", "string", "sequence", "map", "bytes".
std::string_view json_kind_name(const nlohmann::json& value) noexcept;

}  // namespace qel
