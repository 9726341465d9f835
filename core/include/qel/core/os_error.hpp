// The one wording of an OS error code: "<system message> (os error N)".
#pragma once

#include <string>
#include <system_error>

namespace qel {

inline std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace qel
