// Xlib reports protocol errors through one handler for the whole process, and its default
// handler ends the process. GDK installs its own for its display and passes errors of other
// connections to the handler before it (the default one). A private connection registers here:
// its errors are recorded for it and never reach that chain; every other connection's errors
// go to the handler that was installed before this one, as before.
#pragma once

#include <optional>
#include <string>

// Xlib's connection type, declared as Xlib does, so that includers keep its macros out.
typedef struct _XDisplay Display;

namespace qel::os::x11 {

// Registers `display` for as long as the trap lives. The display must outlive the trap.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has handled every request sent so far (XSync), then gives the first
  // error recorded since the last call, as text ("BadMatch (invalid parameter attributes),
  // request 73.0"), and forgets it.
  std::optional<std::string> sync_and_take();

 private:
  Display* display_;
};

}  // namespace qel::os::x11
