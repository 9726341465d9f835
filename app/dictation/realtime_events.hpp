// The realtime service's messages as the dictation worker sees them: each text frame becomes zero
// or more events, and the session's record of what is transcribed, pending and acknowledged.
// Pure message handling: no timers, no I/O but the event channel.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "app/core/runtime.hpp"
#include "qel/net/websocket.hpp"

namespace qel::app {

struct RealtimeEvent {
  enum class Kind {
    Segment,
    Error,
    SessionAck,
    SpeechStarted,
    SpeechStopped,
    Committed,
    Completed
  };
  Kind kind = Kind::Completed;
  std::string text;  // Segment: the trimmed transcript, never empty; Error: the user's text

  static RealtimeEvent segment(std::string t) { return {Kind::Segment, std::move(t)}; }
  static RealtimeEvent error(std::string t) { return {Kind::Error, std::move(t)}; }
  static RealtimeEvent of(Kind k) { return {k, {}}; }
  friend bool operator==(const RealtimeEvent&, const RealtimeEvent&) = default;
};

using RealtimeEvents = Channel<RealtimeEvent>;

// One session's record, owned by the session task.
struct RealtimeSessionState {
  std::string text;               // every segment, in order, joined by one space
  std::set<std::string> pending;  // committed items not yet completed or failed
  std::set<std::string> done;     // items completed or failed; each is handled once
  bool speaking = false;
  bool acknowledged = false;
};

// The events one parsed message produces, in order; the state changes as they say.
std::vector<RealtimeEvent> map_realtime_event(RealtimeSessionState& state,
                                              const nlohmann::json& message);

// One text frame read (only the members the events use are built) and mapped; text that is not
// JSON is no message. Never throws.
std::vector<RealtimeEvent> read_realtime_message(RealtimeSessionState& state,
                                                 std::string_view text);

// One read of the connection: false for its end or a failure (the session stops reading), true
// for every frame. A text frame that is JSON goes through map_realtime_event and its events to
// `events` (a closed channel loses them silently); other frames and text that is not JSON are
// ignored. An error's text loses `secret` (the key), since servers echo what they refused.
bool on_realtime_message(const qel::net::WsRead& read, RealtimeSessionState& state,
                         const RealtimeEvents& events, std::string_view secret = {});

}  // namespace qel::app
