#pragma once

#include <string>
#include <string_view>

namespace qel::app {

// The result window's title in the interface language; Chinese for any other value.
std::string result_window_title(std::string_view ui_language);

}  // namespace qel::app
