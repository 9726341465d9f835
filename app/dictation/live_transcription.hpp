// The live part of a dictation: the realtime session, its audio pump and its worker, wired into
// the toggle's start and the finish (realtime_live.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/core/app_types.hpp"
#include "app/core/runtime.hpp"
#include "app/dictation/recorder.hpp"

// The two AppState records of a running live dictation (declared in app_types.hpp) are defined
// in realtime_live.hpp; the session only moves them between the slots.

namespace qel::app {

// The toggle's last start step: opens the live part for the session `generation` when a
// transcription configuration resolves, and stores its records in `dictation_cancel` and
// `dictation_pipeline`. The recording goes on whatever happens here.
Task<void> start_live_transcription(AppHandle app, std::uint64_t generation, Typing typing,
                                    SampleTap tap);

enum class LiveEnd {
  Delivered,   // the live text was stored, copied and announced
  Superseded,  // a cancel came; nothing more is done
  Upload,      // the live text is empty: the finish uploads the recording
  Recover,     // the session did not end cleanly: the finish uploads the whole recording, and
               // the live text is the fall-back when that fails too
};

struct LiveStop {
  LiveEnd end = LiveEnd::Upload;
  std::string text;     // Recover: the live text
  bool pasted = false;  // Recover: some of it was typed
};

// The finish's live step: stops the microphone, the pump and the session, waits for the worker,
// and turns the live text into the result, or hands back to the upload.
Task<LiveStop> stop_live_transcription(AppHandle app, std::shared_ptr<DictationPipeline> pipeline,
                                       std::shared_ptr<Recorder> recorder);

// A live session's result: the whole `text` on the clipboard, stored and announced; `warning`
// (when not empty) as a "warn" toast.
Task<void> deliver_live_result(AppHandle app, std::string text, bool pasted, std::string warning);

// Lets go of a pipeline without stopping it (the finish found no recorder).
void release_pipeline(std::shared_ptr<DictationPipeline> pipeline);

// The cancel's steps: fires the record's stop flag and tokens and gives its generation; stops
// the pipeline's pump and aborts its tasks without waiting.
std::uint64_t fire_cancel_record(std::shared_ptr<DictationCancel> record);
void tear_down_pipeline(std::shared_ptr<DictationPipeline> pipeline);

}  // namespace qel::app
