// A JSON reader for the services' answers: exactly one value, nothing but white space after
// it, and the members a record reads refused when they occur twice at the top level (a plain
// parse keeps the last of them silently).
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>

#include "qel/core/error.hpp"

namespace qel::app {

// The value, or the reader's error text ("duplicate field `text`", nlohmann's parse errors).
Result<nlohmann::json> parse_strict_json(std::string_view text,
                                         std::initializer_list<std::string_view> unique_members);

// How a wrongly typed value reads in an error: "invalid type: integer `5`, expected a string".
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);

}  // namespace qel::app
