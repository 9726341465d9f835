/*
 * Checks how messages of a realtime transcription service become events, and what they leave
 * behind in the session state. JSON text goes through feed into map_realtime_event, which returns
 * the events of one message and updates the state passed in. The table test gives each message a
 * fresh state, while the session test sends a sequence through one state, so the order of its
 * lines matters. The last test works one layer higher, where on_realtime_message filters the
 * frames, puts the events into a channel and returns whether reading goes on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/dictation/realtime_events.hpp"

namespace qel::app {
namespace {

using nlohmann::json;
using Kind = RealtimeEvent::Kind;

// For the kinds that carry no text; segments and errors are built with their own factories.
RealtimeEvent ev(Kind k) { return RealtimeEvent::of(k); }

// The parse throws on malformed text, so broken input cannot be tested through this helper and
// goes through on_realtime_message below.
std::vector<RealtimeEvent> feed(RealtimeSessionState& state, std::string_view text) {
  return map_realtime_event(state, json::parse(text));
}

TEST(RealtimeEvents, EachMessageTypeAndItsFallbacks) {
  struct Case {
    const char* message;
    std::vector<RealtimeEvent> events;
  };
  // An item's outcome ends with Completed whether it succeeded or failed, while a plain "error"
  // message concerns no item and yields the error alone. For a failed transcription the text comes
  // from error.message, from error itself when that is a string, or from the top-level message. A
  // value of the wrong type gives way to a fixed text, but an empty string is kept as it is. A
  // plain "error" does not accept a string in place of the object.
  const Case cases[] = {
      {R"({"type":"session.updated"})", {ev(Kind::SessionAck)}},
      {R"({"type":"input_audio_buffer.speech_started"})", {ev(Kind::SpeechStarted)}},
      {R"({"type":"input_audio_buffer.speech_stopped"})", {ev(Kind::SpeechStopped)}},
      {R"({"type":"input_audio_buffer.committed","item_id":"a"})", {ev(Kind::Committed)}},
      {R"({"type":"input_audio_buffer.committed"})", {ev(Kind::Committed)}},
      {R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"a","transcript":"  hi there \n"})",
       {RealtimeEvent::segment("hi there"), ev(Kind::Completed)}},
      // Missing, null, a number, only white space (U+3000 included): Completed alone.
      {R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"a"})",
       {ev(Kind::Completed)}},
      {R"({"type":"conversation.item.input_audio_transcription.completed","transcript":null})",
       {ev(Kind::Completed)}},
      {R"({"type":"conversation.item.input_audio_transcription.completed","transcript":7})",
       {ev(Kind::Completed)}},
      {"{\"type\":\"conversation.item.input_audio_transcription.completed\",\"transcript\":\" "
       "\xE3\x80\x80\"}",
       {ev(Kind::Completed)}},
      {R"({"type":"conversation.item.input_audio_transcription.failed","error":{"message":"bad audio"}})",
       {RealtimeEvent::error("bad audio"), ev(Kind::Completed)}},
      {R"({"type":"transcription.failed","error":"plain string"})",
       {RealtimeEvent::error("plain string"), ev(Kind::Completed)}},
      {R"({"type":"transcription.failed","message":"top level"})",
       {RealtimeEvent::error("top level"), ev(Kind::Completed)}},
      {R"({"type":"transcription.failed","error":{"message":5}})",
       {RealtimeEvent::error("transcription failed"), ev(Kind::Completed)}},
      {R"({"type":"transcription.failed","error":""})",
       {RealtimeEvent::error(""), ev(Kind::Completed)}},
      {R"({"type":"error","error":{"message":"quota"}})", {RealtimeEvent::error("quota")}},
      {R"({"type":"error","error":{"message":""}})", {RealtimeEvent::error("")}},
      {R"({"type":"error","error":"not an object"})", {RealtimeEvent::error("server error")}},
      {R"({"type":"error"})", {RealtimeEvent::error("server error")}},
      // Nothing at all.
      {R"({"type":"response.created"})", {}},
      {R"({"type":5})", {}},
      {R"({"no_type":"session.updated"})", {}},
      {R"(["session.updated"])", {}},
      {R"("session.updated")", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The state remembers the acknowledgement and the finished items. With a shared one, the
    // second completion of item "a" in the table would be swallowed as a repeat.
    RealtimeSessionState state;
    EXPECT_EQ(feed(state, c.message), c.events);
  }
}

TEST(RealtimeEvents, StateAcrossASession) {
  RealtimeSessionState s;
  EXPECT_EQ(feed(s, R"({"type":"session.updated"})").size(), 1u);
  EXPECT_TRUE(feed(s, R"({"type":"session.updated"})").empty());  // one ack only
  EXPECT_TRUE(s.acknowledged);

  feed(s, R"({"type":"input_audio_buffer.speech_started"})");
  EXPECT_TRUE(s.speaking);
  feed(s, R"({"type":"input_audio_buffer.speech_stopped"})");
  EXPECT_FALSE(s.speaking);

  feed(s, R"({"type":"input_audio_buffer.committed","item_id":"i1"})");
  feed(s, R"({"type":"input_audio_buffer.committed","item_id":"i2"})");
  // A committed item waits here until its outcome arrives.
  EXPECT_EQ(s.pending, (std::set<std::string>{"i1", "i2"}));

  feed(
      s,
      R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i1","transcript":"你好"})");
  feed(
      s,
      R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i2","transcript":" world "})");
  // Segments are trimmed and then joined by one space, so " world " adds exactly " world".
  EXPECT_EQ(s.text, "你好 world");
  EXPECT_TRUE(s.pending.empty());

  // A repeated completion and a late failure of a done item produce nothing.
  EXPECT_TRUE(
      feed(
          s,
          R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i1","transcript":"again"})")
          .empty());
  EXPECT_TRUE(
      feed(s, R"({"type":"conversation.item.input_audio_transcription.failed","item_id":"i2"})")
          .empty());
  EXPECT_EQ(s.text, "你好 world");

  // Without an item id: handled every time, the sets untouched.
  for (int i = 0; i < 2; ++i) {
    // Two events each time, the segment and Completed: without an id there is nothing to recognise
    // a repeat by.
    EXPECT_EQ(
        feed(s,
             R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"x"})")
            .size(),
        2u);
  }
  EXPECT_EQ(s.text, "你好 world x x");
  EXPECT_EQ(s.done, (std::set<std::string>{"i1", "i2"}));

  // An outcome before its commit: done at once, and a late commit stays pending for good.
  feed(
      s,
      R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i3","transcript":""})");
  EXPECT_TRUE(s.pending.empty());
  feed(s, R"({"type":"input_audio_buffer.committed","item_id":"i3"})");
  EXPECT_EQ(s.pending, (std::set<std::string>{"i3"}));
}

TEST(RealtimeEvents, ReadsOfTheConnection) {
  asio::io_context io;
  // The context is never run. try_receive takes what is already in the channel without suspending,
  // so the test needs no coroutine.
  RealtimeEvents events(io.get_executor());
  RealtimeSessionState state;
  using qel::net::WsFrame;
  using qel::net::WsFrameKind;
  // True means that the connection is to be read further. One malformed message must not end a
  // dictation.
  EXPECT_TRUE(on_realtime_message(WsFrame{WsFrameKind::text, "not json {"}, state, events));
  // The content would be a valid acknowledgement in a text frame; in a binary one it is ignored.
  EXPECT_TRUE(on_realtime_message(WsFrame{WsFrameKind::binary, R"({"type":"session.updated"})"},
                                  state, events));
  EXPECT_TRUE(on_realtime_message(WsFrame{WsFrameKind::ping, ""}, state, events));
  EXPECT_TRUE(on_realtime_message(WsFrame{WsFrameKind::close, ""}, state, events));
  // Covers the four reads above together: none of them may have produced an event.
  EXPECT_FALSE(events.try_receive());
  EXPECT_TRUE(on_realtime_message(
      WsFrame{
          WsFrameKind::text,
          R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"ok"})"},
      state, events));
  // The segment has to come before Completed, so that a reader who stops at the completion already
  // has the text.
  EXPECT_EQ(events.try_receive(), RealtimeEvent::segment("ok"));
  EXPECT_EQ(events.try_receive(), ev(Kind::Completed));
  // The end of the stream and a connection error are the two results that stop the reading.
  EXPECT_FALSE(on_realtime_message(qel::net::WsEnd{}, state, events));
  EXPECT_FALSE(on_realtime_message(qel::net::WsError{}, state, events));
  // A closed channel loses events silently; the read still counts.
  events.close();
  EXPECT_TRUE(
      on_realtime_message(WsFrame{WsFrameKind::text, R"({"type":"error"})"}, state, events));
}

}  // namespace
}  // namespace qel::app
