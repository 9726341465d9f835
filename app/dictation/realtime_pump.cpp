/*
 * Turns newly recorded microphone samples into PCM chunks and feeds them to the realtime session
 * from a thread of its own. Each pass reads past a running cursor, converts the samples and queues
 * the chunk, until the stop flag is set or the session refuses a chunk.
 */
#include "app/dictation/realtime_pump.hpp"

#include <pthread.h>

#include "app/core/fatal.hpp"
#include "qel/core/audio.hpp"

namespace qel::app {

std::vector<std::uint8_t> realtime_chunk(std::span<const float> samples, std::uint16_t channels,
                                         std::uint32_t sample_rate) {
  const auto quantised = qel::core::f32_to_i16(samples);
  const auto mono = qel::core::downmix_to_mono(quantised, channels);
  const auto pcm = qel::core::resample_linear(mono, sample_rate, kRealtimeRateHz);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(pcm.size() * 2);
  for (std::int16_t s : pcm) {
    // The unsigned copy keeps the sign out of the shift: -2 becomes 0xFFFE and goes out as FE, FF.
    const auto u = static_cast<std::uint16_t>(s);
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return bytes;
}

void audio_stream_pump(SampleTap tap, AudioSender audio, std::shared_ptr<PumpStop> stop,
                       std::chrono::milliseconds period) {
  std::size_t cursor = 0;
  for (;;) {
    auto [samples, total] = read_samples_since(tap, cursor);
    // The next pass starts where this one ended, so no sample is sent twice.
    cursor = total;
    if (!samples.empty()) {
      if (!audio.send(realtime_chunk(samples, tap.channels, tap.sample_rate))) break;
    }
    if (stop->is_set()) break;
    // A stop during the sleep wakes the pump for a last pass, so the end of the speech goes too.
    (void)stop->sleep(period);
  }
  // The session sees the audio's end only once the pipeline's handle is released as well.
  audio.reset();
  stop.reset();
  tap = SampleTap{};
}

std::thread run_audio_pump_thread(SampleTap tap, AudioSender audio, std::shared_ptr<PumpStop> stop,
                                  std::chrono::milliseconds period) {
  return std::thread([tap = std::move(tap), audio = std::move(audio), stop = std::move(stop),
                      period]() mutable {
    pthread_setname_np(pthread_self(), "qel-audio-pump");
    guarded("audio pump",
            [&] { audio_stream_pump(std::move(tap), std::move(audio), std::move(stop), period); });
  });
}

}  // namespace qel::app
