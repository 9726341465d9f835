// The services record: the operating-system services and the actions the application uses,
// built once at start-up (program_main: the platform's; tests: their own, from the fakes) and
// reached through the application handle. A slot left empty means the service is not there;
// its users answer with an error instead of calling it.
#pragma once

#include <functional>
#include <memory>

#include "app/core/app_types.hpp"
#include "qel/os/autostart.hpp"
#include "qel/os/clipboard.hpp"
#include "qel/os/credential_store.hpp"
#include "qel/os/folders.hpp"
#include "qel/os/input.hpp"
#include "qel/os/mouse_hook.hpp"

// The services of the subsystems that are added with them; their users include their headers.
namespace qel::os {
class ScreenCapture;
class Microphone;
class BrowserLauncher;
}  // namespace qel::os

namespace qel::shell {
class Shell;
}

namespace qel::app {

// What hotkeys, tray and gestures start. The program's own go to the capture and dictation
// subsystems; tests record them.
class Actions {
 public:
  virtual ~Actions() = default;
  virtual void start_capture(const AppHandle& app, CaptureMode mode) = 0;
  virtual void toggle_dictation(const AppHandle& app, Typing typing) = 0;
};

// The program's own actions: start_capture and toggle_dictation of their subsystems.
std::shared_ptr<Actions> make_actions();

struct Services {
  std::shared_ptr<os::Clipboard> clipboard;
  std::shared_ptr<os::InputService> input;
  std::function<std::unique_ptr<os::MouseHook>()> make_mouse_hook;
  std::shared_ptr<os::CredentialStore> credentials;
  std::shared_ptr<os::AutostartService> autostart;
  std::shared_ptr<os::KnownFolders> folders;
  std::shared_ptr<Actions> actions;
  std::shared_ptr<os::ScreenCapture> screen_capture;
  std::shared_ptr<os::Microphone> microphone;
  std::shared_ptr<os::BrowserLauncher> browser;
};

// The platform's services and the program's own actions (program_main).
Services platform_services();

// Attaches the record to the application; before run(), once. The record stays until the
// process ends (detached threads may still reach it).
void attach_services(qel::shell::Shell& app, Services services);

// The attached record. Asking before attach_services is a fatal error.
const Services& services(const AppHandle& app);

// The record's actions; with an empty slot, actions that only log that nothing is wired.
Actions& actions(const AppHandle& app);

// A new mouse listener from the record's factory; nullptr when the slot is empty.
std::unique_ptr<os::MouseHook> make_mouse_hook(const AppHandle& app);

}  // namespace qel::app
