// The realtime service's server events: each line of the input is one text frame, read in order
// against one session's state.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/dictation/realtime_events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qel::app::RealtimeSessionState state;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view frame = text.substr(0, end);
    for (const auto& event : qel::app::read_realtime_message(state, frame)) (void)event.text.size();
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return 0;
}
