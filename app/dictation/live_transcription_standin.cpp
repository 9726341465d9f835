// Stand-in of the live part until the realtime transcription brings it: no session opens, no
// record is stored, so the finish always takes the upload.
#include "app/dictation/live_transcription.hpp"

namespace qel::app {

Task<void> start_live_transcription(AppHandle, std::uint64_t, Typing, SampleTap) { co_return; }

Task<LiveEnd> stop_live_transcription(AppHandle, std::shared_ptr<DictationPipeline>,
                                      std::shared_ptr<Recorder>) {
  co_return LiveEnd::Upload;
}

void release_pipeline(std::shared_ptr<DictationPipeline>) {}

std::uint64_t fire_cancel_record(std::shared_ptr<DictationCancel> record) {
  return record ? record->generation : 0;
}

void tear_down_pipeline(std::shared_ptr<DictationPipeline>) {}

}  // namespace qel::app
