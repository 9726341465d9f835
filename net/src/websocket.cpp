/*
 * Opens, reads, writes and closes client WebSocket connections with Boost.Beast, over TLS or, to
 * loopback, plain TCP. Opening checks the URL and headers, then a detached coroutine resolves,
 * connects and shakes hands while the caller waits for its outcome or the time limit. After
 * success a second coroutine reads until the connection ends and hands frames and the final
 * outcome to the sink. Sending and closing use the same shared connection state, which outlives
 * the public object while a coroutine holds it. Releasing sets an atomic flag and posts the
 * socket's closing to the executor.
 */
#include "qel/net/websocket.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <utility>

#include "qel/net/http.hpp"

namespace qel::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Makes an awaited operation yield its error code as the first tuple element instead of throwing,
// so each step below can test it and choose its own error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

WsError make_error(WsErrorKind kind, std::string message, int status = 0) {
  return WsError{kind, status, std::move(message)};
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Shifts only A to Z, by 32 ('W' is 87, 'w' is 119), so the result does not depend on the
    // locale and "WSS" matches "wss".
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A reason phrase from the peer, fit for an error text: printable ASCII, at most 80 characters.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() >= 80) break;
    // Bytes of 0x80 and above drop out whichever way char is signed: as negative values they fail
    // the first test, as large ones the second. CR and LF go too, so the text stays on one line.
    if (c >= 0x20 && c < 0x7F) out.push_back(c);
  }
  return out;
}

// Taken from a sample error code; error_from compares categories with it before casting a value to
// the matching enum.
const boost::system::error_category& websocket_category() {
  return websocket::make_error_code(websocket::error::closed).category();
}
const boost::system::error_category& http_category() {
  return http::make_error_code(http::error::end_of_stream).category();
}

// The TLS layer's description, with the certificate check's verdict when that failed.
std::string tls_description(const error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  if (ssl != nullptr) {
    const long verdict = SSL_get_verify_result(ssl);
    // X509_V_OK adds nothing, so the suffix shows up only when the certificate check itself
    // recorded a failure.
    if (verdict != X509_V_OK) {
      text += " (";
      text += X509_verify_cert_error_string(verdict);
      text += ")";
    }
  }
  return text;
}

// Maps a library error to the public kinds, special cases first: a normal close belongs to the
// WebSocket category as well, and would come out as a protocol error if the category test ran
// before it. Without an ssl handle the TLS text simply lacks the certificate verdict.
WsError error_from(const error_code& ec, SSL* ssl = nullptr) {
  if (ec == websocket::error::closed) {
    return make_error(WsErrorKind::closed, "Connection closed normally");
  }
  if (ec == asio::error::operation_aborted) {
    return make_error(WsErrorKind::cancelled, "IO error: operation cancelled");
  }
  if (ec == beast::error::timeout) return make_error(WsErrorKind::timeout, "IO error: timed out");
  if (ec.category() == websocket_category()) {
    switch (static_cast<websocket::error>(ec.value())) {
      case websocket::error::message_too_big:
      // Both size errors become one kind: a message over the set maximum, and a read buffer that
      // cannot hold the data.
      case websocket::error::buffer_overflow:
        return make_error(WsErrorKind::capacity, "Space limit exceeded: " + ec.message());
      case websocket::error::bad_frame_payload:
        return make_error(WsErrorKind::utf8, "UTF-8 encoding error");
      default:
        return make_error(WsErrorKind::protocol, "WebSocket protocol error: " + ec.message());
    }
  }
  if (ec.category() == http_category()) {
    // The peer went away before or within an HTTP message; that is a lost connection, not
    // malformed HTTP, so it is split off from the rest of this category.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
      return make_error(WsErrorKind::io, "IO error: " + ec.message());
    }
    return make_error(WsErrorKind::http_format, "HTTP format error: " + ec.message());
  }
  // stream_truncated has a category of its own, apart from OpenSSL's, and needs its own test to be
  // reported as a TLS error.
  if (ec.category() == asio::error::get_ssl_category() || ec == ssl::error::stream_truncated) {
    return make_error(WsErrorKind::tls, "TLS error: " + tls_description(ec, ssl));
  }
  return make_error(WsErrorKind::io, "IO error: " + ec.message());
}

bool is_token_char(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // The view is built from the literal without its terminator, so a NUL is not found here and is
  // refused, as are a space and a colon.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// ---- the connection ------------------------------------------------------------------------

}  // namespace

// The connection behind a WebSocket, with the transport hidden behind virtual calls. It must be
// owned by a shared_ptr, since release() calls shared_from_this(); the read loop, a running send
// or close and a posted release each hold a share of it.
struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  explicit Impl(asio::any_io_executor executor, WsSink s)
      : ex(std::move(executor)), sink(std::move(s)) {}
  virtual ~Impl() = default;

  asio::any_io_executor ex;
  WsSink sink;
  // Set once and never cleared. It is atomic, unlike peer_closed, so it can be set and read off
  // the executor.
  std::atomic<bool> released{false};
  bool peer_closed = false;  // the reader has ended (on ex only)
  // Filled by the opening handshake before the connection is handed out; nothing here changes it
  // afterwards.
  std::vector<Header> handshake_headers;

  // The text is taken by reference and must live until the write completes; send_text keeps it in
  // its own coroutine frame.
  virtual asio::awaitable<error_code> write_text(const std::string& text) = 0;
  virtual asio::awaitable<error_code> close_handshake() = 0;
  virtual asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) = 0;
  // On ex: closes the TCP socket, which ends every operation still running on it.
  virtual void close_socket() noexcept = 0;

  // The single way to the sink. Once the connection is released nothing more is passed on, not
  // even the end or an error.
  void deliver(WsRead read) {
    if (released.load() || !sink) return;
    sink(std::move(read));
  }

  void release() noexcept {
    // exchange returns the previous value, so the first call posts the closing and later ones,
    // such as the destructor after close(), do nothing.
    if (released.exchange(true)) return;
    try {
      // The captured share keeps the object alive until the handler has run, even when the
      // WebSocket that released it is already gone. Posting keeps the socket on its executor
      // whatever thread calls.
      asio::post(ex, [self = shared_from_this()] { self->close_socket(); });
    } catch (...) {
      // An executor that no longer runs has no socket operations left either.
    }
  }
};

namespace {

template <class Next>
struct StreamImpl final : WebSocket::Impl {
  // Arguments after the sink go to the WebSocket stream, which passes them to the layer below: an
  // executor for plain TCP, an executor and a TLS context for wss.
  template <class... Args>
  StreamImpl(asio::any_io_executor executor, WsSink s, Args&&... args)
      : Impl(executor, std::move(s)), ws(std::forward<Args>(args)...) {}

  std::shared_ptr<ssl::context> tls_context;  // wss only; kept as long as the stream
  // Declared after tls_context and therefore destroyed before it, so the TLS stream goes while its
  // context still exists.
  websocket::stream<Next> ws;

  asio::awaitable<error_code> write_text(const std::string& text) override {
    // Marks the outgoing message as text; the setting applies from the next message started, so it
    // precedes the write.
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
    (void)n;
    co_return ec;
  }

  asio::awaitable<error_code> close_handshake() override {
    // Sends a close frame and waits for the peer's answer. It has no time limit of its own, which
    // is why close() sets a timer beside it.
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, kTuple);
    co_return ec;
  }

  asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) override {
    // Beast runs this callback from within a read and answers pings itself; here control frames
    // are just reported to the sink. It captures a bare this, which stays valid because the self
    // argument lives as long as the loop.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      const WsFrameKind k = kind == websocket::frame_type::ping   ? WsFrameKind::ping
                            : kind == websocket::frame_type::pong ? WsFrameKind::pong
                                                                  : WsFrameKind::close;
      deliver(WsFrame{k, std::string(payload)});
    });
    for (;;) {
      // A new buffer for each message, so what is delivered below holds that message alone;
      // async_read completes only when all its fragments are in.
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      (void)n;
      if (ec) {
        // Set before the last delivery, so a send started in response to the end is already
        // refused by send_text.
        peer_closed = true;
        // A proper closing handshake ends with WsEnd, anything else with an error; either way it
        // is the last item the sink is given.
        if (ec == websocket::error::closed) {
          deliver(WsEnd{});
        } else {
          deliver(error_from(ec, ssl_handle()));
        }
        break;
      }
      deliver(WsFrame{ws.got_text() ? WsFrameKind::text : WsFrameKind::binary,
                      beast::buffers_to_string(buffer.data())});
    }
    ws.control_callback();
    (void)self;  // keeps the stream alive until the last read has finished
  }

  void close_socket() noexcept override {
    // Errors are ignored because the peer may be gone or the socket already closed; release, the
    // close timer and abandon can each get here for the same connection.
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  SSL* ssl_handle() {
    // Decided at compile time: the plain stream has no native_handle() to call, so that branch
    // must not be compiled for it.
    if constexpr (std::is_same_v<Next, beast::ssl_stream<beast::tcp_stream>>) {
      return ws.next_layer().native_handle();
    } else {
      return nullptr;
    }
  }
};

using PlainImpl = StreamImpl<beast::tcp_stream>;
using TlsImpl = StreamImpl<beast::ssl_stream<beast::tcp_stream>>;

// Builds a client context that requires a valid peer certificate. Each step runs only if the one
// before it succeeded, and one check after them reports the first failure.
WsResult<std::shared_ptr<ssl::context>> make_tls_context(const WsOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (!ec) {
    // A given CA file is used instead of the system's default roots, not in addition to them.
    if (options.ca_file) {
      ctx->load_verify_file(options.ca_file->string(), ec);
    } else {
      ctx->set_default_verify_paths(ec);
    }
  }
  if (ec) return std::unexpected(make_error(WsErrorKind::tls, "TLS error: " + ec.message()));
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

// Names the peer for SNI and for the certificate check (a name, or an IP address).
WsResult<void> name_peer(SSL* ssl, const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  const bool is_address = !ec;
  bool ok = false;
  if (is_address) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    // SNI carries host names, not addresses, so it is set on this branch alone. Both calls must
    // come before the TLS handshake, which sends the one and checks the other.
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!ok) return std::unexpected(make_error(WsErrorKind::tls, "TLS error: cannot name the peer"));
  return {};
}

// One opening, shared by the awaiting caller and the detached coroutine that does the work, so
// the caller can give up (time limit, cancel) while a step that ignores cancellation runs on.
struct Attempt {
  // Room for one signal, so finish can leave it without waiting, whether the caller is already
  // receiving, not yet, or has left.
  explicit Attempt(asio::any_io_executor ex) : resolver(ex), done(ex, 1) {}
  tcp::resolver resolver;
  asio::experimental::channel<void(error_code)> done;
  std::shared_ptr<WebSocket::Impl> impl;  // once the socket exists
  // Empty until finish has run; open treats a wait that ends with this still empty as a failed
  // opening.
  std::optional<WsResult<std::shared_ptr<WebSocket::Impl>>> result;
  bool abandoned = false;

  // On the executor.
  void abandon() {
    // Set before the cancelling, so that run_open finds it when the interrupted step resumes. The
    // resolver covers a pending lookup, the socket each later step.
    abandoned = true;
    resolver.cancel();
    if (impl) impl->close_socket();
  }
};

template <class ImplT>
asio::awaitable<WsResult<void>> handshake(ImplT& impl, const WsTarget& target,
                                          const WsOptions& options) {
  auto& ws = impl.ws;
  // Switches off Beast's own handshake and idle limits and its keep-alive pings; the opening is
  // bounded by the timer in open instead.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  ws.set_option(
      websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
        // set replaces a field of the same name, so of two entries called X-A only the later one
        // is sent.
        for (const auto& h : headers) req.set(h.name, h.value);
      }));
  // A larger incoming message makes the read fail, and error_from reports it as a capacity error.
  ws.read_message_max(options.max_message_bytes);
  ws.auto_fragment(false);
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, target.host_header, target.target, kTuple);
  if (ec == websocket::error::upgrade_declined ||
      (ec && response.result_int() != 0 && response.result_int() != 101)) {
    const int status = static_cast<int>(response.result_int());
    // An answer of 401 with reason "Unauthorized" gives "HTTP error: 401 Unauthorized" and status
    // 401; without a reason the text ends after the number.
    std::string text = "HTTP error: " + std::to_string(status);
    const std::string reason = printable(response.reason());
    if (!reason.empty()) text += " " + reason;
    co_return std::unexpected(make_error(WsErrorKind::http, std::move(text), status));
  }
  if (ec) co_return std::unexpected(error_from(ec, impl.ssl_handle()));
  // Copied into owned strings because the response is local to this coroutine; repeated fields
  // keep an entry each.
  for (const auto& field : response) {
    impl.handshake_headers.push_back(
        Header{std::string(field.name_string()), std::string(field.value())});
  }
  co_return WsResult<void>{};
}

// Takes its arguments by value because it may run on after the caller has left. Each way out
// passes through finish, directly or by fail_with, so the waiting caller is always signalled.
asio::awaitable<void> run_open(std::shared_ptr<Attempt> attempt, WsTarget target, WsOptions options,
                               WsSink sink) {
  auto ex = co_await asio::this_coro::executor;
  auto finish = [&](WsResult<std::shared_ptr<WebSocket::Impl>> result) {
    // An opening abandoned during its last step can still succeed; nobody will take the
    // connection, so its socket is closed here.
    if (attempt->abandoned && result) (*result)->close_socket();
    // The result is stored before the signal is sent, because the receiver reads it as soon as it
    // wakes.
    attempt->result = std::move(result);
    attempt->done.try_send(error_code{});
  };
  auto fail_with = [&](WsError e) { finish(std::unexpected(std::move(e))); };

  std::shared_ptr<ssl::context> tls;
  if (target.tls) {
    // Made before any network step, so an unreadable CA file fails without a lookup or a
    // connection.
    auto ctx = make_tls_context(options);
    if (!ctx) co_return fail_with(std::move(ctx.error()));
    tls = std::move(*ctx);
  }

  auto [rec, endpoints] =
      co_await attempt->resolver.async_resolve(target.host, std::to_string(target.port), kTuple);
  // Tested before the step's own error, here and after the later steps, so an abandoned attempt
  // goes no further even when the step succeeded.
  if (attempt->abandoned)
    co_return fail_with(make_error(WsErrorKind::cancelled, "IO error: abandoned"));
  if (rec) co_return fail_with(error_from(rec));
  if (!target.tls) {
    // The name was checked when the address was read; the answer used to connect must hold too.
    for (const auto& entry : endpoints) {
      // One address outside loopback refuses the whole answer, even if others in it are loopback,
      // since the connect below may try any of them.
      if (!entry.endpoint().address().is_loopback()) {
        co_return fail_with(
            make_error(WsErrorKind::url,
                       "URL error: plain ws:// is allowed only to a loopback address; use wss://"));
      }
    }
  }

  if (target.tls) {
    auto impl = std::make_shared<TlsImpl>(ex, std::move(sink), ex, *tls);
    impl->tls_context = tls;
    // Published before connecting, so that abandon can close the socket while the connect or a
    // later handshake is still pending.
    attempt->impl = impl;
    auto [cec, ep] = co_await beast::get_lowest_layer(impl->ws).async_connect(endpoints, kTuple);
    (void)ep;
    if (attempt->abandoned)
      co_return fail_with(make_error(WsErrorKind::cancelled, "IO error: abandoned"));
    if (cec) co_return fail_with(error_from(cec));
    if (auto named = name_peer(impl->ws.next_layer().native_handle(), target.host); !named) {
      co_return fail_with(std::move(named.error()));
    }
    auto [hec] = co_await impl->ws.next_layer().async_handshake(ssl::stream_base::client, kTuple);
    if (attempt->abandoned)
      co_return fail_with(make_error(WsErrorKind::cancelled, "IO error: abandoned"));
    if (hec) co_return fail_with(error_from(hec, impl->ws.next_layer().native_handle()));
    auto shaken = co_await handshake(*impl, target, options);
    if (!shaken) co_return fail_with(std::move(shaken.error()));
    co_return finish(impl);
  }
  auto impl = std::make_shared<PlainImpl>(ex, std::move(sink), ex);
  attempt->impl = impl;
  auto [cec, ep] = co_await impl->ws.next_layer().async_connect(endpoints, kTuple);
  (void)ep;
  if (attempt->abandoned)
    co_return fail_with(make_error(WsErrorKind::cancelled, "IO error: abandoned"));
  if (cec) co_return fail_with(error_from(cec));
  auto shaken = co_await handshake(*impl, target, options);
  if (!shaken) co_return fail_with(std::move(shaken.error()));
  co_return finish(impl);
}

// Abandons the attempt when the awaiting caller leaves early (time limit or cancel).
struct AbandonGuard {
  std::shared_ptr<Attempt> attempt;
  bool armed = true;
  // Runs on every way out of open, including destruction of its suspended frame. The work is
  // posted so that it happens on the executor, and the copied pointer keeps the attempt alive
  // until then.
  ~AbandonGuard() {
    if (!armed) return;
    try {
      asio::post(attempt->resolver.get_executor(), [a = attempt] { a->abandon(); });
    } catch (...) {
    }
  }
};

}  // namespace

WsResult<WsTarget> websocket_target(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) {
    return std::unexpected(make_error(WsErrorKind::url, "URL error: " + parsed.error().message()));
  }
  const boost::urls::url_view& u = *parsed;
  WsTarget t;
  const std::string scheme(u.scheme());
  if (ascii_iequal(scheme, "wss")) {
    t.tls = true;
  } else if (!ascii_iequal(scheme, "ws")) {
    return std::unexpected(make_error(WsErrorKind::url, "URL error: unsupported scheme " + scheme));
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    return std::unexpected(make_error(WsErrorKind::url, "URL error: no host name"));
  }
  if (u.host_type() == boost::urls::host_type::ipv6) {
    // Gives the address without its brackets, "::1" for "[::1]", the form that the resolver and
    // name_peer can parse.
    t.host = std::string(u.host_address());
  } else if (u.host_type() == boost::urls::host_type::ipv4) {
    t.host = std::string(u.host_address());
  } else if (u.host_type() == boost::urls::host_type::name) {
    t.host = std::string(u.host());
  } else {
    return std::unexpected(make_error(WsErrorKind::url, "URL error: unsupported host"));
  }
  t.port = t.tls ? 443 : 80;
  if (u.has_port()) {
    const std::string_view port = u.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Refuses trailing characters ("80x"), zero, and numbers above 65535, so the narrowing cast
    // below cannot lose digits.
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::unexpected(make_error(WsErrorKind::url, "URL error: bad port"));
    }
    t.port = static_cast<std::uint16_t>(value);
  }
  // Holds a port only if the URL names one; the default chosen above is used for connecting but
  // not written into the header.
  t.host_header = std::string(u.encoded_host_and_port());
  t.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  if (!t.tls && !is_loopback_host(t.host)) {
    return std::unexpected(
        make_error(WsErrorKind::url,
                   "URL error: plain ws:// is allowed only to a loopback address; use wss://"));
  }
  return t;
}

WsResult<void> check_ws_headers(const std::vector<Header>& headers) {
  for (const auto& h : headers) {
    bool ok = !h.name.empty();
    for (char c : h.name) ok = ok && is_token_char(c);
    // CR or LF would end the header line and let the value start another one. An empty value
    // passes, an empty name does not.
    for (char c : h.value) ok = ok && c != '\r' && c != '\n' && c != '\0';
    if (!ok) {
      return std::unexpected(
          make_error(WsErrorKind::http_format, "HTTP format error: invalid header"));
    }
  }
  return {};
}

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() { release(); }

void WebSocket::release() noexcept {
  // Silences the sink and closes the socket, but the stream itself is freed only when the last
  // coroutine holding it ends.
  if (impl_) impl_->release();
}

const std::vector<Header>& WebSocket::handshake_headers() const noexcept {
  return impl_->handshake_headers;
}

asio::awaitable<WsResult<std::unique_ptr<WebSocket>>> WebSocket::open(std::string url,
                                                                      WsOptions options,
                                                                      WsSink sink) {
  auto target = websocket_target(url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (auto checked = check_ws_headers(options.headers); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto ex = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<Attempt>(ex);
  // From here on, leaving without a result abandons the attempt: a timeout, a cancelled wait or a
  // destroyed frame.
  AbandonGuard guard{attempt};
  // Read now because options is moved into run_open on the next line. Zero or less means no limit.
  const auto limit = options.open_timeout;
  asio::co_spawn(ex, run_open(attempt, std::move(*target), std::move(options), std::move(sink)),
                 asio::detached);
  if (limit.count() > 0) {
    asio::steady_timer timer(ex, limit);
    // The first of the two to complete cancels the other; index 1 is the timer.
    auto first = co_await (attempt->done.async_receive(kTuple) || timer.async_wait(kTuple));
    if (first.index() == 1) {
      co_return std::unexpected(make_error(WsErrorKind::timeout, "IO error: timed out"));
    }
  } else {
    co_await attempt->done.async_receive(kTuple);
  }
  if (!attempt->result) {
    co_return std::unexpected(make_error(WsErrorKind::io, "IO error: the opening did not finish"));
  }
  guard.armed = false;
  auto result = std::move(*attempt->result);
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto impl = std::move(*result);
  // Reading starts only after a successful opening, so a failed one reports through the return
  // value and the sink hears nothing.
  asio::co_spawn(ex, impl->read_loop(impl), asio::detached);
  co_return std::make_unique<WebSocket>(std::move(impl));
}

asio::awaitable<WsResult<void>> WebSocket::send_text(std::string text) {
  // A share of its own keeps the connection alive if the WebSocket is destroyed during the write.
  // Beast allows one write at a time, so a caller must await each send before starting the next.
  auto impl = impl_;
  if (impl->released.load() || impl->peer_closed) {
    co_return std::unexpected(
        make_error(WsErrorKind::already_closed, "Trying to work with closed connection"));
  }
  const error_code ec = co_await impl->write_text(text);
  if (ec) {
    // A failure after release comes from our own closing of the socket, so it is reported as
    // already closed rather than as an I/O error.
    if (impl->released.load()) {
      co_return std::unexpected(
          make_error(WsErrorKind::already_closed, "Trying to work with closed connection"));
    }
    co_return std::unexpected(error_from(ec));
  }
  co_return WsResult<void>{};
}

asio::awaitable<WsResult<void>> WebSocket::close(std::chrono::milliseconds limit) {
  auto impl = impl_;
  if (impl->released.load() || impl->peer_closed) {
    // Even when the peer has already ended the connection, the socket still has to be closed and
    // the sink silenced.
    impl->release();
    co_return std::unexpected(
        make_error(WsErrorKind::already_closed, "Trying to work with closed connection"));
  }
  // A peer that never answers the close frame: the socket goes at the limit, which ends the
  // close with an error instead of leaving it waiting.
  asio::steady_timer timer(impl->ex, limit);
  // Cancelling the timer runs this with an error, which leaves the socket alone. A limit of zero
  // expires at once; unlike in open, it does not mean unlimited.
  timer.async_wait([impl](error_code ec) {
    if (!ec) impl->close_socket();
  });
  const error_code ec = co_await impl->close_handshake();
  timer.cancel();
  // Released whether or not the peer answered, so after close() returns a send is refused.
  impl->release();
  if (ec) co_return std::unexpected(error_from(ec));
  co_return WsResult<void>{};
}

}  // namespace qel::net
