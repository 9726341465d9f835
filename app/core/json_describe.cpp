/*
 * Describes a JSON value by its type for error messages, quoting the value of scalars and giving
 * only the kind of containers.
 */
#include "app/core/json_describe.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace qel::app {

std::string describe_json(const nlohmann::json& v) {
  using t = nlohmann::json::value_t;
  switch (v.type()) {
    case t::null: return "null";
    case t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    // Kept apart from the signed case so that values above the signed range, such as
    // 18446744073709551615, do not print as negative.
    case t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case t::number_float: {
      double d = v.get<double>();
      // If 2.0 prints as "2" it becomes "2.0"; "1e+30" already has an "e" and stays, as do nan and
      // inf.
      std::string text = fmt::format("{}", d);
      // Whole floats keep their decimal point so they do not read as integers.
      if (std::isfinite(d) && text.find_first_of(".e") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    // Dumping adds the quotes and escapes; the replace handler keeps invalid UTF-8 from throwing.
    case t::string: return "string " + nlohmann::json(v.get<std::string>()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case t::array: return "sequence";
    case t::object: return "map";
    case t::binary: return "byte array";
    case t::discarded: return "value";
  }
  return "value";
}

}  // namespace qel::app
