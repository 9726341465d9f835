// A small HTTP/1.1 server on 127.0.0.1 for tests: scripted responses by path, every request
// recorded, optional TLS with a self-signed certificate made at start. One thread per
// connection, one response per connection; every wait is bounded and the destructor stops it
// all (also a response still waiting out its delay).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qel::test_fakes {

struct FakeHeader {
  std::string name;
  std::string value;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::vector<FakeHeader> headers;
  std::string body;  // Content-Length or chunked body, decoded

  // First header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

enum class FakeTransport : std::uint8_t { plain, tls };

class HttpFake {
 public:
  struct Route {
    int status = 200;
    std::string body;
    std::optional<std::size_t> content_length;  // announce more than is sent to cut the body short
    std::string extra_headers;                  // raw lines, each ending in "\r\n"
    std::chrono::milliseconds delay{0};         // before the response starts; cut short by stop
    std::function<void()> before_response;      // after the request has been read
    std::function<void()> mid_body;             // after the first half of the body went out
    std::chrono::milliseconds body_stall{
        0};  // after the head, before any body byte; cut short by stop
  };
  using Handler = std::function<Route(const RecordedRequest&)>;

  // Throws std::runtime_error when it cannot listen (or, for TLS, cannot make its certificate).
  explicit HttpFake(FakeTransport transport = FakeTransport::plain);
  ~HttpFake();
  HttpFake(const HttpFake&) = delete;
  HttpFake& operator=(const HttpFake&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base() const;
  // The PEM certificate of a TLS fake (valid for 127.0.0.1 and localhost), for a client's CA
  // option; empty for a plain one.
  const std::filesystem::path& certificate_file() const { return cert_file_; }

  // Routes match the request's path exactly; unknown paths get 404 "not found".
  void set(const std::string& path, Route route);
  void set(const std::string& path, Handler handler);

  // A route that answers with `status` and a Location header.
  static Route redirect(int status, std::string location);

  int hits(const std::string& path) const;
  int total_hits() const;
  std::vector<RecordedRequest> requests() const;
  // Connections accepted, also those that never sent a whole request (a refused TLS handshake).
  int connections() const { return connections_.load(); }

  // Stops accepting, ends delays and open connections, joins every thread. Idempotent.
  void stop();

 private:
  struct Tls;
  class Connection;

  void accept_loop();
  void serve(int fd);
  bool sleep_unless_stopped(std::chrono::milliseconds duration) const;

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  FakeTransport transport_;
  std::unique_ptr<Tls> tls_;
  std::filesystem::path cert_dir_, cert_file_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace qel::test_fakes
