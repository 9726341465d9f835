// PCM conversion and WAV encoding for the transcription services.
//
// The microphone gives interleaved f32 samples nominally in [-1, 1]; the services want 16-bit mono
// PCM at a fixed rate. Callers apply the steps in this order: f32_to_i16, downmix_to_mono,
// resample_linear (so down-mixing averages integers). Float-to-integer conversions truncate toward
// zero and saturate; NaN becomes 0. Pure functions: no state, no locks, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "qel/core/error.hpp"

namespace qel::core {

// The one error of this module; `message` is the WAV writer's text.
struct WavEncodeError {
  std::string message;

  friend bool operator==(const WavEncodeError&, const WavEncodeError&) = default;
};

// "wav encode failed: " followed by the message.
std::string to_string(const WavEncodeError& error);
qel::Error to_error(const WavEncodeError& error);

// Each sample clamped to [-1, 1], times 32767 in f32, truncated: 1.0 -> 32767, -1.0 -> -32767,
// 0.5 -> 16383; NaN -> 0.
std::vector<std::int16_t> f32_to_i16(std::span<const float> samples);

// Mono from interleaved samples: channels 0 or 1 give a copy, otherwise average_frames.
std::vector<std::int16_t> downmix_to_mono(std::span<const std::int16_t> samples,
                                          std::uint16_t channels);

// One sample per whole frame of `channels` samples: their i32 sum divided by channels, truncated
// toward zero. A trailing partial frame is dropped. Channels below 2 give a copy.
std::vector<std::int16_t> average_frames(std::span<const std::int16_t> samples,
                                         std::uint16_t channels);

// Linear resampling from `from_hz` to `to_hz`. Empty input gives empty output; from_hz 0 or equal
// rates give a copy. Otherwise the output has floor(n * to_hz / from_hz) samples (exact, no
// overflow), at least 1; the last input sample is held at the end rather than faded to zero.
std::vector<std::int16_t> resample_linear(std::span<const std::int16_t> samples,
                                          std::uint32_t from_hz, std::uint32_t to_hz);

// `length` samples at input positions i * ratio (f64), interpolated in f32 between the two
// neighbouring inputs, clamped to i16 and truncated. Positions past the end read 0; a position on
// the last input holds it. A NaN result becomes 0.
std::vector<std::int16_t> interpolate_samples(std::span<const std::int16_t> samples, double ratio,
                                              std::size_t length);

// A WAV file: the canonical 44-byte header (PCM, 1 channel, 16 bits, `rate_hz`, little-endian)
// followed by the samples. Fails, with no bytes, when the sizes do not fit the header's fields.
std::expected<std::vector<std::uint8_t>, WavEncodeError> encode_wav(
    std::span<const std::int16_t> samples, std::uint32_t rate_hz);

// The 16000 Hz mono WAV of interleaved f32 samples: quantise, down-mix, resample, encode.
std::expected<std::vector<std::uint8_t>, WavEncodeError> encode_wav_16k(
    std::span<const float> samples, std::uint16_t channels, std::uint32_t rate_hz);

}  // namespace qel::core
