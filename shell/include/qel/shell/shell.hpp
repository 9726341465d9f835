// The window shell: windows with web pages, the page bridge, events to pages, the event loop,
// tray and global shortcuts. Two backends: GTK/WebKitGTK (gtk.hpp) and headless (headless.hpp).
//
// Threads: everything marked "main thread" must run on the thread that runs run(); other threads
// reach it with post(). Window operations called off the main thread fail with an error and do
// nothing. Handlers (setup, commands, window and run events, tray, shortcuts) run on the main
// thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/error.hpp"
#include "qel/shell/config.hpp"
#include "qel/shell/invoke.hpp"
#include "qel/shell/shortcuts.hpp"
#include "qel/shell/tray.hpp"
#include "qel/shell/types.hpp"

namespace qel::shell {

// A close request of a window (the user or the page asked to close it). prevent() keeps the
// window open; otherwise it is destroyed after the handler returns.
class CloseRequest {
 public:
  explicit CloseRequest(std::string label) : label_(std::move(label)) {}
  const std::string& label() const noexcept { return label_; }
  void prevent() noexcept { prevented_ = true; }
  bool prevented() const noexcept { return prevented_; }

 private:
  std::string label_;
  bool prevented_ = false;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused };

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  CloseRequest* close = nullptr;  // set for CloseRequested only
};

// An exit request: with a code from exit(code), without one when the shell asks by itself (its
// last window closed) or request_exit() is called. prevent() refuses it; a request with a code
// cannot be refused.
class ExitRequest {
 public:
  explicit ExitRequest(std::optional<int> code) : code_(code) {}
  std::optional<int> code() const noexcept { return code_; }
  void prevent() noexcept { prevented_ = true; }
  bool prevented() const noexcept { return prevented_ && !code_; }

 private:
  std::optional<int> code_;
  bool prevented_ = false;
};

enum class RunEventKind { Ready, ExitRequested, Exited };

struct RunEvent {
  RunEventKind kind;
  ExitRequest* exit = nullptr;  // set for ExitRequested only
};

// Bytes the program makes at run time and serves under its own origin ("qel://app/<path>"),
// asked for before the packed assets. `owner` keeps `bytes` alive until the page has them.
struct Resource {
  std::string content_type;
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;
};
// Main thread; `path` as requested, still percent-encoded, without query. None: not one of the
// program's, the assets answer; an error: the request fails.
using ResourceHandler =
    std::function<std::optional<Result<Resource>>(Shell& app, std::string_view path)>;

// A picture in the layout windows paint: native-endian words 0xXXRRGGBB (the top byte unused),
// row by row from the top, no padding.
struct Backdrop {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;
  // 0xAARRGGBB laid over the picture while the page is held back (show_page), so that the
  // window looks as its page will make it from its first frame on; alpha 0: nothing.
  std::uint32_t veil = 0;
};
// Any thread: `frame` in that layout (its alpha dropped).
Backdrop make_backdrop(const RgbaImage& frame);

using SetupHandler = std::function<Result<void>(Shell& app)>;
using WindowEventHandler = std::function<void(Shell& app, const WindowEvent& event)>;
using RunEventHandler = std::function<void(Shell& app, const RunEvent& event)>;

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  virtual ~Shell() = default;

  // --- before run() -----------------------------------------------------------------------
  void set_setup(SetupHandler handler) { setup_ = std::move(handler); }
  void set_command_handler(CommandHandler handler) { commands_ = std::move(handler); }
  void set_window_event_handler(WindowEventHandler handler) { window_events_ = std::move(handler); }
  void set_resource_handler(ResourceHandler handler) { resources_ = std::move(handler); }

  // Runs the event loop: creates the configured windows, calls the setup handler (an error
  // ends the program: it is logged and run() returns 1), then serves until an exit with a code.
  // `on_run_event` sees Ready, every exit request and Exited. Returns the exit code.
  virtual int run(RunEventHandler on_run_event) = 0;

  // --- any thread -------------------------------------------------------------------------
  // Runs `task` on the main thread on a later turn of the loop. Fails when the loop has ended.
  virtual Result<void> post(std::function<void()> task) = 0;
  // Runs `task` on the main thread once `delay` has passed: a timer of the loop, so nothing
  // sleeps. Tasks due at the same time run in the order they were posted. Fails when the loop
  // has ended; a timer still pending when the loop ends never runs.
  virtual Result<void> post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;

  // An exit request with a code (cannot be refused); the loop ends and run() returns `code`.
  virtual void exit(int code) = 0;
  // An exit request without a code, which the run-event handler may refuse.
  virtual void request_exit() = 0;

  // Events to pages. emit: every window; emit_to: the window `label`. Events for a page that
  // has not subscribed to the name yet are held and delivered when it subscribes. A record's
  // keys reach the page in the order the payload holds them.
  virtual Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  virtual Result<void> emit_to(std::string_view label, std::string_view event,
                               const nlohmann::ordered_json& payload) = 0;

  // --- main thread: windows ---------------------------------------------------------------
  virtual Result<void> create_window(const WindowOptions& options) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Result<void> show_window(std::string_view label) = 0;
  virtual Result<void> hide_window(std::string_view label) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;
  // Keys go to the window while it is shown, whatever window has the focus (taken as soon as
  // the window can hold them); released when it is hidden or destroyed.
  virtual Result<void> grab_keyboard(std::string_view label) = 0;
  // A window made with Transparency::PageOnly paints `backdrop` under its page, one pixel of it
  // on one physical pixel from the window's top-left corner, never scaled. The window holds it
  // (no copy) until clear_window_backdrop, a new backdrop or its end.
  virtual Result<void> set_window_backdrop(std::string_view label,
                                           std::shared_ptr<const Backdrop> backdrop) = 0;
  virtual Result<void> clear_window_backdrop(std::string_view label) = 0;
  // From each show, such a window shows its backdrop alone until show_page: its page may still
  // hold what it drew before the window was hidden, until it has drawn again.
  virtual Result<void> show_page(std::string_view label) = 0;
  virtual Result<void> minimize_window(std::string_view label) = 0;
  virtual Result<void> toggle_maximize(std::string_view label) = 0;
  // Raises a close request (the window-event handler can prevent it); the window goes on a
  // later turn of the loop.
  virtual Result<void> close_window(std::string_view label) = 0;
  // Removes the window at once, without a close request.
  virtual Result<void> destroy_window(std::string_view label) = 0;
  virtual Result<void> set_position(std::string_view label, LogicalPosition position) = 0;
  virtual Result<void> set_size(std::string_view label, LogicalSize size) = 0;
  virtual Result<void> set_always_on_top(std::string_view label, Stacking stacking) = 0;
  // Starts a window move with the pointer (drag regions).
  virtual Result<void> start_dragging(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) const = 0;
  // Top-left corner of the client area, physical screen pixels.
  virtual Result<PhysicalPosition> inner_position(std::string_view label) const = 0;
  virtual Result<PhysicalSize> inner_size(std::string_view label) const = 0;
  virtual Result<double> scale_factor(std::string_view label) const = 0;

  // --- main thread: monitors --------------------------------------------------------------
  virtual std::optional<Monitor> primary_monitor() const = 0;
  virtual std::vector<Monitor> monitors() const = 0;

  // --- services ---------------------------------------------------------------------------
  virtual TrayService& tray() = 0;
  virtual GlobalShortcuts& shortcuts() = 0;
  // The system's double-click time in milliseconds.
  virtual int double_click_time_ms() const = 0;

  // Per-user folders named by the identifier (XDG base dirs); errors when unresolvable.
  virtual Result<std::filesystem::path> config_dir() const = 0;
  virtual Result<std::filesystem::path> data_dir() const = 0;
  virtual const ShellConfig& config() const = 0;

  // --- the application's own record --------------------------------------------------------
  // The program keeps its services and state in one record of its own, set before run(); the
  // shell only holds it for the handlers, which reach it through the application handle.
  void set_app_data(std::shared_ptr<void> data) {
    std::lock_guard lock(app_data_mutex_);
    app_data_.swap(data);
  }
  std::shared_ptr<void> app_data() const {
    std::lock_guard lock(app_data_mutex_);
    return app_data_;
  }

 protected:
  SetupHandler setup_;
  CommandHandler commands_;
  WindowEventHandler window_events_;
  ResourceHandler resources_;

 private:
  mutable std::mutex app_data_mutex_;
  std::shared_ptr<void> app_data_;
};

// Main thread. The shell's own window commands a page may call on its window `label`
// ("plugin:window|minimize", "|hide", "|close", "|start_dragging", "|internal_toggle_maximize"),
// run the same way by every backend; none when `name` is not one of them.
std::optional<Result<void>> run_window_command(Shell& shell, std::string_view name,
                                               std::string_view label);

}  // namespace qel::shell
