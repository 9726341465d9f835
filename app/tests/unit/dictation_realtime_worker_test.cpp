// The dictation worker fed by hand: what each event does to the panel, the clipboard, the
// focused application and the live text.
#include <gtest/gtest.h>

#include "app/dictation/realtime_worker.hpp"
#include "dictation_fixture.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Kind = RealtimeEvent::Kind;

// Each test starts one worker with run, feeds it through events_ and reads the effects from live_,
// typed_, the fake clipboard and the emitted payloads. The channel is built on the runtime's
// executor, so it is created only after the base SetUp and the start of the application.
class Worker : public testing::DictationFixture {
 protected:
  void SetUp() override {
    DictationFixture::SetUp();
    start_dictation_app();
    events_.emplace(runtime().executor());
  }
  void TearDown() override {
    // A test may leave the channel open, so the token is what ends the worker's wait. The worker
    // holds shell_, so it must have finished before the base teardown.
    token_.cancel();
    (void)settle([&] { return handle_.task.finished(); });
    DictationFixture::TearDown();
  }

  // Every toast and phase line, the live part's own included (the base fixture leaves those out).
  std::vector<std::string> all_toasts() const {
    std::vector<std::string> out;
    for (const auto& p : payloads("qel-toast")) {
      out.push_back(p["level"].get<std::string>() + " " + p["message"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> all_phases() const {
    std::vector<std::string> out;
    for (const auto& p : payloads("dictation-state")) {
      out.push_back(p["phase"].get<std::string>() + " " + p["detail"].get<std::string>());
    }
    return out;
  }

  // A worker given an outdated generation stops at its next event. The default 0 matches the
  // counter as long as no session has been started.
  void run(bool paste, std::uint64_t generation = 0) {
    handle_ =
        spawn_joinable(runtime(), dictation_worker_task(WorkerInputs{
                                      shell_, *events_, live_, typed_, token_, generation, paste}));
  }
  void send(RealtimeEvent e) { ASSERT_TRUE(events_->send(std::move(e))); }
  // Waits until the worker has taken every event sent so far and its jobs are done.
  void drain() {
    // An error event becomes a warn toast, and events are taken in order, so the marker as the
    // last toast shows that all earlier ones were handled. The number keeps an older marker from
    // satisfying a later drain.
    const std::string marker = "marker " + std::to_string(++markers_);
    send(RealtimeEvent::error(marker));
    ASSERT_TRUE(settle([&] {
      auto t = all_toasts();
      return !t.empty() && t.back() == "warn 实时转写：" + marker;
    })) << diag_text();
  }

  int markers_ = 0;
  std::optional<RealtimeEvents> events_;
  std::shared_ptr<LiveText> live_ = std::make_shared<LiveText>();
  std::shared_ptr<std::atomic<std::uint64_t>> typed_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  CancelToken token_;
  JoinHandle<void> handle_;
};

TEST_F(Worker, SegmentsJoinWithOneBlankAndCountWhatWasTyped) {
  run(true);
  send(RealtimeEvent::segment(" a "));
  send(RealtimeEvent::segment("   "));  // blank: nothing at all
  send(RealtimeEvent::segment("两字"));
  drain();
  EXPECT_EQ(live_->get(), "a 两字");
  EXPECT_EQ(typed(), "a 两字");
  // The count is in characters, not bytes: the same text takes 8 bytes in UTF-8.
  EXPECT_EQ(typed_->load(), 4u);  // "a", then the blank and two characters
  EXPECT_EQ(clipboard_->text(), "a 两字");
  // The panel gets the whole text so far each time, not the new piece, and the blank segment sends
  // no payload.
  EXPECT_EQ(payloads("dictation-partial"),
            (std::vector<json>{{{"text", "a"}}, {{"text", "a 两字"}}}));
}

TEST_F(Worker, WithoutPasteTheClipboardAndPanelStillFollow) {
  run(false);
  send(RealtimeEvent::segment("one"));
  send(RealtimeEvent::segment("two"));
  drain();
  EXPECT_EQ(typed(), "");
  EXPECT_EQ(typed_->load(), 0u);
  EXPECT_EQ(clipboard_->text(), "one two");
  EXPECT_EQ(payloads("dictation-partial").size(), 2u);
}

TEST_F(Worker, PhaseTextsChangeOnlyWhileRecording) {
  run(true);
  state().voice_state.set(VoiceState::Processing);
  send(RealtimeEvent::of(Kind::SessionAck));
  drain();
  // The drain has already seen its marker toast, so an empty list means the acknowledgement was
  // handled silently, not that it is still queued.
  EXPECT_TRUE(all_phases().empty());
  state().voice_state.set(VoiceState::Recording);
  send(RealtimeEvent::of(Kind::SpeechStarted));
  send(RealtimeEvent::of(Kind::SpeechStopped));
  drain();
  EXPECT_EQ(all_phases(),
            (std::vector<std::string>{"recording 检测到语音…", "recording 识别语音中…"}));
  EXPECT_EQ(state().voice_state.get(), VoiceState::Recording);
}

TEST_F(Worker, AStaleGenerationEndsTheWorkerAtTheNextEvent) {
  // The worker starts with the current number, and the counter moves on before the first event is
  // sent. However late the worker is scheduled, that event finds it stale.
  run(true, state().dictation_generation.load());
  state().dictation_generation.fetch_add(1);
  send(RealtimeEvent::segment("never"));
  ASSERT_TRUE(settle([&] { return handle_.task.finished(); }));
  EXPECT_EQ(typed(), "");
  EXPECT_EQ(live_->get(), "");
  EXPECT_NE(diag_text().find("worker stopped — stale generation"), std::string::npos);
}

TEST_F(Worker, ItsTokenEndsAWaitingWorkerAtOnce) {
  run(true);
  // Gives the worker time to reach its wait on the empty channel, so the cancel meets a waiting
  // worker and not one still to start.
  std::this_thread::sleep_for(20ms);
  token_.cancel();
  ASSERT_TRUE(settle([&] { return handle_.task.finished(); }, 1s));
  // Only the stale end is logged with this line; an end by the token leaves none.
  EXPECT_EQ(diag_text().find("worker stopped"), std::string::npos);
}

TEST_F(Worker, TheEndOfTheEventsEndsIt) {
  run(true);
  send(RealtimeEvent::segment("last"));
  events_->close();
  ASSERT_TRUE(settle([&] { return handle_.task.finished(); }));
  EXPECT_EQ(live_->get(), "last");  // what was queued before the end is handled
}

}  // namespace
}  // namespace qel::app
