// An in-memory credential store for tests.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qel/os/credential_store.hpp"

namespace qel::os {

// An in-memory store for tests; fail_with() makes every call fail with that text (and, like the
// Secret Service's, a cause beneath it) until cleared.
class MemoryCredentialStore final : public CredentialStore {
 public:
  MemoryCredentialStore();
  ~MemoryCredentialStore() override;
  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view entry) override;
  Result<void> write(std::string_view service, std::string_view entry,
                     std::string_view secret) override;
  Result<void> remove(std::string_view service, std::string_view entry) override;
  void fail_with(std::optional<std::string> error_text,
                 std::optional<std::string> cause = std::nullopt);
  // Runs before every write, outside the store's lock (a test holds a write back with it).
  void before_write(std::function<void(std::string_view entry)> hook);
  std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::os
