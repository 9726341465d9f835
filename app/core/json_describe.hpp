// How argument and settings errors name the JSON value they found, in the reader's words:
// "integer `5`", "floating point `1.5`", "boolean `true`", "string \"x\"", "null", "sequence", "map".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace qel::app {

std::string describe_json(const nlohmann::json& value);

}  // namespace qel::app
