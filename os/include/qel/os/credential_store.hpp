// The credential store: secrets kept by service and entry name. On Linux it is the Secret
// Service (libsecret; gnome-keyring and the like); there is no plain-text fall-back. Secrets
// never appear in error texts.
#pragma once

#include "qel/core/error.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qel::os {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret, or nothing when no such entry exists. Fails when the store is unavailable.
  virtual Result<std::optional<std::string>> read(std::string_view service,
                                                  std::string_view entry) = 0;
  // Creates or replaces the entry.
  virtual Result<void> write(std::string_view service, std::string_view entry,
                             std::string_view secret) = 0;
  // Removes the entry; an absent entry is no failure.
  virtual Result<void> remove(std::string_view service, std::string_view entry) = 0;
};

// The Secret Service store. Calls block (a D-Bus round trip): keep them off the main thread
// where possible.
std::shared_ptr<CredentialStore> make_secret_service_store();

// An in-memory store for tests; fail_with() makes every call fail with that text until cleared.
class MemoryCredentialStore final : public CredentialStore {
 public:
  MemoryCredentialStore();
  ~MemoryCredentialStore() override;
  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view entry) override;
  Result<void> write(std::string_view service, std::string_view entry,
                     std::string_view secret) override;
  Result<void> remove(std::string_view service, std::string_view entry) override;
  void fail_with(std::optional<std::string> error_text);
  std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The store the program uses: the Secret Service unless replaced (tests).
std::shared_ptr<CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace qel::os
