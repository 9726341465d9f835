// The tray icon: clicks become actions, the menu opens after the click interval on a right click.
#include "app/core/tray.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "app/core/diag.hpp"
#include "app/core/services.hpp"
#include "app/core/tray_icon.hpp"
#include "qel/core/log.hpp"
#include "qel/core/png.hpp"
#include "qel/os/clipboard.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Turns of 100 ms that the panel waits for a tray host before it stays on screen.
constexpr int kEmbedWaitTurns = 30;

// The right button's record, read and written under right_mutex. At most one release waits in
// pending_release, either to be joined by a second one or to let the menu open.
struct RightClick {
  std::optional<Clock::time_point> pending_release;
  // A double click reported before its second release: that release belongs to it and must
  // neither arm the menu nor count as a new click.
  std::optional<Clock::time_point> release_owed_to_double;
};

// One instance is shared by the icon's event callback and the waiting menu timers, which keep it
// alive through shared_ptr. Each mutex covers only the bookkeeping: captures, dictation toggles
// and the menu start after it is released.
struct TrayClickState {
  std::mutex right_mutex;  // guards right
  RightClick right;
  // Raised whenever a release arms the menu, completes a pair or is overtaken by a native double
  // click. A timer keeps the number it was armed with, and any other value here tells it that it
  // is stale.
  std::atomic<std::uint64_t> right_click_generation{0};
  // Set once, before the icon and its callback exist, so it is read without a lock.
  std::shared_ptr<shell::Menu> menu;
  std::mutex screenshot_mutex;  // guards last_screenshot_trigger
  // Shared by the paired releases and the native double click, so one gesture reported both ways
  // starts one capture.
  std::optional<Clock::time_point> last_screenshot_trigger;
  std::mutex sequence_mutex;  // guards sequence
  ClickSequence sequence;
};

const char* button_name(shell::MouseButton b) {
  switch (b) {
    case shell::MouseButton::Left:
      return "Left";
    case shell::MouseButton::Right:
      return "Right";
    case shell::MouseButton::Middle:
      return "Middle";
  }
  return "Other";
}

// The click handlers all take the interval from here, so pairing, debouncing and the menu delay
// agree on the same span.
std::chrono::milliseconds interval_of(const AppHandle& app) {
  return click_interval(app->double_click_time_ms());
}

// The menu is placed relative to the inner corner of "main", so without that window or its
// position nothing opens.
void popup_tray_menu(const AppHandle& app, shell::PhysicalRect icon,
                     const std::shared_ptr<shell::Menu>& menu) {
  if (!app->has_window("main")) return;
  auto origin = app->inner_position("main");
  if (!origin) return;
  // The icon rectangle already comes in physical pixels.
  const auto clamp32 = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  };
  // Anchors the menu 4 pixels inside the icon's right edge. With the icon at x 1800, width 24 and
  // the window origin at 1500, x is 1800 + 24 - 4 - 1500 = 320. The first operand is widened to 64
  // bits so that the sum cannot overflow before the clamp. Negative results are normal when the
  // icon lies left of or above the window.
  const std::int32_t x = clamp32(std::int64_t{icon.position.x} + icon.size.width - 4 - origin->x);
  const std::int32_t y = clamp32(std::int64_t{icon.position.y} - origin->y);
  (void)app->tray().popup_menu(menu, "main", {x, y});
}

// Runs on the main thread when the click interval after an armed release has passed.
void tray_right_click_timer(const std::weak_ptr<shell::Shell>& weak, std::uint64_t generation,
                            shell::PhysicalRect icon,
                            const std::shared_ptr<TrayClickState>& state) {
  // A later release or a double click has taken over since this timer was armed.
  if (state->right_click_generation.load() != generation) return;
  const bool pending = [&] {
    std::lock_guard lock(state->right_mutex);
    return state->right.pending_release.has_value();
  }();
  if (!pending) return;
  if (auto app = weak.lock()) popup_tray_menu(app, icon, state->menu);
}

// Starts a capture unless one was triggered less than an interval ago. A dropped trigger does not
// move the stored time, so it does not prolong the quiet span: at 600 ms, triggers at 0, 300 and
// 700 start captures at 0 and 700.
void debounced_screenshot_trigger(const AppHandle& app, TrayClickState& state,
                                  std::chrono::milliseconds interval) {
  {
    std::lock_guard lock(state.screenshot_mutex);
    const auto now = Clock::now();
    if (state.last_screenshot_trigger && now - *state.last_screenshot_trigger < interval) return;
    state.last_screenshot_trigger = now;
  }
  actions(app).start_capture(app, CaptureMode::Screenshot);
}

// Pairs right releases. With an interval of 600 ms, a release at 0 arms generation 1; one at 250
// empties the slot, raises the generation to 2 and takes the screenshot, and the timer due at 600
// sees 2 instead of 1 and opens no menu. Without the second release that timer opens the menu.
void right_release(const AppHandle& app, const std::shared_ptr<TrayClickState>& state,
                   const shell::PhysicalRect& icon) {
  const auto interval = interval_of(app);
  const auto now = Clock::now();
  bool screenshot = false;
  std::optional<std::uint64_t> armed;
  {
    std::lock_guard lock(state->right_mutex);
    auto& right = state->right;
    if (right.release_owed_to_double) {
      const bool owed = now - *right.release_owed_to_double <= interval;
      // Cleared even when it has expired: the debt covers one release, and a late one goes on
      // below as an ordinary click.
      right.release_owed_to_double.reset();
      if (owed) return;
    }
    if (!right.pending_release || now - *right.pending_release > interval) {
      right.pending_release = now;
      armed = ++state->right_click_generation;
    } else {
      right.pending_release.reset();
      // Cancels the timer armed by the first release, which would otherwise open the menu over the
      // capture.
      ++state->right_click_generation;
      screenshot = true;
    }
  }
  if (armed) {
    // The timer of the loop, armed once the lock is released; a stale generation ends it.
    std::weak_ptr<shell::Shell> weak = app;
    // The waiting timer holds the shell weakly, so it does not keep the shell alive during
    // shutdown.
    auto timer = app->post_after(interval, [weak, g = *armed, icon, state] {
      tray_right_click_timer(weak, g, icon, state);
    });
    // Only the menu of this click is lost; the pending release can still pair with a second one.
    if (!timer) write_diag("tray", "menu timer not started: " + timer.error().message());
  }
  if (screenshot) debounced_screenshot_trigger(app, *state, interval);
}

// Handles a native double click in either order of reports. After release, double, release, the
// last release is swallowed as owed. After release, release, double, the pair has already
// triggered the capture and the debounce drops this second trigger.
void right_double(const AppHandle& app, const std::shared_ptr<TrayClickState>& state) {
  ++state->right_click_generation;
  {
    std::lock_guard lock(state->right_mutex);
    // A release still pending here is the first one of this double click, so its second release
    // is yet to come; when the second release came first it already cleared the slot.
    if (state->right.pending_release) state->right.release_owed_to_double = Clock::now();
    state->right.pending_release.reset();
  }
  debounced_screenshot_trigger(app, *state, interval_of(app));
}

// The middle button counts presses, not releases. The tracker decides under the lock; the log
// entry and the toggle follow outside it.
void middle_press(const AppHandle& app, TrayClickState& state) {
  SequenceStep step;
  {
    std::lock_guard lock(state.sequence_mutex);
    step = click_sequence_tracker(state.sequence, Clock::now(), interval_of(app));
  }
  const std::string gap =
      step.gap ? "Some(" + std::to_string(step.gap->count()) + ")" : std::string("None");
  write_diag("tray", "middle down gap=" + gap + " -> " + to_string(step.outcome));
  if (step.outcome == ClickOutcome::Fire) actions(app).toggle_dictation(app, Typing::Allowed);
}

// A native double click fires by itself, without a recorded first press. It shares last_fire with
// the press pairing, so a gesture reported both as two presses and as a double click toggles
// dictation once.
void middle_double(const AppHandle& app, TrayClickState& state) {
  const auto interval = interval_of(app);
  ClickOutcome outcome;
  {
    std::lock_guard lock(state.sequence_mutex);
    const auto now = Clock::now();
    // Forgets a press that belongs to this double click, so the next press starts a new pair
    // instead of completing an old one.
    state.sequence.first_press.reset();
    if (!state.sequence.last_fire || now - *state.sequence.last_fire > interval) {
      state.sequence.last_fire = now;
      outcome = ClickOutcome::Fire;
    } else {
      outcome = ClickOutcome::Suppressed;
    }
  }
  write_diag("tray", std::string("middle native dblclk -> ") + to_string(outcome));
  if (outcome == ClickOutcome::Fire) actions(app).toggle_dictation(app, Typing::Allowed);
}

// Right clicks act on release and middle clicks on press; a single left click is only logged.
// Double clicks are dispatched by button alone, without looking at the button state.
void handle_tray_icon_event(const AppHandle& app, const std::shared_ptr<TrayClickState>& state,
                            const shell::TrayEvent& event) {
  using Kind = shell::TrayEvent::Kind;
  using B = shell::MouseButton;
  const bool down = event.state == shell::ButtonState::Down;
  if (event.kind == Kind::Click) {
    write_diag("tray",
               std::string("click ") + button_name(event.button) + (down ? " Down" : " Up"));
    if (event.button == B::Right && !down) right_release(app, state, event.icon_rect);
    if (event.button == B::Middle && down) middle_press(app, *state);
    if (event.button == B::Middle && !down) write_diag("tray", "middle up (not counted)");
    return;
  }
  write_diag("tray", std::string("double ") + button_name(event.button));
  switch (event.button) {
    case B::Left:
      actions(app).start_capture(app, CaptureMode::Ocr);
      break;
    case B::Right:
      right_double(app, state);
      break;
    case B::Middle:
      middle_double(app, *state);
      break;
  }
}

// The ids are those given to the items in build_tray_menu and must change together with them; an
// unknown id does nothing. The four capture ids are also the texts that capture_mode_from_string
// reads.
void on_tray_menu_event(const AppHandle& app, const std::string& id) {
  if (id == "ocr" || id == "screenshot" || id == "scroll_screenshot" || id == "scroll_ocr") {
    actions(app).start_capture(app, capture_mode_from_string(id));
  } else if (id == "dictate") {
    actions(app).toggle_dictation(app, Typing::Allowed);
  } else if (id == "panel") {
    if (app->has_window("main")) {
      (void)app->show_window("main");
      (void)app->focus_window("main");
    }
  } else if (id == "quit") {
    // Must come before the exit: on some desktops the clipboard's content is served by the process
    // that owns it.
    os::store_clipboard_for_exit();
    app->exit(0);
  }
}

// Looks once per call and reposts itself until the icon is embedded. Starting from 30 turns it
// looks up to 31 times over about 3 seconds, then leaves the panel visible. It also ends quietly
// when the shell or the "main" window is gone.
void hide_when_embedded(std::weak_ptr<shell::Shell> weak, int turns_left) {
  auto app = weak.lock();
  if (!app || !app->has_window("main")) return;
  if (app->tray().is_embedded()) {
    (void)app->hide_window("main");
    return;
  }
  if (turns_left <= 0) {
    qel::log::target("qel_lib::tray")
        ->warn("no tray host has embedded the icon; the panel stays open");
    write_diag("tray", "icon not embedded: panel kept open");
    return;
  }
  // Look again on a later turn of the loop.
  auto again =
      app->post_after(100ms, [weak, turns_left] { hide_when_embedded(weak, turns_left - 1); });
  if (!again) write_diag("tray", "icon not embedded: panel kept open");
}

}  // namespace

core::RgbaImage tray_image(std::span<const std::uint8_t> png,
                           const std::optional<core::RgbaImage>& default_window_icon) {
  if (auto decoded = core::decode_png(png)) return std::move(*decoded);
  // An empty default icon counts as no icon.
  if (default_window_icon && !default_window_icon->empty()) return *default_window_icon;
  return core::RgbaImage::filled(1, 1, 0, 0, 0, 0);
}

// The floor also covers zero and negative settings: 500 gives 600 ms, 0 gives 300 ms.
std::chrono::milliseconds click_interval(int double_click_time_ms) {
  return std::chrono::milliseconds(std::max(double_click_time_ms, 200) + 100);
}

const char* to_string(ClickOutcome outcome) {
  switch (outcome) {
    case ClickOutcome::Pending:
      return "Pending";
    case ClickOutcome::Fire:
      return "Fire";
    case ClickOutcome::Suppressed:
      return "Suppressed";
  }
  return "Pending";
}

// Pairs presses and limits how often a pair fires. At 600 ms, presses at 0, 200, 400 and 550 give
// Pending, Fire, Pending and Suppressed: the last two are a valid pair, but only 350 ms after the
// fire at 200.
SequenceStep click_sequence_tracker(ClickSequence& sequence, Clock::time_point now,
                                    std::chrono::milliseconds interval) {
  // Takes the slot empty, so a press that completes a pair cannot also begin the next one.
  const auto first = std::exchange(sequence.first_press, std::nullopt);
  if (!first) {
    sequence.first_press = now;
    return {ClickOutcome::Pending, std::nullopt};
  }
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - *first);
  // Compares the exact difference, not the truncated gap: 600.5 ms is reported as 600 but does not
  // pair at 600.
  if (now - *first <= interval) {
    if (!sequence.last_fire || now - *sequence.last_fire > interval) {
      sequence.last_fire = now;
      return {ClickOutcome::Fire, gap};
    }
    return {ClickOutcome::Suppressed, gap};
  }
  // Too late for a pair, so this press becomes the first of the next one; the gap is still
  // returned for the log.
  sequence.first_press = now;
  return {ClickOutcome::Pending, gap};
}

Result<void> build_tray_menu(const AppHandle& app) {
  std::vector<shell::MenuItem> items{
      {"dictate", "语音输入 / Voice (中键双击)", true},
      {"screenshot", "区域截图 / Screenshot (右键双击)", true},
      {"ocr", "区域 OCR / OCR (左键双击)", true},
      {"scroll_screenshot", "滚动截图 / Scroll capture (Alt+Shift+S)", true},
      {"scroll_ocr", "滚动 OCR / Scroll OCR (Alt+Shift+O)", true},
      {"panel", "显示面板 / Show panel", true},
      {"quit", "彻底退出 Kestrune QEL / Quit", true},
  };
  auto menu = app->tray().create_menu(std::move(items));
  if (!menu) return fail(menu.error());
  // The callbacks are handed to the app's own tray, so a strong handle inside them could keep the
  // app alive through itself.
  std::weak_ptr<shell::Shell> weak = app;
  app->tray().on_menu_event([weak](const std::string& id) {
    if (auto strong = weak.lock()) on_tray_menu_event(strong, id);
  });
  auto state = std::make_shared<TrayClickState>();
  // Filled in before create_icon, so the first click already finds the menu.
  state->menu = *menu;
  shell::TrayIconOptions icon;
  icon.id = "qel-tray";
  icon.tooltip = "Kestrune QEL";
  icon.image = tray_image(tray_icon_png(), app->config().default_window_icon);
  icon.on_event = [weak, state](const shell::TrayEvent& event) {
    if (auto strong = weak.lock()) handle_tray_icon_event(strong, state, event);
  };
  if (auto built = app->tray().create_icon(std::move(icon)); !built) return fail(built.error());
  return {};
}

// The first look happens within this call, so an icon that is already embedded hides the panel at
// once.
void hide_panel_into_tray(const AppHandle& app) { hide_when_embedded(app, kEmbedWaitTurns); }

}  // namespace qel::app
