// A microphone for tests: its device, configuration and failures are set by the test, which
// also delivers the sample blocks (standing in for the audio library's thread).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qel/os/microphone.hpp"

namespace qel::os {

class FakeMicrophone final : public Microphone {
 public:
  enum class Device { Present, Absent, Unreachable };
  struct Behaviour {
    Device device = Device::Present;
    InputConfig config{2, 48000, SampleFormat::F32};
    std::optional<std::string> config_error;  // default_config fails with this text
    std::optional<std::string> build_error;   // build_stream fails with this text
    std::optional<std::string> start_error;   // InputStream::start fails with this text
  };

  FakeMicrophone();
  ~FakeMicrophone() override;

  Result<std::unique_ptr<InputDevice>> default_input() override;

  void set_behaviour(Behaviour behaviour);

  // Hands `block` to every started stream, in the caller's thread; false when none runs.
  bool deliver(const SampleBlock& block);
  // Reports a stream error to every started stream.
  void fail_streams(const std::string& text);

  int streams_built() const;
  int streams_started() const;
  // Built and not dropped yet.
  int streams_open() const;
  // The configuration of the last stream built.
  std::optional<InputConfig> last_stream_config() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qel::os
