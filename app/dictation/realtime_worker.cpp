/*
 * Takes one live session's events in order, appends each confirmed segment to the shared
 * transcript and hands it to a blocking job that copies the whole text and may type the new piece.
 * The task body races this loop against the cancel token, so a worker waiting for an event does
 * not hold up the end of a session. The session's generation is compared for each event and again
 * just before typing, since a cancel can fall between the two. Whether typing may go on is a flag
 * local to the loop: it starts true and can only turn false.
 */
#include "app/dictation/realtime_worker.hpp"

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
  // An event may arrive once the phase has moved on to Processing or Idle; setting Recording then
  // would bring the recording display back.
  if (current_voice_state(app) == VoiceState::Recording) {
    set_voice_state(app, VoiceState::Recording, detail);
  }
}

// Once a segment stays untyped, later ones are not typed either: typing them would leave a gap
// in the target's text and put the words after it out of place. The clipboard has them all.
Task<void> handle_segment(const WorkerInputs& in, bool& typing, const std::string& text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) co_return;
  write_diag("rt", "segment confirmed");
  std::string piece;
  std::string snapshot;
  in.live_text->with([&](std::string& live) {
    // The separating space belongs to the piece, so target and transcript get the same characters:
    // "hello" then "world" gives the pieces "hello" and " world".
    piece = live.empty() ? std::string(trimmed) : " " + std::string(trimmed);
    live += piece;
    snapshot = live;
  });
  (void)in.app->emit("dictation-partial", nlohmann::json{{"text", snapshot}});
  // The job owns copies of what it uses, so it does not lean on this coroutine's frame. With
  // `typing` false it still runs, for the clipboard's sake.
  auto job = [app = in.app, snapshot, piece, generation = in.generation,
              paste = in.paste && typing] {
    return deliver_segment(app, snapshot, piece, generation, paste);
  };
  SegmentTyping typed = SegmentTyping::NotTyped;
  try {
    typed = co_await runtime().blocking(std::move(job));
  } catch (const boost::system::system_error& e) {
    // An abort must reach whoever runs this task; other failures leave `typed` at NotTyped and so
    // end typing for the session.
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (...) {
    // A job that failed to run counts as not typed.
  }
  if (typed == SegmentTyping::Typed) {
    // Counts the joining space too: " world" adds 6.
    in.typed_chars->fetch_add(count_chars(piece));
    co_return;
  }
  if (typed == SegmentTyping::KeysHeld) {
    write_diag("rt", "segment not typed — modifier held");
    if (in.keys_held) in.keys_held->store(true);
  }
  typing = false;
}

Task<void> run_dictation_worker(WorkerInputs in) {
  AppState& state = app_state(in.app);
  bool typing = true;
  for (;;) {
    if (in.token.cancelled()) co_return;
    auto event = co_await in.events.receive();
    // The token may have fired during the wait, so it is checked on both sides of it.
    if (!event || in.token.cancelled()) co_return;
    if (state.dictation_generation.load() != in.generation) {
      write_diag("dict", "worker stopped — stale generation");
      co_return;
    }
    switch (event->kind) {
      case Kind::Segment:
        // Awaited before the next event is taken, which keeps the typed segments in spoken order.
        co_await handle_segment(in, typing, event->text);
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

SegmentTyping deliver_segment(const AppHandle& app, std::string_view snapshot,
                              std::string_view piece, std::uint64_t generation, bool paste) {
  (void)copy_text_to_clipboard(app, snapshot);
  if (!paste) return SegmentTyping::NotTyped;
  // The job may have waited for a thread, and a cancel in that time raises the generation.
  const AppState* state = try_app_state(app);
  if (state == nullptr || state->dictation_generation.load() != generation) {
    return SegmentTyping::NotTyped;
  }
  // type_text leaves control characters out: a segment is the service's text, typed into
  // whatever window has the focus.
  auto typed = type_text(app, piece);
  if (!typed) return SegmentTyping::NotTyped;
  return *typed == Typed::Yes ? SegmentTyping::Typed : SegmentTyping::KeysHeld;
}

Task<void> dictation_worker_task(WorkerInputs in) {
  // Copied out first, because `in` is moved into the worker below.
  const CancelToken token = in.token;
  if (token.cancelled()) co_return;
  Channel<bool> woken(co_await asio::this_coro::executor);
  // No value is ever sent on this channel: closing it makes the receive come back empty, which
  // ends the second racer.
  token.register_waker([woken] { woken.close(); });
  auto until_cancelled = [](Channel<bool> w) -> Task<void> {
    while (co_await w.receive()) {
    }
  };
  auto worker = run_dictation_worker(std::move(in));
  auto cancelled = until_cancelled(woken);
  auto race = first_of(std::move(worker), std::move(cancelled));
  (void)co_await std::move(race);
}

}  // namespace qel::app
