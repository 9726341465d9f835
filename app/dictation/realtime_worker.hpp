// The realtime dictation worker: one task per live session that takes the session's events one
// at a time, keeps the panel informed, collects the confirmed text and types each segment into
// the focused application while the user speaks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/core/app_state.hpp"
#include "app/core/app_types.hpp"
#include "app/core/runtime.hpp"
#include "app/dictation/realtime_events.hpp"

namespace qel::app {

// The live transcript, shared by the worker (appends) and the finish (reads after the join).
using LiveText = Guarded<std::string>;

struct WorkerInputs {
  AppHandle app;
  RealtimeEvents events;
  std::shared_ptr<LiveText> live_text;
  std::shared_ptr<std::atomic<std::uint64_t>> typed_chars;  // Unicode scalar values typed
  CancelToken token;
  std::uint64_t generation = 0;
  bool paste = false;
  // Raised when a segment was left untyped because the user kept a modifier down.
  std::shared_ptr<std::atomic<bool>> keys_held = std::make_shared<std::atomic<bool>>(false);
};

enum class SegmentTyping {
  Typed,
  NotTyped,  // paste off, superseded, or typing failed
  KeysHeld,  // the user kept a modifier down past the wait
};

// The task body: the worker's loop, ended at once by its token.
Task<void> dictation_worker_task(WorkerInputs in);

// Blocking: the whole transcript so far on the clipboard (a failure is ignored), then, when the
// session may paste and is still current, `piece` typed into the focused application.
SegmentTyping deliver_segment(const AppHandle& app, std::string_view snapshot,
                              std::string_view piece, std::uint64_t generation, bool paste);

// Characters as the typed-character counter counts them (Unicode scalar values).
std::uint64_t count_chars(std::string_view text);

}  // namespace qel::app
