#include "app/core/diag.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "qel/core/log.hpp"
#include "qel/core/unique_fd.hpp"

#ifndef QEL_DIAG_DIR
#define QEL_DIAG_DIR ""
#endif

namespace qel::app {
namespace {

std::optional<std::filesystem::path> compute_diag_log_path() {
  const char* env = std::getenv("QEL_DIAG_DIR");
  std::string folder = env ? env : QEL_DIAG_DIR;
  if (folder.empty()) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;
  return std::filesystem::path(folder) / "diagnostics.log";
}

std::uint64_t elapsed_ms_since_first_line() {
  // Started by the first line that reaches the file, so that line shows 0.
  static const auto start = std::chrono::steady_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  return static_cast<std::uint64_t>(ms.count());
}

}  // namespace

const std::optional<std::filesystem::path>& diag_log_path() {
  // Never destroyed, for the same reason as the logger in write_diag.
  static const auto* path = new std::optional<std::filesystem::path>(compute_diag_log_path());
  return *path;
}

std::string format_diag_line(std::uint64_t elapsed_ms, std::string_view tag,
                             std::string_view message) {
  return fmt::format("+{:>6}ms {:<8} {}\n", elapsed_ms, tag, message);
}

void write_diag(std::string_view tag, std::string_view message) {
  try {
    // A plain pointer: the facade keeps its loggers alive to the very end of the process, and a
    // static shared_ptr here would be destroyed under detached threads that still log.
    static spdlog::logger* const logger = qel::log::target("qel_lib::diag").get();
    if (logger->should_log(spdlog::level::info)) {
      logger->info("[qel:{}] {}", tag, message);
    }
    const auto& path = diag_log_path();
    if (!path) return;
    // O_APPEND with one write per line keeps lines from different threads whole.
    qel::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return;
    std::string line = format_diag_line(elapsed_ms_since_first_line(), tag, message);
    ssize_t ignored = ::write(fd.get(), line.data(), line.size());
    (void)ignored;
  } catch (...) {
    // The log must never take its caller down.
  }
}

}  // namespace qel::app
