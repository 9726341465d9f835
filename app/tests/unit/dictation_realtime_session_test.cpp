/*
 * Runs live transcription sessions against a fake realtime service and compares the text result,
 * the events and the messages that reached the service. The helpers for the URL and the client
 * messages are tested first, without a runtime. In the session tests start() returns a session,
 * the test feeds s.audio, and resetting that sender ends the audio and leads to the silent tail
 * and the drain. result() has to come before events(), because the event queue is read without
 * waiting and is complete only once the task has ended. The fake's hook picks its answers by
 * message type or length, which lets a test script the service at a given step.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/dictation/realtime_session.hpp"
#include "qel/test_fakes/realtime_fake.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using qel::test_fakes::FakeTransport;
using qel::test_fakes::RealtimeAck;
using qel::test_fakes::RealtimeAction;
using qel::test_fakes::RealtimeFake;
using qel::test_fakes::RealtimeFakeOptions;
namespace action = qel::test_fakes::realtime_action;
namespace msg = qel::test_fakes::realtime_message;
using Kind = RealtimeEvent::Kind;

// Serves as the bearer key and as a search text: tests look for it in the request target and in
// error texts, where it must not appear.
constexpr std::string_view kKey = "sk-live-secret-42";

// Pins the defaults. The session tests override all four limits, so none of them would notice a
// changed default.
TEST(RealtimeSession, TheProgramsTimeLimits) {
  const RealtimeTimings t;
  EXPECT_EQ(t.open, 5000ms);
  EXPECT_EQ(t.ack, 5000ms);
  EXPECT_EQ(t.drain_idle, 1500ms);
  EXPECT_EQ(t.drain_ceiling, 8000ms);
}

// Of the endpoint only scheme, user info, host and port survive; path, query and fragment give way
// to /v1/realtime and its own query.
TEST(RealtimeSession, UrlFromTheEndpoint) {
  struct Case {
    const char* endpoint;
    const char* model;
    std::optional<std::string> language;
    std::expected<std::string, std::string> url;
  };
  // http and https become ws and wss, also from upper case, while ws and wss stay. In the third
  // row /proxy goes with the rest of the path, the model's slash becomes %2F and its space a plus,
  // and " de " is trimmed. A blank language leaves the parameter out, just as nullopt does.
  const Case cases[] = {
      {"https://api.example.test/v1/audio/transcriptions", "m", "zh",
       "wss://api.example.test/v1/realtime?model=m&intent=transcription&language=zh"},
      {"http://127.0.0.1:8080/v1/audio/transcriptions?x=1#frag", "m", std::nullopt,
       "ws://127.0.0.1:8080/v1/realtime?model=m&intent=transcription"},
      {"HTTPS://user:pw@host.test:8443/proxy/v1/audio/transcriptions", "Systran/faster whisper",
       " de ",
       "wss://user:pw@host.test:8443/v1/realtime?model=Systran%2Ffaster+whisper&intent="
       "transcription&language=de"},
      {"wss://host.test/x", "m", "  ", "wss://host.test/v1/realtime?model=m&intent=transcription"},
      {"ws://127.0.0.1/x", "m", "", "ws://127.0.0.1/v1/realtime?model=m&intent=transcription"},
      {"ftp://host.test/v1/audio/transcriptions", "m", std::nullopt,
       std::unexpected(std::string("unsupported scheme ftp"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(realtime_url(c.endpoint, c.model, c.language), c.url);
  }
  // Only the failure counts here; the wording of the error is left open.
  EXPECT_FALSE(realtime_url("not a url", "m", std::nullopt));
  EXPECT_FALSE(realtime_url("", "m", std::nullopt));
}

TEST(RealtimeSession, ClientMessages) {
  // Compared as whole text, so key order matters: keys are alphabetical at each level, and a
  // missing language is sent as null, not left out.
  EXPECT_EQ(session_update_message("org/model", std::nullopt),
            R"({"session":{"input_audio_transcription":{"language":null,"model":"org/model"},)"
            R"("modalities":["text"],"turn_detection":{"create_response":false,)"
            R"("silence_duration_ms":500,"threshold":0.45,"type":"server_vad"}},)"
            R"("type":"session.update"})");
  // session_language turns a blank language into nullopt but does not trim others, so the message
  // keeps the spaces that the URL drops.
  EXPECT_NE(session_update_message("m", session_language(" de ")).find(R"("language":" de ")"),
            std::string::npos);
  EXPECT_EQ(session_language("   "), std::nullopt);
  EXPECT_EQ(session_language(std::nullopt), std::nullopt);

  // Three bytes fill four base64 characters without padding, and the final 0xFF gives a slash,
  // which pins the standard alphabet and not the URL-safe one.
  const std::vector<std::uint8_t> bytes{0x01, 0x02, 0xFF};
  EXPECT_EQ(audio_append_message(bytes), R"({"audio":"AQL/","type":"input_audio_buffer.append"})");
  EXPECT_EQ(audio_append_message({}), R"({"audio":"","type":"input_audio_buffer.append"})");
  // The tail is a list, here of one message. Its 36000 zero bytes are 18000 16-bit samples, 0.75 s
  // at 24 kHz mono.
  auto tail = tail_silence_message();
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0], audio_append_message(std::vector<std::uint8_t>(36000, 0)));

  // RFC 4648 test vectors.
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : vectors) {
    // The span only borrows the string's bytes, which outlive the call. Input lengths 0 to 6 cover
    // each padding case: none, one sign and two.
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
    EXPECT_EQ(audio_append_message(bytes),
              R"({"audio":")" + out + R"(","type":"input_audio_buffer.append"})");
  }
}

// A session against the fake with short time limits, and what came out of it.
class RealtimeSessionTest : public ::testing::Test {
 protected:
  RealtimeSessionTest() : rt_(2, 2) {}
  // Runs after the test's own locals, such as the fake and the session handle, are destroyed, also
  // when a failed ASSERT left the test early.
  ~RealtimeSessionTest() override { rt_.shutdown(); }

  // Tests run into the drain limits as set here: 150 ms without a frame ends a drain with nothing
  // pending, and 800 ms is its ceiling.
  static RealtimeOptions quick() {
    RealtimeOptions o;
    // Roomy where a test does not run into a limit on purpose (sanitizer builds are slow).
    o.timings = {.open = 3000ms, .ack = 3000ms, .drain_idle = 150ms, .drain_ceiling = 800ms};
    return o;
  }

  // Hands over a file transcription endpoint, so the session has to derive the realtime URL from
  // it as it would from a configured one.
  RealtimeSession start(const RealtimeFake& fake, RealtimeOptions options = quick(),
                        std::optional<std::string> language = std::nullopt) {
    return start(fake.base() + "/v1/audio/transcriptions", std::move(options), language);
  }
  // Returns while the connection is still opening, so a test can send audio or cancel at once. The
  // key is a parameter for the test that needs an unusable one.
  RealtimeSession start(std::string endpoint, RealtimeOptions options = quick(),
                        std::optional<std::string> language = std::nullopt,
                        std::string key = std::string(kKey)) {
    WhisperConfig config{std::move(endpoint), std::move(key), "Systran/faster-whisper-small"};
    return start_realtime_session(config, language, std::move(options), rt_);
  }

  // The session's result, joined from a task (fails the test after `limit`).
  TranscriptResult result(RealtimeSession& s, std::chrono::milliseconds limit = 10s) {
    // join() has to be awaited in a coroutine and the test runs on a plain thread, so a spawned
    // task awaits it and passes the status back through this promise.
    std::promise<JoinStatus> status;
    // The lambda captures nothing: parameters are kept in the coroutine frame, whereas captures
    // would die with the temporary lambda. The promise goes by reference, and get() below blocks
    // until it is set.
    rt_.spawn([](JoinHandle<TranscriptResult> h, std::chrono::milliseconds limit,
                 std::promise<JoinStatus>& status) -> Task<void> {
      auto joining = h.join(limit);
      status.set_value(co_await std::move(joining));
    }(s.task, limit, status));
    EXPECT_EQ(status.get_future().get(), JoinStatus::Finished);
    auto value = s.task.take();
    // EXPECT does not return, so a join that timed out gets here too. An empty value becomes an
    // error result instead of being dereferenced.
    if (!value) return std::unexpected(DictationError::network("no value"));
    return std::move(*value);
  }

  // Every event the session sent (its channel is closed once the task has ended).
  static std::vector<RealtimeEvent> events(RealtimeSession& s) {
    // Empties the queue: each event is handed out once, so a second call would not return it
    // again.
    std::vector<RealtimeEvent> out;
    while (auto e = s.events.try_receive()) out.push_back(std::move(*e));
    return out;
  }

  static std::vector<std::uint8_t> pcm(std::size_t n, std::uint8_t fill) {
    // One repeated byte per chunk lets the audio recorded by the fake show which chunk arrived
    // where.
    return std::vector<std::uint8_t>(n, fill);
  }

  Runtime rt_;
};

TEST_F(RealtimeSessionTest, StreamsAudioInOrderThenTailsAndDrains) {
  // The acknowledgement comes twice, yet the events expected below hold a single SessionAck. The
  // accept delay gives the first two chunks time to queue before the connection is open.
  RealtimeFake fake({.ack = RealtimeAck::twice, .accept_delay = 100ms});
  // The service answers the tail with the last item.
  fake.set_hook([](std::string_view text, std::string_view type) -> std::vector<RealtimeAction> {
    // Length tells the tail from other appends: 36000 bytes make 48000 base64 characters, while
    // the test's chunks of 2 or 4 bytes stay far below 40000. Other hooks in these tests use the
    // same bound.
    if (type == "input_audio_buffer.append" && text.size() > 40000) {
      return {action::Send{msg::committed("i2")}, action::Send{msg::completed("i2", "二")}};
    }
    return {};
  });
  auto s = start(fake, quick(), " zh ");
  // Sent while the connection is still opening: they wait and go first, in order.
  ASSERT_TRUE(s.audio.send(pcm(4, 1)));
  ASSERT_TRUE(s.audio.send(pcm(2, 2)));
  ASSERT_TRUE(fake.wait_messages("session.update", 1));
  ASSERT_TRUE(fake.wait_messages("input_audio_buffer.append", 2));
  ASSERT_TRUE(fake.act(qel::test_fakes::spoken_segment("i1", " one ")));
  ASSERT_TRUE(s.audio.send(pcm(2, 3)));
  ASSERT_TRUE(fake.wait_messages("input_audio_buffer.append", 3));
  s.audio.reset();  // the audio ends

  auto r = result(s);
  ASSERT_TRUE(r) << r.error().text;
  // Each item's text is trimmed, then the two are joined with one space.
  EXPECT_EQ(*r, "one 二");

  const std::string expected_audio =
      std::string(4, '\1') + std::string(2, '\2') + std::string(2, '\3') + std::string(36000, '\0');
  EXPECT_EQ(fake.audio(), expected_audio);
  auto messages = fake.messages();
  ASSERT_FALSE(messages.empty());
  // The padded " zh " shows both treatments in one session: unchanged in this message, trimmed in
  // the handshake target below.
  EXPECT_EQ(messages[0], session_update_message("Systran/faster-whisper-small", " zh "));
  EXPECT_EQ(fake.count("input_audio_buffer.commit"), 0u);  // never asks for a commit

  const auto hs = fake.handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target,
            "/v1/realtime?model=Systran%2Ffaster-whisper-small&intent=transcription&language=zh");
  EXPECT_EQ(hs[0].header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(hs[0].target.find(kKey), std::string::npos);

  // Order counts: an item's segment text comes before its Completed. The second item has no speech
  // events because the hook sends only its commit and completion.
  const std::vector<RealtimeEvent> want{
      RealtimeEvent::of(Kind::SessionAck),    RealtimeEvent::of(Kind::SpeechStarted),
      RealtimeEvent::of(Kind::SpeechStopped), RealtimeEvent::of(Kind::Committed),
      RealtimeEvent::segment("one"),          RealtimeEvent::of(Kind::Completed),
      RealtimeEvent::of(Kind::Committed),     RealtimeEvent::segment("二"),
      RealtimeEvent::of(Kind::Completed)};
  EXPECT_EQ(events(s), want);
  // The session is over: the audio end it held is gone too.
  EXPECT_TRUE(fake.wait_disconnected());
}

TEST_F(RealtimeSessionTest, AudioEndedBeforeAnyChunkStillTailsAndSucceedsEmpty) {
  RealtimeFake fake;
  auto s = start(fake);
  s.audio.reset();
  auto r = result(s);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "");
  // The single append is the tail itself, so the tail does not depend on earlier audio, and a
  // drain without items gives an empty text, not an error.
  EXPECT_EQ(fake.count("input_audio_buffer.append"), 1u);
  EXPECT_EQ(fake.audio(), std::string(36000, '\0'));
}

// Each row compares two reports: the line sent to the worker as an event and the error the task
// returns. What is found before connecting (scheme, plain ws, header) is an http error with 0; a
// failed handshake, a time-out or a missing acknowledgement is a network error.
TEST_F(RealtimeSessionTest, FailuresBeforeStreaming) {
  struct Case {
    const char* name;
    RealtimeFakeOptions fake;
    std::string key;
    bool use_fake_endpoint;
    std::string endpoint;
    std::optional<std::string> event;  // the Error event the worker gets, if any
    DictationError result;
  };
  const Case cases[] = {
      {"unsupported scheme",
       {},
       std::string(kKey),
       false,
       "ftp://127.0.0.1/v1/x",
       "实时连接地址不可用（unsupported scheme ftp）",
       DictationError::http("unsupported scheme ftp", 0)},
      {"plain ws off the machine",
       {},
       std::string(kKey),
       false,
       "http://api.example.test/v1/audio/transcriptions",
       "实时连接地址不可用（URL error: plain ws:// is allowed only to a loopback address; use "
       "wss://）",
       DictationError::http(
           "URL error: plain ws:// is allowed only to a loopback address; use wss://", 0)},
      {"key breaks the header",
       {},
       "sk-bad\nkey",
       true,
       "",
       std::nullopt,
       DictationError::http("failed to parse header value", 0)},
      {"handshake refused",
       {.reject_status = 401},
       std::string(kKey),
       true,
       "",
       "实时连接失败：HTTP error: 401 Unauthorized",
       DictationError::network("HTTP error: 401 Unauthorized")},
      {"slow accept",
       {.accept_delay = 3s},
       std::string(kKey),
       true,
       "",
       "实时连接超时",
       DictationError::network("realtime handshake timed out")},
      {"never acknowledged",
       {.ack = RealtimeAck::none},
       std::string(kKey),
       true,
       "",
       "实时会话配置无响应",
       DictationError::network("session.update not acknowledged")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeFake fake(c.fake);
    const std::string endpoint =
        c.use_fake_endpoint ? fake.base() + "/v1/audio/transcriptions" : c.endpoint;
    auto options = quick();
    // 300 ms lies far below the 3 s accept delay, so the slow row hits the open limit, and the row
    // without an acknowledgement fails after 300 ms instead of 3 s.
    options.timings.open = 300ms;
    options.timings.ack = 300ms;
    auto s = start(endpoint, options, std::nullopt, c.key);
    auto r = result(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.result);
    EXPECT_EQ(r.error().text.find(kKey), std::string::npos);
    auto got = events(s);
    if (c.event) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], RealtimeEvent::error(*c.event));
    } else {
      // Only the header row gets here: the bad key is found before any connection is made, and the
      // worker is sent no event.
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(fake.connections(), 0);
    }
  }
}

TEST_F(RealtimeSessionTest, ServerGoneBeforeTheAcknowledgement) {
  RealtimeFake fake({.ack = RealtimeAck::none});
  fake.set_hook([](std::string_view, std::string_view type) -> std::vector<RealtimeAction> {
    // Both actions sit in one list so that the error frame goes out ahead of the close.
    if (type == "session.update") return {action::Send{msg::error("busy")}, action::Close{}};
    return {};
  });
  auto s = start(fake);
  auto r = result(s);
  ASSERT_FALSE(r);
  // The service's error does not end the session by itself; the result names the close that
  // followed, and "busy" appears only among the events.
  EXPECT_EQ(r.error(), DictationError::network("realtime session closed before ack"));
  // The service's own error reaches the worker first.
  EXPECT_EQ(events(s), (std::vector<RealtimeEvent>{RealtimeEvent::error("busy"),
                                                   RealtimeEvent::error("实时会话被服务器关闭")}));
}

TEST_F(RealtimeSessionTest, DroppedMidStreamKeepsWhatWasConfirmed) {
  RealtimeFake fake;
  auto s = start(fake);
  ASSERT_TRUE(fake.wait_messages("session.update", 1));
  ASSERT_TRUE(s.audio.send(pcm(10, 5)));
  ASSERT_TRUE(fake.wait_messages("input_audio_buffer.append", 1));
  ASSERT_TRUE(fake.act(qel::test_fakes::spoken_segment("i1", "kept")));
  ASSERT_TRUE(fake.act({action::Drop{}}));  // queued behind the segment
  auto r = result(s);
  // A connection lost while streaming still succeeds with the confirmed text, unlike a loss before
  // the acknowledgement, which fails.
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "kept");
  EXPECT_EQ(fake.count("input_audio_buffer.append"), 1u);  // no tail
  // The session has ended: later audio is refused.
  EXPECT_FALSE(s.audio.send(pcm(2, 0)));
}

TEST_F(RealtimeSessionTest, DrainWithAnItemThatNeverCompletesFailsAtTheCeiling) {
  RealtimeFake fake;
  fake.set_hook([](std::string_view text, std::string_view) -> std::vector<RealtimeAction> {
    // The commit opens an item that is never completed. While it is pending, the 150 ms idle limit
    // cannot end the drain, so it lasts until the ceiling and fails.
    if (text.size() > 40000) return {action::Send{msg::committed("stuck")}};
    return {};
  });
  auto s = start(fake);
  s.audio.reset();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = result(s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DictationError::network("realtime drain timed out with pending items"));
  EXPECT_GE(took, 800ms);
}

TEST_F(RealtimeSessionTest, FramesDuringTheDrainProlongItUpToTheCeiling) {
  RealtimeFake fake;
  fake.set_hook([](std::string_view text, std::string_view) -> std::vector<RealtimeAction> {
    if (text.size() < 40000) return {};
    std::vector<RealtimeAction> out;
    // Twelve frames 100 ms apart last 1200 ms, so they are still coming when the 800 ms ceiling is
    // reached.
    for (int i = 0; i < 12; ++i) {
      out.push_back(action::Wait{100ms});
      // This frame carries no text and belongs to no item, yet it restarts the idle time.
      out.push_back(action::Send{R"({"type":"rate_limits.updated"})"});
    }
    return out;
  });
  auto options = quick();
  // With the usual 150 ms, a frame only 50 ms late would end the drain early; 400 ms leaves 300 ms
  // to spare.
  options.timings.drain_idle = 400ms;  // frames come every 100 ms
  auto s = start(fake, options);
  s.audio.reset();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = result(s);
  const auto took = std::chrono::steady_clock::now() - t0;
  // Reaching the ceiling is a failure only with an item pending; here none is, so the result is a
  // success.
  ASSERT_TRUE(r) << r.error().text;
  // 20 ms under the ceiling, because the clock starts after the audio has ended and the drain may
  // already be running by then.
  EXPECT_GE(took, 780ms);  // past the idle time many times over, ended by the ceiling
}

TEST_F(RealtimeSessionTest, CancelEndsTheTaskInEveryPhase) {
  enum class Phase { opening, acknowledging, streaming, draining };
  for (Phase phase : {Phase::opening, Phase::acknowledging, Phase::streaming, Phase::draining}) {
    SCOPED_TRACE(static_cast<int>(phase));
    RealtimeFakeOptions options;
    if (phase == Phase::opening) options.accept_delay = 3s;
    if (phase == Phase::acknowledging) options.ack = RealtimeAck::none;
    RealtimeFake fake(options);
    if (phase == Phase::draining) {
      fake.set_hook([](std::string_view text, std::string_view) -> std::vector<RealtimeAction> {
        if (text.size() > 40000) return {action::Send{msg::speech_started()}};
        return {};
      });
    }
    auto opts = quick();
    // Nothing but the cancel ends a phase: every limit is far away.
    opts.timings = {.open = 1h, .ack = 1h, .drain_idle = 1h, .drain_ceiling = 1h};
    auto s = start(fake, opts);
    if (phase == Phase::opening) {
      // Nothing arrives before the connection is accepted, so there is no message to wait for; 100
      // ms is well inside the 3 s accept delay.
      std::this_thread::sleep_for(100ms);
    } else {
      ASSERT_TRUE(fake.wait_messages("session.update", 1));
    }
    if (phase == Phase::draining) {
      s.audio.reset();
      // No other audio was sent, so this append is the tail. The short sleep then gives the
      // session time to settle into the drain.
      ASSERT_TRUE(fake.wait_messages("input_audio_buffer.append", 1));
      std::this_thread::sleep_for(50ms);
    }
    s.cancel.cancel();
    // Longer than the default for slow machines, yet far below the one-hour limits, so a cancel
    // without effect fails the join instead of passing by a time-out.
    auto r = result(s, 60s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), session_aborted());
    // A cancel is not reported to the worker as a failure; other kinds of event may be present.
    for (const auto& e : events(s)) EXPECT_NE(e.kind, Kind::Error);
    // During opening the fake may not have accepted a connection yet, so no disconnect is demanded
    // there. The wait still runs first in that phase, being on the left of the ||.
    EXPECT_TRUE(fake.wait_disconnected(60s) || phase == Phase::opening);
  }
}

TEST_F(RealtimeSessionTest, TlsEndpointVerifiedAgainstItsCertificate) {
  RealtimeFake fake({.transport = FakeTransport::tls});
  fake.set_hook([](std::string_view text, std::string_view) -> std::vector<RealtimeAction> {
    if (text.size() > 40000) return qel::test_fakes::spoken_segment("i", "secure");
    return {};
  });
  auto options = quick();
  // Trust in the fake's certificate comes from this option alone; the second session below differs
  // only in leaving it out.
  options.ca_file = fake.certificate_file();
  auto s = start(fake, options);
  s.audio.reset();
  auto r = result(s);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "secure");

  // Without the certificate's trust the opening fails with the TLS text.
  auto refused = start(fake, quick());
  auto rr = result(refused);
  ASSERT_FALSE(rr);
  EXPECT_TRUE(rr.error().text.starts_with("TLS error: ")) << rr.error().text;
}

}  // namespace
}  // namespace qel::app
