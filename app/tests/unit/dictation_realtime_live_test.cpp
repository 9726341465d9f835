// Live dictation through the application: the realtime session, the audio pump and the worker
// started by the first press and stopped by the second, against the loopback realtime fake that
// also answers the fall-back upload; the cancel at every phase.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "app/dictation/live_transcription.hpp"
#include "app/dictation/realtime_live.hpp"
#include "app/dictation/session.hpp"
#include "dictation_fixture.hpp"
#include "qel/test_fakes/realtime_fake.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qel::test_fakes::RealtimeAck;
using qel::test_fakes::RealtimeAction;
using qel::test_fakes::RealtimeFake;
using qel::test_fakes::RealtimeFakeOptions;
using qel::test_fakes::spoken_segment;
namespace action = qel::test_fakes::realtime_action;
namespace msg = qel::test_fakes::realtime_message;

// Compares the whole message text, so an append that holds other audio does not match.
bool is_tail(std::string_view text) { return text == tail_silence_message()[0]; }

// Appends that carry speech (not the tail).
bool is_speech(std::string_view text, std::string_view type) {
  // The type has to be checked too, because the fake's hook also sees messages that carry no
  // audio, such as the session update.
  return type == "input_audio_buffer.append" && !is_tail(text);
}

class Live : public testing::DictationFixture {
 protected:
  void SetUp() override {
    DictationFixture::SetUp();
    LiveOptions o;
    o.realtime.timings = {
        .open = 2000ms, .ack = 2000ms, .drain_idle = 200ms, .drain_ceiling = 2000ms};
    // The options are global to the process, not part of the application state, so they stay in
    // force until TearDown puts the defaults back.
    set_live_options(o);
  }
  void TearDown() override {
    if (shell_) {
      // Nothing of a session may outlive the application state it points at.
      (void)settle([&] { return !state().dictation_busy.load(); });
      // Taken before the cancel, because the cancel removes the pipeline from the state and its
      // two tasks could then no longer be watched.
      auto pipeline = state().dictation_pipeline.get();
      if (state().voice_state.get() != VoiceState::Idle || pipeline) cancel_now(shell_);
      if (pipeline) {
        (void)settle([&] {
          // Both tasks use the application state, so the base fixture may take it down only after
          // the two have ended.
          return pipeline->session_task.task.finished() && pipeline->worker_task.task.finished();
        });
      }
    }
    DictationFixture::TearDown();
    // The fake goes after the application, which may hold a connection to it until then.
    fake_.reset();
    set_live_options({});
  }

  // The application with its endpoint on the realtime fake.
  qel::shell::HeadlessShell& start_live_app(RealtimeFakeOptions options = {}) {
    // Created first because its address is needed below. start_dictation_app points the settings
    // at the upload-only service, so the URL is replaced afterwards; the key and the model stay.
    fake_ = std::make_unique<RealtimeFake>(options);
    auto& shell = start_dictation_app();
    state().settings.with([&](Settings& s) { s.voice_base_url = fake_->base(); });
    return shell;
  }

  void press_to_record(Typing typing = Typing::Allowed) {
    press_and_wait_for(typing, [&] { return state().voice_state.get() == VoiceState::Recording; });
  }
  // Waits for the announced idle phase, since the tests go on to compare the last announcement.
  void press_to_stop(Typing typing = Typing::Allowed) {
    press_and_wait_for(typing, [&] { return last_phase_is_idle(); });
  }
  // False as long as nothing has been announced, so it can be polled from the start.
  bool last_phase_is_idle() const {
    const auto p = payloads("dictation-state");
    return !p.empty() && p.back()["phase"] == "idle";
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

  // Looks through the whole history, because a short phase may already have been followed by
  // another one when the test polls.
  bool saw_phase(std::string_view phase_detail) const {
    const auto p = all_phases();
    return std::find(p.begin(), p.end(), phase_detail) != p.end();
  }
  bool has_diag(std::string_view line) const { return diag_text().find(line) != std::string::npos; }

  std::unique_ptr<RealtimeFake> fake_;
};

TEST_F(Live, TheStopsTimeLimits) {
  // A fresh object holds the defaults, whatever SetUp has set globally.
  const LiveOptions o;
  EXPECT_EQ(o.session_join, 12000ms);
  EXPECT_EQ(o.worker_join, 10000ms);
  EXPECT_EQ(o.pump_period, 120ms);
  EXPECT_EQ(kPumpPeriod, 120ms);
}

TEST_F(Live, SegmentsAreTypedWhileSpeakingAndTheStopTypesNothingTwice) {
  // The hook sees each message the fake receives and returns what to send back, which lets a test
  // tie a reply to the speech or to the tail.
  auto& shell = start_live_app();
  // The first speech is answered at once; the last piece comes with the tail.
  fake_->set_hook([sent = false](std::string_view text,
                                 std::string_view type) mutable -> std::vector<RealtimeAction> {
    if (is_speech(text, type) && !sent) {
      // The flag lives in the closure, so later speech, such as the second block below, gets no
      // answer.
      sent = true;
      return spoken_segment("i1", " 你好 ");
    }
    // The tail is sent after the second press, so this segment can only arrive while the session
    // is draining.
    if (is_tail(text)) return spoken_segment("i2", "世界");
    return {};
  });
  press_to_record();
  speak(0.5);
  // Typed while still recording.
  ASSERT_TRUE(settle([&] { return typed() == "你好"; }));
  EXPECT_EQ(state().voice_state.get(), VoiceState::Recording);
  EXPECT_EQ(clipboard_->text(), "你好");
  EXPECT_EQ(payloads("dictation-partial"), (std::vector<json>{{{"text", "你好"}}}));
  EXPECT_TRUE(saw_phase("recording 实时已连接，说话即转写"));
  EXPECT_TRUE(saw_phase("recording 检测到语音…"));
  EXPECT_TRUE(saw_phase("recording 识别语音中…"));

  speak(0.3);
  press_to_stop();
  // The second piece is typed as the difference to what is already there. The space that joins the
  // two segments is part of it, and the first piece is not repeated.
  EXPECT_EQ(typed(), "你好 世界");
  EXPECT_EQ(clipboard_->text(), "你好 世界");
  EXPECT_EQ(state().last_dictation.get(), (DictationResult{"你好 世界", true, true}));
  EXPECT_EQ(payloads("dictation-result"),
            (std::vector<json>{{{"text", "你好 世界"}, {"pasted", true}, {"copied", true}}}));
  EXPECT_EQ(all_phases().back(), "idle 已输入到此前活动应用");
  EXPECT_TRUE(saw_phase("processing 识别中…"));
  // The streamed front() is evaluated only if the check fails, and then there is a toast to show.
  EXPECT_TRUE(all_toasts().empty()) << all_toasts().front();
  EXPECT_EQ(fake_->uploads(), 0);
  EXPECT_FALSE(shell.window("recording")->visible);
  EXPECT_EQ(microphone_->streams_open(), 0);
  // 0.8 s of 48 kHz stereo became 0.8 s of 24 kHz mono, then the tail.
  EXPECT_EQ(fake_->audio().size(), 2u * 24000u * 8u / 10u + 36000u);
  EXPECT_TRUE(state().dictation_pipeline.get() == nullptr);
  EXPECT_TRUE(state().dictation_cancel.get() == nullptr);
  for (const char* line :
       {"session ack", "audio end, tail silence sent", "segment confirmed", "session ended"}) {
    EXPECT_TRUE(has_diag(line)) << line;
  }
  // The key is used for the connection but must not reach the diagnostic log.
  EXPECT_EQ(diag_text().find(testing::kTestKey), std::string::npos);
}

TEST_F(Live, AnEmptyLiveSessionFallsBackToTheUpload) {
  start_live_app();
  // No hook is set, so the session runs without a transcript and the text can come from the upload
  // alone.
  fake_->set_upload_answer(200, R"({"text":"从上传来"})");
  press_to_record();
  speak(0.5);
  press_to_stop();
  EXPECT_EQ(fake_->uploads(), 1);
  EXPECT_TRUE(saw_phase("processing 实时无结果，回退批量识别…"));
  EXPECT_TRUE(has_diag("fallback to batch"));
  EXPECT_EQ(typed(), "从上传来");
  EXPECT_EQ(state().last_dictation.get(), (DictationResult{"从上传来", true, true}));
  EXPECT_EQ(all_phases().back(), "idle 已输入到此前活动应用");
}

TEST_F(Live, WithoutTypingTheTextIsCopiedAndTheRestIsToasted) {
  start_live_app();
  fake_->set_hook([](std::string_view text, std::string_view) -> std::vector<RealtimeAction> {
    if (is_tail(text)) return spoken_segment("i1", "panel only");
    return {};
  });
  press_to_record(Typing::NotAllowed);
  speak(0.3);
  press_to_stop(Typing::Allowed);  // the stopping press does not decide for a live session
  EXPECT_EQ(typed(), "");
  EXPECT_EQ(clipboard_->text(), "panel only");
  EXPECT_EQ(state().last_dictation.get(), (DictationResult{"panel only", false, true}));
  EXPECT_EQ(all_phases().back(), "idle 识别完成，结果显示在面板");
  // Nothing was typed, so the whole text is the rest that the toast reports as copied.
  EXPECT_EQ(all_toasts(), std::vector<std::string>{"warn 实时转写中断，未输入部分已复制到剪贴板"});
}

TEST_F(Live, ADroppedConnectionBeforeAnyTextFallsBackToTheUpload) {
  start_live_app();
  fake_->set_hook([](std::string_view text, std::string_view type) -> std::vector<RealtimeAction> {
    if (is_speech(text, type)) return {action::Drop{}};
    return {};
  });
  press_to_record();
  speak(0.5);
  // The stop has to meet a session that is already gone. Without this wait the press could
  // overtake the drop, and the test would cover a different path.
  ASSERT_TRUE(fake_->wait_disconnected());
  press_to_stop();
  EXPECT_EQ(fake_->uploads(), 1);
  // The fake's own default answer, since the test sets none.
  EXPECT_EQ(typed(), "uploaded text");
}

TEST_F(Live, ServiceTextsAreCleanedAndTypedWithoutControlCharacters) {
  start_live_app();
  fake_->set_hook([](std::string_view text, std::string_view type) -> std::vector<RealtimeAction> {
    if (!is_speech(text, type)) return {};
    // One reply with three things to clean: an escape sequence in an error, an echoed key, and
    // backspace, escape and delete characters inside a transcript.
    return {action::Send{msg::error("quota\x1b[31m exceeded")},
            action::Send{msg::error(std::string("bad key ") + testing::kTestKey)},
            action::Send{msg::completed("i1", "rm\x08\x08 -rf\x1b[2J\x7f ok")}};
  });
  press_to_record();
  speak(0.3);
  // The last word is awaited, so the comparison does not run on a text that is still being typed.
  ASSERT_TRUE(settle([&] { return typed().ends_with("ok"); }));
  // The control characters themselves are dropped and the printable rest of the sequence stays,
  // which is why "[2J" is still there. Typed as they came, the backspaces could delete text in the
  // application that has the focus.
  EXPECT_EQ(typed(), "rm -rf[2J ok");
  press_to_stop();
  // The key a server echoes is masked as the upload masks it.
  EXPECT_EQ(all_toasts(), (std::vector<std::string>{"warn 实时转写：quota[31m exceeded",
                                                    "warn 实时转写：bad key ***"}))
      << "and no warning about an untyped rest: every character counts as delivered";
}

// A live session that did not end cleanly: the whole recording is uploaded and its transcript
// is the result, the typed part stays; when the upload fails too, the live text is the result
// and the recording is kept.
enum class Upload { answers, fails };
// In the first case the service closes the connection after one segment. In the second the
// connection stays open, but speech that never ends keeps the session from finishing in time.
enum class Break { dropped, overran };

class LiveRecovery : public Live,
                     public ::testing::WithParamInterface<std::tuple<Break, Upload>> {};

TEST_P(LiveRecovery, NothingSaidIsLost) {
  const auto [how, upload] = GetParam();
  start_live_app();
  if (how == Break::overran) {
    // Starts from the options in force, so the other limits of SetUp are kept. The join limit of
    // 300 ms lies far below the drain ceiling of 20 s, so the stop gives up on the session before
    // the session ends by itself.
    LiveOptions o = live_options();
    o.session_join = 300ms;
    o.realtime.timings.drain_ceiling = 20s;
    set_live_options(o);
  }
  if (upload == Upload::answers) {
    fake_->set_upload_answer(200, R"({"text":"the whole speech"})");
  } else {
    fake_->set_upload_answer(500, R"({"error":{"message":"down"}})");
  }
  fake_->set_hook(
      [how](std::string_view text, std::string_view type) -> std::vector<RealtimeAction> {
        if (how == Break::overran) {
          // The second block may be answered with "i1" again. A repeated completion of a finished
          // item adds no text, so "kept" stays as it is.
          if (is_speech(text, type)) return spoken_segment("i1", "kept");
          if (is_tail(text)) return {action::Send{msg::speech_started()}};  // speech never ends
          return {};
        }
        if (!is_speech(text, type)) return {};
        auto out = spoken_segment("i1", "kept");
        // Queued behind the segment, so the text is sent before the connection goes.
        out.emplace_back(std::in_place_type<action::Drop>);
        return out;
      });
  press_to_record();
  speak(0.5);
  // Some live text has to be typed before the break matters. With none, the stop would take the
  // path of an empty session, which announces a different phase.
  ASSERT_TRUE(settle([&] { return typed() == "kept"; }));
  speak(0.5);  // after a drop this never reaches the service, but the recording has it
  press_to_stop();
  EXPECT_EQ(fake_->uploads(), 1);
  EXPECT_EQ(typed(), "kept") << "what was typed is left alone";
  EXPECT_TRUE(saw_phase("processing 实时转写中断，上传完整录音识别…"));
  EXPECT_EQ(all_phases().back(), "idle 已输入到此前活动应用");
  const auto kept = shell_->data_dir().value() / kFailedRecordingName;
  if (upload == Upload::answers) {
    // The clipboard and the stored result get the full transcript, although only its live part was
    // typed. That way the missing words can still be pasted.
    EXPECT_EQ(clipboard_->text(), "the whole speech");
    EXPECT_EQ(state().last_dictation.get(), (DictationResult{"the whole speech", true, true}));
    EXPECT_EQ(all_toasts(), std::vector<std::string>{"warn " + std::string(kLiveRecoveredText)});
    EXPECT_FALSE(std::filesystem::exists(kept));
  } else {
    EXPECT_EQ(clipboard_->text(), "kept");
    EXPECT_EQ(state().last_dictation.get(), (DictationResult{"kept", true, true}));
    // The toast names the path of the saved recording, so the speech can be recovered although
    // both ways of transcribing it fell short.
    EXPECT_EQ(all_toasts(), std::vector<std::string>{"warn " + std::string(kLiveRestCopiedText) +
                                                     "（录音已保存：" + kept.string() + "）"});
    EXPECT_TRUE(std::filesystem::exists(kept));
  }
}

// Four combinations. The generator joins plain words, as in "DroppedUploadAnswers", because
// googletest allows no spaces or punctuation in such names.
INSTANTIATE_TEST_SUITE_P(
    EveryBreak, LiveRecovery,
    ::testing::Combine(::testing::Values(Break::dropped, Break::overran),
                       ::testing::Values(Upload::answers, Upload::fails)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == Break::dropped ? "Dropped" : "Overran") +
             (std::get<1>(info.param) == Upload::answers ? "UploadAnswers" : "UploadFails");
    });

TEST_F(Live, AModifierHeldPastTheWaitStopsTypingAndSaysSo) {
  start_live_app();
  fake_->set_hook(
      [n = 0](std::string_view text, std::string_view type) mutable -> std::vector<RealtimeAction> {
        if (is_speech(text, type) && n == 0)
          return spoken_segment("i" + std::to_string(++n), "one");
        if (is_tail(text)) return spoken_segment("i9", "two");
        return {};
      });
  // Held down from before the first segment, since text typed together with a modifier could
  // trigger shortcuts in the target application.
  input_->hold_modifiers(-1);
  press_to_record();
  speak(0.3);
  press_to_stop();
  // Nothing typed while the keys were down, and nothing typed after the gap either.
  EXPECT_EQ(typed(), "");
  // The withheld segment still counts towards the text. Typing "two" alone would leave a gap where
  // "one" belongs, so both are delivered through the clipboard.
  EXPECT_EQ(clipboard_->text(), "one two");
  EXPECT_EQ(state().last_dictation.get(), (DictationResult{"one two", false, true}));
  EXPECT_EQ(all_toasts(), std::vector<std::string>{"warn " + std::string(kLiveKeysHeldText)});
  EXPECT_TRUE(has_diag("segment not typed — modifier held"));
}

TEST_F(Live, ALocalhostEndpointGetsRealtime) {
  start_live_app();
  // Uses the host name instead of the fake's base(). Typed text together with zero uploads then
  // shows that the realtime path was taken.
  state().settings.with(
      [&](Settings& s) { s.voice_base_url = "http://localhost:" + std::to_string(fake_->port()); });
  fake_->set_hook([](std::string_view text, std::string_view) -> std::vector<RealtimeAction> {
    if (is_tail(text)) return spoken_segment("i1", "live");
    return {};
  });
  press_to_record();
  speak(0.3);
  press_to_stop();
  EXPECT_EQ(typed(), "live");
  EXPECT_EQ(fake_->uploads(), 0);
}

// The point in the life of a session at which the cancel arrives.
enum class Phase { opening, recording, draining, uploading };

class LiveCancel : public Live, public ::testing::WithParamInterface<Phase> {};

TEST_P(LiveCancel, DeliversNothingAndHidesTheIndicator) {
  const Phase phase = GetParam();
  RealtimeFakeOptions options;
  // Longer than the test needs to reach the cancel, yet below the 2000 ms limit for opening, so
  // the session is still waiting and has not timed out.
  if (phase == Phase::opening) options.accept_delay = 1500ms;
  auto& shell = start_live_app(options);
  // The upload's answer waits for the test, not for a delay: the cancel comes first however
  // slow the machine, and the answer is let go after it.
  fake_->hold_uploads(true);
  // An earlier result, so that a cancelled session that wrote its own, or cleared this one, would
  // be noticed at the end.
  state().last_dictation.set(DictationResult{"before", true, true});
  fake_->set_upload_answer(200, R"({"text":"too late"})");
  fake_->set_hook(
      [phase](std::string_view text, std::string_view type) -> std::vector<RealtimeAction> {
        // Speech that starts and does not stop keeps the session draining, which leaves time for
        // the cancel. In the uploading phase there is no reply at all, and the empty session goes
        // on to the upload.
        if (phase == Phase::draining && is_tail(text)) return {action::Send{msg::speech_started()}};
        if (phase == Phase::recording && is_speech(text, type)) {
          return {action::Send{msg::speech_started()}};
        }
        return {};
      });
  press_to_record();
  speak(0.3);
  if (phase == Phase::opening) {
    // The cancel comes while the fake sits on the handshake, not before the connection.
    ASSERT_TRUE(settle([&] { return !fake_->handshakes().empty(); }));
  }
  if (phase == Phase::recording) {
    ASSERT_TRUE(settle([&] { return saw_phase("recording 检测到语音…"); }));
  }
  if (phase == Phase::draining || phase == Phase::uploading) {
    // Not press_to_stop, which would wait for an idle phase that is not due while the drain or the
    // held upload is still going on.
    toggle_dictation(shell_, Typing::Allowed);
    if (phase == Phase::draining) {
      // The speech and the tail make two appends, so the stop has got as far as the drain.
      ASSERT_TRUE(fake_->wait_messages("input_audio_buffer.append", 2));
    } else {
      // The fake counts an upload when it arrives, so the count reaches 1 while the answer is
      // still held back.
      ASSERT_TRUE(settle([&] { return fake_->uploads() == 1; }));
    }
  }
  const std::size_t results_before = payloads("dictation-result").size();
  // Cancels by the command a page sends, not by a call into the session code.
  auto cancelled = shell.invoke("main", "dictate_cancel");
  ASSERT_TRUE(cancelled && cancelled->ok);
  ASSERT_TRUE(settle([&] { return last_phase_is_idle(); }));
  EXPECT_EQ(all_phases().back(), "idle 已取消");
  EXPECT_FALSE(shell.window("recording")->visible);
  // Whatever was still on its way lands nowhere: a superseded upload runs to its answer.
  fake_->hold_uploads(false);
  ASSERT_TRUE(settle([&] { return !state().dictation_busy.load(); }, 60s));
  // An event that must not come cannot be waited for, so the test allows 300 ms for a late
  // delivery and pumps once more before looking.
  std::this_thread::sleep_for(300ms);
  shell.pump();
  EXPECT_EQ(all_phases().back(), "idle 已取消");
  EXPECT_EQ(payloads("dictation-result").size(), results_before);
  EXPECT_EQ(state().last_dictation.get(), (DictationResult{"before", true, true}));
  EXPECT_EQ(typed(), "");
  EXPECT_TRUE(state().dictation_pipeline.get() == nullptr);
  EXPECT_TRUE(state().dictation_cancel.get() == nullptr);
  EXPECT_EQ(microphone_->streams_open(), 0);
  EXPECT_TRUE(fake_->wait_disconnected(60s));
  // The next press starts a new session.
  fake_->set_hook({});
  // A flag or handle left over from the cancelled session would keep this press from reaching
  // Recording. TearDown cancels the session it starts.
  press_to_record();
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, LiveCancel,
                         ::testing::Values(Phase::opening, Phase::recording, Phase::draining,
                                           Phase::uploading));

TEST_F(Live, ACancelDuringTheStartTearsThePipelineDown) {
  start_live_app();
  auto& st = state();
  SampleTap tap{std::make_shared<SampleBuffer>(4800), 48000, 2};
  const std::uint64_t generation = st.dictation_generation.load();
  // The start below is given the older number, so by the time it has built its pipeline it finds
  // itself superseded.
  st.dictation_generation.store(generation + 1);  // the cancel already ran
  std::promise<void> done;
  // The lambda captures nothing and takes its values as parameters, because a coroutine keeps its
  // parameters but not the closure it was started from. The promise is a reference, so the test
  // has to wait for it.
  runtime().spawn(
      [](AppHandle app, std::uint64_t g, SampleTap tap, std::promise<void>& done) -> Task<void> {
        auto starting = start_live_transcription(app, g, Typing::Allowed, std::move(tap));
        co_await std::move(starting);
        done.set_value();
      }(shell_, generation, tap, done));
  // Blocks the main thread without pumping it, so the start has to complete on the runtime's
  // threads alone.
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(has_diag("pipeline superseded — torn down"));
  EXPECT_TRUE(st.dictation_pipeline.get() == nullptr);
  EXPECT_TRUE(st.dictation_cancel.get() == nullptr);
  // Its pump has let go of the tap: only this test's copy is left.
  ASSERT_TRUE(settle([&] { return tap.buffer.use_count() == 1; }));
}

TEST_F(Live, APipelineReleasedWithoutAStopStillStopsItsPump) {
  start_live_app();
  SampleTap tap{std::make_shared<SampleBuffer>(4800), 48000, 2};
  std::promise<void> done;
  runtime().spawn(
      [](AppHandle app, std::uint64_t g, SampleTap tap, std::promise<void>& done) -> Task<void> {
        auto starting = start_live_transcription(app, g, Typing::Allowed, std::move(tap));
        co_await std::move(starting);
        done.set_value();
      }(shell_, state().dictation_generation.load(), tap, done));
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  // Makes sure that the session is talking to the service before the pipeline is released.
  ASSERT_TRUE(fake_->wait_messages("session.update", 1));
  (void)state().dictation_cancel.exchange(nullptr);
  // Takes the pipeline out of the state without a stop or a cancel, so that releasing it is the
  // one thing left to end the pump.
  auto pipeline = state().dictation_pipeline.exchange(nullptr);
  ASSERT_TRUE(pipeline);
  release_pipeline(std::move(pipeline));
  // The pump ends and lets go of its audio handle: the session's audio ends with the tail.
  ASSERT_TRUE(fake_->wait_messages("input_audio_buffer.append", 1));
  // Nothing was put into the buffer, so the single append is the tail and no speech comes before
  // it.
  EXPECT_TRUE(is_tail(fake_->messages().back()));
  ASSERT_TRUE(settle([&] { return tap.buffer.use_count() == 1; }));
}

}  // namespace
}  // namespace qel::app
