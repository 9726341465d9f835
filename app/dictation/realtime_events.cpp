/*
 * Turns the frames of a realtime transcription connection into events for the dictation worker. A
 * text frame is parsed with a filter that keeps only a few members, dispatched on its "type", and
 * the resulting events are sent to the channel in order. The caller's session state goes along the
 * whole way: it gathers the transcript and remembers which items are pending or done, so a
 * repeated outcome yields nothing. Nothing here locks that state, so one task at a time may use
 * it. Malformed or unknown messages produce no events and do not stop the reading.
 */
#include "app/dictation/realtime_events.hpp"

#include <string_view>

#include "app/dictation/text_rules.hpp"
#include "qel/core/strict_json.hpp"

namespace qel::app {
namespace {

using Kind = RealtimeEvent::Kind;
using nlohmann::json;

// A member lookup on anything: null for a non-object or a missing member.
const json& member(const json& value, std::string_view name) {
  // Static, so the returned reference stays valid and lookups can be chained through missing
  // members.
  static const json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(name);
  return it == value.end() ? null_value : *it;
}

// The pointer refers into the JSON value and is valid only as long as that value lives.
const std::string* string_of(const json& value) {
  return value.is_string() ? value.get_ptr<const std::string*>() : nullptr;
}

// The item part of an outcome: false when the item already had its outcome.
bool first_outcome(RealtimeSessionState& state, const json& message) {
  const std::string* id = string_of(member(message, "item_id"));
  // Without an id a repeat cannot be recognised, so the message counts as new.
  if (id == nullptr) return true;
  state.pending.erase(*id);
  // The insert reports false for an id already present: a second "completed" or a late "failed"
  // for the same item is dropped by the caller.
  return state.done.insert(*id).second;
}

// With "hello" gathered so far, a transcript " world " makes the text "hello world" and sends the
// segment "world". A blank or missing transcript sends Completed alone, so the item still ends.
std::vector<RealtimeEvent> completed(RealtimeSessionState& state, const json& message) {
  if (!first_outcome(state, message)) return {};
  const std::string* transcript = string_of(member(message, "transcript"));
  const std::string_view piece = transcript ? trim_white_space(*transcript) : std::string_view{};
  if (piece.empty()) return {RealtimeEvent::of(Kind::Completed)};
  if (!state.text.empty()) state.text.push_back(' ');
  state.text.append(piece);
  return {RealtimeEvent::segment(std::string(piece)), RealtimeEvent::of(Kind::Completed)};
}

std::vector<RealtimeEvent> failed(RealtimeSessionState& state, const json& message) {
  if (!first_outcome(state, message)) return {};
  // The text is looked for in the error object's "message", then in "error" as a plain text, then
  // in the top-level "message"; the default stays when none is a string.
  const json& error = member(message, "error");
  std::string text = "transcription failed";
  if (auto* s = string_of(member(error, "message"))) {
    text = *s;
  } else if (auto* e = string_of(error)) {
    text = *e;
  } else if (auto* m = string_of(member(message, "message"))) {
    text = *m;
  }
  // A failed item also ends with Completed, after its error, so both outcomes close an item alike.
  return {RealtimeEvent::error(std::move(text)), RealtimeEvent::of(Kind::Completed)};
}

// The members the events are read from: "type", "item_id", "transcript", "message" and "error"
// (a text, or an object with its own "message") at the top; nothing else is built.
qel::JsonKeep keep_event_member(std::span<const qel::JsonPathStep> path, qel::JsonStart start) {
  using qel::JsonKeep;
  using qel::JsonStart;
  // The empty path is the message itself; dropping it would lose everything below.
  if (path.empty()) return JsonKeep::whole;
  if (path[0].is_index || path.size() > 2) return JsonKeep::none;
  const std::string_view key = path[0].key;
  if (path.size() == 2) {
    if (key != "error" || path[1].is_index || path[1].key != "message") return JsonKeep::none;
    // An object or array where a text is expected is kept empty, so its content is not built and
    // string_of later finds no string.
    return start == JsonStart::scalar ? JsonKeep::whole : JsonKeep::empty;
  }
  // An object must be kept here for its "message" to be reached one level down.
  if (key == "error") return start == JsonStart::array ? JsonKeep::empty : JsonKeep::whole;
  if (key == "type" || key == "item_id" || key == "transcript" || key == "message") {
    return start == JsonStart::scalar ? JsonKeep::whole : JsonKeep::empty;
  }
  return JsonKeep::none;
}

}  // namespace

std::vector<RealtimeEvent> read_realtime_message(RealtimeSessionState& state,
                                                 std::string_view text) {
  qel::StrictJsonOptions options;
  options.keep = keep_event_member;
  auto message = qel::parse_strict_json(text, options);
  if (!message) return {};  // not JSON: not a message of the service
  return map_realtime_event(state, *message);
}

std::vector<RealtimeEvent> map_realtime_event(RealtimeSessionState& state, const json& message) {
  const std::string* type = string_of(member(message, "type"));
  if (type == nullptr) return {};
  const std::string_view t = *type;
  if (t == "session.updated") {
    // Later updates of the session are silent; the acknowledgement is reported once.
    if (state.acknowledged) return {};
    state.acknowledged = true;
    return {RealtimeEvent::of(Kind::SessionAck)};
  }
  if (t == "input_audio_buffer.speech_started") {
    state.speaking = true;
    return {RealtimeEvent::of(Kind::SpeechStarted)};
  }
  if (t == "input_audio_buffer.speech_stopped") {
    state.speaking = false;
    return {RealtimeEvent::of(Kind::SpeechStopped)};
  }
  if (t == "input_audio_buffer.committed") {
    // A commit without an id is still reported but cannot be tracked as pending.
    if (auto* id = string_of(member(message, "item_id"))) state.pending.insert(*id);
    return {RealtimeEvent::of(Kind::Committed)};
  }
  if (t == "conversation.item.input_audio_transcription.completed") {
    return completed(state, message);
  }
  if (t == "conversation.item.input_audio_transcription.failed" || t == "transcription.failed") {
    return failed(state, message);
  }
  // An error of the session rather than of an item: pending and done stay as they are, and no
  // Completed follows.
  if (t == "error") {
    const std::string* m = string_of(member(member(message, "error"), "message"));
    return {RealtimeEvent::error(m ? *m : "server error")};
  }
  return {};
}

bool on_realtime_message(const qel::net::WsRead& read, RealtimeSessionState& state,
                         const RealtimeEvents& events, std::string_view secret) {
  const auto* frame = std::get_if<qel::net::WsFrame>(&read);
  if (frame == nullptr) return false;  // the end, or a failure
  if (frame->kind != qel::net::WsFrameKind::text) return true;
  for (auto& event : read_realtime_message(state, frame->data)) {
    // Error texts can quote what the server was sent, so the key is removed before the event
    // leaves for the channel.
    if (event.kind == Kind::Error) event.text = without_secret(std::move(event.text), secret);
    (void)events.send(std::move(event));
  }
  return true;
}

}  // namespace qel::app
