/*
 * Carries a dictation from the first press to its result: a press starts a recording or finishes
 * the one under way, and finishing ends with the live text or with an upload of the recording. One
 * flag lets a single toggle run at a time. A cancel does not wait for that flag: it raises the
 * generation counter, and tasks compare the counter with their own number after a wait and drop
 * their work when it has moved. Recorder, pipeline and cancel record sit in slots of the shared
 * state, and whoever exchanges a slot for null owns what was in it.
 */
#include "app/dictation/session.hpp"

#include <algorithm>
#include <atomic>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "app/core/app_state.hpp"
#include "app/core/delivery.hpp"
#include "app/core/diag.hpp"
#include "app/core/services.hpp"
#include "app/core/toasts.hpp"
#include "app/dictation/dictation.hpp"
#include "app/dictation/live_transcription.hpp"
#include "app/dictation/realtime_live.hpp"
#include "app/dictation/recorder.hpp"
#include "app/dictation/text_rules.hpp"
#include "app/dictation/voice_state.hpp"
#include "app/dictation/whisper_config.hpp"
#include "qel/core/atomic_file.hpp"
#include "qel/core/log.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTag = "dict";
constexpr std::uint64_t kBaseLimitS = 15;
constexpr std::uint64_t kMaxExtraS = 75;
constexpr std::string_view kKeysHeldText = "按键未松开，未自动输入，结果已复制到剪贴板";

// The catch blocks use this to pass on the ending of the coroutine itself, which would otherwise
// be reported to the user as a failed recording or delivery.
bool is_abort(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// Clears the guard on every way out of the toggle, an abort included.
struct BusyRelease {
  std::atomic<bool>& busy;
  ~BusyRelease() { busy.store(false); }
};

// The steady clock does not run backwards, so the difference is not negative and the cast to
// unsigned is sound.
std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Checks that a transcription is possible, claims a new generation, opens the microphone and
// publishes the recorder. Both long waits are followed by a generation check, because a cancel
// during either finds nothing in the recorder slot that it could stop.
Task<void> start_dictation(AppHandle app, Typing typing) {
  AppState& state = app_state(app);
  // Read before the first wait, so that a cancel during the readiness check makes the exchange
  // below fail.
  std::uint64_t captured = state.dictation_generation.load();

  bool ready = false;
  try {
    // Ready with an own key, or signed in: without a key the upload takes the cloud route.
    auto key_job = [app] {
      // The signed-in state is looked at only when there is no own key.
      return read_whisper_key(app).has_value() ||
             app_state(app).platform_state.with(
                 [](const PlatformState& p) { return p.device_credential.has_value(); });
    };
    // A job that throws anything but an abort leaves `ready` false and ends like a missing key.
    ready = co_await runtime().blocking(std::move(key_job));
  } catch (const boost::system::system_error& e) {
    if (is_abort(e)) throw;
  } catch (...) {
  }
  if (!ready) {
    show_toast(app, ToastLevel::Info, "语音暂不可用");
    co_return;
  }

  const std::uint64_t generation = captured + 1;
  // With 7 captured, the counter goes to 8 only if it is still 7; after a cancel it is already 8
  // and this start gives up. A failed exchange overwrites `captured`, so the new number is worked
  // out beforehand.
  if (!state.dictation_generation.compare_exchange_strong(captured, generation)) {
    write_diag(kTag, "start superseded during readiness check");
    co_return;
  }
  write_diag(kTag, "session start requested");

  // The initial error is a placeholder until the job returns. `job_failure` is kept apart from it,
  // because a job that threw and a device that refused get different toasts.
  Result<std::shared_ptr<Recorder>> started = fail("");
  std::optional<std::string> job_failure;
  try {
    auto microphone = services(app).microphone;
    auto start_job = [microphone]() -> Result<std::shared_ptr<Recorder>> {
      if (!microphone) {
        return fail("no default input device — connect a microphone or check OS privacy settings");
      }
      return start_recording(*microphone);
    };
    started = co_await runtime().blocking(std::move(start_job));
  } catch (const boost::system::system_error& e) {
    if (is_abort(e)) throw;
    job_failure = e.what();
  } catch (const std::exception& e) {
    job_failure = e.what();
  }
  if (job_failure) {
    set_voice_state(app, VoiceState::Idle, "录音失败");
    show_toast(app, ToastLevel::Error, "录音任务失败：" + *job_failure);
    co_return;
  }
  if (!started) {
    set_voice_state(app, VoiceState::Idle, "录音失败");
    show_toast(app, ToastLevel::Error, "无法开始录音：" + started.error().chain());
    co_return;
  }
  std::shared_ptr<Recorder> recorder = std::move(*started);

  // The device may take a while to open. A cancel in that time could not reach this recorder, so
  // it has to be let go here.
  if (state.dictation_generation.load() != generation) {
    write_diag(kTag, "start superseded — discarding recorder");
    discard_recorder(std::move(recorder));
    co_return;
  }

  // Taken before the recorder moves into the slot, from where a cancel may remove it at any
  // moment. The taps share the buffer and stay valid without the recorder.
  SampleTap meter_tap = recorder->tap;
  SampleTap live_tap = recorder->tap;
  // A recorder still in the slot goes once the lock is released; dropping it stops its capture.
  auto old = state.recorder.exchange(std::move(recorder));
  old.reset();
  // The phase comes before the meter: a tick that finds any phase but Recording ends the meter for
  // good.
  store_and_announce(app, VoiceState::Recording, "正在录音，再按一次结束");
  start_level_meter(app, std::move(meter_tap), generation);
  // Awaited inside the toggle, so the busy flag stays set until live transcription has been set
  // up, and a press before that is dropped.
  co_await start_live_transcription(app, generation, typing, std::move(live_tap));
}

// Ends when `token` is cancelled.
Task<void> until_cancelled(CancelToken token) {
  // Nothing is sent on the channel; the receive ends when the waker closes it.
  Channel<bool> woken(co_await asio::this_coro::executor);
  token.register_waker([woken] { woken.close(); });
  while (co_await woken.receive()) {
  }
}

// Where a recording whose transcription failed is kept, so that nothing said is gone; the next
// failure replaces it.
Result<std::filesystem::path> keep_failed_recording(const AppHandle& app,
                                                    std::span<const std::uint8_t> wav) {
  auto dir = app->data_dir();
  if (!dir) return fail(dir.error());
  const std::filesystem::path target = *dir / kFailedRecordingName;
  if (auto written = write_file_atomically(target, wav, 0600); !written) {
    return fail(written.error());
  }
  return target;
}

// What the upload of a stopped recording came to.
struct Transcribed {
  // Superseded asks the caller to stay silent, since the cancel has announced its own phase. The
  // other values leave it to the caller to end the Processing phase.
  enum class End { Text, Superseded, NoSamples, EncodeFailed, Failed, Empty } end = End::Failed;
  std::string text;                           // Text: trimmed
  std::string toast;                          // EncodeFailed, Failed: the error's text
  std::optional<std::filesystem::path> kept;  // Failed: where the recording is
  bool paste = false;
  Clock::time_point start;
};

// Stops the recorder, encodes the samples and uploads them under a time limit and a cancel token.
// It sets no phase and shows no toast, because its two callers treat the same end differently: a
// plain upload reports a failure, while a recovery falls back to the live text.
Task<Transcribed> transcribe_stopped(AppHandle app, Typing typing,
                                     std::shared_ptr<Recorder> recorder,
                                     std::uint64_t finish_generation) {
  using End = Transcribed::End;
  AppState& state = app_state(app);
  Transcribed out;

  CapturedAudio audio = stop_recording(std::move(recorder));
  if (audio.samples.empty()) {
    out.end = End::NoSamples;
    co_return out;
  }
  // Worked out while the samples are still there; the upload's time limit and the request both
  // need it.
  const std::uint64_t duration_ms = captured_duration_ms(audio);
  auto wav = encode_recording_wav_16k(audio);
  audio = CapturedAudio{};  // the f32 recording is not needed any more
  if (!wav) {
    out.end = End::EncodeFailed;
    out.toast = "音频编码失败：" + qel::core::to_string(wav.error());
    co_return out;
  }

  std::optional<std::string> language;
  std::optional<std::string> prompt;
  state.settings.with([&](const Settings& s) {
    language = s.dictation_language;
    prompt = s.voice_prompt;
    // Typing needs both the user's setting and the permission that came with this press.
    out.paste = s.auto_paste && typing == Typing::Allowed;
  });
  std::optional<WhisperConfig> config = co_await whisper_config_job(app);

  const std::chrono::seconds limit = upload_time_limit(duration_ms);
  out.start = Clock::now();
  write_diag(kTag, "batch request start (duration_ms=" + std::to_string(duration_ms) +
                       ", wav=" + std::to_string(wav->size()) +
                       "B, timeout=" + std::to_string(limit.count()) + "s)");
  std::optional<std::string> credential =
      state.platform_state.with([](const PlatformState& p) { return p.device_credential; });

  // A cancel during the upload fires this token: the transfer is dropped at once (which stops
  // it) and the press that follows finds the toggle free.
  const CancelToken upload_token;
  auto record = std::make_shared<DictationCancel>();
  record->session_token = upload_token;
  record->generation = finish_generation;
  (void)state.dictation_cancel.exchange(record);
  struct TakeRecord {
    AppState& state;
    std::shared_ptr<DictationCancel> record;
    // Runs on every way out. The slot is compared first, because a cancel may have emptied it and
    // a record put there by someone else must stay.
    ~TakeRecord() {
      state.dictation_cancel.with([&](std::shared_ptr<DictationCancel>& slot) {
        if (slot == record) slot.reset();
      });
    }
  } take_record{state, record};

  TranscriptionRequest request;
  request.config = std::move(config);
  request.credential = std::move(credential);
  request.wav = *wav;  // a copy: the recording is kept when the upload fails
  request.language = std::move(language);
  request.prompt = std::move(prompt);
  request.duration_ms = duration_ms;
  std::optional<TranscriptResult> raced;
  // The record is already in its slot here, which leaves no gap: a cancel that came too early to
  // find it has raised the generation, and a later one finds the record and fires its token.
  bool cancelled = state.dictation_generation.load() != finish_generation;
  if (!cancelled) {
    // Named first: g++ 12 frees a temporary argument inside a co_await expression twice.
    Task<TranscriptResult> upload = transcribe_recording(app, std::move(request));
    auto limited = with_time_limit(std::move(upload), limit);
    auto cancelling = until_cancelled(upload_token);
    auto race = first_of(std::move(limited), std::move(cancelling));
    // There are two layers of empty: no `first` means the cancel won the race, while an empty
    // value inside it means the time ran out, which becomes a network error further down.
    if (auto first = co_await std::move(race)) {
      raced = std::move(*first);
    } else {
      cancelled = true;
      write_diag(kTag, "upload aborted by cancel");
    }
  }
  write_diag(kTag, "batch response received (+" + std::to_string(ms_since(out.start)) + "ms)");

  // Checked again because a cancel may come just as the response does; text from a cancelled
  // session must not be delivered.
  if (cancelled || state.dictation_generation.load() != finish_generation) {
    write_diag(kTag, "batch result superseded — dropped");
    out.end = End::Superseded;
    co_return out;
  }
  TranscriptResult result =
      raced
          ? std::move(*raced)
          : TranscriptResult(std::unexpected(DictationError::network(std::string(kTimedOutText))));
  if (!result) {
    out.end = End::Failed;
    out.toast = upload_error_text(result.error());
    // The request got its own copy, so these bytes can be moved into the job without another one.
    auto keep = [app, wav = std::move(*wav)] { return keep_failed_recording(app, wav); };
    try {
      // Failing to keep the recording does not change the outcome: `kept` stays empty and the
      // toast goes without a path.
      auto kept = co_await runtime().blocking(std::move(keep));
      if (kept) {
        write_diag(kTag, "failed recording kept");
        out.kept = std::move(*kept);
      } else {
        qel::log::target("qel_lib::commands")
            ->warn("keeping the failed recording failed: {}", kept.error().chain());
      }
    } catch (const boost::system::system_error& e) {
      if (is_abort(e)) throw;
    } catch (const std::exception&) {
    }
    co_return out;
  }
  out.text = std::string(trim_white_space(*result));
  // Trimmed first, so a transcript of nothing but white space counts as Empty and leaves the
  // clipboard alone.
  out.end = out.text.empty() ? End::Empty : End::Text;
  co_return out;
}

// The failure's toast, with where the recording went (under the home folder as "~/").
std::string with_kept_note(std::string text, const std::optional<std::filesystem::path>& kept) {
  if (!kept) return text;
  std::string where = kept->string();
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    // The closing slash makes the match end at a folder name: with a home of /home/u,
    // /home/u/data/x becomes ~/data/x, but /home/u2/x stays as it is.
    const std::string prefix = std::filesystem::path(home).lexically_normal().string() + "/";
    if (where.starts_with(prefix) && prefix.size() > 2) where = "~/" + where.substr(prefix.size());
  }
  return text + "（录音已保存：" + where + "）";
}

// The ordinary end of a dictation: transcribe, deliver, then publish. Except for Superseded, every
// end goes back to Idle, since the finish has left the phase at Processing.
Task<void> upload_and_deliver(AppHandle app, Typing typing, std::shared_ptr<Recorder> recorder,
                              std::uint64_t finish_generation) {
  AppState& state = app_state(app);
  using End = Transcribed::End;
  auto transcribing = transcribe_stopped(app, typing, std::move(recorder), finish_generation);
  Transcribed t = co_await std::move(transcribing);
  switch (t.end) {
    case End::Superseded:
      // Nothing is announced: a newer session may already be recording, and Idle from here would
      // overwrite its phase.
      co_return;
    case End::NoSamples:
      store_and_announce(app, VoiceState::Idle, "没有录到声音");
      co_return;
    case End::EncodeFailed:
    case End::Failed:
      // Announced too: otherwise the pages would keep showing "识别中…" and the indicator.
      store_and_announce(app, VoiceState::Idle, "转写失败");
      show_toast(app, ToastLevel::Error, with_kept_note(t.toast, t.kept));
      co_return;
    case End::Empty:
      store_and_announce(app, VoiceState::Idle, "未识别到内容");
      co_return;
    case End::Text:
      break;
  }

  // Starts as neither typed nor copied, so when delivery fails the transcript is still stored and
  // shown in the panel with both flags false.
  DictationResult delivered{t.text, false, false};
  try {
    auto deliver_job = [app, text = t.text, paste = t.paste] {
      return deliver_text(app, text,
                          paste ? Delivery::ClipboardAndTyping : Delivery::ClipboardOnly);
    };
    Result<Pasted> outcome = co_await runtime().blocking(std::move(deliver_job));
    if (outcome) {
      delivered.pasted = *outcome == Pasted::Yes;
      // Each outcome without an error means the text is on the clipboard. KeysHeld is such a case:
      // copied, not typed, with a warning.
      delivered.copied = true;
      if (*outcome == Pasted::KeysHeld) show_toast(app, ToastLevel::Warn, kKeysHeldText);
    } else {
      const std::string e = outcome.error().chain();
      qel::log::target("qel_lib::commands")->warn("deliver_text failed: {}", e);
      show_toast(app, ToastLevel::Error, "转写完成，但复制失败：" + e);
    }
  } catch (const boost::system::system_error& e) {
    if (is_abort(e)) throw;
    qel::log::target("qel_lib::commands")->warn("deliver task failed: {}", e.what());
    show_toast(app, ToastLevel::Error, std::string("转写完成，但复制失败：") + e.what());
  } catch (const std::exception& e) {
    qel::log::target("qel_lib::commands")->warn("deliver task failed: {}", e.what());
    show_toast(app, ToastLevel::Error, std::string("转写完成，但复制失败：") + e.what());
  }

  // Stored before the phase and the event go out, so whoever reacts to those finds this result and
  // not the previous one.
  state.last_dictation.set(delivered);
  store_and_announce(app, VoiceState::Idle,
                     delivered.pasted ? "已输入到此前活动应用" : "识别完成，结果显示在面板");
  (void)app->emit("dictation-result", to_json(delivered));
  write_diag(kTag, "delivery done (+" + std::to_string(ms_since(t.start)) + "ms)");
}

// A live session that did not end cleanly: the whole recording is uploaded and its transcript
// becomes the result; what was typed stays. Only when that fails too is the live text the result.
Task<void> recover_live_session(AppHandle app, Typing typing, std::shared_ptr<Recorder> recorder,
                                std::uint64_t finish_generation, LiveStop live) {
  using End = Transcribed::End;
  auto transcribing = transcribe_stopped(app, typing, std::move(recorder), finish_generation);
  Transcribed t = co_await std::move(transcribing);
  // A cancel also drops the live text; delivering it now would bring a cancelled session back.
  if (t.end == End::Superseded) co_return;
  if (t.end == End::Text) {
    // `live.pasted` is passed on as it was, because the recovered transcript is not typed over
    // what the live session already wrote.
    co_await deliver_live_result(app, std::move(t.text), live.pasted,
                                 std::string(kLiveRecoveredText));
    co_return;
  }
  // Reached when there were no samples, when encoding or upload failed, and when the transcript
  // was empty. Only a failed upload can have a kept path to add to the note.
  write_diag(kTag, "recovery upload failed — live text kept");
  co_await deliver_live_result(app, std::move(live.text), live.pasted,
                               with_kept_note(std::string(kLiveRestCopiedText), t.kept));
}

}  // namespace

// 15 seconds plus one for each whole second of audio, up to 75 more: 30500 ms gives 45 s, and from
// 75 s of audio on the limit stays at 90 s. An empty recording still gets 15 s.
std::chrono::seconds upload_time_limit(std::uint64_t duration_ms) {
  return std::chrono::seconds(kBaseLimitS +
                              std::min<std::uint64_t>(duration_ms / 1000, kMaxExtraS));
}

// The service's text goes through clean_service_text before it is put into a toast. Unauthorized
// leaves it out and tells the user how to get access.
std::string upload_error_text(const DictationError& error) {
  const std::string message = clean_service_text(error.text);
  switch (error.kind) {
    case DictationError::Kind::Unauthorized:
      return "未登录且未配置语音 key——请在账户里登录 Kestrune ID，或在设置里填入自己的 key";
    case DictationError::Kind::Forbidden:
      return "转写服务拒绝了请求（" + message + "）";
    case DictationError::Kind::Unavailable:
      return "转写服务暂不可用（" + message + "），请稍后重试";
    case DictationError::Kind::Rejected:
      return "音频被拒绝（" + message + "）";
    case DictationError::Kind::Network:
      return "网络不可达/超时：" + message;
    case DictationError::Kind::Http:
      return "转写失败：" + message;
  }
  return "转写失败：" + message;
}

// Gives false for a refused copy as well as for a job that threw, so the caller has one failure to
// handle; only an abort gets through as an exception. The arguments are taken by value, as a
// coroutine may outlive its caller's temporaries.
Task<bool> copy_text_job(AppHandle app, std::string text) {
  try {
    auto job = [app, text = std::move(text)] {
      return copy_text_to_clipboard(app, text).has_value();
    };
    co_return co_await runtime().blocking(std::move(job));
  } catch (const boost::system::system_error& e) {
    if (is_abort(e)) throw;
  } catch (...) {
  }
  co_return false;
}

// Takes pipeline and recorder out of their slots before the first wait, so a cancel from then on
// cannot tear them down a second time; it reaches the rest of this run through the generation and
// the upload's cancel record.
Task<void> finish_dictation(AppHandle app, Typing typing) {
  AppState& state = app_state(app);
  std::shared_ptr<DictationPipeline> pipeline = state.dictation_pipeline.exchange(nullptr);
  std::shared_ptr<Recorder> recorder = state.recorder.exchange(nullptr);
  if (!recorder) {
    // A cancel took it a moment ago and announces its own phase.
    state.voice_state.set(VoiceState::Idle);
    // The two slots are emptied one after the other, so this call may hold the pipeline although a
    // cancel got the recorder. It must be released here, as the cancel found that slot empty.
    release_pipeline(std::move(pipeline));
    co_return;
  }
  store_and_announce(app, VoiceState::Processing, "识别中…");
  // Finishing keeps the session's number and does not raise it, so segments still on their way
  // through the live worker count as current. A change from here on means a cancel.
  const std::uint64_t finish_generation = state.dictation_generation.load();
  if (pipeline) {
    // The recorder is shared, not moved: this function still needs it for a recovery or an
    // ordinary upload.
    auto stopping = stop_live_transcription(app, std::move(pipeline), recorder);
    LiveStop live = co_await std::move(stopping);
    // Recover uploads the whole recording with the live text as a fallback. Upload goes on below
    // as if there had been no live session, and any other end needs nothing more from here.
    if (live.end == LiveEnd::Recover) {
      co_await recover_live_session(app, typing, std::move(recorder), finish_generation,
                                    std::move(live));
      co_return;
    }
    if (live.end != LiveEnd::Upload) co_return;
  }
  co_await upload_and_deliver(app, typing, std::move(recorder), finish_generation);
}

// A second press while one is being handled is dropped, not queued; queued, it would act on a
// phase the user had not seen when pressing.
Task<void> toggle_task(AppHandle app, Typing typing) {
  AppState& state = app_state(app);
  bool idle = false;
  if (!state.dictation_busy.compare_exchange_strong(idle, true)) {
    write_diag(kTag, "toggle dropped — op in flight");
    co_return;
  }
  // Made only after the flag was won, so a dropped press cannot clear the flag of the toggle that
  // is running.
  BusyRelease release{state.dictation_busy};
  switch (current_voice_state(app)) {
    case VoiceState::Recording:
      co_await finish_dictation(app, typing);
      break;
    case VoiceState::Processing:
      show_toast(app, ToastLevel::Info, "正在识别，请稍候…");
      break;
    case VoiceState::Idle:
      co_await start_dictation(app, typing);
      break;
  }
}

// Returns at once. The task has its own copy of the handle, and the phase that decides between
// start and finish is read when it runs, not at this call.
void toggle_dictation(const AppHandle& app, Typing typing) {
  runtime().spawn(toggle_task(app, typing), "dictation toggle");
}

// Does not take the busy flag, since the toggle holding it may be waiting for the very upload this
// is to stop. The generation goes up first, so a task that resumes at any later step already sees
// that it is outdated; upload, pipeline and recorder follow. Slots that are already empty are
// skipped, which makes a cancel with nothing running harmless apart from the new number and the
// announcement.
void cancel_now(const AppHandle& app) {
  AppState& state = app_state(app);
  state.dictation_generation.fetch_add(1);
  std::optional<std::uint64_t> superseded;
  if (auto record = state.dictation_cancel.exchange(nullptr)) {
    // The number goes only into the diagnostic line; None there means no upload record was
    // waiting.
    superseded = fire_cancel_record(std::move(record));
  }
  write_diag(kTag,
             "cancel (superseded=" +
                 (superseded ? "Some(" + std::to_string(*superseded) + ")" : std::string("None")) +
                 ")");
  if (auto pipeline = state.dictation_pipeline.exchange(nullptr)) {
    tear_down_pipeline(std::move(pipeline));
  }
  // The samples are let go without being written to disk, unlike those of a failed upload.
  if (auto recorder = state.recorder.exchange(nullptr)) discard_recorder(std::move(recorder));
  store_and_announce(app, VoiceState::Idle, "已取消");
}

// Posted to the runtime, so the caller does not wait for the teardown; the lambda holds its own
// copy of the handle.
void cancel_dictation(const AppHandle& app) {
  runtime().post([app] { cancel_now(app); }, "dictation cancel");
}

}  // namespace qel::app
