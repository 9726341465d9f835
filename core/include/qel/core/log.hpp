// The logging facade: named loggers as targets ("qel_lib::commands", "glintocr::runner", ...)
// over spdlog, filtered by the QEL_LOG environment variable.
//
// QEL_LOG holds comma-separated directives: a bare level ("info") sets the default, and
// "target=level" sets a target and every target below it ("qel_lib::ocr=debug" also covers
// "qel_lib::ocr::engine"). Unset, only error records pass. Levels: trace, debug, info, warn,
// error, off.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace qel::log {

// Reads QEL_LOG once, on the first call or the first use of target(); a non-empty `filter`
// replaces the directives. Applies them to every logger, present and future.
void init(std::string_view filter = {});

// The logger for `target`, created on first use with the level the filter gives it.
std::shared_ptr<spdlog::logger> target(std::string_view name);

// The level the current filter gives `name` (for tests and for callers that skip work
// when a level is off).
spdlog::level::level_enum level_for(std::string_view name);

// Flushes every logger (before the process ends without running destructors).
void flush_all();

}  // namespace qel::log
