/*
 * Keeps secrets in a map in memory, keyed by service and entry together. A failure set with
 * fail_with() makes reads, writes and removals fail until it is cleared, but leaves the stored
 * entries and size() as they are. A write first calls the hook, if one is set, and only then
 * checks for the failure and stores.
 */
#include <map>
#include <mutex>
#include <utility>

#include "qel/os/fakes/credential_store.hpp"

namespace qel::os {

struct MemoryCredentialStore::Impl {
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::string> entries;
  std::optional<Error> failure;
  std::function<void(std::string_view)> before_write;
};

MemoryCredentialStore::MemoryCredentialStore() : impl_(std::make_unique<Impl>()) {}
MemoryCredentialStore::~MemoryCredentialStore() = default;

Result<std::optional<std::string>> MemoryCredentialStore::read(std::string_view service,
                                                               std::string_view entry) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->failure) return fail(*impl_->failure);
  auto it = impl_->entries.find({std::string(service), std::string(entry)});
  if (it == impl_->entries.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Result<void> MemoryCredentialStore::write(std::string_view service, std::string_view entry,
                                          std::string_view secret) {
  // Copied before the hook runs, so a hook that alters the caller's buffer does not alter what is
  // stored.
  std::string value(secret);
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(impl_->mutex);
    // A copy, so that replacing the hook meanwhile does not destroy the one being run.
    hook = impl_->before_write;
  }
  // Runs without the lock, since the mutex is not recursive and a hook that calls read() would
  // deadlock. A hook that calls fail_with() makes this same write fail.
  if (hook) hook(entry);
  std::lock_guard lock(impl_->mutex);
  if (impl_->failure) return fail(*impl_->failure);
  // The swap leaves the replaced secret in `value`, which is freed after the lock is released.
  impl_->entries[{std::string(service), std::string(entry)}].swap(value);
  return {};
}

Result<void> MemoryCredentialStore::remove(std::string_view service, std::string_view entry) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->failure) return fail(*impl_->failure);
  impl_->entries.erase({std::string(service), std::string(entry)});
  return {};
}

// Without an error text the failure is cleared, and `cause` is then ignored.
void MemoryCredentialStore::fail_with(std::optional<std::string> error_text,
                                      std::optional<std::string> cause) {
  std::optional<Error> failure;
  if (error_text) {
    failure = cause ? Error(std::move(*error_text), Error(std::move(*cause)))
                    : Error(std::move(*error_text));
  }
  std::lock_guard lock(impl_->mutex);
  impl_->failure.swap(failure);
}

void MemoryCredentialStore::before_write(std::function<void(std::string_view entry)> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->before_write = std::move(hook);
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->entries.size();
}

}  // namespace qel::os
