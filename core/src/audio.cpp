/*
 * Turns float samples into a mono 16-bit WAV held in memory. The full path quantises to integers,
 * averages the channels of each frame, resamples linearly to 16 kHz and lets the writer put a
 * header before the samples. The conversion steps are pure functions that return new vectors and
 * cannot report errors; the writer alone fails, on a rate or length its header fields cannot hold.
 * It must be opened, written and finalized in that order, since the header's lengths are known
 * last.
 */
#include "qel/core/audio.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qel::core {

namespace {

constexpr std::uint32_t kWavTargetRateHz = 16000;

// f32 -> i16 truncating toward zero, saturating; NaN -> 0. A plain clamp passes NaN through, and
// converting NaN to an integer is undefined, so it is caught first.
std::int16_t saturate_to_i16(float value) noexcept {
  if (std::isnan(value)) return 0;
  const float clamped = std::clamp(value, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(static_cast<std::int32_t>(clamped));
}

// floor(n * to / from) without overflow, saturating at the u64 maximum. from > 0.
std::uint64_t scaled_length(std::uint64_t n, std::uint64_t to, std::uint64_t from) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // n = q * from + r, so n * to / from = q * to + r * to / from, and r * to < from * to < 2^64.
  const std::uint64_t q = n / from;
  const std::uint64_t r = n % from;
  std::uint64_t whole = 0;
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(q, to, &whole) || __builtin_add_overflow(whole, r * to / from, &out))
    return kMax;
  return out;
}

// Position -> input index: negative and NaN give 0, beyond u64 the u64 maximum.
std::uint64_t floor_index(double pos) noexcept {
  const double k = std::floor(pos);
  // Written as a negated comparison so that NaN, for which every ordering comparison is false,
  // also lands here.
  if (!(k > 0.0)) return 0;
  // The bound is 2^64 itself because the u64 maximum has no exact double; casting a value this
  // large would be undefined.
  if (k >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(k);
}

// The array of five includes the terminating NUL, which must not reach the file, so four
// characters are copied.
void put_bytes(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
  out.insert(out.end(), tag, tag + 4);
}
// WAV numbers are little-endian, so the low byte goes first whatever the host's byte order: 0x1234
// becomes 34 12.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xff));
}

// A minimal in-memory WAV writer: 1 channel, 16-bit integer PCM.
class WavWriter {
 public:
  static constexpr std::size_t kHeaderBytes = 44;
  static constexpr std::uint16_t kChannels = 1;
  static constexpr std::uint16_t kBitsPerSample = 16;
  static constexpr std::uint16_t kBlockAlign = kChannels * kBitsPerSample / 8;

  static std::expected<WavWriter, WavEncodeError> open(std::uint32_t rate_hz,
                                                       std::size_t expected_samples) {
    if (rate_hz == 0) return std::unexpected(WavEncodeError{"sample rate must be above 0 Hz"});
    // The header stores bytes per second in 32 bits, so the rate times two must fit; 2147483647 Hz
    // is the highest accepted.
    if (std::uint64_t{rate_hz} * kBlockAlign > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(WavEncodeError{"sample rate too high for a WAV header"});
    }
    WavWriter w;
    w.rate_hz_ = rate_hz;
    // An oversized request reserves nothing here and is refused by write, so no huge allocation is
    // tried first.
    if (expected_samples <= kMaxSamples)
      w.bytes_.reserve(kHeaderBytes + expected_samples * kBlockAlign);
    // Zero bytes hold the header's place, so that samples can be appended behind it and finalize
    // can fill it in.
    w.bytes_.resize(kHeaderBytes);
    return w;
  }

  std::expected<void, WavEncodeError> write(std::span<const std::int16_t> samples) {
    // samples_ never exceeds kMaxSamples, so the subtraction cannot wrap, whereas adding the two
    // counts might. Nothing is appended when the limit is passed.
    if (samples.size() > kMaxSamples - samples_) {
      return std::unexpected(WavEncodeError{"audio too long for a WAV file"});
    }
    for (const std::int16_t s : samples) put_u16(bytes_, static_cast<std::uint16_t>(s));
    samples_ += samples.size();
    return {};
  }

  // Fills in the header, lengths included, and hands the file over.
  std::vector<std::uint8_t> finalize() && {
    const auto data_bytes = static_cast<std::uint32_t>(samples_ * kBlockAlign);
    std::vector<std::uint8_t> header;
    header.reserve(kHeaderBytes);
    put_bytes(header, "RIFF");
    // The RIFF length leaves out its own first 8 bytes, so of the 44 header bytes 36 count. Three
    // samples give 6 data bytes and a length of 42.
    put_u32(header, 36 + data_bytes);
    put_bytes(header, "WAVE");
    put_bytes(header, "fmt ");
    // The size of the format fields that follow, up to and including the bits per sample: 2 + 2 +
    // 4 + 4 + 2 + 2.
    put_u32(header, 16);
    put_u16(header, 1);  // integer PCM
    put_u16(header, kChannels);
    put_u32(header, rate_hz_);
    put_u32(header, rate_hz_ * kBlockAlign);
    put_u16(header, kBlockAlign);
    put_u16(header, kBitsPerSample);
    put_bytes(header, "data");
    put_u32(header, data_bytes);
    std::copy(header.begin(), header.end(), bytes_.begin());
    return std::move(bytes_);
  }

 private:
  // The RIFF length field holds 36 + data bytes in a u32.
  static constexpr std::size_t kMaxSamples =
      (std::numeric_limits<std::uint32_t>::max() - 36) / kBlockAlign;

  WavWriter() = default;

  std::vector<std::uint8_t> bytes_;
  std::uint32_t rate_hz_ = 0;
  std::size_t samples_ = 0;
};

}  // namespace

std::string to_string(const WavEncodeError& error) { return "wav encode failed: " + error.message; }

qel::Error to_error(const WavEncodeError& error) { return qel::Error(to_string(error)); }

// Scales by 32767 on both sides, so -1.0 gives -32767 and -32768 never occurs. The fraction is
// cut, not rounded: 0.5 gives 16383.
std::vector<std::int16_t> f32_to_i16(std::span<const float> samples) {
  std::vector<std::int16_t> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float x = samples[i];
    // NaN fails both comparisons of the clamp and would reach the conversion unchanged.
    const float clamped = std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f);
    out[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(clamped * 32767.0f));
  }
  return out;
}

std::vector<std::int16_t> average_frames(std::span<const std::int16_t> samples,
                                         std::uint16_t channels) {
  // Also catches a channel count of 0, which would otherwise divide by zero below.
  if (channels < 2) return {samples.begin(), samples.end()};
  // An incomplete last frame is dropped: 7 samples of 2 channels give 3 frames.
  const std::size_t frames = samples.size() / channels;
  std::vector<std::int16_t> out(frames);
  const std::int32_t divisor = channels;
  for (std::size_t f = 0; f < frames; ++f) {
    const std::int16_t* frame = samples.data() + f * channels;
    // 65535 channels * 32768 still fits in i32.
    std::int32_t sum = 0;
    for (std::uint16_t c = 0; c < channels; ++c) sum += frame[c];
    // Integer division cuts toward zero, so a frame of -3 and 0 gives -1. A mean lies within the
    // range of its inputs, so the cast loses nothing.
    out[f] = static_cast<std::int16_t>(sum / divisor);
  }
  return out;
}

std::vector<std::int16_t> downmix_to_mono(std::span<const std::int16_t> samples,
                                          std::uint16_t channels) {
  if (channels <= 1) return {samples.begin(), samples.end()};
  return average_frames(samples, channels);
}

std::vector<std::int16_t> resample_linear(std::span<const std::int16_t> samples,
                                          std::uint32_t from_hz, std::uint32_t to_hz) {
  if (samples.empty()) return {};
  // An unknown source rate of 0 passes the samples through unchanged, which also keeps it from
  // being a divisor below.
  if (from_hz == 0 || from_hz == to_hz) return {samples.begin(), samples.end()};
  std::uint64_t length = scaled_length(samples.size(), to_hz, from_hz);
  // Audio that is not empty never resamples to nothing: one sample from 48000 to 16000 Hz would
  // round down to 0.
  if (length == 0) length = 1;
  const double ratio = static_cast<double>(from_hz) / static_cast<double>(to_hz);
  return interpolate_samples(samples, ratio, static_cast<std::size_t>(length));
}

// Output i is read at input position i * ratio and blended from the two samples around it. With
// {0, 100}, ratio 0.5 and length 4, the positions 0, 0.5, 1 and 1.5 give 0, 50, 100 and 100.
std::vector<std::int16_t> interpolate_samples(std::span<const std::int16_t> samples, double ratio,
                                              std::size_t length) {
  std::vector<std::int16_t> out(length);
  const std::uint64_t n = samples.size();
  for (std::size_t i = 0; i < length; ++i) {
    const double pos = static_cast<double>(i) * ratio;
    const std::uint64_t k = floor_index(pos);
    const float a = k < n ? static_cast<float>(samples[k]) : 0.0f;
    // The last sample has no right neighbour and is held. The test for n > 0 keeps n - 1 from
    // wrapping on empty input.
    const float b = (n > 0 && k < n - 1) ? static_cast<float>(samples[k + 1]) : a;
    const auto frac = static_cast<float>(pos - static_cast<double>(k));
    const float diff = b - a;
    const float scaled = diff * frac;
    out[i] = saturate_to_i16(scaled + a);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, WavEncodeError> encode_wav(
    std::span<const std::int16_t> samples, std::uint32_t rate_hz) {
  auto writer = WavWriter::open(rate_hz, samples.size());
  if (!writer) return std::unexpected(std::move(writer.error()));
  if (auto written = writer->write(samples); !written)
    return std::unexpected(std::move(written.error()));
  return std::move(*writer).finalize();
}

std::expected<std::vector<std::uint8_t>, WavEncodeError> encode_wav_16k(
    std::span<const float> samples, std::uint16_t channels, std::uint32_t rate_hz) {
  const std::vector<std::int16_t> quantised = f32_to_i16(samples);
  // Channels must be merged before resampling, because interpolation takes adjacent samples as
  // consecutive in time and would blend left with right in interleaved audio.
  const std::vector<std::int16_t> mono = downmix_to_mono(quantised, channels);
  const std::vector<std::int16_t> resampled = resample_linear(mono, rate_hz, kWavTargetRateHz);
  return encode_wav(resampled, kWavTargetRateHz);
}

}  // namespace qel::core
