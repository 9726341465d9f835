// The cloud route of the batch upload: the maker's cloud transcription of a signed-in user who
// has no key configuration. The account platform provides it (app/account/cloud_transcription.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/dictation/transcription.hpp"

namespace qel::app {

// The recording sent under the device credential; a 401 signs the device out before
// Unauthorized is returned.
Task<TranscriptResult> transcribe_in_cloud(AppHandle app, std::string credential,
                                           std::vector<std::uint8_t> wav,
                                           std::optional<std::string> language,
                                           std::uint64_t duration_ms);

}  // namespace qel::app
