// The hardened HTTP client (libcurl). What it enforces on every request:
// - https only; plain http only to a loopback host (127.0.0.0/8, ::1, "localhost"), and such a
//   request never goes through a proxy;
// - the TLS peer and its host name are verified;
// - redirects are followed only to https (or not at all), at most ten;
// - header names and values, and form field names, file names and content types, holding CR,
//   LF or NUL are refused before anything is sent;
// - a time limit, and a CancelToken that stops a running transfer within about 50 ms.
// perform() blocks; it may be called from any thread, each call uses its own connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/net/cancel.hpp"
#include "qel/net/error.hpp"

namespace qel::net {

enum class Method : std::uint8_t { get, head, post, put, patch, del };

// "GET", "HEAD", ...
std::string_view to_string(Method method) noexcept;

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// The value of the first header called `name` (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) noexcept;

// A body sent as it stands.
struct BytesBody {
  std::string data;
  std::string content_type = "application/octet-stream";
};

inline constexpr std::string_view kJsonContentType = "application/json";

inline BytesBody json_body(std::string json) {
  return BytesBody{std::move(json), std::string(kJsonContentType)};
}

// One part of a multipart/form-data body. A part with a file name is a file part.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;

  static FormPart field(std::string name, std::string value) {
    return FormPart{std::move(name), std::move(value), std::nullopt, std::nullopt};
  }
  static FormPart file(std::string name, std::span<const std::uint8_t> bytes, std::string filename,
                       std::string content_type) {
    return FormPart{std::move(name), std::string(bytes.begin(), bytes.end()), std::move(filename),
                    std::move(content_type)};
  }
};

// Parts are sent in the order given.
using MultipartBody = std::vector<FormPart>;

using Body = std::variant<std::monostate, BytesBody, MultipartBody>;

enum class RedirectMode : std::uint8_t { follow_https, none };

// The transfer ends as timed out when fewer than `bytes_per_second` flow for `duration_s`.
struct LowSpeedLimit {
  long bytes_per_second = 1;
  long duration_s = 30;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final response only, in the order received
  std::string body;             // empty when the request had an on_body reader
};

inline constexpr long kDefaultTotalTimeoutMs = 30'000;
inline constexpr std::size_t kDefaultMaxBodyBytes = 64u << 20;

struct Request {
  Method method = Method::get;
  std::string url;
  std::vector<Header> headers;  // sent after the client's own (User-Agent); secrets go here
  Body body;                    // GET and HEAD take none

  long connect_timeout_ms = 0;                     // 0: only the total limit bounds it
  long total_timeout_ms = kDefaultTotalTimeoutMs;  // connect, send, wait and read; 0: none
  std::optional<LowSpeedLimit> low_speed;
  RedirectMode redirects = RedirectMode::follow_https;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;  // of a collected body

  const CancelToken* cancel = nullptr;  // must outlive perform()

  // Streaming: called once with the final response's status and headers (body empty), as soon
  // as its head is complete (a 3xx: before its first body byte or when the transfer ends).
  // False stops the transfer (NetErrorKind::aborted, with the status).
  std::function<bool(const Response& head)> on_head;
  // When set, body bytes go here instead of into Response::body (max_body_bytes then does not
  // apply). False stops the transfer (NetErrorKind::aborted).
  std::function<bool(std::string_view chunk)> on_body;
};

struct ClientOptions {
  std::string user_agent;                        // empty: no User-Agent header
  std::optional<std::filesystem::path> ca_file;  // PEM bundle that replaces the system's trust
};

class HttpClient {
 public:
  HttpClient() = default;
  explicit HttpClient(ClientOptions options) : options_(std::move(options)) {}

  // Any status is a response; only a failure to get one (or a refusal) is an error.
  NetResult<Response> perform(const Request& request) const;

  const ClientOptions& options() const noexcept { return options_; }

 private:
  ClientOptions options_;
};

// How a URL may be fetched.
enum class UrlSecurity : std::uint8_t { tls, loopback_plain };

// tls for https, loopback_plain for http to a loopback host; otherwise invalid_url (no scheme,
// no host, not parseable) or insecure_scheme.
NetResult<UrlSecurity> check_url(std::string_view url);

// Plain text may go to this machine only. A literal address counts when it is in 127.0.0.0/8 or
// ::1 (bracketed or not); a name ("localhost" too) when it resolves, and every address it
// resolves to is one of those. Used for http:// and ws:// alike. A name is looked up (blocking).
bool is_loopback_host(std::string_view host) noexcept;
// The literal-address half of is_loopback_host: no look-up.
bool is_loopback_address(std::string_view host) noexcept;

}  // namespace qel::net
