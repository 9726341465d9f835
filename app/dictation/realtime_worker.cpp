#include "app/dictation/realtime_worker.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/core/delivery.hpp"
#include "app/core/diag.hpp"
#include "app/core/toasts.hpp"
#include "app/dictation/text_rules.hpp"
#include "app/dictation/voice_state.hpp"
#include "qel/core/utf8.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {
namespace {

using Kind = RealtimeEvent::Kind;

// The phase text an event sets while recording; the stored phase is never written here.
void announce_while_recording(const AppHandle& app, std::string_view detail) {
  if (current_voice_state(app) == VoiceState::Recording) {
    set_voice_state(app, VoiceState::Recording, detail);
  }
}

Task<void> handle_segment(const WorkerInputs& in, const std::string& text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) co_return;
  write_diag("rt", "segment confirmed");
  std::string piece;
  std::string snapshot;
  in.live_text->with([&](std::string& live) {
    piece = live.empty() ? std::string(trimmed) : " " + std::string(trimmed);
    live += piece;
    snapshot = live;
  });
  (void)in.app->emit("dictation-partial", nlohmann::json{{"text", snapshot}});
  auto job = [app = in.app, snapshot, piece, generation = in.generation, paste = in.paste] {
    return deliver_segment(app, snapshot, piece, generation, paste);
  };
  bool typed = false;
  try {
    typed = co_await runtime().blocking(std::move(job));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (...) {
    // A job that failed to run counts as not typed.
  }
  if (typed) in.typed_chars->fetch_add(count_chars(piece));
}

Task<void> run_dictation_worker(WorkerInputs in) {
  AppState& state = app_state(in.app);
  for (;;) {
    if (in.token.cancelled()) co_return;
    auto event = co_await in.events.receive();
    if (!event || in.token.cancelled()) co_return;
    if (state.dictation_generation.load() != in.generation) {
      write_diag("dict", "worker stopped — stale generation");
      co_return;
    }
    switch (event->kind) {
      case Kind::Segment:
        co_await handle_segment(in, event->text);
        break;
      case Kind::Error:
        write_diag("rt", "server error surfaced");
        show_toast(in.app, ToastLevel::Warn, "实时转写：" + clean_service_text(event->text));
        break;
      case Kind::SessionAck:
        write_diag("rt", "session acknowledged");
        announce_while_recording(in.app, "实时已连接，说话即转写");
        break;
      case Kind::SpeechStarted:
        write_diag("rt", "speech started");
        announce_while_recording(in.app, "检测到语音…");
        break;
      case Kind::SpeechStopped:
        write_diag("rt", "speech stopped");
        announce_while_recording(in.app, "识别语音中…");
        break;
      case Kind::Committed:
        write_diag("rt", "segment committed");
        break;
      case Kind::Completed:
        write_diag("rt", "segment completed");
        break;
    }
  }
}

}  // namespace

std::uint64_t count_chars(std::string_view text) { return qel::decode_utf8(text).size(); }

bool deliver_segment(const AppHandle& app, std::string_view snapshot, std::string_view piece,
                     std::uint64_t generation, bool paste) {
  (void)copy_text_to_clipboard(app, snapshot);
  if (!paste) return false;
  const AppState* state = try_app_state(app);
  if (state == nullptr || state->dictation_generation.load() != generation) return false;
  // type_text leaves control characters out: a segment is the service's text, typed into
  // whatever window has the focus.
  return type_text(app, piece).has_value();
}

Task<void> dictation_worker_task(WorkerInputs in) {
  const CancelToken token = in.token;
  if (token.cancelled()) co_return;
  Channel<bool> woken(co_await asio::this_coro::executor);
  token.register_waker([woken] { woken.close(); });
  auto until_cancelled = [](Channel<bool> w) -> Task<void> {
    while (co_await w.receive()) {
    }
  };
  using namespace asio::experimental::awaitable_operators;
  auto worker = run_dictation_worker(std::move(in));
  auto cancelled = until_cancelled(woken);
  co_await (std::move(worker) || std::move(cancelled));
}

}  // namespace qel::app
