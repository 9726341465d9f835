/*
 * Turns scripted routes into real HTTP exchanges over loopback sockets. The constructor binds and
 * starts an acceptor thread, which hands each accepted socket to its own worker. The worker wraps
 * the socket in a Connection, lets RequestReader parse one request from it, records the request,
 * looks up its handler and writes the answer. Routes, recorded requests and worker handles share
 * one mutex, which is not held while a handler or hook runs. An atomic stop flag is polled by
 * every wait, so stop() can join the acceptor first and the workers after it.
 */
#include "qel/test_fakes/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "qel/test_fakes/tls_cert.hpp"

namespace qel::test_fakes {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds that keep a broken client from holding a worker.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// 64 MiB, applied to the announced Content-Length and to the running total of a chunked body.
constexpr std::size_t kMaxBodyBytes = 64u << 20;
// Counted from the start of the connection and covering the whole exchange, so a route's delay and
// body_stall use it up too: once 30 s have passed, write_all sends nothing more.
constexpr auto kRequestDeadline = std::chrono::seconds(30);
constexpr auto kDrainDeadline = std::chrono::seconds(2);
// Serves both as the accept loop's poll interval and as the socket time-out, so it sets how soon a
// blocked thread looks at the stop flag again.
constexpr int kSocketWaitMs = 20;

// Folds only A to Z, independent of the locale: 'A' (65) + 32 gives 'a' (97). Other bytes must
// match exactly.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips spaces and tabs only, the optional white space allowed around a header value. The result
// is a view into the argument, so callers copy it before the buffer changes.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A status without its own text still gets a complete status line, for example "HTTP/1.1 418
// Status".
std::string_view reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// These deleters let unique_ptr release the OpenSSL objects on every way out, including the throws
// in the constructor.
struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
};
struct BioDeleter {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct X509Deleter {
  void operator()(X509* x) const noexcept { X509_free(x); }
};

}  // namespace

// With duplicate headers the first one sent wins; later ones can still be found in `headers`.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const FakeHeader& h : headers) {
    if (iequal(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// One context shared by all connections of a TLS fake. A plain fake leaves the pointer to it null,
// and serve() takes that as the sign to skip TLS.
struct HttpFake::Tls {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
};

// One accepted socket, plain or TLS. Every call gives up when the fake stops or the
// connection's deadline passes; the socket's own time-outs make blocking calls return often.
class HttpFake::Connection {
 public:
  Connection(int fd, SSL_CTX* ctx, const std::atomic<bool>& stop)
      : fd_(fd), stop_(stop), deadline_(Clock::now() + kRequestDeadline) {
    // 20 * 1000 is 20,000 microseconds. A blocked call then fails with EAGAIN, which the loops
    // below treat as a cue to check alive() and try again.
    timeval tv{0, kSocketWaitMs * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (ctx != nullptr) {
      ssl_.reset(SSL_new(ctx));
      if (ssl_) {
        // OpenSSL otherwise insists that a repeated SSL_write gets the same buffer address as the
        // call it repeats.
        SSL_set_mode(ssl_.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_fd(ssl_.get(), fd_);
      }
    }
  }
  // The only close of the descriptor: SSL_set_fd leaves ownership with the caller, so freeing ssl_
  // afterwards does not close it again.
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool alive() const { return !stop_ && Clock::now() < deadline_; }

  // The TLS handshake; a plain connection has none.
  bool handshake(bool tls) {
    if (!tls) return true;
    // If SSL_new failed, the connection is given up here; going on would make the later calls talk
    // plain text on a TLS port.
    if (!ssl_) return false;
    while (alive()) {
      const int rc = SSL_accept(ssl_.get());
      if (rc == 1) return true;
      if (!retry(rc)) return false;
    }
    return false;
  }

  // >0 bytes read, 0 at the end of the stream, -1 on failure or when giving up.
  long read_some(char* buf, std::size_t size) {
    while (alive()) {
      if (ssl_) {
        const int n = SSL_read(ssl_.get(), buf, static_cast<int>(size));
        if (n > 0) return n;
        const int err = SSL_get_error(ssl_.get(), n);
        // The peer's close_notify is the orderly end of a TLS stream. It has to be told apart
        // before retry(), which would report it as a failure.
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        if (!retry(n)) return -1;
      } else {
        const ssize_t n = ::recv(fd_, buf, size, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
      }
    }
    return -1;
  }

  // Sends the rest after partial writes until the view is empty. An empty `data` succeeds at once,
  // even when the deadline has passed.
  bool write_all(std::string_view data) {
    while (!data.empty() && alive()) {
      if (ssl_) {
        const int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
        } else if (!retry(n)) {
          return false;
        }
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE could end the whole test process.
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return false;
        }
      }
    }
    return data.empty();
  }

  // Ends our side and lets the client read to the end before the socket closes.
  void finish() {
    if (ssl_) {
      SSL_shutdown(ssl_.get());
    } else {
      ::shutdown(fd_, SHUT_WR);
    }
    // The drain gets at most 2 s and never extends the original deadline. Reading matters because
    // closing a socket with unread input can reset the connection and cost the client the end of
    // the response.
    deadline_ = std::min(deadline_, Clock::now() + kDrainDeadline);
    char buf[4096];
    while (read_some(buf, sizeof buf) > 0) {
    }
  }

 private:
  // True when the call only ran into the socket time-out or needs more handshake data.
  // SSL_get_error looks at the error queue, so it must run before the clear; the clear keeps old
  // entries from distorting the verdict on the next call.
  bool retry(int rc) {
    const int err = SSL_get_error(ssl_.get(), rc);
    ERR_clear_error();
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
  }

  int fd_;
  // Refers to the flag in HttpFake, which outlives the connection because stop() joins the
  // workers.
  const std::atomic<bool>& stop_;
  Clock::time_point deadline_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
};

HttpFake::HttpFake(FakeTransport transport) : transport_(transport) {
  if (transport_ == FakeTransport::tls) {
    const SelfSignedCertificate cert = make_self_signed_certificate();
    tls_ = std::make_unique<Tls>();
    tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
    // A memory BIO reads from the given buffer without copying it, so `cert` must stay alive until
    // both PEM reads are done.
    std::unique_ptr<BIO, BioDeleter> cert_bio(
        BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size())));
    std::unique_ptr<BIO, BioDeleter> key_bio(
        BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size())));
    std::unique_ptr<X509, X509Deleter> x509(
        cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
        key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // The null checks come first, so the two OpenSSL calls run only with valid objects. The
    // context takes its own references, and the local certificate and key may go at the end of
    // this block.
    if (!tls_->ctx || !x509 || !key || SSL_CTX_use_certificate(tls_->ctx.get(), x509.get()) != 1 ||
        SSL_CTX_use_PrivateKey(tls_->ctx.get(), key.get()) != 1) {
      throw std::runtime_error("HttpFake: TLS context set-up failed");
    }
    std::string dir = (std::filesystem::temp_directory_path() / "qel-http-fake-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so `dir` holds the real name afterwards and
    // parallel fakes get separate directories.
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("HttpFake: mkdtemp failed");
    cert_dir_ = dir;
    cert_file_ = cert_dir_ / "cert.pem";
    std::ofstream(cert_file_, std::ios::binary) << cert.cert_pem;
  }

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("HttpFake: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // any free port, so parallel tests never collide
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("HttpFake: bind/listen failed");
  }
  // Port 0 was requested; getsockname has since overwritten `addr` with the port the kernel chose.
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses the listening socket and the workers use tls_. Clients can
  // connect as soon as the constructor returns.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpFake::~HttpFake() {
  // Must come before the members are destroyed, as the threads use them and destroying a joinable
  // std::thread terminates the process.
  stop();
  if (!cert_dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(cert_dir_, ec);
  }
}

// The order matters: once the acceptor is joined, nobody polls the listening socket or adds
// workers, so the socket can be closed and the worker list is final. A second call finds nothing
// joinable, -1 and an empty list.
void HttpFake::stop() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // The handles are moved out so that the joins run without the lock; a worker may still need it
    // to record its request, and joining while holding it would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string HttpFake::base() const {
  return std::string(transport_ == FakeTransport::tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_);
}

// Wraps the fixed route in a handler that returns a fresh copy for each request, so serve() has a
// single kind of entry to deal with.
void HttpFake::set(const std::string& path, Route route) {
  set(path, Handler([route = std::move(route)](const RecordedRequest&) { return route; }));
}

void HttpFake::set(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier handler for the path. A request that has already copied the old one is
  // still answered by it.
  routes_[path] = std::move(handler);
}

HttpFake::Route HttpFake::redirect(int status, std::string location) {
  Route r;
  r.status = status;
  // The line carries its own "\r\n" because serve() adds only the blank line that ends the head.
  r.extra_headers = "Location: " + location + "\r\n";
  return r;
}

// Counts from the recorded requests, so paths without a route count too.
int HttpFake::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const RecordedRequest& r : requests_) n += r.path == path ? 1 : 0;
  return n;
}

int HttpFake::total_hits() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(requests_.size());
}

std::vector<RecordedRequest> HttpFake::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// True when the full time has passed, false when stopped. It sleeps in slices of at most 10 ms, so
// 25 ms becomes roughly 10, 10 and 5, with the flag checked between them.
bool HttpFake::sleep_unless_stopped(std::chrono::milliseconds duration) const {
  const auto until = Clock::now() + duration;
  while (!stop_) {
    const auto now = Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(until - now, std::chrono::milliseconds(10)));
  }
  return false;
}

void HttpFake::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The time-out lets the loop see the stop flag when no client comes; an interrupted or failed
    // poll is simply tried again.
    if (::poll(&p, 1, kSocketWaitMs) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // Taken because stop() swaps the list under the same mutex. Finished workers stay in it until
    // then.
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {

// Reads a request from `conn` into `out`; false when the request is incomplete or malformed.
template <class Conn>
class RequestReader {
 public:
  explicit RequestReader(Conn& conn) : conn_(conn) {}

  bool read(RecordedRequest& out) {
    std::size_t head_end = 0;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      // The size is checked before reading, so the buffer can pass the limit by one chunk of up to
      // 16 KiB. A client that closes early also ends here.
      if (buf_.size() > kMaxHeadBytes || !more()) return false;
    }
    std::string_view head(buf_.data(), head_end);
    // Skips the blank line. Bytes already received beyond it stay in buf_ as the start of the
    // body.
    pos_ = head_end + 4;

    auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
    // "/a?x=1" and the path "/a".
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
    out.method = std::string(request_line.substr(0, sp1));
    out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    out.path = out.target.substr(0, out.target.find('?'));
    // `head` excludes the final "\r\n\r\n", so the last header line has no line end and find()
    // returns npos, which ends the loop after that line. A request without headers skips the loop.
    while (line_end != std::string_view::npos) {
      const auto start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string_view line = head.substr(
          start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return false;
      out.headers.push_back(FakeHeader{std::string(trim(line.substr(0, colon))),
                                       std::string(trim(line.substr(colon + 1)))});
    }

    // Clients that send this header hold the body back until the interim answer arrives, so it has
    // to go out before the body is read.
    if (const auto expect = out.header("Expect"); expect && iequal(*expect, "100-continue")) {
      if (!conn_.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
    // Checked before Content-Length, so chunked framing wins when both are present.
    if (const auto te = out.header("Transfer-Encoding"); te && iequal(*te, "chunked")) {
      return read_chunked(out.body);
    }
    // Stays 0 without a Content-Length header, which gives an empty body instead of waiting for
    // the peer to close.
    std::size_t length = 0;
    if (const auto cl = out.header("Content-Length")) {
      const auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
      // The whole value must be a decimal number: "12x" stops early and is refused, and so is a
      // number too large for size_t.
      if (ec != std::errc() || end != cl->data() + cl->size() || length > kMaxBodyBytes)
        return false;
    }
    if (!need(length)) return false;
    out.body = buf_.substr(pos_, length);
    return true;
  }

 private:
  bool more() {
    char chunk[16384];
    const long n = conn_.read_some(chunk, sizeof chunk);
    // End of stream and failure count the same here, since more bytes were needed to complete the
    // request.
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // At least `n` unread bytes buffered.
  bool need(std::size_t n) {
    // pos_ never passes the end of buf_, so the unsigned subtraction cannot wrap.
    while (buf_.size() - pos_ < n) {
      if (!more()) return false;
    }
    return true;
  }

  // Returns the line without its "\r\n" and moves pos_ past it. It gives up once more than 1024
  // unread bytes hold no line end.
  bool read_line(std::string& line) {
    std::size_t end;
    while ((end = buf_.find("\r\n", pos_)) == std::string::npos) {
      if (buf_.size() - pos_ > 1024 || !more()) return false;
    }
    line = buf_.substr(pos_, end - pos_);
    pos_ = end + 2;
    return true;
  }

  // Joins the chunks into `body`: "5\r\nhello\r\n0\r\n\r\n" yields "hello".
  bool read_chunked(std::string& body) {
    for (;;) {
      std::string line;
      if (!read_line(line)) return false;
      std::size_t size = 0;
      // Sizes are hexadecimal, so "1a" means 26 bytes. Parsing may stop before the end of the
      // line, which lets a chunk extension after the size pass unread.
      const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
      // `body` never exceeds the limit, so the subtraction cannot wrap, and comparing this way
      // avoids overflow from a huge `size`.
      if (ec != std::errc() || end == line.data() || size > kMaxBodyBytes - body.size())
        return false;
      if (size == 0) {
        // Trailers, then the blank line.
        do {
          if (!read_line(line)) return false;
        } while (!line.empty());
        return true;
      }
      // The extra 2 bytes are the line end after the chunk's data; they are skipped and not
      // appended.
      if (!need(size + 2)) return false;
      body.append(buf_, pos_, size);
      pos_ += size + 2;
    }
  }

  Conn& conn_;
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace

void HttpFake::serve(int fd) {
  Connection conn(fd, tls_ ? tls_->ctx.get() : nullptr, stop_);
  if (!conn.handshake(tls_ != nullptr)) return;
  RecordedRequest request;
  if (!RequestReader<Connection>(conn).read(request)) return;

  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the handler runs and before anything is sent, so a client that has its
    // answer already finds the request in hits() and requests().
    requests_.push_back(request);
    // The handler is copied so that it can run after the lock is released; it may then call set()
    // or hits() on this fake without deadlock.
    if (auto it = routes_.find(request.path); it != routes_.end()) handler = it->second;
  }
  Route route;
  if (handler) {
    route = handler(request);
  } else {
    route.status = 404;
    route.body = "not found";
  }
  if (route.before_response) route.before_response();
  // Returning early closes the socket without a response, which the client sees as a dropped
  // connection.
  if (route.delay.count() > 0 && !sleep_unless_stopped(route.delay)) return;

  std::string head =
      "HTTP/1.1 " + std::to_string(route.status) + " " + std::string(reason(route.status)) + "\r\n";
  // An override larger than the body, such as 100 announced for 10 sent, makes the client see the
  // stream end too soon.
  head += "Content-Length: " + std::to_string(route.content_length.value_or(route.body.size())) +
          "\r\n";
  head += "Connection: close\r\n" + route.extra_headers + "\r\n";
  if (!conn.write_all(head)) return;
  if (route.body_stall.count() > 0 && !sleep_unless_stopped(route.body_stall)) return;
  // A HEAD answer keeps the Content-Length of the body it leaves out; mid_body does not run for
  // it.
  if (request.method != "HEAD") {
    const std::string_view body = route.body;
    // Rounds down: 5 bytes go out as 2 and 3. With an empty body both writes do nothing, yet
    // mid_body still runs.
    const std::size_t half = body.size() / 2;
    if (!conn.write_all(body.substr(0, half))) return;
    if (route.mid_body) route.mid_body();
    if (!conn.write_all(body.substr(half))) return;
  }
  conn.finish();
}

}  // namespace qel::test_fakes
