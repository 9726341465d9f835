// AppState: the one shared, mutable object of the running program, registered once by the setup
// step. Each guarded field has its own mutex; counters and flags are atomics.
//
// Lock rules: a lock is held only to read, copy or replace a value, never across a wait, a
// request, a window call or an event. Build the new value first and swap it in under the lock,
// so nothing that can throw runs while a lock is held. The only code that holds two locks is the
// screen capture: `captures` first, then `capture_mode` or `settings`.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/core/app_types.hpp"
#include "app/core/settings.hpp"

namespace qel::app {

// A value behind its own mutex.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    using std::swap;
    swap(value_, value);
    // the old value is destroyed after the unlock
  }
  // Replaces the value and hands back the old one.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    using std::swap;
    swap(value_, value);
    return value;
  }
  // `fn(T&)` under the lock; keep it to reads, copies and swaps.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }
  template <class F>
  decltype(auto) with(F&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct AppStateInit {
  Settings settings;
  std::filesystem::path settings_path;
  std::filesystem::path models_dir;
  PlatformState platform_state;
  bool settings_file_rejected = false;
};

struct AppState {
  explicit AppState(AppStateInit init)
      : settings(std::move(init.settings)),
        settings_path(std::move(init.settings_path)),
        models_dir(std::move(init.models_dir)),
        platform_state(std::move(init.platform_state)),
        settings_file_rejected(init.settings_file_rejected) {}

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  Guarded<Settings> settings;
  const std::filesystem::path settings_path;
  Guarded<std::shared_ptr<Recorder>> recorder;
  Guarded<std::map<std::string, MonitorCapture>> captures;
  Guarded<std::optional<LatestScreenshot>> latest_image;
  Guarded<std::shared_ptr<std::atomic<bool>>> scroll_stop;
  const std::filesystem::path models_dir;
  Guarded<std::optional<DictationResult>> last_dictation;
  Guarded<std::shared_ptr<DictationPipeline>> dictation_pipeline;
  Guarded<std::shared_ptr<DictationCancel>> dictation_cancel;
  Guarded<PlatformState> platform_state;
  std::atomic<std::uint64_t> startup_token{0};
  std::atomic<std::uint64_t> dictation_generation{0};
  std::atomic<bool> dictation_busy{false};
  Guarded<VoiceState> voice_state{VoiceState::Idle};
  Guarded<CaptureMode> capture_mode{CaptureMode::Screenshot};
  std::atomic<bool> capture_busy{false};
  // Numbers the region selections (the first is 1): a late step ends only its own.
  std::atomic<std::uint64_t> capture_generation{0};
  Guarded<std::map<std::string, OverlaySlot>> overlay_slots;  // by overlay label

  // settings.json existed but was rejected at start; the first save keeps a copy of it first.
  std::atomic<bool> settings_file_rejected{false};
};

// Registers the one AppState of `app` (setup step); the registry keeps it until the process ends.
void register_app_state(const AppHandle& app, std::shared_ptr<AppState> state);
// Drops it again (tests that build several applications in one process).
void unregister_app_state(const AppHandle& app);

// The registered AppState, reached through the application handle. Asking before the setup step
// registered it is a fatal error naming the type.
AppState& app_state(const AppHandle& app);
// The same without failing: nullptr before registration (the window-event handler uses it).
AppState* try_app_state(const AppHandle& app);
// A share of the registered AppState, for threads that outlive the call that started them.
// Asking before the setup step registered it is a fatal error.
std::shared_ptr<AppState> shared_app_state(const AppHandle& app);

}  // namespace qel::app
