// The settings file: a record read is written back out and read again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/core/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto settings = qel::app::parse_settings(text)) {
    (void)qel::app::parse_settings(qel::app::settings_to_pretty_json(*settings));
  }
  return 0;
}
