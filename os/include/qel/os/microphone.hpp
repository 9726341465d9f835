// The microphone: the system's default input device, its default configuration and a record
// stream that hands every block of samples to a callback. On Linux it is PulseAudio (libpulse
// with a threaded main loop); tests use the fake in qel/os/fakes/microphone.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "qel/core/error.hpp"

namespace qel::os {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ..., "F64".
constexpr std::string_view to_string(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I24:
      return "I24";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  return "unknown";
}

struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate_hz = 0;
  SampleFormat format = SampleFormat::F32;
};

// One block of interleaved samples as the device delivers it. Only valid during the callback.
using SampleBlock = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>,
                                 std::span<const float>>;

// Called on the audio library's own thread, once per block; keep it short.
using DataCallback = std::function<void(const SampleBlock& block)>;
// Called on the same thread when the stream fails after it was built (device gone, server gone).
using StreamErrorCallback = std::function<void(const Error& error)>;

// A built record stream. Dropping it stops the capture: once the destructor has returned no
// callback runs any more.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts delivering blocks.
  virtual Result<void> start() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual Result<InputConfig> default_config() = 0;
  // A stream in `config` (I16, U16 or F32 samples only), not started yet.
  virtual Result<std::unique_ptr<InputStream>> build_stream(const InputConfig& config,
                                                            DataCallback on_data,
                                                            StreamErrorCallback on_error) = 0;
};

class Microphone {
 public:
  virtual ~Microphone() = default;
  // The default input device; nullptr when the system has none. Fails when the sound system
  // cannot be reached. Blocking (a round trip to the sound server).
  virtual Result<std::unique_ptr<InputDevice>> default_input() = 0;
};

// The platform's microphone (PulseAudio's default source).
std::shared_ptr<Microphone> make_microphone();

}  // namespace qel::os
