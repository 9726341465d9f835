// The WebSocket client (Boost.Beast over Asio, OpenSSL for wss). What it enforces:
// - wss verifies the peer's certificate chain and its host name (or IP address), sends SNI for
//   names, and speaks TLS 1.2 or newer;
// - plain ws only to a loopback host: anything else would carry the request headers (an
//   Authorization key) in the clear;
// - header names and values holding CR, LF or NUL are refused before anything is sent;
// - error texts hold the kind of failure, the handshake's status and reason, system and TLS
//   descriptions, never a header value.
//
// A connection lives on the executor it was opened on (a strand for coroutine tasks). Its reader
// keeps one read outstanding from the moment the handshake succeeds, so pings are answered and a
// close frame of the peer is answered, while the owner is busy elsewhere; every read result goes
// to the owner's sink in order. The owner sends one text frame at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/core/error.hpp"
#include "qel/net/http.hpp"

namespace qel::net {

enum class WsErrorKind : std::uint8_t {
  closed,             // "Connection closed normally"
  already_closed,     // "Trying to work with closed connection"
  io,                 // "IO error: ..."
  tls,                // "TLS error: ..."
  capacity,           // "Space limit exceeded: ..."
  protocol,           // "WebSocket protocol error: ..."
  write_buffer_full,  // "Write buffer is full"
  utf8,               // "UTF-8 encoding error"
  attack,             // "Attack attempt detected"
  url,                // "URL error: ..."
  http,               // "HTTP error: 401 Unauthorized"
  http_format,        // "HTTP format error: ..."
  timeout,            // "IO error: timed out" (the open's time limit)
  cancelled,          // the awaiting task was cancelled
};

struct WsError {
  WsErrorKind kind = WsErrorKind::io;
  int http_status = 0;  // the handshake's answer when it was not 101
  std::string message;  // the whole text, kind first

  qel::Error to_error() const { return qel::Error(message); }
};

template <class T>
using WsResult = std::expected<T, WsError>;

enum class WsFrameKind : std::uint8_t { text, binary, ping, pong, close };

struct WsFrame {
  WsFrameKind kind = WsFrameKind::text;
  std::string data;  // the message, or the control frame's payload (close: the reason)
};

// The reader ended after the peer's close frame (answered) or after release.
struct WsEnd {};

// One result of the reader: a frame, its end, or a read failure (after which it ends too).
using WsRead = std::variant<WsFrame, WsEnd, WsError>;

// Called on the connection's executor, once per result, in order; the last call is an end or a
// failure. Not called after release().
using WsSink = std::function<void(WsRead)>;

struct WsTarget {
  bool tls = false;
  std::string host;         // for resolving: a name, or an address without brackets
  std::string host_header;  // host[:port] as the Host header carries it
  std::uint16_t port = 0;
  std::string target;  // path and query
};

// Parses a ws:// or wss:// URL and applies the scheme rule; errors are `url` kind.
WsResult<WsTarget> websocket_target(std::string_view url);

// Refuses header names and values that hold CR, LF or NUL (a name also must be a token).
WsResult<void> check_ws_headers(const std::vector<Header>& headers);

inline constexpr std::size_t kDefaultWsMaxMessageBytes = 16u << 20;

struct WsOptions {
  std::vector<Header> headers;                   // added to the handshake request
  std::optional<std::filesystem::path> ca_file;  // PEM bundle that replaces the system's trust
  std::chrono::milliseconds open_timeout{0};     // resolve, connect, TLS and handshake; 0: none
  std::size_t max_message_bytes = kDefaultWsMaxMessageBytes;
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  // Releases the connection (see release()).
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Opens a connection on the awaiting coroutine's executor and starts its reader. The open is
  // abandoned when `options.open_timeout` passes (kind timeout) or the awaiting task is
  // cancelled; a name lookup that cannot be interrupted then ends on its own in the background.
  static boost::asio::awaitable<WsResult<std::unique_ptr<WebSocket>>> open(std::string url,
                                                                           WsOptions options,
                                                                           WsSink sink);

  // Sends one text frame and waits until it is written. One send or close at a time.
  boost::asio::awaitable<WsResult<void>> send_text(std::string text);

  // The clean close: sends a close frame (1000) and waits at most `limit` for the peer's, then
  // releases. A failure still releases.
  boost::asio::awaitable<WsResult<void>> close(std::chrono::milliseconds limit);

  // Drops the connection without a close frame: the socket closes, the reader ends without a
  // further call to the sink, later sends fail with already_closed. Any thread; idempotent.
  void release() noexcept;

  // The handshake answer's headers (status 101), for tests and logs.
  const std::vector<Header>& handshake_headers() const noexcept;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qel::net
