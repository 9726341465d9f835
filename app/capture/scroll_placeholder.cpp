// Stand-in of the scrolling capture until it is built: the selection closes and the user is
// told that this build cannot scroll-capture.
#include "app/capture/scroll_session.hpp"
#include "app/core/app_state.hpp"
#include "app/core/toasts.hpp"

namespace qel::app {

Result<void> start_scroll_session(const AppHandle& app, MonitorCapture, qel::core::RegionRect,
                                  CaptureMode) {
  if (app_state(app).scroll_stop.get()) return fail("已有滚动截图正在进行");
  show_toast(app, ToastLevel::Warn, "此版本暂不支持滚动截图");
  return {};
}

}  // namespace qel::app
