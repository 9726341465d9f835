/*
 * Collects microphone blocks as interleaved f32 samples in one buffer, which the device callback
 * fills while the meter and other taps read it under its mutex. Each reader keeps its own cursor,
 * so reading takes nothing away from the others. Stopping drops the stream first and then moves
 * the samples out; the captured audio is afterwards quantised, mixed to mono, resampled to 16 kHz
 * and wrapped as a WAV. The meter is a chain of timer callbacks that ends by itself once its
 * session is no longer the one recording.
 */
#include "app/dictation/recorder.hpp"

#include <cmath>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

#include "app/core/app_state.hpp"
#include "app/dictation/voice_state.hpp"
#include "qel/core/log.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {

namespace {

// An rms of 0.05 gives 0.05 * 9 * 0.45 = 0.2025, and from 1/9 upwards the level stays at 0.45.
// With the decay of 0.55 a constant full level settles at 0.45 / (1 - 0.55) = 1, so the smoothed
// value keeps within 0 to 1.
constexpr float kLevelGain = 9.0f;
constexpr float kLevelCap = 1.0f;
constexpr float kLevelScale = 0.45f;
constexpr float kLevelDecay = 0.55f;
constexpr std::size_t kMinChunkSamples = 4096;
constexpr float kI16Scale = 1.0f / 32768.0f;  // 2^-15, exact
constexpr std::size_t kEncodeThreads = 4;

// Keep in step with on_input_samples, which has one conversion for each of these formats.
bool accepted(qel::os::SampleFormat f) {
  return f == qel::os::SampleFormat::I16 || f == qel::os::SampleFormat::U16 ||
         f == qel::os::SampleFormat::F32;
}

}  // namespace

// Finds the first chunk by division, which works because every chunk before the last is full: with
// chunks of 4096, start 10000 is chunk 2, offset 1808. The offset applies to that chunk alone and
// is 0 for those after it. A start at or past the end gives an empty list.
std::vector<float> SampleChunks::copy_from(std::size_t start) const {
  std::vector<float> out;
  if (start >= size_) return out;
  out.reserve(size_ - start);
  std::size_t index = start / chunk_samples_;
  std::size_t offset = start % chunk_samples_;
  for (; index < chunks_.size(); ++index, offset = 0) {
    const auto& chunk = chunks_[index];
    out.insert(out.end(), chunk.begin() + static_cast<std::ptrdiff_t>(offset), chunk.end());
  }
  return out;
}

// Stereo at 48000 Hz gives 96000. The minimum may split a frame, hence the rounding up: 3 channels
// at 1000 Hz give 3000, raised to 4096, then to 4098 = 1366 * 3.
std::size_t chunk_samples_for(std::uint32_t sample_rate, std::uint16_t channels) {
  const std::size_t frame = channels > 1 ? channels : 1;
  std::size_t n =
      std::max<std::size_t>(static_cast<std::size_t>(sample_rate) * frame, kMinChunkSamples);
  return (n + frame - 1) / frame * frame;
}

// The lock covers the whole block, so a reader sees all of it or none. U16 is centred on 32768: 0
// becomes -1, 32768 becomes 0 and 65535 just under 1.
void on_input_samples(SampleBuffer& buffer, const qel::os::SampleBlock& block) {
  std::visit(
      [&](const auto& samples) {
        using T = typename std::decay_t<decltype(samples)>::value_type;
        std::lock_guard lock(buffer.mutex);
        if constexpr (std::is_same_v<T, std::int16_t>) {
          buffer.samples.append(samples.size(), [&](std::size_t i) {
            return static_cast<float>(samples[i]) * kI16Scale;
          });
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
          buffer.samples.append(samples.size(), [&](std::size_t i) {
            return static_cast<float>(static_cast<std::int32_t>(samples[i]) - 32768) * kI16Scale;
          });
        } else {
          buffer.samples.append(samples);
        }
      },
      block);
}

void on_input_error(const Error& error) {
  qel::log::target("qel_lib::audio")->error("audio input stream error: {}", error.chain());
}

Result<std::shared_ptr<Recorder>> start_recording(qel::os::Microphone& microphone) {
  auto device = microphone.default_input();
  constexpr const char* kNoDevice =
      "no default input device — connect a microphone or check OS privacy settings";
  // A failed query keeps its cause in the error; a query that succeeds but finds no device has
  // none to add.
  if (!device) return fail(Error(kNoDevice, device.error()));
  if (!*device) return fail(kNoDevice);

  auto config = (*device)->default_config();
  if (!config) return fail(Error("cannot read default input config", config.error()));
  // The meter, the duration and the resampler all divide by the rate.
  if (config->sample_rate_hz == 0) {
    return fail("the default input device reports a sample rate of 0 Hz");
  }
  if (!accepted(config->format)) {
    return fail("unsupported sample format " + std::string(to_string(config->format)));
  }

  auto buffer =
      std::make_shared<SampleBuffer>(chunk_samples_for(config->sample_rate_hz, config->channels));
  // The callback holds its own reference: the buffer outlives a stream that is being dropped.
  auto stream = (*device)->build_stream(
      *config, [buffer](const qel::os::SampleBlock& block) { on_input_samples(*buffer, block); },
      on_input_error);
  if (!stream) return fail("open input stream failed: " + stream.error().chain());
  if (auto started = (*stream)->start(); !started) {
    stream->reset();
    return fail(Error("failed to start input stream", started.error()));
  }
  // Made only after the stream has started, so a caller that gets a recorder has one that is
  // capturing.
  auto recorder = std::make_shared<Recorder>();
  recorder->stream = std::move(*stream);
  recorder->tap = SampleTap{std::move(buffer), config->sample_rate_hz, config->channels};
  return recorder;
}

// A null recorder gives empty audio with a rate of 0, which captured_duration_ms turns into 0 ms.
CapturedAudio stop_recording(std::shared_ptr<Recorder> recorder) {
  CapturedAudio out;
  if (!recorder) return out;
  recorder->stream.reset();  // no block can arrive after this
  out.sample_rate = recorder->tap.sample_rate;
  out.channels = recorder->tap.channels;
  if (auto& buffer = recorder->tap.buffer) {
    // The replacement keeps the chunk size, so a tap that reads later finds a valid list of length
    // 0.
    SampleChunks emptied(buffer->samples.chunk_samples());
    std::lock_guard lock(buffer->mutex);
    // The chunk list is moved, not its samples, so the lock is held briefly however long the
    // recording is.
    out.samples = std::exchange(buffer->samples, std::move(emptied));
  }
  return out;
}

// The samples may outlive this call: a meter tick already posted holds its own tap until it runs
// and finds its session over.
void discard_recorder(std::shared_ptr<Recorder> recorder) {
  if (!recorder) return;
  recorder->stream.reset();
  recorder->tap.buffer.reset();
}

// Copy and length are taken under one lock, so no sample is skipped or read twice between calls.
// The cursor is clamped because stop_recording empties the buffer: a cursor of 96000 then meets a
// total of 0 and gives no samples and a new cursor of 0.
std::pair<std::vector<float>, std::size_t> read_samples_since(const SampleTap& tap,
                                                              std::size_t cursor) {
  if (!tap.buffer) return {{}, 0};
  std::lock_guard lock(tap.buffer->mutex);
  const std::size_t total = tap.buffer->samples.size();
  return {tap.buffer->samples.copy_from(std::min(cursor, total)), total};
}

// The mean runs over the samples of all channels together. The early return avoids a division by
// zero when no block came in since the last tick.
float meter_level(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float x : samples) sum += x * x;
  const float rms = std::sqrt(sum / static_cast<float>(samples.size()));
  return std::min(rms * kLevelGain, kLevelCap) * kLevelScale;
}

// After a single full level, silence fades as 0.45, 0.2475, 0.136.
float smooth_level(float previous, float level) { return previous * kLevelDecay + level; }

namespace {

// One link of the meter's chain: it reads what came since `cursor`, sends the level and posts the
// next tick. Cursor and smoothed value travel as arguments, so meters of two sessions share no
// state. Returning without posting is what ends the chain.
void level_tick(AppHandle app, SampleTap tap, std::uint64_t generation, std::size_t cursor,
                float smoothed) {
  AppState* state = try_app_state(app);
  if (!state || state->dictation_generation.load() != generation ||
      state->voice_state.get() != VoiceState::Recording) {
    return;  // the handle and the tap go with this closure
  }
  auto [samples, total] = read_samples_since(tap, cursor);
  smoothed = smooth_level(smoothed, meter_level(samples));
  (void)app->emit_to("recording", "recording-level", smoothed);
  (void)app->post_after(kLevelMeterPeriod, [app, tap, generation, total, smoothed] {
    level_tick(app, tap, generation, total, smoothed);
  });
}

}  // namespace

void start_level_meter(const AppHandle& app, SampleTap tap, std::uint64_t generation) {
  (void)app->post(
      [app, tap = std::move(tap), generation] { level_tick(app, tap, generation, 0, 0.0f); });
}

// Rounds down to whole milliseconds: 96000 stereo samples at 48000 Hz are 96000 * 1000 / 96000 =
// 1000.
std::uint64_t captured_duration_ms(const CapturedAudio& audio) {
  const std::uint64_t c = audio.channels >= 2 ? audio.channels : 1;
  const std::uint64_t per_second = static_cast<std::uint64_t>(audio.sample_rate) * c;
  if (per_second == 0) return 0;
  return static_cast<std::uint64_t>(audio.samples.size()) * 1000 / per_second;
}

std::expected<std::vector<std::uint8_t>, qel::core::WavEncodeError> encode_recording_wav_16k(
    const CapturedAudio& audio) {
  const std::size_t frame = audio.channels > 1 ? audio.channels : 1;
  const auto& chunks = audio.samples.chunks();
  // Chunks hold whole frames, so each one quantised and down-mixed on its own gives the samples
  // the whole list would, at an offset known in advance: the chunks are shared out to a few
  // threads (this is the bulk of the work between the second press and the upload).
  const std::size_t mono_per_chunk = audio.samples.chunk_samples() / frame;
  std::vector<std::int16_t> mono(audio.samples.size() / frame);
  auto convert = [&](std::size_t first, std::size_t step) {
    for (std::size_t k = first; k < chunks.size(); k += step) {
      const auto q = qel::core::f32_to_i16(chunks[k]);
      const auto m = qel::core::downmix_to_mono(q, audio.channels);
      std::copy(m.begin(), m.end(), mono.begin() + static_cast<std::ptrdiff_t>(k * mono_per_chunk));
    }
  };
  // hardware_concurrency may return 0, hence the 1. No recording gets more threads than it has
  // chunks, and one without chunks gives 0 helpers.
  const std::size_t helpers = std::min<std::size_t>(
      {std::max(1u, std::thread::hardware_concurrency()), kEncodeThreads, chunks.size()});
  {
    // The jthreads join when this scope ends. That must come before `mono` is read below, and
    // before the locals that `convert` refers to go away.
    std::vector<std::jthread> threads;
    for (std::size_t t = 1; t < helpers; ++t) {
      try {
        // With 4 helpers, thread 1 takes chunks 1, 5, 9 and so on. In the fallback a step of
        // chunks.size() goes past the end at once, so each call converts just chunk k.
        threads.emplace_back(convert, t, helpers);
      } catch (const std::system_error&) {
        // No thread to spare: this one takes that share as well, in order below.
        for (std::size_t k = t; k < chunks.size(); k += helpers) convert(k, chunks.size());
      }
    }
    // The calling thread takes share 0 itself; the maximum keeps the step from being 0.
    convert(0, std::max<std::size_t>(helpers, 1));
  }
  const auto resampled = qel::core::resample_linear(mono, audio.sample_rate, 16000);
  return qel::core::encode_wav(resampled, 16000);
}

}  // namespace qel::app
