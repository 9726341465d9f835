// The diagnostics log: short tagged lines through the logging facade (info, target qel_lib::diag)
// and, when the diagnostics folder exists, appended to its diagnostics.log with the milliseconds
// since the file's first line of this process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel::app {

// Callable from any thread at any time, also from a fault handler. Never fails, never throws.
void write_diag(std::string_view tag, std::string_view message);

// The diagnostics file, decided once per process: QEL_DIAG_DIR when set (empty: no file), else
// the folder fixed at build time; the file is used only when that folder is a directory at the
// time of the first call.
const std::optional<std::filesystem::path>& diag_log_path();

// One line of the file, line feed included: "+", the elapsed ms right-aligned in six, "ms ", the
// tag left-aligned in eight, a space, the message.
std::string format_diag_line(std::uint64_t elapsed_ms, std::string_view tag,
                             std::string_view message);

}  // namespace qel::app
