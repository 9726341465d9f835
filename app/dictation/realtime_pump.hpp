// The realtime audio pump: a thread that, every 120 ms, takes what the microphone recorded since
// its last pass, turns it into 16-bit mono PCM at 24 kHz and sends it to the realtime session.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "app/dictation/realtime_session.hpp"
#include "app/dictation/recorder.hpp"

namespace qel::app {

inline constexpr std::uint32_t kRealtimeRateHz = 24000;
inline constexpr std::chrono::milliseconds kPumpPeriod{120};

// The pump's stop flag, shared by the pipeline, the cancel record and the pump. Setting it also
// cuts the pump's current sleep short, so a stop waits for one conversion, not a whole period.
class PumpStop {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      stop_.store(true);
    }
    wake_.notify_all();
  }
  bool is_set() const { return stop_.load(); }
  // Sleeps `period` or until set; true when set.
  bool sleep(std::chrono::milliseconds period) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, period, [&] { return stop_.load(); });
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

// One pass's samples (interleaved f32) as the session's chunk: quantised, down-mixed, resampled
// to 24 kHz, two bytes per sample, low byte first. No state carries over between chunks.
std::vector<std::uint8_t> realtime_chunk(std::span<const float> samples, std::uint16_t channels,
                                         std::uint32_t sample_rate);

// The loop: a pass, then the stop check, then the sleep. Ends when the stop is seen after a
// pass, or a send finds the session gone; releases the sender, the stop and the tap then.
void audio_stream_pump(SampleTap tap, AudioSender audio, std::shared_ptr<PumpStop> stop,
                       std::chrono::milliseconds period = kPumpPeriod);

// Starts the pump on a thread of its own.
std::thread run_audio_pump_thread(SampleTap tap, AudioSender audio, std::shared_ptr<PumpStop> stop,
                                  std::chrono::milliseconds period = kPumpPeriod);

}  // namespace qel::app
