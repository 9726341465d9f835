// The one error of every account-platform request, its display texts, the mapping of a failed
// answer (status and error body) to it, and the reader of the gateways' error bodies.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qel/core/error.hpp"

namespace qel::net {
struct Response;
struct NetError;
}  // namespace qel::net

namespace qel::platform {

struct PlatformError {
  enum class Kind : std::uint8_t {
    Unauthorized,     // 401; the body's text is dropped
    Forbidden,        // 403
    TooManyRequests,  // 429
    Unavailable,      // 503
    Rejected,         // 400, 422
    Network,          // a transport failure
    Incomplete,       // a sign-in that did not finish
    Unexpected,       // any other status; a 2xx body that could not be read or decoded
  };
  Kind kind = Kind::Network;
  std::string text;          // empty for Unauthorized
  std::uint16_t status = 0;  // Unexpected only

  static PlatformError unauthorized() { return {Kind::Unauthorized, {}, 0}; }
  static PlatformError network(std::string text) { return {Kind::Network, std::move(text), 0}; }
  static PlatformError incomplete(std::string text) {
    return {Kind::Incomplete, std::move(text), 0};
  }
  static PlatformError unexpected(std::uint16_t status, std::string text) {
    return {Kind::Unexpected, std::move(text), status};
  }
  friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

template <class T>
using PlatformResult = std::expected<T, PlatformError>;

// "authentication required", "access denied: …", "too many requests: …", "service unavailable:
// …", "request rejected: …", "network error: …", "sign-in did not complete: …",
// "unexpected response (<status>): …".
std::string platform_error_text(const PlatformError& error);

// The normalised error body: from the nested "error" object when there is one, else from the top.
struct PlatformErrorBody {
  std::optional<std::string> code;
  std::optional<std::string> message;
  friend bool operator==(const PlatformErrorBody&, const PlatformErrorBody&) = default;
};

// The body's non-empty code, else its message, else empty; then the variant by status.
PlatformError platform_error_from_status(std::uint16_t status,
                                         const std::optional<PlatformErrorBody>& body);

// Callers treat a failure as an absent body.
Result<PlatformErrorBody> parse_platform_error_body(std::string_view bytes);

// The body of a failed answer; an unreadable or malformed one is absent.
std::optional<PlatformErrorBody> read_platform_error_body(const qel::net::Response& response);

// Whether a request that did not bring a whole answer was answered all the same: a final status
// had arrived when its body broke off, overran its limit, stalled past the time limit or was
// not wanted.
bool is_answered(const qel::net::NetError& error);

// The error of a request that did not bring a whole answer: one that was answered is Unexpected
// (with the client's text) for a 2xx status and the status's mapping, its body counted as
// empty, for any other; everything else is Network with the client's text.
PlatformError platform_error_from_transport(const qel::net::NetError& error);

}  // namespace qel::platform
