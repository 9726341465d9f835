// The realtime transcription session: the microphone's audio streamed to the service's
// "/v1/realtime" WebSocket while the user speaks, its events handed to the dictation worker, and
// at the end of the audio a tail of silence and a drain of the last transcriptions. One task on
// the runtime per dictation; its value is the accumulated transcript or a DictationError.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/core/app_state.hpp"
#include "app/core/runtime.hpp"
#include "app/dictation/realtime_events.hpp"
#include "app/dictation/transcription.hpp"
#include "app/dictation/whisper_config.hpp"

namespace qel::app {

inline constexpr std::string_view kRealtimePath = "/v1/realtime";

// The session's time limits; the defaults are the ones the program runs with.
struct RealtimeTimings {
  std::chrono::milliseconds open{5000};           // connect, TLS and handshake
  std::chrono::milliseconds ack{5000};            // "session.updated" after "session.update"
  std::chrono::milliseconds drain_idle{1500};     // quiet time that ends the drain
  std::chrono::milliseconds drain_ceiling{8000};  // the drain's absolute end
};

struct RealtimeOptions {
  RealtimeTimings timings;
  std::optional<std::filesystem::path> ca_file;  // a TLS fake's certificate (tests)
};

// What reaches the session task: a read of the connection, an audio chunk, or the audio's end.
struct AudioEnded {};
using SessionInput = std::variant<qel::net::WsRead, std::vector<std::uint8_t>, AudioEnded>;

// The sending end of the session's audio: copies are handles of one end, and the audio ends
// (the session sends its tail and drains) when the last handle is released.
class AudioSender {
 public:
  AudioSender() = default;
  explicit AudioSender(Channel<SessionInput> inputs);
  // 16-bit mono PCM at 24 kHz, little-endian. False once the session has ended.
  bool send(std::vector<std::uint8_t> chunk) const;
  void reset() { core_.reset(); }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// What the session has confirmed, readable while it runs and whatever way it ended: the
// accumulated transcript, and whether the connection ended before the audio did (what was said
// after that never reached the service).
struct SessionOutcome {
  Guarded<std::string> confirmed;
  std::atomic<bool> cut_short{false};
};

struct RealtimeSession {
  AudioSender audio;
  RealtimeEvents events;  // the worker's receiver; closed when the task ends
  JoinHandle<TranscriptResult> task;
  CancelToken cancel;
  std::shared_ptr<SessionOutcome> outcome;
};

// Never fails, never blocks: builds the URL (an error surfaces from the task), spawns the task.
RealtimeSession start_realtime_session(const WhisperConfig& config,
                                       const std::optional<std::string>& language,
                                       RealtimeOptions options = {}, Runtime& rt = runtime());

// The realtime URL of an endpoint: ws/wss for http/https, the path "/v1/realtime", the query
// model, intent=transcription and the trimmed language when not blank. Errors: the parser's
// text, "unsupported scheme {s}".
std::expected<std::string, std::string> realtime_url(std::string_view endpoint,
                                                     std::string_view model,
                                                     const std::optional<std::string>& language);

// The language as the session carries it: unchanged when not blank, else nothing.
std::optional<std::string> session_language(const std::optional<std::string>& language);

// Client messages: compact JSON, members in key order.
std::string session_update_message(std::string_view model,
                                   const std::optional<std::string>& language);
std::string audio_append_message(std::span<const std::uint8_t> chunk);
// 0.75 s of silence (36000 zero bytes) as one append.
std::vector<std::string> tail_silence_message();

// The result of a session stopped by its token.
DictationError session_aborted();

}  // namespace qel::app
