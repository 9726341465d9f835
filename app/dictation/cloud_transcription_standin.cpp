// Stand-in of the cloud route until the account platform brings it: nothing is sent.
#include "app/dictation/cloud_transcription.hpp"

namespace qel::app {

Task<TranscriptResult> transcribe_in_cloud(AppHandle, std::string, std::vector<std::uint8_t>,
                                           std::optional<std::string>, std::uint64_t) {
  co_return std::unexpected(DictationError::network(std::string(kCloudUnavailableText)));
}

}  // namespace qel::app
