// A self-signed certificate made at test time (EC P-256, one day, for 127.0.0.1, ::1 and
// localhost), so that no key is ever committed.
#pragma once

#include <string>

namespace qel::test_fakes {

struct SelfSignedCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// Throws std::runtime_error when OpenSSL fails.
SelfSignedCertificate make_self_signed_certificate();

}  // namespace qel::test_fakes
