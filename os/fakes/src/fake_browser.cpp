/*
 * Keeps the opened addresses and an optional failure text behind one mutex, so a test can read or
 * change them while another thread opens addresses.
 */
#include <mutex>

#include "qel/os/fakes/browser.hpp"

namespace qel::os {

struct FakeBrowser::State {
  mutable std::mutex mutex;
  std::optional<std::string> failure;
  std::vector<std::string> opened;
};

FakeBrowser::FakeBrowser() : state_(std::make_unique<State>()) {}
FakeBrowser::~FakeBrowser() = default;

Result<void> FakeBrowser::open(std::string_view url) {
  if (auto ok = check_browser_address(url); !ok) return ok;
  std::lock_guard lock(state_->mutex);
  // Reached only by addresses that passed the check, so a refused address reports its own error
  // even while a failure is set.
  if (state_->failure) return fail(*state_->failure);
  state_->opened.emplace_back(url);
  return {};
}

void FakeBrowser::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(state_->mutex);
  state_->failure = std::move(text);
}

std::vector<std::string> FakeBrowser::opened() const {
  std::lock_guard lock(state_->mutex);
  return state_->opened;
}

}  // namespace qel::os
