// Standard Base64 (RFC 4648: A-Z a-z 0-9 + /, "=" padding, no line breaks), the form the pages
// take images in.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qel::app {

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace qel::app
