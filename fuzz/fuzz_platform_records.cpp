// Every reader of the account platform's answers on the same bytes: the start and session-list
// records, the cloud transcription's answer, the completion poll (its generic value, the pending
// check, then the record, in both layouts and every nesting) and the error bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qel/core/strict_json.hpp"
#include "qel/platform/errors.hpp"
#include "qel/platform/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto start = parse_native_start(text)) (void)start->authorization_url.size();
  if (auto list = parse_session_list(text)) (void)list->sessions.size();
  if (auto outcome = parse_dictate_outcome(text)) (void)outcome->transcription;
  if (auto value = parse_completion_value(text)) {
    if (!is_pending_answer(*value)) {
      if (auto completion = decode_native_complete(std::move(*value))) (void)completion->email();
    }
  }
  // A generic value that another reader built (duplicates kept last) takes the same decoder.
  if (auto value = qel::parse_strict_json(text, {})) {
    (void)decode_native_complete(std::move(*value));
  }
  if (auto body = parse_platform_error_body(text)) {
    (void)platform_error_text(platform_error_from_status(403, *body));
  }
  return 0;
}
