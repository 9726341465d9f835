// The credential store: secrets kept by service and entry name. On Linux it is the Secret
// Service (libsecret; gnome-keyring and the like); there is no plain-text fall-back. Secrets
// never appear in error texts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/core/error.hpp"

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

// The platform's store (the Secret Service). Calls block (a D-Bus round trip): keep them off the
// main thread where possible.
std::shared_ptr<CredentialStore> make_credential_store();

}  // namespace qel::os
