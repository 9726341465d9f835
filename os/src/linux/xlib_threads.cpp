// The input injector and the mouse hook use their own Display connections from worker threads
// while GDK drives its own on the main thread; Xlib needs its locks for that, and they must be
// switched on before any other Xlib call of the process.
#include <X11/Xlib.h>

namespace qel::os {
namespace {
[[maybe_unused]] const int xlib_threads_ready = XInitThreads();
}
// Referenced by the X backends so that the linker keeps this object and its initialiser.
int xlib_threads_anchor() { return xlib_threads_ready; }
}  // namespace qel::os
