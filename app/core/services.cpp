/*
 * Gathers the platform's implementations into one Services record, which the shell then holds
 * inside an AppContext as its app data. The accessors take it back out of the shell, so
 * attach_services has to come before any of them.
 */
#include "app/core/services.hpp"

#include "app/core/app_context.hpp"
#include "app/core/fatal.hpp"
#include "qel/core/log.hpp"
#include "qel/os/autostart.hpp"
#include "qel/os/browser.hpp"
#include "qel/os/clipboard.hpp"
#include "qel/os/credential_store.hpp"
#include "qel/os/folders.hpp"
#include "qel/os/input.hpp"
#include "qel/os/microphone.hpp"
#include "qel/os/mouse_hook.hpp"
#include "qel/os/screen_capture.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {
namespace {

class UnwiredActions final : public Actions {
 public:
  void start_capture(const AppHandle&, CaptureMode mode) override {
    qel::log::target("qel_lib::commands")
        ->warn("no actions wired: start_capture {} dropped", to_string(mode));
  }
  void toggle_dictation(const AppHandle&, Typing) override {
    qel::log::target("qel_lib::commands")->warn("no actions wired: toggle_dictation dropped");
  }
};

}  // namespace

Services platform_services() {
  Services s;
  s.clipboard = os::make_clipboard();
  s.input = os::make_input();
  // A factory rather than a hook: nothing is created until make_mouse_hook is called.
  s.make_mouse_hook = [] { return os::make_mouse_hook(); };
  s.credentials = os::make_credential_store();
  s.autostart = os::make_autostart();
  s.folders = os::make_known_folders();
  s.microphone = os::make_microphone();
  s.browser = os::make_browser_launcher();
  s.screen_capture = os::make_screen_capture();
  s.actions = make_actions();
  return s;
}

void attach_services(qel::shell::Shell& app, Services services) {
  app.set_app_data(std::make_shared<AppContext>(std::move(services)));
}

std::shared_ptr<AppContext> app_context(const qel::shell::Shell& app) {
  // The cast is unchecked, so the shell's app data must hold nothing but an AppContext. Null stays
  // null.
  return std::static_pointer_cast<AppContext>(app.app_data());
}

const Services& services(const AppHandle& app) {
  // The record lives as long as the shell that holds it; handlers hold the handle.
  AppContext* context = app ? app_context(*app).get() : nullptr;
  // A null handle and a missing record both end here, before the dereference below.
  if (!context) fatal("services not attached: attach_services was not called before run()");
  return context->services;
}

}  // namespace qel::app

namespace qel::app {

Actions& actions(const AppHandle& app) {
  // Static, so the returned reference stays valid after the call.
  static UnwiredActions unwired;
  const auto& slot = services(app).actions;
  return slot ? *slot : unwired;
}

std::unique_ptr<os::MouseHook> make_mouse_hook(const AppHandle& app) {
  const auto& factory = services(app).make_mouse_hook;
  // The result is null when no factory is set, so callers must test it.
  return factory ? factory() : nullptr;
}

}  // namespace qel::app
