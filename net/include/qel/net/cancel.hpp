// A flag one thread raises to stop another's transfer. The transfer looks at it while it runs
// (also when no bytes flow), so a raised flag ends it within a fraction of a second.
#pragma once

#include <atomic>

namespace qel::net {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace qel::net
