// A started headless application with a fake microphone and a loopback transcription service,
// driven as the hotkey, the tray and the panel would.
#pragma once

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/dictation/dictation.hpp"
#include "app/dictation/whisper_config.hpp"
#include "core_fixture.hpp"
#include "desk_fixture.hpp"
#include "qel/os/fakes/microphone.hpp"
#include "qel/test_fakes/transcription_fake.hpp"

namespace qel::app::testing {

inline constexpr const char* kTestKey = "sk-test-0123456789";
inline constexpr const char* kTestModel = "whisper-test";

class DictationFixture : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    for (const char* name : {"QEL_WHISPER_URL", "QEL_WHISPER_KEY", "QEL_WHISPER_MODEL"})
      ::unsetenv(name);
    microphone_ = std::make_shared<qel::os::FakeMicrophone>();
    services_.microphone = microphone_;
    clipboard_ = std::static_pointer_cast<qel::os::FakeClipboard>(services_.clipboard);
    input_ = std::static_pointer_cast<qel::os::FakeInput>(services_.input);
  }

  void TearDown() override {
    if (shell_) settle([&] { return !state().dictation_busy.load(); });
    service_.stop();
    CoreFixture::TearDown();
  }

  // Started, with the key stored and the settings pointing at the fake service.
  qel::shell::HeadlessShell& start_dictation_app(bool with_key = true) {
    if (with_key) (void)store_->write("kestrune-qel", "whisper-key", kTestKey);
    auto& shell = started_shell();
    state().settings.with([&](Settings& s) {
      s.voice_base_url = service_.base();
      s.voice_model = kTestModel;
    });
    return shell;
  }

  // Pumps the main thread until `done`; the runtime's threads wake nothing, so it polls.
  bool settle(const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      shell_->pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    shell_->pump();
    return true;
  }

  // One press, and the wait until `done` holds and no toggle task runs any more.
  void press_and_wait_for(Typing typing, const std::function<bool()>& done) {
    toggle_dictation(shell_, typing);
    ASSERT_TRUE(settle([&] { return done() && !state().dictation_busy.load(); }));
  }

  // A 440 Hz tone at amplitude 0.5 as the microphone's next block.
  void speak(double seconds, std::uint32_t rate = 48000, std::uint16_t channels = 2) {
    const std::size_t frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
      const float v = 0.5f * static_cast<float>(std::sin(2 * 3.14159265358979 * 440.0 *
                                                         static_cast<double>(i) / rate));
      for (std::uint16_t c = 0; c < channels; ++c) samples[i * channels + c] = v;
    }
    ASSERT_TRUE(microphone_->deliver(qel::os::SampleBlock(std::span<const float>(samples))));
  }

  std::vector<nlohmann::json> payloads(std::string_view event) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : shell_->events_named(event)) out.push_back(e.payload);
    return out;
  }
  // The fake serves the file endpoint only, so a live session fails to open, says so in a
  // warning toast and falls back to the upload with a phase line of its own. These tests are
  // about the upload; the live part's lines are left to its own tests.
  static bool from_live_part(const std::string& line) {
    return line == "processing 实时无结果，回退批量识别…" || line.starts_with("warn 实时");
  }
  // "phase detail" of every "dictation-state" so far.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& p : payloads("dictation-state")) {
      std::string line = p["phase"].get<std::string>() + " " + p["detail"].get<std::string>();
      if (!from_live_part(line)) out.push_back(std::move(line));
    }
    return out;
  }
  std::vector<std::string> toasts() const {
    std::vector<std::string> out;
    for (const auto& p : payloads("qel-toast")) {
      std::string line = p["level"].get<std::string>() + " " + p["message"].get<std::string>();
      if (!from_live_part(line)) out.push_back(std::move(line));
    }
    return out;
  }
  std::string typed() const {
    std::string out;
    for (const auto& c : input_->calls()) {
      if (c.kind == qel::os::FakeInput::Call::Kind::Type) out += c.text;
    }
    return out;
  }
  bool last_phase_is(std::string_view phase_detail) const {
    const auto p = phases();
    return !p.empty() && p.back() == phase_detail;
  }

  std::shared_ptr<qel::os::FakeMicrophone> microphone_;
  std::shared_ptr<qel::os::FakeClipboard> clipboard_;
  std::shared_ptr<qel::os::FakeInput> input_;
  qel::test_fakes::TranscriptionFake service_{kTestKey, kTestModel};
};

}  // namespace qel::app::testing
