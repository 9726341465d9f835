// The microphone capture of one dictation: the growing sample buffer that the level meter, the
// live pump and the upload read, its start, stop and discard, and the recording level meter.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "app/core/app_types.hpp"
#include "qel/core/audio.hpp"
#include "qel/core/error.hpp"
#include "qel/os/microphone.hpp"

namespace qel::app {

// Interleaved f32 samples kept in chunks of a fixed size: an append never moves what is
// already there (no copy of the whole recording when it grows, no doubled capacity), and every
// chunk but the last is full. The chunk size is a whole number of frames.
class SampleChunks {
 public:
  SampleChunks() = default;
  explicit SampleChunks(std::size_t chunk_samples)
      : chunk_samples_(chunk_samples ? chunk_samples : 1) {}

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t chunk_samples() const noexcept { return chunk_samples_; }
  const std::vector<std::vector<float>>& chunks() const noexcept { return chunks_; }

  // Appends `count` samples, the i-th being `convert(i)`.
  template <class Convert>
  void append(std::size_t count, Convert&& convert) {
    std::size_t i = 0;
    while (i < count) {
      if (chunks_.empty() || chunks_.back().size() == chunk_samples_) {
        chunks_.emplace_back();
        chunks_.back().reserve(chunk_samples_);
      }
      auto& chunk = chunks_.back();
      const std::size_t n = std::min(count - i, chunk_samples_ - chunk.size());
      for (std::size_t k = 0; k < n; ++k) chunk.push_back(convert(i + k));
      i += n;
    }
    size_ += count;
  }
  void append(std::span<const float> samples) {
    append(samples.size(), [&](std::size_t i) { return samples[i]; });
  }

  // The samples from `start` to the end.
  std::vector<float> copy_from(std::size_t start) const;
  std::vector<float> to_vector() const { return copy_from(0); }

 private:
  std::size_t chunk_samples_ = 1;
  std::size_t size_ = 0;
  std::vector<std::vector<float>> chunks_;
};

// The one recording's samples, shared by the recorder and its taps.
struct SampleBuffer {
  explicit SampleBuffer(std::size_t chunk_samples) : samples(chunk_samples) {}
  mutable std::mutex mutex;  // held for one append, copy or move only
  SampleChunks samples;
};

// A shareable view of one recording's buffer; copies share the samples.
struct SampleTap {
  std::shared_ptr<SampleBuffer> buffer;
  std::uint32_t sample_rate = 0;  // Hz, never 0 for a started recording
  std::uint16_t channels = 0;
};

// The samples of a stopped recording, moved out of its buffer.
struct CapturedAudio {
  SampleChunks samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

}  // namespace qel::app

// The record AppState's `recorder` slot holds (declared in app_types.hpp).
struct qel::app::Recorder {
  std::unique_ptr<qel::os::InputStream> stream;  // dropping it stops the capture
  SampleTap tap;
};

namespace qel::app {

// Chunk size for a device: one second of its audio, at least 4096 samples, whole frames.
std::size_t chunk_samples_for(std::uint32_t sample_rate, std::uint16_t channels);

// Opens the default input device and starts capturing into a new buffer. Errors: "no default
// input device — ...", "cannot read default input config" (with the device's cause),
// "the default input device reports a sample rate of 0 Hz", "unsupported sample format {f}",
// "open input stream failed: {e}", "failed to start input stream" (with its cause). Blocking.
Result<std::shared_ptr<Recorder>> start_recording(qel::os::Microphone& microphone);

// Stops the capture, then moves every sample out of the buffer (other taps then read nothing).
CapturedAudio stop_recording(std::shared_ptr<Recorder> recorder);

// Stops the capture and lets go of the samples (freed with the last tap).
void discard_recorder(std::shared_ptr<Recorder> recorder);

// Copies what arrived since `cursor`; gives the copy and the buffer's length (the new cursor).
std::pair<std::vector<float>, std::size_t> read_samples_since(const SampleTap& tap,
                                                              std::size_t cursor);

// The data callback's work: one block converted to f32 and appended (I16: x / 32768; U16:
// (x - 32768) / 32768; F32 unchanged).
void on_input_samples(SampleBuffer& buffer, const qel::os::SampleBlock& block);
// The stream's error callback: an error line under qel_lib::audio; the recording goes on.
void on_input_error(const Error& error);

// The level of one meter period: min(rms * 9, 1) * 0.45 over every sample (0 for none), in f32.
float meter_level(std::span<const float> samples);
// The smoothed value the indicator receives: previous * 0.55 + level.
float smooth_level(float previous, float level);

inline constexpr std::chrono::milliseconds kLevelMeterPeriod{80};

// Sends "recording-level" to the "recording" window now and every 80 ms on the main loop's
// timers, while the phase is Recording and the session is `generation`.
void start_level_meter(const AppHandle& app, SampleTap tap, std::uint64_t generation);

// Milliseconds of audio: samples * 1000 / (rate * max(channels, 1)); 0 for a rate of 0.
std::uint64_t captured_duration_ms(const CapturedAudio& audio);

// The 16 kHz mono WAV of the recording: the bytes encode_wav_16k gives for the same samples,
// converted chunk by chunk on up to four threads, so the f32 recording is never copied whole.
std::expected<std::vector<std::uint8_t>, qel::core::WavEncodeError> encode_recording_wav_16k(
    const CapturedAudio& audio);

}  // namespace qel::app
