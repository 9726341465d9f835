// The network layer's error: a kind callers can act on ("timed out" vs "cancelled"), the libcurl
// code and HTTP status where there was one, and a text that never holds a header value or a
// request body.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qel/core/error.hpp"

namespace qel::net {

enum class NetErrorKind : std::uint8_t {
  invalid_url,      // not an absolute URL with a host
  insecure_scheme,  // not https, and not plain http to a loopback host
  invalid_request,  // a header or form field that would change the request's framing, ...
  connect,          // the host could not be resolved or reached
  tls,              // the TLS handshake or the peer's certificate failed
  timeout,          // a time limit ran out (total, connect or low speed)
  cancelled,        // the caller's CancelToken was raised
  redirect,         // a redirect to a refused scheme, or too many of them
  body_too_large,   // the collected response body passed its limit
  aborted,          // the caller's head or body reader stopped the transfer
  transfer,         // the connection broke while sending or receiving
  internal,         // the client could not be set up
  other,
};

// A short name for logs ("timeout", "tls", ...).
std::string_view to_string(NetErrorKind kind) noexcept;

struct NetError {
  NetErrorKind kind = NetErrorKind::other;
  long curl_code = 0;   // CURLcode; 0 when the failure was found before libcurl ran
  int http_status = 0;  // status of the final response when one had arrived, else 0
  std::string message;  // for logs and for callers that pass "the client's error text" on

  qel::Error to_error() const { return qel::Error(message); }
};

template <class T>
using NetResult = std::expected<T, NetError>;

}  // namespace qel::net
