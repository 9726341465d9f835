// A headless application with AppState, fake clipboard and input, and recorded actions.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app_state.hpp"
#include "app/core/services.hpp"
#include "qel/core/log.hpp"
#include "qel/os/fakes/clipboard.hpp"
#include "qel/os/fakes/input.hpp"
#include "qel/shell/headless.hpp"

namespace qel::app::testing {

// Stands in for the real actions and writes each call down as a string. Calls can come from
// another thread than the test's, as with mouse gestures, hence the mutex.
class RecordedActions final : public Actions {
 public:
  void start_capture(const AppHandle&, CaptureMode mode) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("start_capture " + std::string(to_string(mode)));
  }
  void toggle_dictation(const AppHandle&, Typing typing) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(typing == Typing::Allowed ? "toggle_dictation allowed"
                                               : "toggle_dictation not_allowed");
  }
  // Returns a copy made under the lock, so a test can compare it while further calls come in.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Log lines of one target at warning level and above.
class LogCapture {
 public:
  explicit LogCapture(const std::string& target,
                      spdlog::level::level_enum level = spdlog::level::warn)
      : logger_(qel::log::target(target)),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)),
        old_level_(logger_->level()) {
    // Bare message without time or level, so that tests can compare whole lines.
    sink_->set_pattern("%v");
    logger_->sinks().push_back(sink_);
    logger_->set_level(level);
  }
  // The logger is shared by everything that logs to the target, so the sink and the level must be
  // taken back, or later tests would log into this one's buffer.
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(old_level_);
  }
  // Holds at most the latest 256 lines. The formatter ends each with a line break, which is cut
  // off here.
  std::vector<std::string> lines() const {
    auto lines = sink_->last_formatted();
    for (auto& l : lines) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return lines;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum old_level_;
};

inline qel::shell::WindowOptions window_named(std::string label,
                                              std::optional<qel::shell::LogicalPosition> at = {}) {
  qel::shell::WindowOptions o;
  o.label = std::move(label);
  // Built from o.label because `label` has already been moved from.
  o.page = o.label + ".html";
  o.position = at;
  return o;
}

class DeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell = qel::shell::HeadlessShell::create();
    // Both refer to the same application: tests drive it through `shell`, the code under test
    // takes `app`.
    app = shell;
    clipboard = std::make_shared<os::FakeClipboard>();
    input = std::make_shared<os::FakeInput>();
    recorded = std::make_shared<RecordedActions>();
    Services services;
    services.clipboard = clipboard;
    services.input = input;
    services.actions = recorded;
    // Passes a copy; the fixture keeps its own pointers to the fakes so that tests can inspect
    // them.
    attach(services);
  }
  void TearDown() override {
    // Tasks still posted hold the application handle: run them so the shell can go.
    shell->pump();
    unregister_app_state(app);
  }

  // Attaches `services` (replacing the fixture's) with a fresh AppState.
  void attach(Services services) {
    attach_services(*shell, std::move(services));
    register_app_state(app, std::make_shared<AppState>(AppStateInit{}));
  }

  AppState& state() { return app_state(app); }
  // Runs posted tasks until `done` holds; work of other threads wakes nothing, so poll.
  bool wait_for(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    // The condition is checked before the clock, so one that already holds gives true even with a
    // limit of zero. False means that the time ran out.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      shell->pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void set_settings(const std::function<void(Settings&)>& edit) {
    state().settings.with([&](Settings& s) { edit(s); });
  }

  std::shared_ptr<qel::shell::HeadlessShell> shell;
  AppHandle app;
  std::shared_ptr<os::FakeClipboard> clipboard;
  std::shared_ptr<os::FakeInput> input;
  std::shared_ptr<RecordedActions> recorded;
};

}  // namespace qel::app::testing
