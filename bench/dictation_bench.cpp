// Dictation figures: the time from the second press to the first byte of the upload for 10 s
// and 60 s of recorded speech, the WAV encoding of such recordings, and the memory a 10-minute
// recording holds. The session runs as in the program (toggle task, finish, configuration job,
// upload on the net client) against a fake microphone filled at once and a loopback listener that
// notes when the request's first byte arrives; the credential store is the in-memory one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app_state.hpp"
#include "app/core/services.hpp"
#include "app/dictation/dictation.hpp"
#include "app/dictation/recorder.hpp"
#include "build_info.hpp"
#include "qel/core/audio.hpp"
#include "qel/os/fakes/clipboard.hpp"
#include "qel/os/fakes/credential_store.hpp"
#include "qel/os/fakes/input.hpp"
#include "qel/os/fakes/microphone.hpp"
#include "qel/shell/headless.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qel::app;

constexpr std::uint32_t kRate = 48000;  // the virtual microphone's and a usual device's format
constexpr std::uint16_t kChannels = 2;
// 48000 / 50 = 960 frames, or 1920 interleaved floats with two channels; the loops below count 50
// blocks to the second.
constexpr std::size_t kBlockFrames = kRate / 50;  // 20 ms blocks, as PulseAudio delivers them

// Speech-like test signal: a few partials with a slow envelope, never silent for long.
std::vector<float> block(std::size_t index) {
  std::vector<float> out(kBlockFrames * kChannels);
  for (std::size_t i = 0; i < kBlockFrames; ++i) {
    // Time runs from the start of the recording, not of the block, so neighbouring blocks join
    // without a jump: block 1 starts at 960 / 48000 = 0.02 s.
    const double t = static_cast<double>(index * kBlockFrames + i) / kRate;
    // The envelope moves between 0.05 and 0.55 and the partials' weights add up to 1, so samples
    // stay within -0.55 to 0.55 and never clip.
    const double env = 0.3 + 0.25 * std::sin(2 * M_PI * 3.1 * t);
    const double v =
        env * (0.6 * std::sin(2 * M_PI * 180 * t) + 0.3 * std::sin(2 * M_PI * 720 * t) +
               0.1 * std::sin(2 * M_PI * 2300 * t));
    for (std::uint16_t c = 0; c < kChannels; ++c) out[i * kChannels + c] = static_cast<float>(v);
  }
  return out;
}

// Accepts connections; for each, notes when its first byte arrives, reads the request whole
// and answers a transcript.
class FirstByteServer {
 public:
  FirstByteServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the kernel pick a free one; getsockname reads it back for
    // base().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket already listens and port_ is known, so a client may connect as
    // soon as the constructor returns.
    thread_ = std::thread([this] { loop(); });
  }
  ~FirstByteServer() {
    // The loop sees the flag after at most one 20 ms poll when idle. The socket is closed after
    // the join, since the thread may still be polling it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The first-byte instant of request `n` (1-based), once it has come.
  std::optional<Clock::time_point> first_byte(std::size_t n) const {
    // The server thread appends to this vector and may move its storage while doing so. n must be
    // at least 1, because n - 1 is the index.
    std::lock_guard lock(mutex_);
    if (first_bytes_.size() < n) return std::nullopt;
    return first_bytes_[n - 1];
  }
  std::size_t answered() const { return answered_.load(); }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout brings the loop back to stop_ regularly; a plain accept would block with
      // no client and the destructor's join would hang.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) serve(c);
    }
  }
  void serve(int c) {
    std::string request;
    char buf[1 << 16];
    std::optional<Clock::time_point> first;
    // npos stands for a length not known yet, so reading goes on until the headers are complete
    // and the real size replaces it.
    std::size_t need = std::string::npos;
    while (request.size() < need) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      // Taken straight after the first recv returns, before any parsing, so the server's own work
      // does not enter the figure.
      if (!first) first = Clock::now();
      request.append(buf, static_cast<std::size_t>(n));
      // The whole text so far is searched, as the blank line may be split between two reads.
      const auto end = request.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        // The name with its colon and space is 16 characters, so the number starts at at + 16, and
        // stoul stops at the line's end. With the blank line at 200 and a length of 1000, need
        // becomes 200 + 4 + 1000 = 1204. Without the header the body counts as empty.
        const auto at = request.find("Content-Length: ");
        const std::size_t length =
            at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
        need = end + 4 + length;
      }
    }
    // Only the upload counts; the live session's WebSocket handshake is refused, so the finish
    // falls back to the upload as it does when the realtime session brings no text.
    const bool upload = request.starts_with("POST /v1/audio/transcriptions ");
    const std::string body =
        upload ? R"({"text":"bench transcript"})" : R"({"message":"not here"})";
    const std::string answer =
        std::string(upload ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
    // Published only after the answer has been sent, instant first and counter second, so
    // answered() reaching n means first_byte(n) has a value. The delay does not distort the
    // figure, because the instant was noted on arrival.
    if (upload && first) {
      std::lock_guard lock(mutex_);
      first_bytes_.push_back(*first);
      ++answered_;
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> answered_{0};
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> first_bytes_;
  std::thread thread_;
};

template <class Pred>
bool wait_until(qel::shell::HeadlessShell& shell, Pred done,
                std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The shell's work advances through pump() on the calling thread, so waiting must keep pumping;
  // a plain sleep would stall the session. The 200 us pause limits how finely the end of a wait is
  // seen, which touches the delivery time but not the first-byte instant, taken on the server's
  // thread.
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    shell.pump();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double min, median, max;
};
// Sorts its own copy. The list must not be empty, which main ensures with at least one run; for an
// even count the median is the upper middle value, the third smallest of four.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

void press_to_first_byte(int runs) {
  auto shell = qel::shell::HeadlessShell::create();
  auto microphone = std::make_shared<qel::os::FakeMicrophone>();
  auto store = std::make_shared<qel::os::MemoryCredentialStore>();
  (void)store->write("kestrune-qel", "whisper-key", "sk-bench-key");
  Services services;
  services.clipboard = std::make_shared<qel::os::FakeClipboard>();
  services.input = std::make_shared<qel::os::FakeInput>();
  services.credentials = store;
  services.microphone = microphone;
  attach_services(*shell, services);
  // Must exist before the settings are filled in, since its port is part of the base address.
  FirstByteServer server;
  AppStateInit init;
  init.settings.voice_base_url = server.base();
  init.settings.auto_paste = false;  // typing waits 35 ms a chunk; not part of this figure
  register_app_state(shell, std::make_shared<AppState>(std::move(init)));
  AppState& state = app_state(shell);

  std::printf("\nsecond press -> first byte of the upload (%u Hz, %u channels, %d runs each)\n",
              kRate, kChannels, runs);
  // Runs on across both lengths and all runs, because the server numbers its uploads from its
  // start and never resets.
  std::size_t requests = 0;
  for (int seconds : {10, 60}) {
    std::vector<double> first_byte, total;
    for (int run = 0; run < runs; ++run) {
      toggle_dictation(shell, Typing::Allowed);
      // The start has to be over as well as the state changed: a second press while the session is
      // still busy would not measure a finish.
      if (!wait_until(*shell, [&] {
            return state.voice_state.get() == VoiceState::Recording && !state.dictation_busy.load();
          })) {
        std::fprintf(stderr, "the recording did not start\n");
        std::exit(1);
      }
      // 500 blocks for 10 s and 3000 for 60 s, handed over at once instead of in real time.
      const std::size_t blocks = static_cast<std::size_t>(seconds) * 50;
      for (std::size_t b = 0; b < blocks; ++b) {
        const auto samples = block(b);
        microphone->deliver(qel::os::SampleBlock(std::span<const float>(samples)));
      }
      // Before the toggle, so that the work done inside the call itself counts.
      const auto pressed = Clock::now();
      toggle_dictation(shell, Typing::Allowed);
      ++requests;
      // The first wait ends with the byte's arrival, the second when the transcript is answered
      // and the session is idle again. Without the second, the next run's press could fall into
      // this one.
      if (!wait_until(*shell, [&] { return server.first_byte(requests).has_value(); }) ||
          !wait_until(*shell, [&] {
            return !state.dictation_busy.load() && server.answered() == requests;
          })) {
        std::fprintf(stderr, "the upload did not arrive\n");
        std::exit(1);
      }
      // Both instants come from the same steady clock, so they may be subtracted although
      // different threads took them.
      first_byte.push_back(ms(*server.first_byte(requests) - pressed));
      total.push_back(ms(Clock::now() - pressed));
    }
    const Stats f = stats(first_byte), t = stats(total);
    std::printf(
        "  %2d s of speech: first byte min %.2f ms, median %.2f ms, max %.2f ms;"
        " until delivered median %.2f ms\n",
        seconds, f.min, f.median, f.max, t.median);
  }
  // Done while the shell, the services and the server are still alive; state must not be used
  // afterwards.
  unregister_app_state(shell);
}

void encode_times(int runs) {
  std::printf("\nWAV encoding of the recording (16 kHz mono, %d runs each)\n", runs);
  for (int seconds : {10, 60}) {
    CapturedAudio audio{SampleChunks(chunk_samples_for(kRate, kChannels)), kRate, kChannels};
    std::vector<float> whole;
    for (std::size_t b = 0; b < static_cast<std::size_t>(seconds) * 50; ++b) {
      const auto s = block(b);
      // The same samples go into the chunked store and into one plain vector, so the two encoders
      // get equal input: 960,000 floats for 10 s.
      audio.samples.append(s);
      whole.insert(whole.end(), s.begin(), s.end());
    }
    std::vector<double> chunked, contiguous;
    for (int run = 0; run < runs; ++run) {
      auto t0 = Clock::now();
      auto wav = encode_recording_wav_16k(audio);
      // Ends the first measurement and starts the second; the comparison comes after t2 and is in
      // neither.
      auto t1 = Clock::now();
      auto wav2 = qel::core::encode_wav_16k(whole, kChannels, kRate);
      auto t2 = Clock::now();
      // The encodings must match byte for byte, otherwise the two times would not describe the
      // same work.
      if (!wav || !wav2 || *wav != *wav2) {
        std::fprintf(stderr, "encodings differ\n");
        std::exit(1);
      }
      chunked.push_back(ms(t1 - t0));
      contiguous.push_back(ms(t2 - t1));
    }
    std::printf(
        "  %2d s: chunked %.2f ms median (min %.2f), contiguous encode_wav_16k %.2f ms median\n",
        seconds, stats(chunked).median, stats(chunked).min, stats(contiguous).median);
  }
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The text after the six characters of the label is blanks, a number and its unit; stol skips
    // the blanks and stops at the unit. The result is in KiB, or -1 when no such line is found.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void ten_minute_memory() {
  constexpr int kMinutes = 10;
  // 30,000 blocks, so 57.6 million floats or about 219.7 MiB of samples.
  const std::size_t blocks = kMinutes * 60 * 50;
  const long before = rss_kib();
  SampleBuffer buffer(chunk_samples_for(kRate, kChannels));
  // One block is repeated, as the memory depends on the number of samples and not on their values.
  const auto one = block(0);
  for (std::size_t b = 0; b < blocks; ++b) {
    on_input_samples(buffer, qel::os::SampleBlock(std::span<const float>(one)));
  }
  const long after = rss_kib();
  std::size_t reserved = 0;
  // Capacity, not size, so the unused end of a chunk counts as reserved too.
  for (const auto& c : buffer.samples.chunks()) reserved += c.capacity() * sizeof(float);
  const std::size_t used = buffer.samples.size() * sizeof(float);
  // What a single growing vector would hold at this length: the capacity it doubled to.
  std::size_t doubling = 1;
  while (doubling < buffer.samples.size()) doubling *= 2;
  // For 57.6 million samples the doubling stops at 2^26 = 67,108,864, which is 256 MiB.
  std::printf("\n%d-minute recording at %u Hz x %u (f32)\n", kMinutes, kRate, kChannels);
  std::printf("  samples %.1f MiB, chunks reserve %.1f MiB, process RSS grew %.1f MiB\n",
              used / 1048576.0, reserved / 1048576.0, (after - before) / 1024.0);
  std::printf("  (one doubling vector would reserve %.1f MiB and copy everything at each growth)\n",
              doubling * sizeof(float) / 1048576.0);

  CapturedAudio audio{SampleChunks(), kRate, kChannels};
  // Moved, not copied: a second copy of the recording would show up in the memory measured next.
  audio.samples = std::move(buffer.samples);
  // A new baseline, so the last figure covers the encode alone. It is the resident size after the
  // encode, with the WAV still held, and not the highest point during it.
  const long before_encode = rss_kib();
  const auto t0 = Clock::now();
  auto wav = encode_recording_wav_16k(audio);
  const auto t1 = Clock::now();
  std::printf("  its WAV: %.1f MiB in %.1f ms; RSS during the encode grew %.1f MiB more\n",
              wav ? wav->size() / 1048576.0 : 0.0, ms(t1 - t0),
              (rss_kib() - before_encode) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  // Text that is no number gives 0, which is raised to 1, so stats() never gets an empty list.
  if (argc > 1) runs = std::max(1, std::atoi(argv[1]));
  qel::bench::print_build_info(stdout);
  press_to_first_byte(runs);
  encode_times(runs);
  ten_minute_memory();
  return 0;
}
