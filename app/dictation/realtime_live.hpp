// The live transcription's records: what AppState's `dictation_pipeline` and `dictation_cancel`
// hold while a realtime session, its audio pump and its worker run, and the time limits of the
// stop. The entry points are declared in live_transcription.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "app/core/runtime.hpp"
#include "app/dictation/realtime_pump.hpp"
#include "app/dictation/realtime_session.hpp"
#include "app/dictation/realtime_worker.hpp"

namespace qel::app {

struct LiveOptions {
  RealtimeOptions realtime;
  std::chrono::milliseconds session_join{12000};  // the stop's wait for the session task
  std::chrono::milliseconds worker_join{10000};   // then for the worker
  std::chrono::milliseconds pump_period = kPumpPeriod;
};

// The warnings of a live result that was not typed in full.
inline constexpr std::string_view kLiveRestCopiedText = "实时转写中断，未输入部分已复制到剪贴板";
inline constexpr std::string_view kLiveKeysHeldText = "按键未松开，未输入部分已复制到剪贴板";
inline constexpr std::string_view kLiveRecoveredText = "实时转写中断，完整转写已复制到剪贴板";

// The options each live start takes (tests shorten them); the defaults are the program's.
LiveOptions live_options();
void set_live_options(LiveOptions options);

}  // namespace qel::app

struct qel::app::DictationPipeline {
  AudioSender audio_tx;  // the pipeline's handle; the pump holds the other
  std::thread pump_thread;
  std::shared_ptr<PumpStop> pump_stop;
  JoinHandle<TranscriptResult> session_task;
  JoinHandle<void> worker_task;
  std::shared_ptr<LiveText> live_text;
  std::shared_ptr<std::atomic<std::uint64_t>> typed_chars;
  std::shared_ptr<std::atomic<bool>> keys_held = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t generation = 0;
  bool paste = false;
  std::shared_ptr<SessionOutcome> session_outcome;
  LiveOptions options;

  DictationPipeline() = default;
  DictationPipeline(const DictationPipeline&) = delete;
  DictationPipeline& operator=(const DictationPipeline&) = delete;
  // Released without a stop (a slot replaced, a finish without recorder): the pump would run
  // until the process ends, so it is told to stop, and its thread left to end on its own.
  ~DictationPipeline();
};

struct qel::app::DictationCancel {
  std::shared_ptr<PumpStop> pump_stop;
  CancelToken session_token;
  CancelToken worker_token;
  std::uint64_t generation = 0;
};
