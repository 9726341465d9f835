// A loopback fake of the realtime transcription service: a WebSocket server on 127.0.0.1 (plain,
// or TLS with a certificate made at start) that speaks the service's messages. One connection at
// a time; every handshake and client message is recorded.
//
// Scripting: the acknowledgement of "session.update" (none, once, twice), a slow accept, an
// upgrade answered with an HTTP status, a hook that answers each client message with actions,
// and actions the test sends at any time (server messages, speech events, commits, completions,
// failures, ping, a close frame, a dropped connection). Every wait is bounded; the destructor
// stops it all. The same port answers the file upload (POST /v1/audio/transcriptions) with a
// scripted answer, so one base address serves a dictation's live part and its fall-back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/test_fakes/http_server.hpp"

namespace qel::test_fakes {

namespace realtime_action {
struct Send {
  std::string text;  // one text frame
};
struct SendBinary {
  std::string data;
};
struct Ping {};
struct Wait {
  std::chrono::milliseconds duration{0};
};
struct Close {
  std::uint16_t code = 1000;  // a close frame; the connection ends after the answer
};
struct Drop {};  // the TCP connection goes without a close frame
}  // namespace realtime_action

using RealtimeAction =
    std::variant<realtime_action::Send, realtime_action::SendBinary, realtime_action::Ping,
                 realtime_action::Wait, realtime_action::Close, realtime_action::Drop>;

// Server messages as the service writes them.
namespace realtime_message {
std::string session_updated();
std::string speech_started();
std::string speech_stopped();
std::string committed(std::string_view item_id);
std::string completed(std::string_view item_id, std::string_view transcript);
std::string failed(std::string_view item_id, std::string_view message);
std::string error(std::string_view message);
}  // namespace realtime_message

// A spoken segment as the service reports it: speech started and stopped, committed, completed.
std::vector<RealtimeAction> spoken_segment(std::string_view item_id, std::string_view transcript);

struct RealtimeHandshake {
  std::string target;  // path and query as sent
  std::vector<FakeHeader> headers;
  std::optional<std::string> header(std::string_view name) const;
};

enum class RealtimeAck : std::uint8_t { none, once, twice };

struct RealtimeFakeOptions {
  FakeTransport transport = FakeTransport::plain;
  RealtimeAck ack = RealtimeAck::once;
  std::chrono::milliseconds accept_delay{0};  // before the handshake is answered
  int reject_status = 0;                      // answer the upgrade with this status instead
  std::string reject_reason = "Unauthorized";
  std::string bind_address = "127.0.0.1";  // any 127.x address (the certificate names 127.0.0.1)
};

class RealtimeFake {
 public:
  // Called on the server's thread for each client text message (its text and its "type", empty
  // when it has none); its actions are queued behind the acknowledgements of "session.update".
  using Hook =
      std::function<std::vector<RealtimeAction>(std::string_view text, std::string_view type)>;

  explicit RealtimeFake(RealtimeFakeOptions options = {});
  ~RealtimeFake();
  RealtimeFake(const RealtimeFake&) = delete;
  RealtimeFake& operator=(const RealtimeFake&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://..." (the transcription endpoint's base).
  std::string base() const;
  // "ws://127.0.0.1:<port><target>" or "wss://...".
  std::string ws_url(std::string_view target = "/v1/realtime") const;
  // The PEM certificate of a TLS fake, for a client's CA option; empty for a plain one.
  const std::filesystem::path& certificate_file() const;

  void set_hook(Hook hook);
  // Runs `actions` on the open connection (after those already queued). False without one.
  bool act(std::vector<RealtimeAction> actions);

  // Bounded waits; true once the condition holds.
  bool wait_connected(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool wait_messages(std::string_view type, std::size_t count,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool wait_disconnected(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  int connections() const;  // TCP connections accepted
  std::vector<RealtimeHandshake> handshakes() const;
  std::vector<std::string> messages() const;  // client text messages, in order
  std::size_t count(std::string_view type) const;
  // Audio bytes received in "input_audio_buffer.append" messages, decoded, in order.
  std::string audio() const;
  int pongs() const;  // pong frames received (answers to Ping actions)

  // The answer to every upload from now on (default 200 {"text":"uploaded text"}), after `delay`.
  void set_upload_answer(int status, std::string body,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  int uploads() const;
  // While held, uploads (or handshakes) wait for their answer until released: a test decides
  // what comes first, not the machine's speed.
  void hold_uploads(bool held);
  void hold_handshakes(bool held);
  std::vector<RealtimeHandshake> upload_requests() const;  // their request line and headers
  // True once the peer sent a close frame.
  bool client_closed() const;

  void stop();

  struct State;  // the server's side, private to the source

 private:
  std::unique_ptr<State> state_;
};

}  // namespace qel::test_fakes
