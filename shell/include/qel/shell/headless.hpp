// A shell without a display, for tests of the core: it records windows, window operations,
// events, replies, tray and shortcut use, and lets a test act as the user, the pages and the
// window manager would.
//
// The main thread is the thread that created the shell. Posted tasks run when that thread
// calls pump(), pump_until() or run(). Timers (post_after) follow the steady clock, unless a
// test freezes it: then only advance_clock() moves time, and no test has to sleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qel/shell/shell.hpp"

namespace qel::shell {

class HeadlessShell final : public Shell, public TrayService, public GlobalShortcuts {
 public:
  struct WindowRecord {
    WindowOptions options;  // as created; position/size updated by set_position/set_size
    bool visible = false;
    bool focused = false;
    bool keyboard_grabbed = false;
    std::shared_ptr<const Backdrop> backdrop;  // what set_window_backdrop gave
    bool page_shown = false;                   // show_page since the last show
    bool minimized = false;
    bool maximized = false;
    int drags = 0;
  };

  struct EmittedEvent {
    std::optional<std::string> target;  // none: to every window
    std::string event;
    nlohmann::json payload;
    std::string payload_text;  // as a page receives it, keys in the payload's order
  };

  struct ReplyRecord {
    bool ok = false;
    std::string json;  // the reply's JSON text (an error is a JSON string)
    nlohmann::json value() const { return nlohmann::json::parse(json); }
    // The error text of a failed reply ("" for a success).
    std::string error() const;
  };

  struct PopupRecord {
    std::string label;
    PhysicalPosition point;
    std::vector<MenuItem> items;
  };

  static std::shared_ptr<HeadlessShell> create(ShellConfig config = {});
  ~HeadlessShell() override;

  // --- Shell ------------------------------------------------------------------------------
  int run(RunEventHandler on_run_event) override;
  Result<void> post(std::function<void()> task) override;
  Result<void> post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  bool on_main_thread() const override;
  void exit(int code) override;
  void request_exit() override;
  Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  Result<void> emit_to(std::string_view label, std::string_view event,
                       const nlohmann::ordered_json& payload) override;
  Result<void> create_window(const WindowOptions& options) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  Result<void> show_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<void> grab_keyboard(std::string_view label) override;
  Result<void> set_window_backdrop(std::string_view label,
                                   std::shared_ptr<const Backdrop> backdrop) override;
  Result<void> clear_window_backdrop(std::string_view label) override;
  Result<void> show_page(std::string_view label) override;
  Result<void> minimize_window(std::string_view label) override;
  Result<void> toggle_maximize(std::string_view label) override;
  Result<void> close_window(std::string_view label) override;
  Result<void> destroy_window(std::string_view label) override;
  Result<void> set_position(std::string_view label, LogicalPosition position) override;
  Result<void> set_size(std::string_view label, LogicalSize size) override;
  Result<void> set_always_on_top(std::string_view label, Stacking stacking) override;
  Result<void> start_dragging(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) const override;
  Result<PhysicalPosition> inner_position(std::string_view label) const override;
  Result<PhysicalSize> inner_size(std::string_view label) const override;
  Result<double> scale_factor(std::string_view label) const override;
  std::optional<Monitor> primary_monitor() const override;
  std::vector<Monitor> monitors() const override;
  TrayService& tray() override { return *this; }
  GlobalShortcuts& shortcuts() override { return *this; }
  int double_click_time_ms() const override { return double_click_time_ms_; }
  Result<std::filesystem::path> config_dir() const override;
  Result<std::filesystem::path> data_dir() const override;
  const ShellConfig& config() const override { return config_; }

  // --- TrayService ------------------------------------------------------------------------
  Result<std::shared_ptr<Menu>> create_menu(std::vector<MenuItem> items) override;
  void on_menu_event(std::function<void(const std::string& id)> listener) override;
  Result<void> create_icon(TrayIconOptions options) override;
  bool is_embedded() const override;
  std::optional<PhysicalRect> icon_rect() const override;
  Result<void> popup_menu(const std::shared_ptr<Menu>& menu, const std::string& label,
                          PhysicalPosition point) override;

  // --- GlobalShortcuts --------------------------------------------------------------------
  Result<void> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override;
  Result<void> unregister_all() override;

  // --- driving it from a test (main thread unless noted) ----------------------------------
  // Creates the configured windows and calls the setup handler, as run() does before looping.
  Result<void> start();
  // Runs the tasks posted so far (and those they post); returns how many ran.
  std::size_t pump();
  // Runs posted tasks until `done` holds or `timeout` passes; true when `done` held. The
  // timeout is real time, also with the clock frozen.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  // The timers' clock (any thread). Frozen, it stands still until advance_clock() moves it on;
  // timers whose time has come then join the posted tasks in due order, for the next pump().
  void freeze_clock();
  void advance_clock(std::chrono::milliseconds delay);
  std::size_t pending_timers() const;

  // A page of window `label` invokes `command`; pumps until the reply comes or `timeout`.
  std::optional<ReplyRecord> invoke(
      std::string_view label, std::string_view command,
      nlohmann::json args = nlohmann::json::object(),
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // The same with a raw bytes payload.
  std::optional<ReplyRecord> invoke_bytes(
      std::string_view label, std::string_view command, RawPayload bytes,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  // The window manager's close button: a close request the handler may prevent.
  void user_close(std::string_view label);
  // The shell's own exit request without a code (as when its last window has closed).
  void shell_exit_request();
  void tray_event(const TrayEvent& event);
  void choose_menu_item(const std::string& id);
  // Presses or releases a registered combination; unknown combinations do nothing.
  void press_shortcut(const Shortcut& shortcut, ShortcutState state);
  // Another program holds this combination: registering it fails.
  void take_combination(const Shortcut& shortcut);

  void set_monitors(std::vector<Monitor> monitors);
  void set_double_click_time_ms(int ms) { double_click_time_ms_ = ms; }
  void set_folders(std::optional<std::filesystem::path> config_dir,
                   std::optional<std::filesystem::path> data_dir);
  // What the program serves under its origin at `path` (its resource handler), as a page's
  // request would get it; none when the handler leaves the path to the assets.
  std::optional<Result<Resource>> request_resource(std::string_view path);
  // Makes create_window fail for `label` (a test of creation failures).
  void fail_window_creation(std::string label);

  // --- what happened (any thread) ---------------------------------------------------------
  std::optional<WindowRecord> window(std::string_view label) const;
  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view event) const;
  // Every window operation in order, as "<op> <label>": "create main", "show toast",
  // "hide main", "close-request result", "destroy overlay-0", "focus main", ...
  std::vector<std::string> operations() const;
  std::vector<PopupRecord> popups() const;
  std::vector<Shortcut> registered_shortcuts() const;
  std::optional<TrayIconOptions> icon() const;  // without the handler's state
  std::vector<ExitRequest> exit_requests() const;
  std::optional<int> exit_code() const;
  void clear_records();

 private:
  explicit HeadlessShell(ShellConfig config);
  Result<void> require_main(std::string_view op) const;
  Result<void> find(std::string_view label) const;
  void record(std::string op, std::string_view label);
  void handle_exit_request(std::optional<int> code);
  std::optional<ReplyRecord> invoke_request(std::string_view label, std::string_view command,
                                            std::variant<nlohmann::json, RawPayload> args,
                                            std::chrono::milliseconds timeout);
  void finish_close(const std::string& label);
  using TimerClock = std::chrono::steady_clock;
  TimerClock::time_point timer_now() const;  // mutex_ held
  void queue_due_timers();                   // mutex_ held
  // When the next timer falls due on the steady clock; none while the clock is frozen.
  std::optional<TimerClock::time_point> next_timer_due() const;  // mutex_ held

  ShellConfig config_;
  std::thread::id main_thread_;
  RunEventHandler run_handler_;
  int double_click_time_ms_ = 400;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable tasks_cv_;
  std::deque<std::function<void()>> tasks_;
  struct TimerKey {
    TimerClock::time_point due;
    std::uint64_t sequence;  // the order of posting, among timers due at the same time
    auto operator<=>(const TimerKey&) const = default;
  };
  std::map<TimerKey, std::function<void()>> timers_;
  std::uint64_t timer_sequence_ = 0;
  std::optional<TimerClock::time_point> frozen_now_;  // set while the clock is frozen
  bool loop_ended_ = false;
  std::optional<int> exit_code_;
  std::map<std::string, WindowRecord, std::less<>> windows_;
  std::vector<std::string> operations_;
  std::vector<EmittedEvent> events_;
  std::vector<PopupRecord> popups_;
  std::vector<ExitRequest> exit_requests_;
  std::vector<Monitor> monitors_;
  std::optional<std::filesystem::path> config_dir_;
  std::optional<std::filesystem::path> data_dir_;
  std::set<std::string, std::less<>> failing_windows_;
  std::vector<std::pair<Shortcut, ShortcutHandler>> shortcuts_;
  std::vector<Shortcut> taken_;
  std::function<void(const std::string&)> menu_listener_;
  std::optional<TrayIconOptions> icon_;
};

}  // namespace qel::shell
