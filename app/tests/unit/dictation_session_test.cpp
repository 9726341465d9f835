// The dictation session through the application: press, speak, press again, and what the
// user sees and gets; the failures on the way; the guard, the cancel and the result commands.
#include <filesystem>
#include <fstream>

#include "app/core/delivery.hpp"
#include "app/dictation/session.hpp"
#include "dictation_fixture.hpp"

namespace qel::app {
namespace {

using nlohmann::json;
using testing::DictationFixture;
using testing::LogCapture;

// Both helpers return once the toggle's task has ended, not just when the phase has changed. A
// press that arrives while dictation_busy is set is dropped, so a test can press again straight
// after either of them.
class Session : public DictationFixture {
 protected:
  // Recording after the first press.
  void start_recording_session(Typing typing = Typing::Allowed) {
    press_and_wait_for(typing, [&] { return state().voice_state.get() == VoiceState::Recording; });
  }
  // Finished after the second press: the last phase is idle.
  void stop_session(Typing typing = Typing::Allowed) {
    press_and_wait_for(typing, [&] {
      // An idle left by an earlier session cannot end this wait early: after
      // start_recording_session() the newest phase event is the recording one, so an idle in last
      // place belongs to the press made here.
      const auto p = payloads("dictation-state");
      return !p.empty() && p.back()["phase"] == "idle";
    });
  }
  // Counts occurrences of a piece of text, not whole lines, so a caller can pass just the fixed
  // part of a message. A diagnostics file that does not exist yet reads as empty text and gives 0.
  std::size_t diag_count(const std::string& line) const {
    std::size_t n = 0;
    const std::string text = diag_text();
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
};

TEST_F(Session, PressSpeakPressTypesTheTextAndLeavesItOnTheClipboardAndThePanel) {
  auto& shell = start_dictation_app();
  // The spaces around the answer are there to be trimmed: the typed text, the clipboard, the
  // stored result and the event below are all compared with the bare text.
  service_.answer_text("  你好，世界  ");
  start_recording_session();
  EXPECT_TRUE(shell.window("recording")->visible);
  EXPECT_EQ(shell.window("recording")->options.position, (qel::shell::LogicalPosition{910, 940}));
  // The counter starts at 0 and the first press takes it to 1. The cancel tests build on this,
  // since a cancel raises it as well.
  EXPECT_EQ(state().dictation_generation.load(), 1u);
  EXPECT_EQ(microphone_->streams_started(), 1);
  speak(1.5);
  stop_session();

  const auto uploads = service_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The streamed message is evaluated only if the check fails, so front() is not called on an
  // empty list. The toasts() check further down relies on the same thing.
  EXPECT_TRUE(uploads[0].problems.empty()) << uploads[0].problems.front();
  EXPECT_EQ(uploads[0].wav_rate_hz, 16000u);
  EXPECT_EQ(uploads[0].wav_channels, 1u);
  // speak(1.5) delivers 72000 stereo frames at 48 kHz. Mixed to one channel and brought down to 16
  // kHz, that is 1.5 × 16000 = 24000 samples.
  EXPECT_EQ(uploads[0].wav_samples, 24000u);

  EXPECT_EQ(typed(), "你好，世界");
  EXPECT_EQ(clipboard_->text(), "你好，世界");
  // The fields are the text, pasted and copied, in that order. The event payload below and the
  // reply of dictation_result_get must carry the same three values.
  EXPECT_EQ(state().last_dictation.get(), (DictationResult{"你好，世界", true, true}));
  EXPECT_EQ(payloads("dictation-result"),
            (std::vector<json>{{{"text", "你好，世界"}, {"pasted", true}, {"copied", true}}}));
  EXPECT_EQ(phases(),
            (std::vector<std::string>{"recording 正在录音，再按一次结束", "processing 识别中…",
                                      "idle 已输入到此前活动应用"}));
  EXPECT_EQ(state().voice_state.get(), VoiceState::Idle);
  EXPECT_FALSE(shell.window("recording")->visible);
  EXPECT_EQ(microphone_->streams_open(), 0);
  EXPECT_TRUE(toasts().empty()) << toasts().front();
  EXPECT_FALSE(shell.events_named("recording-level").empty());

  const std::string diag = diag_text();
  // The 48044 bytes are 24000 samples of two bytes each plus the 44-byte WAV header. The last two
  // entries stop at "(+" because the elapsed time after it differs from run to run.
  for (const char* line : {"session start requested",
                           "batch request start (duration_ms=1500, wav=48044B, timeout=16s)",
                           "batch response received (+", "delivery done (+"}) {
    EXPECT_NE(diag.find(line), std::string::npos) << line << "\n" << diag;
  }
  EXPECT_EQ(diag.find(testing::kTestKey), std::string::npos) << "the key is never logged";
  EXPECT_EQ(diag.find("你好"), std::string::npos) << "the transcript is never logged";

  auto got = shell.invoke("main", "dictation_result_get");
  ASSERT_TRUE(got && got->ok);
  EXPECT_EQ(got->value(), (json{{"text", "你好，世界"}, {"pasted", true}, {"copied", true}}));
}

// The text is typed only if the stopping press allows it and auto_paste is on. What the starting
// press allowed has no effect: the first case starts with Allowed and types nothing, the second
// starts with NotAllowed and types.
TEST_F(Session, WhoStopsAndAutoPasteDecideWhetherTheTextIsTyped) {
  struct Case {
    Typing start, stop;
    bool auto_paste;
    bool typed;
    const char* detail;
  };
  const Case cases[] = {
      {Typing::Allowed, Typing::NotAllowed, true, false, "idle 识别完成，结果显示在面板"},
      {Typing::NotAllowed, Typing::Allowed, true, true, "idle 已输入到此前活动应用"},
      {Typing::Allowed, Typing::Allowed, false, false, "idle 识别完成，结果显示在面板"},
  };
  start_dictation_app();
  service_.answer_text("text");
  for (const auto& c : cases) {
    input_->set_failures({});
    // The cases share one application and typed() joins the text of all recorded calls, so each
    // case looks for growth from this length instead of comparing the whole text.
    const std::size_t typed_before = typed().size();
    state().settings.with([&](Settings& s) { s.auto_paste = c.auto_paste; });
    start_recording_session(c.start);
    speak(0.5);
    stop_session(c.stop);
    EXPECT_EQ(typed().size() > typed_before, c.typed) << c.detail;
    EXPECT_EQ(clipboard_->text(), "text");
    EXPECT_EQ(phases().back(), c.detail);
    EXPECT_EQ(state().last_dictation.get()->pasted, c.typed);
    EXPECT_TRUE(state().last_dictation.get()->copied);
  }
}

TEST_F(Session, ControlCharactersOfATranscriptAreNotTyped) {
  start_dictation_app();
  // The raw string leaves the escapes for the JSON parser, which turns them into an escape
  // character, a backspace and a NUL inside the transcript.
  service_.answer({200, R"({"text":"ab\u001b[2J\bc\u0000d"})", {}});
  start_recording_session();
  speak(0.3);
  stop_session();
  // Only the control characters themselves go. The printable rest of the terminal sequence, "[2J",
  // is still typed.
  EXPECT_EQ(typed(), "ab[2Jcd");
  // The length is given because a plain C string would end at the NUL. The ten bytes are a, b,
  // escape, [, 2, J, backspace, c, NUL and d.
  EXPECT_EQ(clipboard_->text(), std::string("ab\x1b[2J\bc\0d", 10))
      << "the clipboard keeps the text";
}

TEST_F(Session, WithoutAKeyNothingStartsAndThePanelIsTold) {
  start_dictation_app(false);  // and signed out: a device credential would take the cloud route
  // The press is made directly because no phase will follow it, so the helper's wait for Recording
  // would run into its time limit. The toast is the one sign that the press was handled.
  toggle_dictation(shell_, Typing::Allowed);
  ASSERT_TRUE(settle([&] { return !toasts().empty(); }));
  EXPECT_EQ(toasts(), std::vector<std::string>{"info 语音暂不可用"});
  EXPECT_EQ(state().dictation_generation.load(), 0u);
  EXPECT_EQ(microphone_->streams_built(), 0);
  EXPECT_TRUE(phases().empty());
}

TEST_F(Session, AMicrophoneThatCannotStartEndsIdleWithTheReason) {
  start_dictation_app();
  qel::os::FakeMicrophone::Behaviour b;
  // A rate of 0 makes the start fail after the press has been accepted, so unlike the missing key
  // this ends with an idle phase as well as an error toast.
  b.config.sample_rate_hz = 0;
  microphone_->set_behaviour(b);
  toggle_dictation(shell_, Typing::Allowed);
  ASSERT_TRUE(settle([&] { return !toasts().empty() && !state().dictation_busy.load(); }));
  EXPECT_EQ(phases(), std::vector<std::string>{"idle 录音失败"});
  EXPECT_EQ(toasts(),
            std::vector<std::string>{
                "error 无法开始录音：the default input device reports a sample rate of 0 Hz"});
  EXPECT_EQ(state().voice_state.get(), VoiceState::Idle);
  EXPECT_FALSE(state().recorder.get());
}

TEST_F(Session, NothingRecordedOrNothingRecognisedEndsWithoutAResult) {
  start_dictation_app();
  start_recording_session();
  stop_session();
  EXPECT_EQ(phases().back(), "idle 没有录到声音");
  // With no speak() between the presses there are no samples, and the session ends before any
  // request is made. The second half does upload, but its answer is blank once trimmed.
  EXPECT_EQ(service_.upload_count(), 0);

  service_.answer({200, R"({"text":" \n\t "})", {}});
  start_recording_session();
  speak(0.2);
  stop_session();
  EXPECT_EQ(phases().back(), "idle 未识别到内容");
  EXPECT_FALSE(state().last_dictation.get());
  EXPECT_TRUE(payloads("dictation-result").empty());
  EXPECT_TRUE(toasts().empty());
}

TEST_F(Session, EachFailureOfTheServiceShowsItsText) {
  struct Case {
    int status;
    std::string body;
    std::string toast;
  };
  const Case cases[] = {
      {401, "{}",
       "error 未登录且未配置语音 key——请在账户里登录 Kestrune ID，或在设置里填入自己的 key"},
      {403, R"({"message":"quota used up"})", "error 转写服务拒绝了请求（quota used up）"},
      {422, R"({"code":"audio_too_short"})", "error 音频被拒绝（audio_too_short）"},
      {503, R"({"message":"maintenance"})", "error 转写服务暂不可用（maintenance），请稍后重试"},
      {500, R"({"error":{"message":"internal\r\nerror"}})", "error 转写失败：internalerror"},
      {200, "not json", "error 转写失败：bad transcription body: "},
  };
  start_dictation_app();
  // An earlier result is put in place so that the loop can show a failed session leaves it alone
  // instead of clearing or replacing it.
  state().last_dictation.set(DictationResult{"earlier", false, true});
  for (const auto& c : cases) {
    service_.answer({c.status, c.body, {}});
    const std::size_t before = toasts().size();
    start_recording_session();
    speak(0.2);
    stop_session();
    EXPECT_EQ(phases().back(), "idle 转写失败") << c.status;
    ASSERT_EQ(toasts().size(), before + 1) << c.status;
    // Only the start is compared, because more text can follow: the parser's own words after a bad
    // body, or the place where the recording was saved.
    EXPECT_TRUE(toasts().back().starts_with(c.toast)) << toasts().back();
    EXPECT_EQ(state().last_dictation.get()->text, "earlier");
  }
  EXPECT_TRUE(payloads("dictation-result").empty());
}

TEST_F(Session, AServiceOutOfReachIsANetworkError) {
  start_dictation_app();
  // Port 1 on the loopback address normally has no listener, so the connection is refused quickly
  // and no outside network is needed. This must come after start_dictation_app(), which points the
  // setting at the fake service.
  state().settings.with([](Settings& s) { s.voice_base_url = "http://127.0.0.1:1"; });
  start_recording_session();
  speak(0.2);
  stop_session();
  ASSERT_EQ(toasts().size(), 1u);
  EXPECT_TRUE(toasts()[0].starts_with("error 网络不可达/超时：")) << toasts()[0];
}

TEST_F(Session, AClipboardThatFailsStillStoresAndAnnouncesTheResult) {
  start_dictation_app();
  service_.answer_text("kept");
  start_recording_session();
  speak(0.2);
  // The failure is set only after the recording, so it strikes at delivery. The text is then not
  // typed either, although both presses allow it: pasted and copied both end up false.
  clipboard_->set_outcome(qel::os::FakeClipboard::Outcome::Fail);
  LogCapture commands("qel_lib::commands");
  stop_session();
  ASSERT_EQ(toasts().size(), 1u);
  EXPECT_TRUE(toasts()[0].starts_with("error 转写完成，但复制失败：clipboard set_text failed"))
      << toasts()[0];
  EXPECT_EQ(state().last_dictation.get(), (DictationResult{"kept", false, false}));
  EXPECT_EQ(payloads("dictation-result").size(), 1u);
  EXPECT_EQ(phases().back(), "idle 识别完成，结果显示在面板");
  ASSERT_FALSE(commands.lines().empty());
  EXPECT_TRUE(
      commands.lines().back().starts_with("deliver_text failed: clipboard set_text failed"));
  // The log line may give the reason for the failure but must not contain the transcript.
  EXPECT_EQ(commands.lines().back().find("kept"), std::string::npos);
}

TEST_F(Session, APressWhileATaskRunsIsDroppedAndProcessingOnlyToasts) {
  start_dictation_app();
  // The delay holds the session in Processing long enough for another press to land during the
  // upload. The presses are made directly because press_and_wait_for() would wait until the task
  // was over.
  service_.answer({200, R"({"text":"slow"})", std::chrono::milliseconds(600)});
  start_recording_session();
  speak(0.2);
  toggle_dictation(shell_, Typing::Allowed);
  ASSERT_TRUE(settle([&] { return state().voice_state.get() == VoiceState::Processing; }));
  toggle_dictation(shell_, Typing::Allowed);  // during the upload
  ASSERT_TRUE(settle([&] { return diag_count("toggle dropped — op in flight") == 1; }));
  ASSERT_TRUE(settle([&] { return last_phase_is("idle 已输入到此前活动应用"); }));
  EXPECT_EQ(service_.upload_count(), 1);

  // A phase left at Processing with no task running: only the toast.
  ASSERT_TRUE(settle([&] { return !state().dictation_busy.load(); }));
  // Set by hand, as the finished session has gone back to Idle. With dictation_busy clear the
  // press is not dropped as in flight, so it reaches the check of the phase and answers with a
  // toast.
  state().voice_state.set(VoiceState::Processing);
  toggle_dictation(shell_, Typing::Allowed);
  ASSERT_TRUE(settle([&] { return !toasts().empty(); }));
  EXPECT_EQ(toasts(), std::vector<std::string>{"info 正在识别，请稍候…"});
}

TEST_F(Session, CancelWhileRecordingDropsEverythingAndANewSessionStartsNormally) {
  auto& shell = start_dictation_app();
  start_recording_session();
  speak(0.3);
  auto reply = shell.invoke("main", "dictate_cancel");
  ASSERT_TRUE(reply && reply->ok);
  EXPECT_EQ(reply->json, "null");
  ASSERT_TRUE(settle([&] { return last_phase_is("idle 已取消"); }));
  EXPECT_EQ(microphone_->streams_open(), 0);
  EXPECT_FALSE(state().recorder.get());
  // The press made it 1 and the cancel makes it 2, so work begun under the old number can be
  // recognised as superseded.
  EXPECT_EQ(state().dictation_generation.load(), 2u);
  EXPECT_FALSE(shell.window("recording")->visible);
  // Some(1) when a live session was set up for the recording, None when none could be.
  EXPECT_EQ(diag_count("cancel (superseded=None)") + diag_count("cancel (superseded=Some(1))"), 1u);

  service_.answer_text("second");
  start_recording_session();
  speak(0.3);
  stop_session();
  EXPECT_EQ(state().last_dictation.get()->text, "second");
  EXPECT_EQ(service_.upload_count(), 1) << "the cancelled recording was never uploaded";
}

TEST_F(Session, CancelDuringTheUploadAbortsItAndTheNextPressStartsAtOnce) {
  auto& shell = start_dictation_app();
  // An answer that would come long after any wait of this test.
  service_.answer({200, R"({"text":"too late"})", std::chrono::milliseconds(60000)});
  start_recording_session();
  speak(0.3);
  toggle_dictation(shell_, Typing::Allowed);
  // Waiting for the request to reach the service makes sure the cancel meets an upload in flight
  // and not a session still preparing one.
  ASSERT_TRUE(settle([&] { return service_.upload_count() == 1; }));
  ASSERT_TRUE(shell.invoke("main", "dictate_cancel"));
  ASSERT_TRUE(settle([&] { return !state().dictation_busy.load(); }));
  // The aborted upload can free the toggle before the cancel, on another worker, has announced
  // its phase.
  ASSERT_TRUE(settle([&] { return last_phase_is("idle 已取消"); }));
  EXPECT_EQ(diag_count("upload aborted by cancel"), 1u);
  EXPECT_EQ(diag_count("batch result superseded — dropped"), 1u);
  EXPECT_FALSE(state().last_dictation.get());
  EXPECT_TRUE(payloads("dictation-result").empty());
  EXPECT_TRUE(typed().empty());
  // The finished session must leave no cancel handle behind. The second session below then runs to
  // its end with its own.
  EXPECT_TRUE(state().dictation_cancel.get() == nullptr);

  service_.answer_text("second");
  start_recording_session();
  speak(0.3);
  stop_session();
  EXPECT_EQ(state().last_dictation.get()->text, "second");
  EXPECT_TRUE(toasts().empty()) << toasts().front();
}

TEST_F(Session, AFailedUploadKeepsItsRecordingInOneFile) {
  auto& shell = start_dictation_app();
  const auto kept = shell.data_dir().value() / kFailedRecordingName;
  std::string first;
  // The two lengths give recordings of different size, about 6444 and 12844 bytes with the header,
  // so the comparison at the end of the loop can tell a replaced file from one left over.
  for (const double seconds : {0.2, 0.4}) {
    service_.answer({500, R"({"error":{"message":"down"}})", {}});
    start_recording_session();
    speak(seconds);
    stop_session();
    ASSERT_FALSE(toasts().empty());
    EXPECT_EQ(toasts().back(), "error 转写失败：down（录音已保存：" + kept.string() + "）");
    // What was uploaded is what was kept, byte for byte, readable by the user alone.
    const auto file = service_.uploads().back().part("file");
    ASSERT_TRUE(file);
    std::ifstream in(kept, std::ios::binary);
    const std::string on_disk((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(on_disk, *file);
    // The mask keeps just the read, write and execute bits of owner, group and others, so the
    // comparison demands exactly mode 0600.
    EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    if (first.empty()) {
      first = on_disk;
    } else {
      EXPECT_NE(on_disk, first) << "the next failure replaces it";
    }
  }
  // After two failures no entry with a temporary name may remain in the folder beside the kept
  // file.
  for (const auto& entry : std::filesystem::directory_iterator(kept.parent_path())) {
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST_F(Session, AModifierHeldPastTheWaitLeavesTheTextOnTheClipboardOnly) {
  start_dictation_app();
  service_.answer_text("not typed");
  // The modifier stays down for the whole wait. Copying does not depend on it, so the result is
  // stored as copied but not pasted, and the user gets a warning, not an error.
  input_->hold_modifiers(-1);
  start_recording_session();
  speak(0.2);
  stop_session();
  EXPECT_EQ(typed(), "");
  EXPECT_EQ(clipboard_->text(), "not typed");
  EXPECT_EQ(state().last_dictation.get(), (DictationResult{"not typed", false, true}));
  EXPECT_EQ(toasts(), std::vector<std::string>{"warn 按键未松开，未自动输入，结果已复制到剪贴板"});
  EXPECT_EQ(phases().back(), "idle 识别完成，结果显示在面板");
}

TEST_F(Session, CancelWhenNothingRunsStillAnnouncesIdle) {
  auto& shell = start_dictation_app();
  ASSERT_TRUE(shell.invoke("main", "dictate_cancel"));
  ASSERT_TRUE(settle([&] { return last_phase_is("idle 已取消"); }));
  // Even with nothing to stop, the cancel raises the counter from 0 to 1.
  EXPECT_EQ(state().dictation_generation.load(), 1u);
}

TEST_F(Session, TheTrayAndThePanelToggleTheSameSession) {
  auto& shell = start_dictation_app();
  service_.answer_text("from the panel");
  auto first = shell.invoke("main", "dictate_toggle_from_panel");
  ASSERT_TRUE(first && first->ok);
  ASSERT_TRUE(settle([&] { return state().voice_state.get() == VoiceState::Recording; }));
  speak(0.3);
  // Recording can be reached while the first toggle's task is still finishing. Without this wait
  // the second toggle could be dropped and the session would go on recording.
  ASSERT_TRUE(settle([&] { return !state().dictation_busy.load(); }));
  ASSERT_TRUE(shell.invoke("main", "dictate_toggle"));
  ASSERT_TRUE(settle([&] { return last_phase_is("idle 已输入到此前活动应用"); }));
  EXPECT_EQ(typed(), "from the panel") << "the stopping press decides";
}

class ResultCommands : public DictationFixture {};

TEST_F(ResultCommands, AvailabilityFollowsTheKeyOrTheCredential) {
  auto& shell = start_dictation_app(false);
  auto available = [&] { return shell.invoke("main", "dictation_available")->value(); };
  EXPECT_EQ(available(), json(false));
  // No expiry is set with the credential, so its presence alone decides the answer.
  state().platform_state.with([](PlatformState& p) { p.device_credential = "cred"; });
  EXPECT_EQ(available(), json(true)) << "a credential alone, expired or not";
  // The credential is removed before the key is stored, so the last check can succeed only through
  // the key. The key is written while the application runs, which shows that availability is
  // looked up afresh on each call.
  state().platform_state.with([](PlatformState& p) { p.device_credential.reset(); });
  ASSERT_TRUE(store_->write("kestrune-qel", "whisper-key", "sk"));
  EXPECT_EQ(available(), json(true));
}

TEST_F(ResultCommands, CopyPutsTheTextOnTheClipboardAndMarksTheMatchingResult) {
  auto& shell = start_dictation_app();
  EXPECT_EQ(shell.invoke("main", "dictation_result_get")->json, "null");
  state().last_dictation.set(DictationResult{"abc", true, true});

  // The trailing space makes this a different text. The match is exact, so the clipboard changes
  // but the stored result keeps pasted as true.
  auto other = shell.invoke("main", "dictation_result_copy", {{"text", "abc "}});
  ASSERT_TRUE(other && other->ok);
  EXPECT_EQ(clipboard_->text(), "abc ");
  EXPECT_EQ(state().last_dictation.get(), (DictationResult{"abc", true, true}));

  // This text equals the stored one, so the result is marked again: pasted turns from true to
  // false and copied stays true.
  auto same = shell.invoke("main", "dictation_result_copy", {{"text", "abc"}});
  ASSERT_TRUE(same && same->ok);
  EXPECT_EQ(same->json, "null");
  EXPECT_EQ(shell.invoke("main", "dictation_result_get")->value(),
            (json{{"text", "abc"}, {"pasted", false}, {"copied", true}}));
  EXPECT_TRUE(typed().empty());

  clipboard_->set_outcome(qel::os::FakeClipboard::Outcome::Fail);
  auto failed = shell.invoke("main", "dictation_result_copy", {{"text", "x"}});
  // Only the presence of a reply is asserted here, because the reply itself carries the error that
  // the next check reads.
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error(), "clipboard set_text failed");
}

}  // namespace
}  // namespace qel::app
