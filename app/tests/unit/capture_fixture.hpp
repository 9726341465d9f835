// A started headless application with two 1920x1080 monitors side by side over a patterned
// fake screen, for the capture tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/capture/base64.hpp"
#include "app/capture/capture.hpp"
#include "app/capture/capture_internal.hpp"
#include "core_fixture.hpp"
#include "qel/core/png.hpp"
#include "qel/os/fakes/screen_capture.hpp"

namespace qel::app::testing {

inline std::vector<std::uint8_t> base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = value(c);
    if (v < 0) return {};
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

// The pixels of the patterned screen in the rectangle (x, y, w, h) of the virtual screen.
inline std::vector<std::uint8_t> screen_pixels(std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                               std::uint32_t h) {
  std::vector<std::uint8_t> out;
  out.reserve(std::size_t{w} * h * 4);
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t c = 0; c < w; ++c) {
      auto p = os::pattern_pixel(x + c, y + r);
      out.insert(out.end(), p.begin(), p.end());
    }
  }
  return out;
}

inline const shell::Monitor kLeft{"LEFT", {0, 0}, {1920, 1080}, 1.0, true};
inline const shell::Monitor kRight{"RIGHT", {1920, 0}, {1920, 1080}, 1.0, false};

class CaptureFixture : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    screen_ = std::make_shared<os::FakeScreenCapture>(os::patterned_screen(3840, 1080));
    services_.screen_capture = screen_;
    clipboard_ = std::static_pointer_cast<os::FakeClipboard>(services_.clipboard);
  }

  // Started, with the two monitors.
  qel::shell::HeadlessShell& shell() {
    if (!shell_) {
      auto& s = started_shell();
      s.set_monitors({kLeft, kRight});
      s.clear_records();
    }
    return *shell_;
  }

  // Runs posted tasks until `done` holds; the blocking pool's work wakes nothing, so poll.
  bool wait_for(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      shell().pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    shell().pump();
    return true;
  }

  // A press of the trigger, waited for until the preparation is over.
  void press(CaptureMode mode = CaptureMode::Screenshot) {
    start_capture(shell_, mode);
    ASSERT_TRUE(wait_for([&] { return !state().capture_busy.load(); }));
  }

  // The overlays of the open selection (their windows stay, hidden, between selections).
  std::vector<std::string> overlays() { return open_overlay_labels(shell_); }

  std::vector<std::string> toasts() {
    std::vector<std::string> out;
    for (auto& e : shell().events_named("qel-toast")) {
      out.push_back(e.payload["level"].get<std::string>() + " " +
                    e.payload["message"].get<std::string>());
    }
    return out;
  }

  // A page of window `label` calls `command`.
  qel::shell::HeadlessShell::ReplyRecord call(const std::string& label, const std::string& command,
                                              nlohmann::json args = nlohmann::json::object()) {
    auto reply = shell().invoke(label, command, std::move(args), std::chrono::seconds(60));
    EXPECT_TRUE(reply) << command << " got no reply";
    return reply.value_or(qel::shell::HeadlessShell::ReplyRecord{false, "\"no reply\""});
  }

  std::shared_ptr<os::FakeScreenCapture> screen_;
  std::shared_ptr<os::FakeClipboard> clipboard_;
};

}  // namespace qel::app::testing
