/*
 * Runs one realtime transcription over a WebSocket, from the handshake to the final transcript.
 * Microphone chunks, connection reads and the audio's end all arrive through one input channel, so
 * a single coroutine handles them in order and needs no lock for its own state. It passes through
 * fixed phases: open, configure, wait for the acknowledgement, stream, send a silent tail, drain.
 * The transcript is also copied into a shared outcome as it grows, so the stop can read it even if
 * the task is aborted. A wrapper task races the session against its cancel token and closes both
 * channels at the end.
 */
#include "app/dictation/realtime_session.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <deque>
#include <nlohmann/json.hpp>

#include "app/core/diag.hpp"
#include "app/dictation/text_rules.hpp"
#include "qel/core/log.hpp"

namespace qel::app {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace net = qel::net;

constexpr std::size_t kTailSilenceBytes = 36000;  // 0.75 s of 24 kHz 16-bit mono

std::string compact(const json& j) {
  // With the replace handler, invalid UTF-8 in a model or language name becomes a replacement
  // character; the default handler would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// application/x-www-form-urlencoded, as the URL standard serialises a pair's name or value.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that those of 0x80 and above give table indexes from 0 to
  // 15. For example, "a b&" becomes "a+b%26", and a UTF-8 character becomes one escape per byte.
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '*' || c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

DictationError http_error(std::string message) {
  return DictationError::http(std::move(message), 0);
}

// Standard Base64 (RFC 4648, "=" fill), in one pass.
std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two bytes are left over, and the missing low bits stay zero. The single byte 0x4D gives
  // the indexes 19 and 16, hence "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Everything the task owns.
struct SessionInputs {
  std::string key;  // secret
  std::string model;
  std::optional<std::string> language;
  // Holds either the address or the reason it could not be built, so that the start cannot fail
  // and the task reports the error.
  std::expected<std::string, std::string> url;
  RealtimeEvents events;
  Channel<SessionInput> inputs;
  RealtimeOptions options;
  CancelToken token;
  std::shared_ptr<SessionOutcome> outcome;
};

// The next input, or nothing once `deadline` has passed.
Task<std::optional<SessionInput>> receive_until(const Channel<SessionInput>& inputs,
                                                Clock::time_point deadline) {
  // An input already queued is handed out even when the deadline has passed.
  if (auto ready = inputs.try_receive()) co_return ready;
  const auto now = Clock::now();
  if (now >= deadline) co_return std::nullopt;
  // Rounded up, because 0.4 ms left would otherwise become a limit of zero; it becomes 1 ms.
  auto limit = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  auto next = inputs.receive();
  auto got = co_await with_time_limit(std::move(next), limit);
  // A time-out and a closed channel look the same to the caller: both come back as nothing.
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// Null for audio and for the audio's end. Callers that dereference the result directly must have
// ruled those two out first.
const net::WsRead* read_of(const SessionInput& input) { return std::get_if<net::WsRead>(&input); }

Task<TranscriptResult> run_realtime_session(SessionInputs in) {
  // Reports a failure twice: as an event for the worker and as the task's result for the stop.
  // Both texts pass through without_secret with the key, since library or server messages end up
  // in them.
  const auto fail_with_event = [&](std::string event_text, std::string result_text) {
    (void)in.events.send(RealtimeEvent::error(without_secret(std::move(event_text), in.key)));
    return std::unexpected(DictationError::network(without_secret(std::move(result_text), in.key)));
  };

  // A refused address is said, not swallowed: the stop then uploads the recording instead.
  const auto refuse = [&](const std::string& why) {
    qel::log::target("qel_lib::dictation")->warn("realtime address refused: {}", why);
    (void)in.events.send(RealtimeEvent::error("实时连接地址不可用（" + why + "）"));
    return std::unexpected(http_error(why));
  };
  if (!in.url) co_return refuse(in.url.error());
  if (auto target = net::websocket_target(*in.url); !target) {
    co_return refuse(target.error().message);
  }
  const std::string authorization = "Bearer " + in.key;
  // The key goes into the header as it stands, so this is checked before a connection is opened.
  if (has_header_breaking_chars(authorization)) {
    co_return std::unexpected(http_error("failed to parse header value"));
  }

  net::WsOptions ws_options;
  ws_options.headers.push_back({"Authorization", authorization});
  ws_options.ca_file = in.options.ca_file;
  ws_options.open_timeout = in.options.timings.open;
  // Reads join the audio in the same channel. The lambda holds its own channel handle, so it does
  // not depend on this coroutine's frame, and a send after the session has closed the channel is
  // simply dropped.
  auto sink = [inputs = in.inputs](net::WsRead read) { (void)inputs.send(std::move(read)); };
  // Awaitables are made first and awaited by name throughout: see the g++ 12 note in runtime.hpp.
  auto opening = net::WebSocket::open(*in.url, std::move(ws_options), std::move(sink));
  auto opened = co_await std::move(opening);
  // The token is looked at before the result, so a cancelled start ends as aborted and puts no
  // connection error in front of the user.
  if (in.token.cancelled()) co_return std::unexpected(session_aborted());
  if (!opened) {
    if (opened.error().kind == net::WsErrorKind::timeout) {
      co_return fail_with_event("实时连接超时", "realtime handshake timed out");
    }
    const std::string e = opened.error().message;
    co_return fail_with_event("实时连接失败：" + e, e);
  }
  std::unique_ptr<net::WebSocket> ws = std::move(*opened);

  auto configuring = ws->send_text(session_update_message(in.model, in.language));
  if (auto sent = co_await std::move(configuring); !sent) {
    const std::string e = sent.error().message;
    co_return fail_with_event("实时会话配置失败：" + e, e);
  }
  RealtimeSessionState state;
  // Every read goes through here, so the outcome follows the transcript as it grows.
  const auto handle = [&](const net::WsRead& read) {
    // A change in length shows that the read altered the transcript; only then is the shared copy
    // rewritten.
    const std::size_t before = state.text.size();
    const bool more = on_realtime_message(read, state, in.events, in.key);
    if (state.text.size() != before) in.outcome->confirmed.set(state.text);
    return more;
  };

  // Acknowledgement. Audio that comes meanwhile waits, in order, for the streaming.
  std::deque<std::vector<std::uint8_t>> backlog;
  bool audio_closed = false;
  // Fixed once for the whole wait. Audio chunks keep arriving meanwhile and must not extend it.
  const auto ack_deadline = Clock::now() + in.options.timings.ack;
  while (!state.acknowledged) {
    auto item = co_await receive_until(in.inputs, ack_deadline);
    if (in.token.cancelled()) co_return std::unexpected(session_aborted());
    if (!item) co_return fail_with_event("实时会话配置无响应", "session.update not acknowledged");
    if (auto* chunk = std::get_if<std::vector<std::uint8_t>>(&*item)) {
      backlog.push_back(std::move(*chunk));
    } else if (std::holds_alternative<AudioEnded>(*item)) {
      // A very short dictation can end before the acknowledgement. The wait goes on, the backlog
      // is still sent, and the streaming loop below is then skipped.
      audio_closed = true;
    } else if (!handle(*read_of(*item))) {
      co_return fail_with_event("实时会话被服务器关闭", "realtime session closed before ack");
    }
  }
  write_diag("rt", "session ack");

  // Streaming.
  for (auto& chunk : backlog) {
    // The backlog goes out before the channel is read again, which keeps the speech in order.
    auto sending = ws->send_text(audio_append_message(chunk));
    if (auto sent = co_await std::move(sending); !sent) {
      // Marks the outcome as incomplete, so the stop turns to the recording and does not deliver a
      // partial text.
      in.outcome->cut_short.store(true);
      co_return std::unexpected(DictationError::network(sent.error().message));
    }
  }
  backlog.clear();
  while (!audio_closed) {
    auto item = co_await in.inputs.receive();
    if (in.token.cancelled()) co_return std::unexpected(session_aborted());
    // A closed channel counts as the end of the audio too.
    if (!item || std::holds_alternative<AudioEnded>(*item)) {
      audio_closed = true;
      break;
    }
    if (auto* chunk = std::get_if<std::vector<std::uint8_t>>(&*item)) {
      auto sending = ws->send_text(audio_append_message(*chunk));
      if (auto sent = co_await std::move(sending); !sent) {
        in.outcome->cut_short.store(true);
        co_return std::unexpected(DictationError::network(sent.error().message));
      }
      continue;
    }
    // Leaves audio_closed false, which is how the check after the loop tells a lost connection
    // from a normal end.
    if (!handle(*read_of(*item))) break;
  }
  // The reader ended while streaming: what was confirmed is the result, no tail, no drain.
  if (!audio_closed) {
    // The text is returned as a value, not an error, so this flag alone tells the stop that later
    // speech is missing.
    in.outcome->cut_short.store(true);
    co_return state.text;
  }
  // The 0.75 s of silence is longer than the 500 ms that session_update_message sets as the end of
  // speech, so the server can close the last utterance. Keep the tail longer if that setting
  // changes.
  for (auto& message : tail_silence_message()) {
    auto sending = ws->send_text(std::move(message));
    (void)co_await std::move(sending);  // a failed tail still drains
  }
  write_diag("rt", "audio end, tail silence sent");

  // Drain.
  const auto t0 = Clock::now();
  const auto ceiling = t0 + in.options.timings.drain_ceiling;
  auto last = t0;
  for (;;) {
    const auto now = Clock::now();
    if (now >= ceiling) {
      write_diag("rt", "drain hit absolute ceiling");
      break;
    }
    auto deadline = ceiling;
    // The idle limit applies only while nobody is speaking and no item is pending; otherwise only
    // the ceiling ends the wait. With the defaults, a last read at 3 s ends the drain at 4.5 s,
    // and one at 7 s ends it at 8 s, not 8.5 s.
    if (!state.speaking && state.pending.empty()) {
      deadline = std::min(ceiling, last + in.options.timings.drain_idle);
    }
    if (now >= deadline) break;
    auto item = co_await receive_until(in.inputs, deadline);
    if (in.token.cancelled()) co_return std::unexpected(session_aborted());
    if (!item) break;
    const auto* read = read_of(*item);
    if (read == nullptr) continue;  // no audio comes after its end
    // Any read restarts the idle time, whether or not it carried text.
    last = Clock::now();
    if (!handle(*read)) break;
  }
  // Checked however the loop ended. An unfinished item makes the result an error, so the stop
  // uploads the recording, while the text confirmed so far stays in the outcome.
  if (state.speaking || !state.pending.empty()) {
    write_diag("rt", "drain timed out with unresolved items");
    co_return std::unexpected(
        DictationError::network("realtime drain timed out with pending items"));
  }
  co_return state.text;
}

// The task body: the session raced against its token. Whatever way it ends, the event channel
// closes (the worker ends) and the input channel closes (later audio sends fail).
Task<TranscriptResult> run_session_task(SessionInputs in) {
  // Holds channel handles of its own because the inputs are moved into the session below. As a
  // destructor it also covers the early returns and an exception.
  struct Closer {
    RealtimeEvents events;
    Channel<SessionInput> inputs;
    ~Closer() {
      events.close();
      inputs.close();
    }
  } closer{in.events, in.inputs};
  // Copied before the inputs are moved away, as it is needed again after the race.
  const CancelToken token = in.token;
  if (token.cancelled()) co_return std::unexpected(session_aborted());
  // No value is ever sent here: closing the channel is the signal that the token fired.
  Channel<bool> woken(co_await asio::this_coro::executor);
  token.register_waker([woken] { woken.close(); });
  // The channel is a parameter and not a capture, so it lives in the coroutine's frame and does
  // not depend on the lambda object.
  auto until_cancelled = [](Channel<bool> w) -> Task<void> {
    while (co_await w.receive()) {
    }
  };
  auto session = run_realtime_session(std::move(in));
  auto cancelled = until_cancelled(woken);
  auto race = first_of(std::move(session), std::move(cancelled));
  auto first = co_await std::move(race);
  // The token is asked again because the session may finish just as it is cancelled; the cancel
  // then wins and the text is dropped.
  if (!first || token.cancelled()) co_return std::unexpected(session_aborted());
  co_return std::move(*first);
}

}  // namespace

// The state shared by all copies of a sender. Its destructor runs when the last copy goes, so the
// end marker is queued once, behind the chunks those copies sent.
struct AudioSender::Core {
  explicit Core(Channel<SessionInput> ch) : inputs(std::move(ch)) {}
  ~Core() { (void)inputs.send(AudioEnded{}); }
  Channel<SessionInput> inputs;
};

AudioSender::AudioSender(Channel<SessionInput> inputs)
    : core_(std::make_shared<Core>(std::move(inputs))) {}

bool AudioSender::send(std::vector<std::uint8_t> chunk) const {
  // A default or reset sender has no core and returns false, the same answer as for an ended
  // session, which makes the pump leave its loop.
  return core_ && core_->inputs.send(SessionInput{std::move(chunk)});
}

DictationError session_aborted() { return DictationError::http("session aborted", 0); }

std::optional<std::string> session_language(const std::optional<std::string>& language) {
  if (!language || is_blank(*language)) return std::nullopt;
  return language;
}

std::expected<std::string, std::string> realtime_url(std::string_view endpoint,
                                                     std::string_view model,
                                                     const std::optional<std::string>& language) {
  auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed) return std::unexpected(parsed.error().message());
  boost::urls::url u(*parsed);
  // Lowered first, so an endpoint written with "HTTPS" is accepted as well.
  const std::string scheme = lower_ascii(u.scheme());
  std::string mapped;
  if (scheme == "http" || scheme == "ws") {
    mapped = "ws";
  } else if (scheme == "https" || scheme == "wss") {
    mapped = "wss";
  } else {
    return std::unexpected("unsupported scheme " + scheme);
  }
  // The setters report bad input by throwing; here that becomes a returned error. The endpoint's
  // host and port are kept, while its own path, query and fragment are dropped.
  try {
    u.set_scheme(mapped);
    u.set_encoded_path(kRealtimePath);
    u.remove_query();
    u.remove_fragment();
  } catch (const std::exception&) {
    return std::unexpected(std::string("bad url"));
  }
  std::string query = "model=" + form_encode(model) + "&intent=transcription";
  if (language) {
    const std::string_view trimmed = trim_white_space(*language);
    if (!trimmed.empty()) query += "&language=" + form_encode(trimmed);
  }
  // The query is already escaped and must go through the encoded setter, as the plain one would
  // escape the percent signs again. Model "m 1" with language " zh " gives
  // "model=m+1&intent=transcription&language=zh".
  u.set_encoded_query(query);
  return std::string(u.buffer());
}

std::string session_update_message(std::string_view model,
                                   const std::optional<std::string>& language) {
  // The language member is present in either case and is null when no language is set.
  json transcription = {{"model", model}, {"language", nullptr}};
  if (language) transcription["language"] = *language;
  // The server finds the pauses itself and, with create_response false, only transcribes and does
  // not answer. The JSON type sorts its members, so the order written here does not show in the
  // message.
  const json message = {{"type", "session.update"},
                        {"session",
                         {{"modalities", json::array({"text"})},
                          {"input_audio_transcription", transcription},
                          {"turn_detection",
                           {{"type", "server_vad"},
                            {"threshold", 0.45},
                            {"silence_duration_ms", 500},
                            {"create_response", false}}}}}};
  return compact(message);
}

std::string audio_append_message(std::span<const std::uint8_t> chunk) {
  // Built by hand: the chunk's Base64 is the bulk of the message and needs no escaping.
  std::string out = R"({"audio":")";
  out += base64(chunk);
  out += R"(","type":"input_audio_buffer.append"})";
  return out;
}

std::vector<std::string> tail_silence_message() {
  // Zero bytes are silent samples: 36000 bytes are 18000 samples, or 0.75 s at 24000 per second.
  const std::vector<std::uint8_t> silence(kTailSilenceBytes, 0);
  return {audio_append_message(silence)};
}

RealtimeSession start_realtime_session(const WhisperConfig& config,
                                       const std::optional<std::string>& language,
                                       RealtimeOptions options, Runtime& rt) {
  RealtimeSession session{.audio = {},
                          .events = RealtimeEvents(rt.executor()),
                          .task = {},
                          .cancel = CancelToken(),
                          .outcome = std::make_shared<SessionOutcome>()};
  // One channel serves the sender, the connection's reads and the task; its copies are handles to
  // the same queue.
  Channel<SessionInput> inputs(rt.executor());
  session.audio = AudioSender(inputs);
  SessionInputs in{.key = config.key,
                   .model = config.model,
                   .language = session_language(language),
                   .url = realtime_url(config.endpoint, config.model, language),
                   .events = session.events,
                   .inputs = inputs,
                   .options = std::move(options),
                   .token = session.cancel,
                   .outcome = session.outcome};
  session.task = spawn_joinable(rt, run_session_task(std::move(in)), "realtime session");
  return session;
}

}  // namespace qel::app
