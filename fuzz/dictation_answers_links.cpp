// What transcription.cpp's upload calls and its readers never do: the HTTP client, the runtime
// and the cloud route, stood in so that the readers link alone. Reaching one is a fault.
#include <cstdlib>

#include "app/core/runtime.hpp"
#include "app/dictation/cloud_transcription.hpp"
#include "qel/net/http.hpp"

namespace qel::net {
NetResult<Response> HttpClient::perform(const Request&) const { std::abort(); }
}  // namespace qel::net

namespace qel::app {
Runtime& runtime() { std::abort(); }
Task<TranscriptResult> transcribe_in_cloud(AppHandle, std::string, std::vector<std::uint8_t>,
                                           std::optional<std::string>, std::uint64_t) {
  std::abort();
}
}  // namespace qel::app
