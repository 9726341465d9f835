// The one owner of a POSIX file descriptor: move-only, closes on destruction.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "qel/core/error.hpp"
#include "qel/core/os_error.hpp"

namespace qel {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the held descriptor (its close error is dropped) and takes `fd`.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) ::close(old);
  }

  // Closes now and reports a failed close: for a written file that error can be the write's own
  // (NFS, quota), so callers that wrote must check it. The descriptor is gone either way.
  Result<void> close() {
    const int old = std::exchange(fd_, -1);
    if (old < 0 || ::close(old) == 0) return {};
    return fail(os_error_text(errno));
  }

 private:
  int fd_ = -1;
};

}  // namespace qel
