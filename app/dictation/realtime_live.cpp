// The live transcription wired into the dictation session: started at the end of the toggle's
// start, stopped and turned into the result at the finish, torn down by the cancel.
#include "app/dictation/realtime_live.hpp"

#include <mutex>

#include "app/core/app_state.hpp"
#include "app/core/diag.hpp"
#include "app/core/toasts.hpp"
#include "app/dictation/live_transcription.hpp"
#include "app/dictation/session.hpp"
#include "app/dictation/text_rules.hpp"
#include "app/dictation/voice_state.hpp"
#include "app/dictation/whisper_config.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {
namespace {

std::mutex g_options_mutex;
LiveOptions g_options;

}  // namespace

LiveOptions live_options() {
  std::lock_guard lock(g_options_mutex);
  return g_options;
}

void set_live_options(LiveOptions options) {
  std::lock_guard lock(g_options_mutex);
  g_options = std::move(options);
}

DictationPipeline::~DictationPipeline() {
  if (pump_stop) pump_stop->set();
  if (pump_thread.joinable()) pump_thread.detach();
}

Task<void> start_live_transcription(AppHandle app, std::uint64_t generation, Typing typing,
                                    SampleTap tap) {
  AppState& state = app_state(app);
  bool paste = false;
  std::optional<std::string> language;
  state.settings.with([&](const Settings& s) {
    paste = typing == Typing::Allowed && s.auto_paste;
    language = s.dictation_language;
  });
  std::optional<WhisperConfig> config = co_await whisper_config_job(app);
  if (!config) co_return;  // no live part: the stop uploads the recording

  const LiveOptions options = live_options();
  RealtimeSession session = start_realtime_session(*config, language, options.realtime);
  config.reset();  // the key goes with it
  auto pump_stop = std::make_shared<PumpStop>();
  std::thread pump =
      run_audio_pump_thread(std::move(tap), session.audio, pump_stop, options.pump_period);
  auto live_text = std::make_shared<LiveText>();
  auto typed_chars = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto keys_held = std::make_shared<std::atomic<bool>>(false);
  const CancelToken worker_token;
  auto worker = spawn_joinable(
      runtime(),
      dictation_worker_task(WorkerInputs{app, session.events, live_text, typed_chars, worker_token,
                                         generation, paste, keys_held}),
      "dictation worker");

  auto cancel = std::make_shared<DictationCancel>();
  cancel->pump_stop = pump_stop;
  cancel->session_token = session.cancel;
  cancel->worker_token = worker_token;
  cancel->generation = generation;
  (void)state.dictation_cancel.exchange(std::move(cancel));

  auto pipeline = std::make_shared<DictationPipeline>();
  pipeline->audio_tx = std::move(session.audio);
  pipeline->pump_thread = std::move(pump);
  pipeline->pump_stop = std::move(pump_stop);
  pipeline->session_task = std::move(session.task);
  pipeline->worker_task = std::move(worker);
  pipeline->live_text = std::move(live_text);
  pipeline->typed_chars = std::move(typed_chars);
  pipeline->keys_held = std::move(keys_held);
  pipeline->generation = generation;
  pipeline->paste = paste;
  pipeline->session_outcome = std::move(session.outcome);
  pipeline->options = options;
  (void)state.dictation_pipeline.exchange(std::move(pipeline));

  if (state.dictation_generation.load() != generation) {
    // A cancel ran during the start. One that ran after the records were stored has taken them
    // already, and nothing is found here.
    write_diag("dict", "pipeline superseded — torn down");
    (void)state.dictation_cancel.exchange(nullptr);
    if (auto leftover = state.dictation_pipeline.exchange(nullptr)) {
      tear_down_pipeline(std::move(leftover));
    }
  }
}

Task<LiveStop> stop_live_transcription(AppHandle app, std::shared_ptr<DictationPipeline> pipeline,
                                       std::shared_ptr<Recorder> recorder) {
  AppState& state = app_state(app);
  DictationPipeline& p = *pipeline;

  // The microphone stops; its samples stay in the recorder for a possible upload.
  if (recorder) recorder->stream.reset();
  p.pump_stop->set();
  auto join_pump = [pipeline] {
    if (pipeline->pump_thread.joinable()) pipeline->pump_thread.join();
  };
  co_await runtime().blocking(std::move(join_pump));
  p.audio_tx.reset();  // the audio ends: the session sends its tail and drains

  auto session_join = p.session_task.join(p.options.session_join);
  const JoinStatus session_status = co_await std::move(session_join);
  if (session_status == JoinStatus::TimedOut) {
    write_diag("rt", "ws task overran — aborted");
    p.session_task.task.abort();
  }
  auto worker_join = p.worker_task.join(p.options.worker_join);
  if (co_await std::move(worker_join) == JoinStatus::TimedOut) {
    write_diag("rt", "delivery worker overran — aborted");
    p.worker_task.task.abort();
  }
  (void)state.dictation_cancel.exchange(nullptr);
  write_diag("rt", "session ended");

  if (state.dictation_generation.load() != p.generation) {
    write_diag("dict", "finish superseded — result dropped");
    co_return LiveStop{.end = LiveEnd::Superseded, .text = {}, .pasted = false};
  }

  std::string text(trim_white_space(p.live_text->get()));
  // Segments the service confirmed but the worker never reached (it overran) are not lost: the
  // session's own transcript holds them, in the same order and joined the same way.
  if (std::string confirmed(trim_white_space(p.session_outcome->confirmed.get()));
      confirmed.size() > text.size() && confirmed.starts_with(text)) {
    text = std::move(confirmed);
  }
  if (text.empty()) {
    set_voice_state(app, VoiceState::Processing, "实时无结果，回退批量识别…");
    write_diag("rt", "fallback to batch");
    co_return LiveStop{.end = LiveEnd::Upload, .text = {}, .pasted = false};
  }

  std::optional<TranscriptResult> session_value;
  if (session_status == JoinStatus::Finished) session_value = p.session_task.take();
  // A connection that ended before the audio did is not clean either: what was said after it
  // never reached the service.
  const bool clean =
      session_value && session_value->has_value() && !p.session_outcome->cut_short.load();
  const std::uint64_t typed = p.typed_chars->load();
  const bool pasted = p.paste && typed > 0;
  if (!clean) {
    // The recording still holds everything said: the whole of it goes to the upload.
    set_voice_state(app, VoiceState::Processing, "实时转写中断，上传完整录音识别…");
    write_diag("rt", "session not clean — uploading the recording");
    co_return LiveStop{.end = LiveEnd::Recover, .text = std::move(text), .pasted = pasted};
  }
  std::string warning;
  if (count_chars(text) > typed) {
    warning = p.keys_held->load() ? kLiveKeysHeldText : kLiveRestCopiedText;
  }
  co_await deliver_live_result(app, std::move(text), pasted, std::move(warning));
  co_return LiveStop{.end = LiveEnd::Delivered, .text = {}, .pasted = false};
}

Task<void> deliver_live_result(AppHandle app, std::string text, bool pasted, std::string warning) {
  auto copying = copy_text_job(app, text);
  const bool copied = co_await std::move(copying);
  if (!warning.empty()) show_toast(app, ToastLevel::Warn, warning);
  const DictationResult result{std::move(text), pasted, copied};
  app_state(app).last_dictation.set(result);
  store_and_announce(app, VoiceState::Idle,
                     pasted ? "已输入到此前活动应用" : "识别完成，结果显示在面板");
  (void)app->emit("dictation-result", to_json(result));
}

void release_pipeline(std::shared_ptr<DictationPipeline> pipeline) {
  // The destructor stops the pump; the tasks end on their own once its audio end arrives.
  pipeline.reset();
}

std::uint64_t fire_cancel_record(std::shared_ptr<DictationCancel> record) {
  if (!record) return 0;
  if (record->pump_stop) record->pump_stop->set();
  record->session_token.cancel();
  record->worker_token.cancel();
  return record->generation;
}

void tear_down_pipeline(std::shared_ptr<DictationPipeline> pipeline) {
  if (!pipeline) return;
  if (pipeline->pump_stop) pipeline->pump_stop->set();
  pipeline->audio_tx.reset();
  pipeline->session_task.task.abort();
  pipeline->worker_task.task.abort();
  if (pipeline->pump_thread.joinable()) pipeline->pump_thread.detach();
}

}  // namespace qel::app
