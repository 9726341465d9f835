// A tiny HTTP/1.1 server on 127.0.0.1 standing in for the model hub: one thread per connection,
// one response per connection, routes by exact path, and a request count per path.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace glintocr::testing {

// The constructor binds the socket and starts the acceptor thread, which gives each accepted
// connection a worker thread that runs serve() and then closes the descriptor. mutex_ guards
// routes_, hits_ and workers_; listen_fd_ and port_ are set before the acceptor starts and stay
// unchanged, so they are read without it.
class LoopbackHub {
 public:
  struct Route {
    int status = 200;
    std::string body;
    std::optional<std::size_t> content_length;  // announce more than is sent to cut the body short
    std::string extra_headers;                  // each ending in "\r\n"
    std::chrono::milliseconds delay{0};         // before the response starts
    std::function<void()> before_response;      // after the request has been read
    std::function<void()> mid_body;             // after the first half of the body went out
  };

  LoopbackHub() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;  // any free port, so parallel tests never collide
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("bind/listen failed");
    }
    // Port 0 was bound, so the port the kernel picked has to be read back before base() can name
    // it.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last and in the body, when the members that accept_loop() uses are already built and
    // the socket listens.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackHub() {
    // The acceptor is joined first, so no worker is added after the swap below and the descriptor
    // is not polled once closed. The workers are joined outside the lock because serve() takes
    // mutex_ itself; joining while holding it could deadlock.
    stop_ = true;
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  LoopbackHub(const LoopbackHub&) = delete;
  LoopbackHub& operator=(const LoopbackHub&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }

  // Unknown paths are counted too, and a path that was never requested gives 0 without adding an
  // entry.
  int hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }

  int total_hits() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [path, count] : hits_) n += count;
    return n;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long a set stop_ can go unnoticed when no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  static void send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
      // hung up into an error return instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  void serve(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const auto first = request.find(' ');
    const auto second = request.find(' ', first + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from 4: "/a".
    const std::string path = request.substr(first + 1, second - first - 1);

    Route route;
    bool found = false;
    {
      std::lock_guard lock(mutex_);
      // Counted before the response goes out, so a client that has its answer can rely on the
      // count.
      ++hits_[path];
      if (auto it = routes_.find(path); it != routes_.end()) {
        // A copy, so that the callbacks and the delay run without the lock and a callback may call
        // set() or hits().
        route = it->second;
        found = true;
      }
    }
    if (!found) {
      route.status = 404;
      route.body = "not found";
    }
    if (route.before_response) route.before_response();
    if (route.delay.count() > 0) std::this_thread::sleep_for(route.delay);

    std::string head = "HTTP/1.1 " + std::to_string(route.status) + " Status\r\n";
    head += "Content-Length: " + std::to_string(route.content_length.value_or(route.body.size())) + "\r\n";
    head += "Connection: close\r\n" + route.extra_headers + "\r\n";
    send_all(fd, head.data(), head.size());
    // A 5-byte body goes out as 2 and 3 bytes. With an empty body both sends do nothing, but
    // mid_body still runs.
    const std::size_t half = route.body.size() / 2;
    send_all(fd, route.body.data(), half);
    if (route.mid_body) route.mid_body();
    send_all(fd, route.body.data() + half, route.body.size() - half);
    ::shutdown(fd, SHUT_WR);
    // Let the client read to the end before the socket closes.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  std::vector<std::thread> workers_;
};

}  // namespace glintocr::testing
