// Live dictation figures: the client's latency from a confirmed segment to its first keystroke,
// and the time from the second press to the end of the realtime session with a service that
// answers at once. The session runs as in the program (toggle task, live start, audio pump,
// realtime session on the WebSocket client, worker, live stop) against the loopback realtime
// fake, a fake microphone and an input service that notes when each keystroke batch arrives.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app_state.hpp"
#include "app/core/services.hpp"
#include "app/dictation/dictation.hpp"
#include "app/dictation/realtime_live.hpp"
#include "build_info.hpp"
#include "qel/os/fakes/clipboard.hpp"
#include "qel/os/fakes/credential_store.hpp"
#include "qel/os/fakes/microphone.hpp"
#include "qel/shell/headless.hpp"
#include "qel/test_fakes/realtime_fake.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qel::app;
namespace fakes = qel::test_fakes;

// Notes the time of every type_text call.
class TimedInput final : public qel::os::InputService {
 public:
  // One type_text call: the moment it arrived and its own copy of the text, since the view passed
  // in need not outlive the call.
  struct Batch {
    Clock::time_point at;
    std::string text;
  };
  // Every injector writes into the batches_ of the TimedInput that created it, through a plain
  // reference, so that object has to outlive its injectors.
  class Injector final : public qel::os::InputInjector {
   public:
    explicit Injector(TimedInput& owner) : owner_(owner) {}
    qel::Result<void> type_text(std::string_view utf8) override {
      // The clock is read with the lock held, so the order of batches_ is also the order of the
      // times, even with calls from several threads.
      std::lock_guard lock(owner_.mutex_);
      owner_.batches_.push_back({Clock::now(), std::string(utf8)});
      return {};
    }
    qel::Result<void> key(qel::os::Key, qel::os::KeyAction) override { return {}; }
    // Reports that no modifier is down, so typing has no held key to wait for.
    qel::Result<bool> modifiers_held() override { return false; }
    qel::Result<qel::os::PointerPosition> pointer_position() override {
      return qel::os::PointerPosition{};
    }
    qel::Result<void> move_pointer(int, int) override { return {}; }
    qel::Result<void> wheel(int) override { return {}; }

   private:
    TimedInput& owner_;
  };

  qel::Result<std::unique_ptr<qel::os::InputInjector>> create_injector() override {
    return std::unique_ptr<qel::os::InputInjector>(std::make_unique<Injector>(*this));
  }
  // Returns a copy made under the lock, so callers can index it while typing goes on elsewhere.
  std::vector<Batch> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::string typed() const {
    std::string out;
    // Goes through batches() and takes no lock of its own: mutex_ is not recursive, and locking it
    // twice on one thread would be undefined behaviour.
    for (const auto& b : batches()) out += b.text;
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Batch> batches_;
};

// Pumps the shell on the calling thread between checks, so work queued for that thread can
// progress while the bench waits. The condition is tested before the deadline, and one that
// already holds returns true without a pump. The sleep makes anything timed by the return itself
// coarse by about 100 microseconds.
template <class Pred>
bool wait_until(qel::shell::HeadlessShell& shell, Pred done,
                std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    shell.pump();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  // std::exit does not unwind the stack, so a Desk local to the caller is not destroyed on this
  // path.
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double min, median, max;
};
// Takes a copy because it sorts, and needs at least one value. With an even count the median is
// the upper of the two middle values: for 28 samples it is v[14], the fifteenth.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// 0.2 s of a 440 Hz tone at 48 kHz stereo.
std::vector<float> tone() {
  // 9600 frames of two interleaved samples; at 440 Hz that is exactly 88 cycles.
  std::vector<float> out(9600 * 2);
  for (std::size_t i = 0; i < 9600; ++i) {
    const float v = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 48000.0));
    out[2 * i] = out[2 * i + 1] = v;
  }
  return out;
}

// The program's state with fake services around it. The destructor unregisters the state in its
// body, before any member is destroyed, so the shell, the input service and the loopback fake
// still exist at that point.
struct Desk {
  std::shared_ptr<qel::shell::HeadlessShell> shell = qel::shell::HeadlessShell::create();
  std::shared_ptr<qel::os::FakeMicrophone> microphone = std::make_shared<qel::os::FakeMicrophone>();
  std::shared_ptr<TimedInput> input = std::make_shared<TimedInput>();
  fakes::RealtimeFake fake;

  Desk() {
    auto store = std::make_shared<qel::os::MemoryCredentialStore>();
    (void)store->write("kestrune-qel", "whisper-key", "sk-bench-key");
    Services services;
    services.clipboard = std::make_shared<qel::os::FakeClipboard>();
    services.input = input;
    services.credentials = store;
    services.microphone = microphone;
    attach_services(*shell, services);
    AppStateInit init;
    // The fake's own address becomes the voice service address, and it has to be in init before
    // the AppState is built from it.
    init.settings.voice_base_url = fake.base();
    init.settings.auto_paste = true;
    register_app_state(shell, std::make_shared<AppState>(std::move(init)));
  }
  ~Desk() { unregister_app_state(shell); }
  AppState& state() { return app_state(shell); }

  void start_recording() {
    toggle_dictation(shell, Typing::Allowed);
    // Recording alone is not enough: the busy flag must also have cleared, so that the start has
    // finished before audio is delivered or a second toggle is sent.
    if (!wait_until(*shell, [&] {
          return state().voice_state.get() == VoiceState::Recording &&
                 !state().dictation_busy.load();
        })) {
      die("the recording did not start");
    }
    const auto samples = tone();
    (void)microphone->deliver(qel::os::SampleBlock(std::span<const float>(samples)));
  }
};

void segment_to_keystroke(int segments) {
  Desk desk;
  desk.start_recording();
  // An append message at the fake proves that the path from microphone to service is open, so
  // connection time stays out of the first latency.
  if (!desk.fake.wait_messages("input_audio_buffer.append", 1, std::chrono::seconds(10))) {
    die("no audio reached the service");
  }
  std::printf("\nconfirmed segment -> its first keystroke (%d segments, one session)\n", segments);
  std::vector<double> latency;
  std::string expected;
  for (int i = 0; i < segments; ++i) {
    const std::string id = "item" + std::to_string(i);
    // The words stay five characters long for every index below 9000, which keeps the segments
    // comparable.
    const std::string word = "w" + std::to_string(1000 + i);
    // The count before sending is also the index of the first batch this segment will add: with
    // two batches noted so far, its first is batches()[2]. That relies on the previous segment
    // having been typed whole.
    const std::size_t before = desk.input->batches().size();
    // Read before act, so the fake's sending time is inside the measured span.
    const auto sent = Clock::now();
    desk.fake.act({fakes::realtime_action::Send{fakes::realtime_message::committed(id)},
                   fakes::realtime_action::Send{fakes::realtime_message::completed(id, word)}});
    if (!wait_until(*desk.shell, [&] { return desk.input->batches().size() > before; })) {
      die("the segment was not typed");
    }
    // Uses the time stored by the injector, not the time wait_until returned, so the polling
    // interval does not add to the latency.
    latency.push_back(ms(desk.input->batches()[before].at - sent));
    // Segments after the first are expected with a space in front, so two of them give "w1000
    // w1001".
    expected += (i == 0 ? "" : " ") + word;
    // The rest of the segment (35 ms after each four characters) before the next one.
    if (!wait_until(*desk.shell, [&] { return desk.input->typed() == expected; })) {
      die("the segment was not typed whole");
    }
    // type_text also pauses 35 ms after its last batch (holding the delivery's turn): let that
    // pass, so each figure is the client's own part.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  const Stats s = stats(latency);
  std::printf(
      "  send call at the fake -> first keystroke batch: min %.2f ms, median %.2f ms, max %.2f "
      "ms\n  (includes the fake's own send and the loopback hop; the delivery's 35 ms pauses "
      "come after each batch and are not counted)\n",
      s.min, s.median, s.max);
  // Stops the session and waits for it to settle before Desk is torn down. The figures are already
  // printed, so a timeout here is ignored.
  toggle_dictation(desk.shell, Typing::Allowed);
  (void)wait_until(*desk.shell, [&] {
    return desk.state().voice_state.get() == VoiceState::Idle &&
           !desk.state().dictation_busy.load();
  });
}

void press_to_session_close(int runs) {
  Desk desk;
  // The service answers the tail of silence at once with the last item.
  desk.fake.set_hook([n = 0](std::string_view text,
                             std::string_view type) mutable -> std::vector<fakes::RealtimeAction> {
    // Only the tail silence message gets an answer; the tone sent during recording gets none. The
    // counter lives in the hook across all runs, so the ids are last0, last1 and so on, without
    // repeats.
    if (type != "input_audio_buffer.append" || text != tail_silence_message()[0]) return {};
    const std::string id = "last" + std::to_string(n++);
    return {fakes::realtime_action::Send{fakes::realtime_message::committed(id)},
            fakes::realtime_action::Send{fakes::realtime_message::completed(id, "done")}};
  });
  std::printf(
      "\nsecond press -> end of the realtime session, service answering at once (%d runs)\n", runs);
  std::vector<double> closed, finished;
  for (int run = 0; run < runs; ++run) {
    // One Desk serves all runs, so a new connection shows only as a rise over the count taken
    // before the recording starts.
    const int connections = desk.fake.connections();
    desk.start_recording();
    if (!wait_until(*desk.shell, [&] { return desk.fake.connections() > connections; })) {
      die("no connection");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Both figures of a run start from this moment, so the second includes the first and they must
    // not be added.
    const auto pressed = Clock::now();
    toggle_dictation(desk.shell, Typing::Allowed);
    // The connection is open (300 ms after it came): this is the end of this run's session.
    if (!desk.fake.wait_disconnected(std::chrono::seconds(20))) die("the session did not end");
    closed.push_back(ms(Clock::now() - pressed));
    if (!wait_until(*desk.shell, [&] {
          return desk.state().voice_state.get() == VoiceState::Idle &&
                 !desk.state().dictation_busy.load();
        })) {
      die("the stop did not finish");
    }
    finished.push_back(ms(Clock::now() - pressed));
  }
  const Stats c = stats(closed), f = stats(finished);
  std::printf("  connection closed: min %.1f ms, median %.1f ms, max %.1f ms\n", c.min, c.median,
              c.max);
  std::printf("  result stored and announced: min %.1f ms, median %.1f ms, max %.1f ms\n", f.min,
              f.median, f.max);
  // Prints the default drain_idle, the part of the closing time that is deliberate waiting.
  std::printf("  (the drain waits %lld ms of quiet after the last frame before it ends)\n",
              static_cast<long long>(RealtimeTimings{}.drain_idle.count()));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  // atoi gives 0 for text that is not a number, and max turns that and negative values into one
  // run, so stats never sees an empty vector.
  if (argc > 1) runs = std::max(1, std::atoi(argv[1]));
  qel::bench::print_build_info(stdout);
  // Segments are quick to measure, so there are four for each run: 28 by default.
  segment_to_keystroke(runs * 4);
  press_to_session_close(runs);
  return 0;
}
