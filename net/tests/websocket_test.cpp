/*
 * Exercises the WebSocket client against an in-process fake server, plus two tests of the pure
 * helpers that split URLs and vet header fields. The test thread drives everything: coroutines are
 * spawned on a strand whose io_context runs on a second thread, and their results come back
 * through futures. Incoming reads take another path, from the connection through a sink into a
 * mutex-guarded list that the tests wait on and then copy. A connection has to be opened before a
 * test sends or closes, and the fixture destroys it on the strand before stopping the loop.
 */
#include "qel/net/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/test_fakes/realtime_fake.hpp"

namespace qel::net {
namespace {

namespace asio = boost::asio;
namespace action = qel::test_fakes::realtime_action;
using qel::test_fakes::FakeTransport;
using qel::test_fakes::RealtimeFake;
using qel::test_fakes::RealtimeFakeOptions;
using namespace std::chrono_literals;

constexpr std::string_view kSecret = "sk-secret-0123456789";

// What a connection's reader delivered, for the test thread.
class Received {
 public:
  // The returned callable captures this object by pointer, so the Received must outlive every
  // connection that holds the sink.
  WsSink sink() {
    return [this](WsRead r) {
      {
        // The lock ends before the notify, so the woken test thread does not immediately block on
        // a mutex still held here.
        std::lock_guard lock(mutex_);
        reads_.push_back(std::move(r));
      }
      changed_.notify_all();
    };
  }
  // Waits until `pred(reads)` holds.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 5s) {
    // The predicate runs with the mutex held, so it may inspect the list but must not call back
    // into this object. The result is false if the limit passes with the predicate still unmet.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(reads_); });
  }
  // Returns a copy, so a test can index it without the lock while later reads keep arriving.
  std::vector<WsRead> reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WsRead> reads_;
};

bool has_text(const std::vector<WsRead>& reads, std::string_view text) {
  for (const auto& r : reads) {
    if (auto* f = std::get_if<WsFrame>(&r); f && f->kind == WsFrameKind::text && f->data == text) {
      return true;
    }
  }
  return false;
}
// A close frame is still a WsFrame and does not count as the end; only a last entry of WsEnd or
// WsError does. An empty list has not ended.
bool ended(const std::vector<WsRead>& reads) {
  return !reads.empty() && !std::holds_alternative<WsFrame>(reads.back());
}

// Owns the event loop, its thread and at most one kept connection. Tests stay on the gtest thread
// and reach the connection mostly through run(), which serialises the work on the strand.
class WebSocketTest : public ::testing::Test {
 protected:
  // The work guard keeps io_.run() from returning while nothing is queued. The thread starts in
  // the body, when every member already exists.
  WebSocketTest() : strand_(asio::make_strand(io_)), work_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WebSocketTest() override {
    // Connections go on the strand before the loop ends.
    auto done = asio::co_spawn(
        strand_,
        [](std::unique_ptr<WebSocket>& ws) -> asio::awaitable<void> {
          // The connection is destroyed on the strand, so its teardown cannot overlap handlers
          // running there.
          ws.reset();
          co_return;
        }(ws_),
        asio::use_future);
    // This wait must precede stop(): a stopped loop would never run the queued reset.
    done.wait_for(5s);
    work_.reset();
    io_.stop();
    thread_.join();
  }

  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::milliseconds limit = 10s) {
    // Blocks the caller until the strand finishes the coroutine, so calling it from the loop's own
    // thread would deadlock.
    auto fut = asio::co_spawn(strand_, std::move(aw), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the operation did not finish within its limit";
      // Without a result there is no T to return, and fut.get() would block with no limit, so the
      // whole process ends here.
      std::abort();
    }
    return fut.get();
  }

  WsResult<std::unique_ptr<WebSocket>> open(std::string url, WsOptions options = {}) {
    return run(WebSocket::open(std::move(url), std::move(options), received_.sink()));
  }

  // Opens and keeps the connection; fails the test when it does not open.
  void connect(const RealtimeFake& fake, WsOptions options = {}) {
    auto ws = open(fake.ws_url(), std::move(options));
    ASSERT_TRUE(ws) << ws.error().message;
    ws_ = std::move(*ws);
  }

  // Requires a connection in ws_, since the pointer is dereferenced unchecked.
  WsResult<void> send(std::string text) { return run(ws_->send_text(std::move(text))); }

  WsOptions with_key() {
    WsOptions o;
    o.headers.push_back({"Authorization", "Bearer " + std::string(kSecret)});
    return o;
  }

  // Declared first because strand_ and work_ are built from it, and members are destroyed in
  // reverse order, so it outlives them. Likewise received_ precedes ws_, whose sink points into
  // it.
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  Received received_;
  std::unique_ptr<WebSocket> ws_;
};

TEST(WebSocketTarget, SchemesHostsAndTheLoopbackRule) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    std::uint16_t port;
    const char* target;
  };
  // Accepted rows pin the defaults: ws without a port gives 80, wss gives 443, and a missing path
  // becomes "/". Escapes such as %2F stay undecoded and the host keeps its letter case. The
  // "localhost.example.invalid" row shows that merely starting with localhost is not enough for
  // plain ws.
  const Case cases[] = {
      {"ws://127.0.0.1:8080/v1/realtime?model=a%2Fb&intent=transcription", true, false, "127.0.0.1",
       8080, "/v1/realtime?model=a%2Fb&intent=transcription"},
      {"ws://127.1.2.3/x", true, false, "127.1.2.3", 80, "/x"},
      {"ws://[::1]:9000", true, false, "::1", 9000, "/"},
      {"wss://api.example.test/v1/realtime", true, true, "api.example.test", 443, "/v1/realtime"},
      {"WSS://Host.Example.test:8443/a", true, true, "Host.Example.test", 8443, "/a"},
      // The key would cross the network in the clear.
      {"ws://api.example.test/v1/realtime", false, false, "", 0, ""},
      {"ws://10.0.0.1/v1/realtime", false, false, "", 0, ""},
      {"ws://localhost/v1/realtime", true, false, "localhost", 80, "/v1/realtime"},
      {"ws://localhost.example.invalid/v1/realtime", false, false, "", 0, ""},
      {"http://127.0.0.1/v1/realtime", false, false, "", 0, ""},
      {"wss:///no-host", false, false, "", 0, ""},
      {"wss://host.test:0/", false, false, "", 0, ""},
      {"wss://host.test:70000/", false, false, "", 0, ""},
      {"not a url", false, false, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = websocket_target(c.url);
    ASSERT_EQ(t.has_value(), c.ok) << (t ? "" : t.error().message);
    // For refused rows only the error is compared; their blank host, port and target are
    // placeholders.
    if (!c.ok) {
      EXPECT_EQ(t.error().kind, WsErrorKind::url);
      EXPECT_TRUE(t.error().message.starts_with("URL error: ")) << t.error().message;
      continue;
    }
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->target, c.target);
  }
}

TEST(WebSocketHeaders, FramingCharactersAreRefused) {
  EXPECT_TRUE(check_ws_headers({{"Authorization", "Bearer a\tb"}}));
  // The explicit length 3 keeps the embedded NUL. Built from the bare literal, the string would
  // end after "a" and hold nothing to refuse.
  for (std::string value :
       {std::string("Bearer a\r\nX-Evil: 1"), std::string("Bearer a\nb"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(check_ws_headers({{"Authorization", value}}));
  }
  EXPECT_FALSE(check_ws_headers({{"Bad Name", "v"}}));
  EXPECT_FALSE(check_ws_headers({{"", "v"}}));
}

TEST_F(WebSocketTest, PlainLoopbackCarriesTheHeaderAndTextBothWays) {
  RealtimeFake fake;
  fake.set_hook(
      [](std::string_view text, std::string_view) -> std::vector<qel::test_fakes::RealtimeAction> {
        return {action::Send{"echo:" + std::string(text)}};
      });
  connect(fake, with_key());
  ASSERT_TRUE(send("first"));
  ASSERT_TRUE(send("second"));
  // Waiting for the second echo is enough for both, because replies arrive in order; the size
  // check then rules out extra reads.
  ASSERT_TRUE(received_.wait([](auto& r) { return has_text(r, "echo:second"); }));
  auto reads = received_.reads();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(std::get<WsFrame>(reads[0]).data, "echo:first");

  auto hs = fake.handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/v1/realtime");
  EXPECT_EQ(hs[0].header("Authorization"), "Bearer " + std::string(kSecret));
  EXPECT_FALSE(hs[0].header("User-Agent"));
  EXPECT_EQ(fake.messages(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(WebSocketTest, TlsPeerAndNameAreVerified) {
  RealtimeFake fake({.transport = FakeTransport::tls});
  {
    // Trusted through the CA option: opens.
    WsOptions o = with_key();
    o.ca_file = fake.certificate_file();
    connect(fake, o);
    ASSERT_TRUE(send("over tls"));
    ASSERT_TRUE(fake.wait_messages("", 1));
  }
  {
    // The system's trust does not know the fake's certificate.
    auto ws = open(fake.ws_url(), with_key());
    // Same server and key as before but without ca_file, so the missing trust anchor is what
    // differs.
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().kind, WsErrorKind::tls);
    EXPECT_TRUE(ws.error().message.starts_with("TLS error: ")) << ws.error().message;
    EXPECT_EQ(ws.error().message.find(kSecret), std::string::npos);
  }
}

TEST_F(WebSocketTest, TlsRefusesACertificateForAnotherAddress) {
  // The certificate names 127.0.0.1; the server answers at 127.0.0.2.
  RealtimeFake fake({.transport = FakeTransport::tls, .bind_address = "127.0.0.2"});
  WsOptions o = with_key();
  // The issuer is trusted here, which leaves the address mismatch as the reason for the refusal.
  o.ca_file = fake.certificate_file();
  auto ws = open(fake.ws_url(), o);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().kind, WsErrorKind::tls);
  EXPECT_NE(ws.error().message.find("mismatch"), std::string::npos) << ws.error().message;
}

TEST_F(WebSocketTest, DeclinedUpgradeNamesStatusAndReasonNotTheKey) {
  RealtimeFake fake({.reject_status = 401, .reject_reason = "Unauthorized"});
  auto ws = open(fake.ws_url(), with_key());
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().kind, WsErrorKind::http);
  EXPECT_EQ(ws.error().http_status, 401);
  // The exact match also proves that the key sent in the headers is not echoed in the message.
  EXPECT_EQ(ws.error().message, "HTTP error: 401 Unauthorized");
}

TEST_F(WebSocketTest, RefusedConnectionIsAnIoError) {
  std::uint16_t port = 0;
  {
    RealtimeFake gone;
    // The port is noted and the fake destroyed at the end of the scope, so the open below targets
    // a port its listener has given up.
    port = gone.port();
  }
  auto ws = open("ws://127.0.0.1:" + std::to_string(port) + "/v1/realtime");
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().kind, WsErrorKind::io);
  EXPECT_TRUE(ws.error().message.starts_with("IO error: ")) << ws.error().message;
}

TEST_F(WebSocketTest, SlowAcceptRunsIntoTheOpenLimit) {
  RealtimeFake fake({.accept_delay = 10min});  // only the limit can end the open
  WsOptions o;
  // Far below the 10 s limit of run(), so the client's own timeout fires before the helper would
  // abort.
  o.open_timeout = 200ms;
  auto ws = open(fake.ws_url(), o);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().kind, WsErrorKind::timeout);
}

TEST_F(WebSocketTest, CancelOfTheAwaitingTaskAbandonsTheOpen) {
  RealtimeFake fake({.accept_delay = 3s});
  asio::cancellation_signal signal;
  // Spawned directly instead of through run(), because the completion token has to carry the
  // cancellation slot.
  auto fut = asio::co_spawn(strand_, WebSocket::open(fake.ws_url(), {}, received_.sink()),
                            asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  std::this_thread::sleep_for(100ms);
  // A cancellation signal is not thread-safe, so it is emitted on the strand where the coroutine
  // runs.
  asio::post(strand_, [&] { signal.emit(asio::cancellation_type::terminal); });
  // About 100 ms of sleep plus 2 s of waiting stays below the 3 s accept delay, so finishing in
  // time means the cancel ended the open, not the server's answer.
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  // get() would rethrow an exception, so this also checks that cancellation comes back as an error
  // value.
  auto ws = fut.get();
  ASSERT_FALSE(ws);
}

TEST_F(WebSocketTest, PingsAreAnsweredWhileTheOwnerIsBusyElsewhere) {
  RealtimeFake fake;
  connect(fake);
  ASSERT_TRUE(fake.act({action::Ping{}, action::Send{"after ping"}}));
  ASSERT_TRUE(received_.wait([](auto& r) { return has_text(r, "after ping"); }));
  auto reads = received_.reads();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(std::get<WsFrame>(reads[0]).kind, WsFrameKind::ping);
  // The text can reach the sink before the fake has counted the pong, so this polls up to 100
  // times 10 ms, about 1 s.
  for (int i = 0; i < 100 && fake.pongs() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fake.pongs(), 1);
}

TEST_F(WebSocketTest, PeerCloseIsAFrameThenTheEnd) {
  RealtimeFake fake;
  connect(fake);
  ASSERT_TRUE(fake.act({action::Send{"bye soon"}, action::Close{1000}}));
  ASSERT_TRUE(received_.wait(ended));
  auto reads = received_.reads();
  // Three reads in order: the text, the close frame, then WsEnd.
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(std::get<WsFrame>(reads[1]).kind, WsFrameKind::close);
  EXPECT_TRUE(std::holds_alternative<WsEnd>(reads[2]));
  auto sent = send("too late");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "Trying to work with closed connection");
}

TEST_F(WebSocketTest, DroppedConnectionIsAReadFailure) {
  RealtimeFake fake;
  connect(fake);
  ASSERT_TRUE(fake.act({action::Drop{}}));
  ASSERT_TRUE(received_.wait(ended));
  auto reads = received_.reads();
  // The failure is the sole read: no close frame and no WsEnd accompany a dropped connection.
  ASSERT_EQ(reads.size(), 1u);
  const auto* e = std::get_if<WsError>(&reads[0]);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->message.starts_with("IO error: ") || e->message.starts_with("WebSocket protocol"))
      << e->message;
}

TEST_F(WebSocketTest, InvalidUtf8TextIsItsOwnError) {
  RealtimeFake fake;
  connect(fake);
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
  ASSERT_TRUE(fake.act({action::Send{std::string("\xC3\x28", 2)}}));
  ASSERT_TRUE(received_.wait(ended));
  const auto reads = received_.reads();
  const auto* e = std::get_if<WsError>(&reads.back());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "UTF-8 encoding error");
}

TEST_F(WebSocketTest, CleanCloseSendsACloseFrameAndReleases) {
  RealtimeFake fake;
  connect(fake);
  auto closed = run(ws_->close(2s));
  EXPECT_TRUE(closed) << closed.error().message;
  EXPECT_TRUE(fake.wait_disconnected());
  EXPECT_TRUE(fake.client_closed());
  // ws_ still points to the object after close(), so the send is refused by the connection itself.
  EXPECT_FALSE(send("after close"));
}

TEST_F(WebSocketTest, ReleaseDropsWithoutCloseFrameAndSilencesTheSink) {
  RealtimeFake fake;
  connect(fake);
  ws_->release();
  ASSERT_TRUE(fake.wait_disconnected());
  EXPECT_FALSE(fake.client_closed());
  // Leaves a short window in which a late read would show up, as the empty list alone could just
  // mean it was checked too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(received_.reads().empty());
  auto sent = send("after release");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, WsErrorKind::already_closed);
}

}  // namespace
}  // namespace qel::net
