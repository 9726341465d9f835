/*
 * Keeps windows, tray icon, menus and shortcuts as in-memory records instead of real desktop
 * objects, all under one mutex, and logs window operations as text that can be read back. The
 * thread that constructs the shell counts as its main thread. Tasks and timers may be added from
 * other threads; pump() drains them, and both run() and pump_until() are built on it. Simulated
 * input such as a key press or a tray event calls the stored handler after the mutex is released.
 * Commands go through the access check and are then pumped until their reply arrives. An exit
 * request that is not prevented sets the exit code that ends run(), after which new tasks and
 * events are refused.
 */
#include "qel/shell/headless.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qel/core/log.hpp"

namespace qel::shell {

namespace {
// The items are fixed at construction, so the reference from items() stays valid as long as the
// menu lives.
class HeadlessMenu final : public Menu {
 public:
  explicit HeadlessMenu(std::vector<MenuItem> items) : items_(std::move(items)) {}
  const std::vector<MenuItem>& items() const override { return items_; }

 private:
  std::vector<MenuItem> items_;
};
}  // namespace

// Parsing is told not to throw, so text that is not valid JSON comes back unchanged. A failed
// reply holding "denied" in JSON quotes yields the bare word denied, while an object such as
// {"code":1} is returned as its JSON text.
std::string HeadlessShell::ReplyRecord::error() const {
  if (ok) return {};
  auto v = nlohmann::json::parse(json, nullptr, false);
  return v.is_string() ? v.get<std::string>() : json;
}

// The shell must be owned by a shared_ptr from the start, because exit(), close_window() and
// invoke_request() call shared_from_this().
std::shared_ptr<HeadlessShell> HeadlessShell::create(ShellConfig config) {
  return std::shared_ptr<HeadlessShell>(new HeadlessShell(std::move(config)));
}

// The constructing thread's id is stored here, so the shell has to be created on the thread that
// will later pump it and operate its windows. One primary monitor with scale 1.0 exists until
// set_monitors() replaces the list.
HeadlessShell::HeadlessShell(ShellConfig config)
    : config_(std::move(config)), main_thread_(std::this_thread::get_id()) {
  monitors_.push_back(Monitor{"HEADLESS-1", {0, 0}, {1920, 1080}, 1.0, true});
}

HeadlessShell::~HeadlessShell() = default;

Result<void> HeadlessShell::require_main(std::string_view op) const {
  if (!on_main_thread()) return fail(fmt::format("{} must run on the main thread", op));
  return {};
}

// Takes no lock itself: callers hold mutex_ already and keep holding it while they use the window
// they looked up.
Result<void> HeadlessShell::find(std::string_view label) const {
  if (!windows_.contains(label)) return fail(fmt::format("window not found: {}", label));
  return {};
}

// Also relies on the caller holding mutex_. An entry is the operation, a space and the label, for
// example "show main".
void HeadlessShell::record(std::string op, std::string_view label) {
  operations_.push_back(fmt::format("{} {}", op, label));
}

bool HeadlessShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// Callable from any thread. The loop_ended_ check and the push share one lock, so a task cannot
// slip into the queue after run() has declared the loop over.
Result<void> HeadlessShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (loop_ended_) return fail("the event loop has ended");
    tasks_.push_back(std::move(task));
  }
  tasks_cv_.notify_all();
  return {};
}

Result<void> HeadlessShell::post_after(std::chrono::milliseconds delay,
                                       std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (loop_ended_) return fail("the event loop has ended");
    // A negative delay counts as zero. The sequence number gives timers with the same due time
    // distinct keys.
    const auto due = timer_now() + std::max(delay, std::chrono::milliseconds(0));
    timers_.emplace(TimerKey{due, timer_sequence_++}, std::move(task));
  }
  // A waiting pump must wake up earlier when this timer falls due first.
  tasks_cv_.notify_all();
  return {};
}

// Reads frozen_now_, so the caller must hold mutex_. Once the clock is frozen, time moves solely
// through advance_clock().
HeadlessShell::TimerClock::time_point HeadlessShell::timer_now() const {
  return frozen_now_ ? *frozen_now_ : TimerClock::now();
}

// Needs mutex_ held. The first map entry is taken as the earliest, so the loop can stop at the
// first timer that is not yet due. Timers join the back of the task queue, behind tasks already
// posted.
void HeadlessShell::queue_due_timers() {
  const auto now = timer_now();
  while (!timers_.empty() && timers_.begin()->first.due <= now) {
    tasks_.push_back(std::move(timers_.begin()->second));
    timers_.erase(timers_.begin());
  }
}

// Gives the moment a waiting loop should wake for a timer; the caller holds mutex_. With a frozen
// clock there is none, since no amount of real waiting makes a timer due.
std::optional<HeadlessShell::TimerClock::time_point> HeadlessShell::next_timer_due() const {
  if (frozen_now_ || timers_.empty()) return std::nullopt;
  return timers_.begin()->first.due;
}

// Freezing again keeps the first frozen moment, so time already added by advance_clock() is not
// lost.
void HeadlessShell::freeze_clock() {
  std::lock_guard lock(mutex_);
  if (!frozen_now_) frozen_now_ = TimerClock::now();
}

// Freezes the clock first if it still runs. Due timers are only queued here; their tasks run at
// the next pump. With timers at 100 ms and 250 ms on a frozen clock, advancing by 100 queues the
// first, and a further 150 queues the second.
void HeadlessShell::advance_clock(std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(mutex_);
    if (!frozen_now_) frozen_now_ = TimerClock::now();
    *frozen_now_ += std::max(delay, std::chrono::milliseconds(0));
    queue_due_timers();
  }
  tasks_cv_.notify_all();
}

std::size_t HeadlessShell::pending_timers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

// The order matters to handlers: the configured windows exist before Ready is sent, and setup_
// runs last. The first window that fails ends the start, so neither Ready nor setup_ happens.
Result<void> HeadlessShell::start() {
  if (auto ok = require_main("start"); !ok) return ok;
  for (const auto& options : config_.windows) {
    if (auto made = create_window(options); !made) return made;
  }
  if (run_handler_) {
    RunEvent ready{RunEventKind::Ready, nullptr};
    run_handler_(*this, ready);
  }
  if (setup_) return setup_(*this);
  return {};
}

// Runs tasks until the queue is empty and returns how many ran. Tasks posted by a running task are
// run in the same call, so a task that keeps reposting itself would keep this from returning.
std::size_t HeadlessShell::pump() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      queue_due_timers();
      if (tasks_.empty()) return ran;
      // The task is moved out and run after the lock is released, so it can post, emit or change
      // windows without blocking on mutex_.
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
}

// Runs tasks on the calling thread until done() holds or the timeout passes. The deadline uses
// real time even when the timer clock is frozen. done() is called without mutex_ held, so it may
// query the shell.
bool HeadlessShell::pump_until(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    const auto timer = next_timer_due();
    const auto wake = timer ? std::min(deadline, *timer) : deadline;
    // Besides a new task, a change of the earliest timer ends the wait, because the wake time was
    // computed from the old one. If the wait simply reaches a timer's due time, the next pump()
    // queues and runs that timer.
    tasks_cv_.wait_until(lock, wake, [&] { return !tasks_.empty() || next_timer_due() != timer; });
    // One last pump after the deadline picks up work that came due at the very end, and done()
    // then decides the result. The lock must go first, since pump() takes it again.
    if (tasks_.empty() && TimerClock::now() >= deadline) {
      lock.unlock();
      pump();
      return done();
    }
  }
}

// Returns 1 when start() fails, without entering the loop or sending Exited. Otherwise it returns
// the accepted exit code.
int HeadlessShell::run(RunEventHandler on_run_event) {
  run_handler_ = std::move(on_run_event);
  if (auto ok = start(); !ok) {
    log::target("qel_lib::shell")->error("setup failed: {}", ok.error().chain());
    return 1;
  }
  for (;;) {
    pump();
    std::unique_lock lock(mutex_);
    // The exit code is looked at only after pump() has drained the queue, so tasks queued ahead of
    // the exit still run. Setting loop_ended_ under the same lock makes later post() and emit()
    // calls fail.
    if (exit_code_) {
      loop_ended_ = true;
      int code = *exit_code_;
      // The Exited handler may call back into the shell, so the lock is released before it runs.
      lock.unlock();
      if (run_handler_) run_handler_(*this, RunEvent{RunEventKind::Exited, nullptr});
      return code;
    }
    const auto timer = next_timer_due();
    // The exit code is part of the condition because exit can be set without a task being queued.
    // A changed earliest timer also wakes the loop so that it can compute a new wake time.
    const auto woken = [&] {
      return !tasks_.empty() || exit_code_.has_value() || next_timer_due() != timer;
    };
    if (timer)
      tasks_cv_.wait_until(lock, *timer, woken);
    else
      tasks_cv_.wait(lock, woken);
  }
}

// Asks the run handler first, without the lock, and it may prevent the exit through the request.
// exit(3) ends with code 3 unless prevented; a request without a code ends with 0.
void HeadlessShell::handle_exit_request(std::optional<int> code) {
  ExitRequest request(code);
  if (run_handler_) {
    RunEvent event{RunEventKind::ExitRequested, &request};
    run_handler_(*this, event);
  }
  {
    std::lock_guard lock(mutex_);
    // Stored before the outcome is acted on, so prevented requests appear in exit_requests() too.
    exit_requests_.push_back(request);
    if (!request.prevented()) exit_code_ = code.value_or(0);
  }
  tasks_cv_.notify_all();
}

// On the main thread the request is handled at once; from elsewhere it is posted, with self
// keeping the shell alive until the task has run.
void HeadlessShell::exit(int code) {
  if (on_main_thread()) {
    handle_exit_request(code);
    return;
  }
  auto self = std::static_pointer_cast<HeadlessShell>(shared_from_this());
  // A refused post means the loop has ended, so there is no turn left to ask the handler on, and
  // the code is stored directly.
  if (!post([self, code] { self->handle_exit_request(code); })) {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
}

// Like exit() but without a code, so the handler can tell the two apart. When the loop has already
// ended the request is dropped and exit_code_ stays as it is.
void HeadlessShell::request_exit() {
  if (on_main_thread()) {
    handle_exit_request(std::nullopt);
    return;
  }
  auto self = std::static_pointer_cast<HeadlessShell>(shared_from_this());
  (void)post([self] { self->handle_exit_request(std::nullopt); });
}

void HeadlessShell::shell_exit_request() { handle_exit_request(std::nullopt); }

// An event without a label is meant for every window, while emit_to() stores the label. Both keep
// the payload as a value and as compact text, and neither checks that a window exists.
Result<void> HeadlessShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  if (loop_ended_) return fail("the event loop has ended");
  events_.push_back(EmittedEvent{std::nullopt, std::string(event), payload, compact_json(payload)});
  return {};
}

Result<void> HeadlessShell::emit_to(std::string_view label, std::string_view event,
                                    const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  if (loop_ended_) return fail("the event loop has ended");
  events_.push_back(
      EmittedEvent{std::string(label), std::string(event), payload, compact_json(payload)});
  return {};
}

// The checks run in order: empty label, duplicate label, then labels set to fail. An existing
// label therefore reports the duplicate even if fail_window_creation() names it as well. A failed
// call leaves no window and no log entry.
Result<void> HeadlessShell::create_window(const WindowOptions& options) {
  if (auto ok = require_main("create_window"); !ok) return ok;
  std::lock_guard lock(mutex_);
  if (options.label.empty()) return fail("a window needs a label");
  if (windows_.contains(options.label)) {
    return fail(fmt::format("a window labelled {} already exists", options.label));
  }
  if (failing_windows_.contains(options.label)) {
    // Chained like the real shell's failures, which carry the toolkit's reason beneath.
    return fail(Error(fmt::format("window {} could not be created", options.label),
                      Error("the display refused it")));
  }
  WindowRecord rec;
  rec.options = options;
  rec.visible = options.visibility == Visibility::Shown;
  // A window starts focused when it is shown, asks for focus and can take it; a hidden one starts
  // unfocused whatever its focus option says.
  rec.focused = rec.visible && options.focus == Focus::Take &&
                options.focusability == Focusability::Focusable;
  windows_.emplace(options.label, std::move(rec));
  record("create", options.label);
  return {};
}

bool HeadlessShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, rec] : windows_) out.push_back(label);
  return out;
}

// Defines a window operation that checks the thread, locks, finds the window, runs BODY on it as w
// and logs OP. BODY runs under mutex_, so it must not call a shell method that locks. It may hold
// several statements split by semicolons, but a bare comma would be read as another macro
// argument.
#define QEL_HEADLESS_WINDOW_OP(NAME, OP, BODY)               \
  Result<void> HeadlessShell::NAME(std::string_view label) { \
    if (auto ok = require_main(#NAME); !ok) return ok;       \
    std::lock_guard lock(mutex_);                            \
    if (auto ok = find(label); !ok) return ok;               \
    auto& w = windows_.find(label)->second;                  \
    BODY;                                                    \
    record(OP, label);                                       \
    return {};                                               \
  }

// A PageOnly window does not count its page as shown yet; that takes a later show_page(). For
// other transparency settings the page is shown with the window.
QEL_HEADLESS_WINDOW_OP(show_window, "show", w.visible = true; w.minimized = false;
                       w.page_shown = w.options.transparency != Transparency::PageOnly)
QEL_HEADLESS_WINDOW_OP(hide_window, "hide", w.visible = false; w.focused = false;
                       w.keyboard_grabbed = false)
QEL_HEADLESS_WINDOW_OP(grab_keyboard, "grab-keyboard", w.keyboard_grabbed = true)
QEL_HEADLESS_WINDOW_OP(focus_window, "focus",
                       w.focused = w.options.focusability == Focusability::Focusable)
QEL_HEADLESS_WINDOW_OP(minimize_window, "minimize", w.minimized = true)
QEL_HEADLESS_WINDOW_OP(toggle_maximize, "toggle-maximize", w.maximized = !w.maximized)
QEL_HEADLESS_WINDOW_OP(start_dragging, "drag", ++w.drags)

Result<void> HeadlessShell::set_window_backdrop(std::string_view label,
                                                std::shared_ptr<const Backdrop> backdrop) {
  if (auto ok = require_main("set_window_backdrop"); !ok) return ok;
  std::lock_guard lock(mutex_);
  if (auto ok = find(label); !ok) return ok;
  auto& w = windows_.find(label)->second;
  // Only PageOnly windows accept a backdrop. This is checked before the null test, so another kind
  // of window gets this error even with a null backdrop. A refused call leaves the earlier
  // backdrop in place.
  if (w.options.transparency != Transparency::PageOnly)
    return fail(fmt::format("window {} shows nothing under its page", label));
  if (!backdrop) return fail(fmt::format("backdrop of {} has no pixels", label));
  w.backdrop = std::move(backdrop);
  record("backdrop", label);
  return {};
}

QEL_HEADLESS_WINDOW_OP(clear_window_backdrop, "clear-backdrop", w.backdrop.reset())
QEL_HEADLESS_WINDOW_OP(show_page, "show-page", w.page_shown = true)
#undef QEL_HEADLESS_WINDOW_OP

std::optional<Result<Resource>> HeadlessShell::request_resource(std::string_view path) {
  // No value means that no resource handler is set, which differs from a handler that ran and
  // returned an error.
  if (!resources_) return std::nullopt;
  return resources_(*this, path);
}

// Success means the close was queued, not that the window is gone: a handler may still prevent it.
// An unknown label is reported here at once.
Result<void> HeadlessShell::close_window(std::string_view label) {
  if (auto ok = require_main("close_window"); !ok) return ok;
  {
    std::lock_guard lock(mutex_);
    if (auto ok = find(label); !ok) return ok;
  }
  // The close request and the destroy happen on a later turn, as in the real loop.
  auto self = std::static_pointer_cast<HeadlessShell>(shared_from_this());
  // The label is copied into a string because the caller's view may no longer be valid when the
  // task runs.
  return post([self, l = std::string(label)] { self->finish_close(l); });
}

// Runs the close at once on the calling thread, without queuing it or reporting an unknown label.
void HeadlessShell::user_close(std::string_view label) { finish_close(std::string(label)); }

// Asks, then destroys: CloseRequested goes out first, and if it is not prevented the window is
// erased and Destroyed follows. Both handlers run without the lock. Closing the last window leads
// to an exit request without a code, which can itself be prevented.
void HeadlessShell::finish_close(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    // A queued close may find its window already destroyed by an earlier task, in which case
    // nothing is logged or sent.
    if (!windows_.contains(label)) return;
    record("close-request", label);
  }
  CloseRequest request(label);
  if (window_events_) {
    WindowEvent event{WindowEventKind::CloseRequested, label, &request};
    window_events_(*this, event);
  }
  if (request.prevented()) return;
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    // The close handler may have destroyed the window itself. Stopping here avoids a second
    // destroy entry and a second Destroyed event.
    if (windows_.erase(label) == 0) return;
    record("destroy", label);
    last = windows_.empty();
  }
  if (window_events_)
    window_events_(*this, WindowEvent{WindowEventKind::Destroyed, label, nullptr});
  if (last) handle_exit_request(std::nullopt);
}

// Skips the CloseRequested step, so handlers cannot prevent it. Unlike finish_close(), it makes no
// exit request even when the last window goes.
Result<void> HeadlessShell::destroy_window(std::string_view label) {
  if (auto ok = require_main("destroy_window"); !ok) return ok;
  {
    std::lock_guard lock(mutex_);
    if (auto ok = find(label); !ok) return ok;
    windows_.erase(windows_.find(label));
    record("destroy", label);
  }
  if (window_events_) {
    window_events_(*this, WindowEvent{WindowEventKind::Destroyed, std::string(label), nullptr});
  }
  return {};
}

Result<void> HeadlessShell::set_position(std::string_view label, LogicalPosition position) {
  if (auto ok = require_main("set_position"); !ok) return ok;
  std::lock_guard lock(mutex_);
  if (auto ok = find(label); !ok) return ok;
  // The new position overwrites the creation option, which is where inner_position() reads it
  // from. set_size() and inner_size() share the size option in the same way.
  windows_.find(label)->second.options.position = position;
  record(fmt::format("move({},{})", position.x, position.y), label);
  return {};
}

Result<void> HeadlessShell::set_size(std::string_view label, LogicalSize size) {
  if (auto ok = require_main("set_size"); !ok) return ok;
  std::lock_guard lock(mutex_);
  if (auto ok = find(label); !ok) return ok;
  windows_.find(label)->second.options.size = size;
  record(fmt::format("resize({}x{})", size.width, size.height), label);
  return {};
}

Result<void> HeadlessShell::set_always_on_top(std::string_view label, Stacking stacking) {
  if (auto ok = require_main("set_always_on_top"); !ok) return ok;
  std::lock_guard lock(mutex_);
  if (auto ok = find(label); !ok) return ok;
  windows_.find(label)->second.options.stacking = stacking;
  record(stacking == Stacking::AlwaysOnTop ? "on-top" : "not-on-top", label);
  return {};
}

// The thread check is made before locking, as in the other main-thread calls. The error has to be
// rewrapped because the checks return Result<void>, not Result<bool>.
Result<bool> HeadlessShell::is_visible(std::string_view label) const {
  if (auto ok = require_main("is_visible"); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(mutex_);
  if (auto ok = find(label); !ok) return std::unexpected(ok.error());
  return windows_.find(label)->second.visible;
}

Result<PhysicalPosition> HeadlessShell::inner_position(std::string_view label) const {
  if (auto ok = require_main("inner_position"); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(mutex_);
  if (auto ok = find(label); !ok) return std::unexpected(ok.error());
  // A window created without a position reports 0,0. Logical and physical values match because the
  // scale factor is fixed at 1.0; the cast drops any fraction, so 10.7 becomes 10.
  auto pos = windows_.find(label)->second.options.position.value_or(LogicalPosition{0, 0});
  return PhysicalPosition{static_cast<std::int32_t>(pos.x), static_cast<std::int32_t>(pos.y)};
}

Result<PhysicalSize> HeadlessShell::inner_size(std::string_view label) const {
  if (auto ok = require_main("inner_size"); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(mutex_);
  if (auto ok = find(label); !ok) return std::unexpected(ok.error());
  auto size = windows_.find(label)->second.options.size;
  return PhysicalSize{static_cast<std::uint32_t>(size.width),
                      static_cast<std::uint32_t>(size.height)};
}

// May be called from any thread, unlike the position and size queries. It fails for an unknown
// label but otherwise ignores the scale stored in the monitor list.
Result<double> HeadlessShell::scale_factor(std::string_view label) const {
  std::lock_guard lock(mutex_);
  if (auto ok = find(label); !ok) return std::unexpected(ok.error());
  return 1.0;
}

// The first monitor marked primary wins. A list without one, including an empty list, gives no
// value.
std::optional<Monitor> HeadlessShell::primary_monitor() const {
  std::lock_guard lock(mutex_);
  for (const auto& m : monitors_) {
    if (m.primary) return m;
  }
  return std::nullopt;
}

std::vector<Monitor> HeadlessShell::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

Result<std::filesystem::path> HeadlessShell::config_dir() const {
  std::lock_guard lock(mutex_);
  if (!config_dir_) return fail("no configuration folder");
  return *config_dir_;
}

Result<std::filesystem::path> HeadlessShell::data_dir() const {
  std::lock_guard lock(mutex_);
  if (!data_dir_) return fail("no data folder");
  return *data_dir_;
}

// The items are checked before they are moved into the menu, so a rejected list creates nothing.
Result<std::shared_ptr<Menu>> HeadlessShell::create_menu(std::vector<MenuItem> items) {
  if (auto ok = check_menu_items(items); !ok) return std::unexpected(ok.error());
  return std::shared_ptr<Menu>(std::make_shared<HeadlessMenu>(std::move(items)));
}

void HeadlessShell::on_menu_event(std::function<void(const std::string& id)> listener) {
  std::lock_guard lock(mutex_);
  menu_listener_ = std::move(listener);
}

// There is room for one icon. A second call fails and leaves the first icon and its handler in
// place.
Result<void> HeadlessShell::create_icon(TrayIconOptions options) {
  std::lock_guard lock(mutex_);
  if (icon_) return fail("the tray icon exists already");
  icon_ = std::move(options);
  return {};
}

bool HeadlessShell::is_embedded() const {
  std::lock_guard lock(mutex_);
  return icon_.has_value();
}

// The rectangle is the same fixed value for every icon; no value means that no icon was created.
std::optional<PhysicalRect> HeadlessShell::icon_rect() const {
  std::lock_guard lock(mutex_);
  if (!icon_) return std::nullopt;
  return PhysicalRect{{1, 1}, {22, 30}};
}

Result<void> HeadlessShell::popup_menu(const std::shared_ptr<Menu>& menu, const std::string& label,
                                       PhysicalPosition point) {
  if (auto ok = require_main("popup_menu"); !ok) return ok;
  // The null test comes before the window lookup, so a missing menu is reported even when the
  // label is unknown too.
  if (!menu) return fail("no menu");
  std::lock_guard lock(mutex_);
  if (auto ok = find(label); !ok) return ok;
  popups_.push_back(PopupRecord{label, point, menu->items()});
  return {};
}

// Combinations held by another program are tested before the shell's own, so each case keeps its
// own error text. No main-thread check is made here.
Result<void> HeadlessShell::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  std::lock_guard lock(mutex_);
  if (std::find(taken_.begin(), taken_.end(), shortcut) != taken_.end()) {
    return fail(fmt::format("{} is already registered by another program", shortcut.text()));
  }
  for (const auto& [s, h] : shortcuts_) {
    if (s == shortcut) return fail(fmt::format("{} is already registered", shortcut.text()));
  }
  shortcuts_.emplace_back(shortcut, std::move(handler));
  return {};
}

Result<void> HeadlessShell::unregister_all() {
  std::lock_guard lock(mutex_);
  shortcuts_.clear();
  return {};
}

// The handler is copied under the lock and called after it is released, so it can use shell
// methods that lock. Without an icon or a handler the event is dropped. choose_menu_item() and
// press_shortcut() follow the same pattern.
void HeadlessShell::tray_event(const TrayEvent& event) {
  std::function<void(const TrayEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (icon_) handler = icon_->on_event;
  }
  if (handler) handler(event);
}

void HeadlessShell::choose_menu_item(const std::string& id) {
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard lock(mutex_);
    listener = menu_listener_;
  }
  if (listener) listener(id);
}

// A combination that is not registered is ignored. The state is passed on as given, with no
// tracking of whether the key was already down.
void HeadlessShell::press_shortcut(const Shortcut& shortcut, ShortcutState state) {
  ShortcutHandler handler;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [s, h] : shortcuts_) {
      if (s == shortcut) handler = h;
    }
  }
  if (handler) handler(shortcut, state);
}

// Affects later registrations only; a shortcut registered before this call stays registered.
// unregister_all() does not free the combination.
void HeadlessShell::take_combination(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  taken_.push_back(shortcut);
}

void HeadlessShell::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void HeadlessShell::set_folders(std::optional<std::filesystem::path> config_dir,
                                std::optional<std::filesystem::path> data_dir) {
  std::lock_guard lock(mutex_);
  config_dir_ = std::move(config_dir);
  data_dir_ = std::move(data_dir);
}

// The label stays on the failing list, so every later attempt to create that window is refused,
// not just the next one.
void HeadlessShell::fail_window_creation(std::string label) {
  std::lock_guard lock(mutex_);
  failing_windows_.insert(std::move(label));
}

std::optional<HeadlessShell::ReplyRecord> HeadlessShell::invoke(std::string_view label,
                                                                std::string_view command,
                                                                nlohmann::json args,
                                                                std::chrono::milliseconds timeout) {
  return invoke_request(label, command, std::move(args), timeout);
}

std::optional<HeadlessShell::ReplyRecord> HeadlessShell::invoke_bytes(
    std::string_view label, std::string_view command, RawPayload bytes,
    std::chrono::milliseconds timeout) {
  return invoke_request(label, command, std::move(bytes), timeout);
}

// Checks access, answers or dispatches the command, then pumps on the calling thread until the
// reply arrives. JSON and raw byte arguments share this path. No value means the timeout passed
// without a reply, which is different from a record with ok false.
std::optional<HeadlessShell::ReplyRecord> HeadlessShell::invoke_request(
    std::string_view label, std::string_view command, std::variant<nlohmann::json, RawPayload> args,
    std::chrono::milliseconds timeout) {
  // The slot is shared with the reply callback, so a reply that comes after the timeout still has
  // somewhere valid to write. It has its own mutex because the reply may come from another thread.
  auto slot = std::make_shared<std::pair<std::mutex, std::optional<ReplyRecord>>>();
  auto self = std::static_pointer_cast<HeadlessShell>(shared_from_this());
  Reply reply([slot, self](bool ok, std::string text) {
    {
      std::lock_guard lock(slot->first);
      slot->second = ReplyRecord{ok, std::move(text)};
    }
    // Wake a pump_until waiting on the main thread.
    (void)self->post([] {});
  });
  const std::string name(command);
  switch (check_access(config_.access, name, Origin::Local, label, label)) {
    case AccessDecision::Refused:
      reply.err(acl_refusal_text(name));
      break;
    case AccessDecision::Granted: {
      // The shell's own window commands act on the calling window.
      Result<void> done = fail(acl_refusal_text(name));
      // done starts out as a refusal. A window command replaces it with its own outcome, and
      // listen and unlisten succeed without doing anything. A granted name that matches neither
      // keeps the refusal.
      if (auto ran = run_window_command(*this, name, label))
        done = std::move(*ran);
      else if (name == "plugin:event|listen" || name == "plugin:event|unlisten")
        done = {};
      if (done)
        reply.ok(nullptr);
      else
        reply.err(done.error().message());
      break;
    }
    case AccessDecision::AppCommand: {
      // The reply moves into the request, so from here on it must be reached through
      // request.reply.
      Invoke request{
          name,        std::move(args), std::string(label), shared_from_this(), std::move(reply),
          std::nullopt};
      // With no command handler set, or one that returns false, the caller gets the not-found
      // error at once. A handler that accepts may reply later, from a task or another thread.
      bool accepted = commands_ && commands_(request);
      if (!accepted) request.reply.err(not_found_text(name));
      break;
    }
  }
  auto answered = [&] {
    std::lock_guard lock(slot->first);
    return slot->second.has_value();
  };
  if (!pump_until(answered, timeout)) return std::nullopt;
  std::lock_guard lock(slot->first);
  return slot->second;
}

// Returns a copy, so it stays usable after the lock is released but does not follow later changes
// to the window.
std::optional<HeadlessShell::WindowRecord> HeadlessShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<HeadlessShell::EmittedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<HeadlessShell::EmittedEvent> HeadlessShell::events_named(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_) {
    if (e.event == event) out.push_back(e);
  }
  return out;
}

std::vector<std::string> HeadlessShell::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

std::vector<HeadlessShell::PopupRecord> HeadlessShell::popups() const {
  std::lock_guard lock(mutex_);
  return popups_;
}

std::vector<Shortcut> HeadlessShell::registered_shortcuts() const {
  std::lock_guard lock(mutex_);
  std::vector<Shortcut> out;
  for (const auto& [s, h] : shortcuts_) out.push_back(s);
  return out;
}

// Copies the id, tooltip and image only; other options, such as on_event, keep their defaults in
// the copy.
std::optional<TrayIconOptions> HeadlessShell::icon() const {
  std::lock_guard lock(mutex_);
  if (!icon_) return std::nullopt;
  TrayIconOptions copy;
  copy.id = icon_->id;
  copy.tooltip = icon_->tooltip;
  copy.image = icon_->image;
  return copy;
}

std::vector<ExitRequest> HeadlessShell::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// Empties the logs but leaves state alone: windows, shortcuts, the icon and an exit code already
// set all remain.
void HeadlessShell::clear_records() {
  std::lock_guard lock(mutex_);
  operations_.clear();
  events_.clear();
  popups_.clear();
  exit_requests_.clear();
}

}  // namespace qel::shell
