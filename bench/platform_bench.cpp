// What a hostile platform answer costs the client: an 8 MiB body of empty objects (the shape
// that once took hundreds of megabytes) sent as the answer of each platform request, and the
// same shape within the size limit read by each record reader. Prints each outcome and the
// growth of the process's peak resident memory; fails when a growth reaches 10 MB. The server
// is a forked child, so its buffers are not counted.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "build_info.hpp"
#include "qel/platform/requests.hpp"
#include "qel/platform/wire.hpp"

namespace {

using namespace qel::platform;

constexpr long kLimitKiB = 10 * 1000;  // 10 MB

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

// The growth of the peak resident set over `work`, in KiB (the peak is reset first).
long peak_growth_kib(const std::function<void()>& work) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before = status_kib("VmRSS:");
  work();
  return status_kib("VmHWM:") - before;
}

std::string hostile_body(std::size_t bytes) {
  std::string body = "[{}";
  body.reserve(bytes + 4);
  while (body.size() + 3 < bytes) body += ",{}";
  body += "]";
  return body;
}

// A loopback server in a child process: every request gets `status` and `body`.
pid_t serve(int listener, const std::string& body) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) _exit(0);
    char buf[65536];
    (void)read(fd, buf, sizeof buf);  // the request (small); its rest is not needed
    std::string out = head + body;
    for (std::size_t sent = 0; sent < out.size();) {
      const ssize_t n = write(fd, out.data() + sent, out.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    close(fd);
  }
}

}  // namespace

int main() {
  qel::bench::print_build_info(stdout);
  signal(SIGPIPE, SIG_IGN);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 2;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const pid_t server = serve(listener, hostile_body(8u << 20));
  close(listener);

  bool ok = true;
  auto report = [&](const char* what, long kib, const std::string& outcome) {
    std::printf("%-44s peak growth %6ld KiB  %s\n", what, kib, outcome.c_str());
    if (kib >= kLimitKiB) ok = false;
  };
  auto text = [](const auto& result) -> std::string {
    if (result) return "accepted";
    if constexpr (std::is_same_v<std::decay_t<decltype(result.error())>, PlatformError>) {
      return platform_error_text(result.error());
    } else {
      return "refused: " + result.error().message();
    }
  };

  const auto account = new_account_client(base);
  const auto domain = new_domain_client(base);
  std::string outcome;
  long kib = peak_growth_kib([&] {
    outcome = text(start_native_sign_in(account, native_start_request("s", "c", ""), nullptr));
  });
  report("8 MiB answer to the sign-in start", kib, outcome);
  kib = peak_growth_kib([&] {
    outcome = text(poll_native_complete(account, native_complete_request("f", "v"), nullptr));
  });
  report("8 MiB answer to the completion poll", kib, outcome);
  kib = peak_growth_kib(
      [&] { outcome = text(revoke_current_session(account, "dc_bench", nullptr)); });
  report("8 MiB answer to the session list", kib, outcome);
  kib = peak_growth_kib([&] {
    outcome = text(cloud_dictate(domain, "dc_bench", std::vector<std::uint8_t>(16, 0), std::nullopt,
                                 1000, nullptr));
  });
  report("8 MiB answer to the cloud transcription", kib, outcome);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);

  // Within the limit: the readers build only what the records know.
  const std::string within = hostile_body(kRecordBodyLimitBytes - 1);
  const std::string wrapped = R"({"x":)" + hostile_body(kRecordBodyLimitBytes - 16) + "}";
  kib = peak_growth_kib([&] { outcome = text(parse_session_list(within)); });
  report("1 MiB of [{},...] as a session list", kib, outcome);
  kib = peak_growth_kib([&] { outcome = text(parse_completion_value(within)); });
  report("1 MiB of [{},...] as a completion", kib, outcome);
  kib = peak_growth_kib([&] { outcome = text(parse_native_start(wrapped)); });
  report("1 MiB unknown member of a start answer", kib, outcome);
  const std::string sessions = R"({"sessions":)" + hostile_body(kRecordBodyLimitBytes - 16) + "}";
  kib = peak_growth_kib([&] { outcome = text(parse_session_list(sessions)); });
  report("1 MiB of empty session entries", kib, outcome);

  std::printf("%s\n", ok ? "every growth below 10 MB" : "a growth reached 10 MB");
  return ok ? 0 : 1;
}
