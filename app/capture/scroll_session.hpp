// The seam of the scrolling capture: the region submit hands it the selected region of one
// monitor's frozen capture.
#pragma once

#include "app/core/app_types.hpp"
#include "qel/core/error.hpp"
#include "qel/core/region.hpp"

namespace qel::app {

// Starts the scrolling capture of `region` (pixels of the capture's frame) on `capture`'s
// monitor, in ScrollScreenshot or ScrollOcr mode. Any thread; returns once the session has
// started or been refused; a refusal is the error text for the overlay page ("已有滚动截图正在
// 进行" while another one runs).
Result<void> start_scroll_session(const AppHandle& app, MonitorCapture capture,
                                  qel::core::RegionRect region, CaptureMode mode);

}  // namespace qel::app
