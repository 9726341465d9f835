/*
 * Supplies the clipboard, synthetic input and mouse hook, either the GTK and X11 ones or a
 * replacement set at run time, and gives access to the program's Actions. The replacement sits
 * behind a mutex and is looked up on each desk_services call, so a change affects later calls
 * only. An environment switch swaps in actions that record what they were asked to do.
 */
#include "app/core/desk_services.hpp"

#include "app/core/diag.hpp"
#include "app/core/services.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace qel::app {
namespace {

std::mutex g_services_mutex;
std::optional<DeskServices> g_replacement;

DeskServices real_services() {
  // Built on the first call that finds no replacement; with one set beforehand, these desktop
  // objects are not created.
  static const DeskServices real{os::make_gtk_clipboard(), os::make_xtest_input(),
                                 [] { return os::make_xrecord_mouse_hook(); }};
  return real;
}

// Test-only: records each call and, with QEL_TEST_DELIVER_TEXT set, hands that text to the
// core services the way the subsystems behind the actions do.
class RecordingActions final : public Actions {
 public:
  explicit RecordingActions(std::optional<std::string> text) : text_(std::move(text)) {}

  void start_capture(const AppHandle& app, CaptureMode mode) override {
    write_diag("test", "start_capture " + std::string(to_string(mode)));
    if (!text_) return;
    // Only Ocr and Screenshot show the text; the two scrolling modes are just recorded.
    if (mode == CaptureMode::Ocr) show_result_window(app, *text_, false);
    if (mode == CaptureMode::Screenshot) show_toast_pill(app, *text_);
  }
  void toggle_dictation(const AppHandle&, Typing typing) override {
    write_diag("test", typing == Typing::Allowed ? "toggle_dictation allowed"
                                                 : "toggle_dictation not_allowed");
    if (!text_) return;
    const Delivery delivery =
        typing == Typing::Allowed ? Delivery::ClipboardAndTyping : Delivery::ClipboardOnly;
    // The text is copied into the thread because the detached thread can outlive this call and the
    // object.
    std::thread([text = *text_, delivery] {
      auto delivered = deliver_text(text, delivery);
      write_diag("test", delivered ? (*delivered ? "delivered pasted=true" : "delivered pasted=false")
                                   : "delivery failed: " + delivered.error().chain());
    }).detach();
  }

 private:
  std::optional<std::string> text_;
};

}  // namespace

DeskServices desk_services() {
  {
    // The scope ends the lock before real_services runs, so first-time construction does not
    // happen under the mutex.
    std::lock_guard lock(g_services_mutex);
    if (g_replacement) return *g_replacement;
  }
  return real_services();
}

void set_desk_services(std::optional<DeskServices> replacement) {
  std::lock_guard lock(g_services_mutex);
  // The old value moves into the parameter and is destroyed after the unlock; passing nullopt
  // brings the real services back.
  g_replacement.swap(replacement);
}

Actions& desk_actions() {
  // Runs once, on the first call, so both variables must be set before then. An empty
  // QEL_TEST_DELIVER_TEXT still counts as a text; only an unset one limits the actions to
  // recording.
  static const bool recording = [] {
    const char* flag = std::getenv("QEL_TEST_RECORD_ACTIONS");
    if (flag == nullptr || std::string(flag) != "1") return false;
    const char* text = std::getenv("QEL_TEST_DELIVER_TEXT");
    set_actions(std::make_shared<RecordingActions>(text ? std::optional<std::string>(text)
                                                        : std::nullopt));
    return true;
  }();
  (void)recording;
  return actions();
}

}  // namespace qel::app
