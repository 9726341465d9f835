// Reads a recorded multipart/form-data body back into its parts, so that a test can check
// what a client uploaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test_fakes {

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

// nullopt when `content_type` names no boundary or the body is not well formed.
std::optional<std::vector<MultipartPart>> parse_multipart(std::string_view content_type,
                                                          std::string_view body);

}  // namespace qel::test_fakes
