// User-interface settings of the desktop.
#pragma once

namespace qel::os {

// The double-click time in milliseconds ("gtk-double-click-time"; 400 when GTK has no settings).
// Main thread.
int double_click_time_ms();

}  // namespace qel::os
