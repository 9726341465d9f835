// Where the account platform lives and the clients of its two gateways. Nothing here keeps state
// between calls: each operation resolves the base address when it starts, builds its client,
// uses it and drops it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qel/net/http.hpp"

namespace qel::platform {

inline constexpr const char* kPlatformBaseVariable = "QEL_PLATFORM_BASE";
inline constexpr std::string_view kIdentityGateway = "/api/gateway/core-authn";
inline constexpr std::string_view kDomainGateway = "/api/gateway/domain-commerce";
inline constexpr long kAccountRequestLimitMs = 30'000;
inline constexpr long kDomainRequestLimitMs = 90'000;

// The https origin of the platform site, a build setting (QEL_PLATFORM_DEFAULT_BASE).
std::string_view builtin_platform_base();

// One environment variable's raw bytes; nothing when unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
// A value of the developer environment file; nothing when it has none.
using ConfigReader = std::function<std::optional<std::string>(std::string_view name)>;

std::optional<std::string> process_environment(const char* name);

// QEL_PLATFORM_BASE from the environment when it is valid UTF-8 and not blank (trimmed, every
// trailing "/" removed: "///" gives the empty text); else the developer file's value unchanged;
// else the built-in address. Never fails.
std::string platform_base_url(const EnvReader& env, const ConfigReader& config);

// `text` without its trailing "/" characters.
std::string_view without_trailing_slashes(std::string_view text);

// The identity gateway's client: 30 s for a whole request.
struct AccountClient {
  std::string base_url;  // without trailing "/"
  qel::net::HttpClient client;
  long request_limit_ms = kAccountRequestLimitMs;
};

// The domain gateway's client: 90 s for a whole request.
struct DomainClient {
  std::string base_url;
  qel::net::HttpClient client;
  long request_limit_ms = kDomainRequestLimitMs;
};

// `options` replace the HTTP client's defaults (tests: a CA file for a loopback TLS fake).
AccountClient new_account_client(std::string_view base, qel::net::ClientOptions options = {});
DomainClient new_domain_client(std::string_view base, qel::net::ClientOptions options = {});

// Plain joins: base, gateway prefix, path (which begins with "/"); nothing is checked.
std::string account_url(const AccountClient& client, std::string_view path);
std::string domain_url(const DomainClient& client, std::string_view path);

// `text` as one path segment: every byte outside the unreserved set (letters, digits, "-", ".",
// "_", "~") percent-encoded, so an identifier from an answer cannot change the request's path.
std::string path_segment(std::string_view text);

// A device credential travels in a request header: it must be non-empty, valid UTF-8 and free
// of control characters (C0, DEL, C1), or it could end or split the header.
bool is_sendable_credential(std::string_view credential);

}  // namespace qel::platform
