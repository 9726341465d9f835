#include "app/core/desk_services.hpp"

#include "app/core/diag.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

namespace qel::app {
namespace {

std::mutex g_services_mutex;
std::optional<DeskServices> g_replacement;

DeskServices real_services() {
  static const DeskServices real{os::make_gtk_clipboard(), os::make_xtest_input(),
                                 [] { return os::make_xrecord_mouse_hook(); }};
  return real;
}

class RecordingActions final : public Actions {
 public:
  void start_capture(const AppHandle&, CaptureMode mode) override {
    write_diag("test", "start_capture " + std::string(to_string(mode)));
  }
  void toggle_dictation(const AppHandle&, Typing typing) override {
    write_diag("test", typing == Typing::Allowed ? "toggle_dictation allowed"
                                                 : "toggle_dictation not_allowed");
  }
};

}  // namespace

DeskServices desk_services() {
  {
    std::lock_guard lock(g_services_mutex);
    if (g_replacement) return *g_replacement;
  }
  return real_services();
}

void set_desk_services(std::optional<DeskServices> replacement) {
  std::lock_guard lock(g_services_mutex);
  g_replacement.swap(replacement);
}

Actions& desk_actions() {
  static const bool recording = [] {
    const char* flag = std::getenv("QEL_TEST_RECORD_ACTIONS");
    if (flag == nullptr || std::string(flag) != "1") return false;
    set_actions(std::make_shared<RecordingActions>());
    return true;
  }();
  (void)recording;
  return actions();
}

}  // namespace qel::app
