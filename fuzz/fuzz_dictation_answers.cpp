// The transcription service's answers: the transcript record, the error body in both layouts and
// the error message member, and the mapping of a whole answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/dictation/transcription.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto whisper = parse_whisper_json(text)) (void)whisper->text.size();
  if (auto body = parse_bff_error_body(text)) (void)map_transcription_status(403, *body);
  (void)error_message_member(text);
  (void)read_transcription_answer(200, text);
  (void)read_transcription_answer(500, text);
  return 0;
}
