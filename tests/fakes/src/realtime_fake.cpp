/*
 * Runs a WebSocket transcription server, with a file upload route beside it, on one background
 * thread, over plain TCP or TLS. accept_loop starts a serve coroutine per connection, which
 * answers an upload or upgrades to WebSocket. After the upgrade, serve records the client's text
 * messages and puts the replies into the connection's queue, and run_actions performs them one
 * after another. The test's calls read and change State under its mutex, and its condition
 * variable wakes the wait functions. stop() ends the loop and joins the thread before the state is
 * destroyed.
 */
#include "qel/test_fakes/realtime_fake.hpp"

#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "qel/test_fakes/tls_cert.hpp"

namespace qel::test_fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes an awaited operation return its error code as the first element of a tuple instead of
// throwing, so the coroutines below can end quietly with co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The parameter type turns a braced list of pairs into a JSON object: nlohmann treats a list of
// two-element lists that begin with a string as members.
std::string dump(const nlohmann::json& j) { return j.dump(); }

// Skips characters outside the alphabet instead of refusing the text, and drops bits that do not
// fill a byte. "TWE=" gives 18 bits: two bytes, "Ma", are written and the last 2 bits are left
// over.
std::string base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;  // "=" fill
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace realtime_message {
std::string session_updated() { return dump({{"type", "session.updated"}}); }
std::string speech_started() { return dump({{"type", "input_audio_buffer.speech_started"}}); }
std::string speech_stopped() { return dump({{"type", "input_audio_buffer.speech_stopped"}}); }
std::string committed(std::string_view item_id) {
  return dump({{"type", "input_audio_buffer.committed"}, {"item_id", item_id}});
}
std::string completed(std::string_view item_id, std::string_view transcript) {
  return dump({{"type", "conversation.item.input_audio_transcription.completed"},
               {"item_id", item_id},
               {"transcript", transcript}});
}
std::string failed(std::string_view item_id, std::string_view message) {
  return dump({{"type", "conversation.item.input_audio_transcription.failed"},
               {"item_id", item_id},
               {"error", {{"message", message}}}});
}
std::string error(std::string_view message) {
  return dump({{"type", "error"}, {"error", {{"message", message}}}});
}
}  // namespace realtime_message

// The messages for one stretch of speech in the order a client gets them: started, stopped,
// committed, then the transcript under the same item id.
std::vector<RealtimeAction> spoken_segment(std::string_view item_id, std::string_view transcript) {
  using realtime_action::Send;
  return {Send{realtime_message::speech_started()}, Send{realtime_message::speech_stopped()},
          Send{realtime_message::committed(item_id)},
          Send{realtime_message::completed(item_id, transcript)}};
}

std::optional<std::string> RealtimeHandshake::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequal(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// The connection's side the test talks to: actions go into its queue.
struct Link {
  // Room for 4096 waiting actions. Senders use try_send, which does not wait for space.
  explicit Link(asio::any_io_executor ex) : queue(ex, 4096) {}
  asio::experimental::channel<void(error_code, RealtimeAction)> queue;
};

// What the loop's thread and the test's threads share. The options, the TLS context, the
// certificate paths and the port are settled before the thread starts and are read without the
// lock; the fields from `hook` to `stopped` are changed under `mutex` while the thread runs.
struct RealtimeFake::State {
  explicit State(RealtimeFakeOptions o) : options(std::move(o)) {}

  RealtimeFakeOptions options;
  std::optional<ssl::context> tls;
  std::filesystem::path cert_dir, cert_file;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Hook hook;
  std::shared_ptr<Link> link;  // the open connection, if any
  int connections = 0;
  int pongs = 0;
  int upload_status = 200;
  std::string upload_body = R"({"text":"uploaded text"})";
  std::chrono::milliseconds upload_delay{0};
  bool uploads_held = false;
  bool handshakes_held = false;
  std::vector<RealtimeHandshake> uploads;
  std::vector<RealtimeHandshake> handshakes;
  std::vector<std::string> messages;
  std::vector<std::string> types;
  std::string audio;
  // Set when a connection ended with a WebSocket closing handshake; a broken connection does not
  // set it.
  bool client_closed = false;
  bool stopped = false;

  // Last, so that they go first: the coroutine frames still waiting in `io` are destroyed while
  // everything they point at is alive.
  asio::io_context io;
  // Declared after `io`, which it is built on, so it is destroyed first.
  std::optional<tcp::acceptor> acceptor;

  template <class F>
  void update(F&& fn) {
    {
      // The lock ends with this block, so a woken waiter does not run straight into a mutex that
      // is still held. Changes that a wait function looks for have to go through here, or the
      // waiter may sleep on until its limit.
      std::lock_guard lock(mutex);
      fn();
    }
    changed.notify_all();
  }

  template <class Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock lock(mutex);
    // `pred` runs with the mutex held, so it must not lock it again. The result is false if the
    // condition still does not hold when the limit passes.
    return changed.wait_for(lock, limit, pred);
  }

  // The reply to one client message: acknowledgements first, then the hook's actions.
  std::vector<RealtimeAction> on_message(const std::string& text) {
    std::string type;
    std::string decoded;
    // Text that is not valid JSON is still recorded, with an empty type, so `messages` and `types`
    // stay the same length.
    try {
      auto j = nlohmann::json::parse(text);
      if (j.is_object() && j.contains("type") && j["type"].is_string()) {
        type = j["type"].get<std::string>();
      }
      if (type == "input_audio_buffer.append" && j.contains("audio") && j["audio"].is_string()) {
        decoded = base64_decode(j["audio"].get<std::string>());
      }
    } catch (const std::exception&) {
    }
    // The hook is copied under the lock and called after it is released, so it may use the fake's
    // own functions that lock. It runs on the loop's thread, and all connections stand still until
    // it returns.
    Hook h;
    update([&] {
      messages.push_back(text);
      types.push_back(type);
      audio += decoded;
      h = hook;
    });
    std::vector<RealtimeAction> out;
    if (type == "session.update") {
      // A session.update gets no acknowledgement, one, or, for any remaining setting, two.
      const int acks = options.ack == RealtimeAck::none   ? 0
                       : options.ack == RealtimeAck::once ? 1
                                                          : 2;
      for (int i = 0; i < acks; ++i)
        out.push_back(realtime_action::Send{realtime_message::session_updated()});
    }
    if (h) {
      auto more = h(text, type);
      out.insert(out.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
    }
    return out;
  }
};

namespace {

// Shared by a connection's reader and its action runner; either frame may be destroyed first
// when the fake stops with both waiting.
struct ActionFlags {
  bool over = false;  // the reader has finished
  bool done = false;  // the action runner has finished
};

// Takes actions from the queue and finishes each before the next, so they reach the client in
// order and two writes never overlap. It ends on a closed queue, a failed write, or a Close or
// Drop action; actions still queued then are not performed.
template <class Ws>
asio::awaitable<void> run_actions(std::shared_ptr<Link> link, Ws& ws,
                                  std::shared_ptr<ActionFlags> flags) {
  // The destructor sets `done` on every way out, including when the waiting frame is destroyed.
  // serve waits for this flag before it lets go of `ws`.
  struct Done {
    std::shared_ptr<ActionFlags> flags;
    ~Done() { flags->done = true; }
  } mark{flags};
  for (;;) {
    auto [ec, action] = co_await link->queue.async_receive(kTuple);
    // `over` is tested as well as the error, so actions left in the queue when the reader ended
    // are not sent.
    if (ec || flags->over) co_return;
    if (auto* send = std::get_if<realtime_action::Send>(&action)) {
      ws.text(true);
      auto [wec, n] = co_await ws.async_write(asio::buffer(send->text), kTuple);
      (void)n;
      if (wec) co_return;
    } else if (auto* bin = std::get_if<realtime_action::SendBinary>(&action)) {
      ws.binary(true);
      auto [wec, n] = co_await ws.async_write(asio::buffer(bin->data), kTuple);
      (void)n;
      if (wec) co_return;
    } else if (std::holds_alternative<realtime_action::Ping>(action)) {
      auto [pec] = co_await ws.async_ping({}, kTuple);
      if (pec) co_return;
    } else if (auto* wait = std::get_if<realtime_action::Wait>(&action)) {
      // Holds back the actions queued behind it, while the reader and the other connections go on.
      asio::steady_timer timer(co_await asio::this_coro::executor, wait->duration);
      co_await timer.async_wait(kTuple);
    } else if (auto* close = std::get_if<realtime_action::Close>(&action)) {
      auto [cec] = co_await ws.async_close(websocket::close_reason(close->code), kTuple);
      (void)cec;
      co_return;
    } else if (std::holds_alternative<realtime_action::Drop>(action)) {
      error_code ignored;
      // Closes the TCP socket with no WebSocket close frame, so the client sees a broken
      // connection and not an orderly end.
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).socket().close(ignored);
      co_return;
    }
  }
}

// Waits while the flag `held` of the state is set (polled: the fake's loop only), or the fake
// stops.
asio::awaitable<void> while_held(RealtimeFake::State& state, asio::any_io_executor ex,
                                 bool RealtimeFake::State::*held) {
  for (;;) {
    {
      std::lock_guard lock(state.mutex);
      if (!(state.*held) || state.stopped) co_return;
    }
    // A timer is used because blocking on the condition variable would stop the one thread that
    // runs all the connections.
    asio::steady_timer timer(ex, std::chrono::milliseconds(2));
    co_await timer.async_wait(kTuple);
  }
}

// Handles one connection from its first request to its end. `Next` is the plain or the TLS stream.
// A request that is not an upgrade gets one HTTP answer; otherwise the stream moves into a
// WebSocket and this coroutine becomes its reader.
template <class Next>
asio::awaitable<void> serve(RealtimeFake::State* state, Next next) {
  auto ex = co_await asio::this_coro::executor;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [rec, rn] = co_await http::async_read(next, buffer, req, kTuple);
  (void)rn;
  if (rec) co_return;
  RealtimeHandshake hs;
  hs.target = std::string(req.target());
  for (const auto& f : req) {
    hs.headers.push_back(FakeHeader{std::string(f.name_string()), std::string(f.value())});
  }
  if (!websocket::is_upgrade(req)) {
    // The file upload of the same service.
    const bool upload =
        req.method() == http::verb::post && req.target() == "/v1/audio/transcriptions";
    int status = 404;
    std::string body = R"({"message":"not found"})";
    std::chrono::milliseconds delay{0};
    // The answer is copied when the request arrives, so set_upload_answer does not affect an
    // upload that is already waiting. Another method or path keeps the 404 and is not recorded.
    state->update([&] {
      if (!upload) return;
      state->uploads.push_back(hs);
      status = state->upload_status;
      body = state->upload_body;
      delay = state->upload_delay;
    });
    if (delay.count() > 0) {
      asio::steady_timer timer(ex, delay);
      co_await timer.async_wait(kTuple);
    }
    // The upload is recorded by now, so a test can see it arrive, act while the client waits, and
    // then release it.
    co_await while_held(*state, ex, &RealtimeFake::State::uploads_held);
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(status));
    res.set(http::field::content_type, "application/json");
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    co_await http::async_write(next, res, kTuple);
    co_return;
  }
  // Recorded before the hold, the delay and the rejection, so handshakes() includes those that are
  // never accepted.
  state->update([&] { state->handshakes.push_back(hs); });
  co_await while_held(*state, ex, &RealtimeFake::State::handshakes_held);
  if (state->options.accept_delay.count() > 0) {
    asio::steady_timer timer(ex, state->options.accept_delay);
    co_await timer.async_wait(kTuple);
  }
  // A status other than 0 refuses the upgrade with an ordinary HTTP response, and no link is
  // registered.
  if (state->options.reject_status != 0) {
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(state->options.reject_status));
    res.reason(state->options.reject_reason);
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"error":{"message":"rejected by the fake"}})";
    res.prepare_payload();
    co_await http::async_write(next, res, kTuple);
    co_return;
  }
  websocket::stream<Next> ws(std::move(next));
  // No handshake or idle limit and no automatic pings: a quiet connection stays open, and pings of
  // the library's own do not add to the pong count.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  // Beast calls this for ping, pong and close frames while a read is in progress; only pongs are
  // counted.
  ws.control_callback([state](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) state->update([&] { ++state->pongs; });
  });
  auto [aec] = co_await ws.async_accept(req, kTuple);
  if (aec) co_return;
  auto link = std::make_shared<Link>(ex);
  // Registered once the upgrade has succeeded, which is what wait_connected waits for. A later
  // connection replaces it, so act() talks to the newest one.
  state->update([&] { state->link = link; });
  auto flags = std::make_shared<ActionFlags>();
  // The runner shares `link` and `flags` but refers to this frame's `ws`, which is why the end of
  // this function waits for it.
  asio::co_spawn(ex, run_actions(link, ws, flags), asio::detached);
  for (;;) {
    beast::flat_buffer frame;
    auto [ec, n] = co_await ws.async_read(frame, kTuple);
    (void)n;
    if (ec) {
      // This error means the closing handshake took place. A dropped socket gives a different one
      // and leaves client_closed as it was.
      if (ec == websocket::error::closed) state->update([&] { state->client_closed = true; });
      break;
    }
    // Binary messages are neither recorded nor passed to the hook.
    if (!ws.got_text()) continue;
    for (auto& action : state->on_message(beast::buffers_to_string(frame.data()))) {
      link->queue.try_send(error_code{}, std::move(action));
    }
  }
  flags->over = true;
  link->queue.close();
  state->update([&] {
    // A newer connection may have put its own link here, and that one has to stay.
    if (state->link == link) state->link.reset();
  });
  // The action runner refers to `ws`: it ends (closed queue, failed write, or its current wait
  // out) before `ws` goes.
  error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
  while (!flags->done) {
    asio::steady_timer settle(ex, std::chrono::milliseconds(5));
    co_await settle.async_wait(kTuple);
  }
}

asio::awaitable<void> accept_loop(RealtimeFake::State* state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor->async_accept(kTuple);
    if (ec) co_return;
    state->update([&] { ++state->connections; });
    // One thread runs the whole fake: no strand needed.
    auto strand = state->io.get_executor();
    beast::tcp_stream stream(std::move(socket));
    if (state->tls) {
      // The TLS handshake runs in the connection's own coroutine, so a slow client does not hold
      // up the accept loop. The state and the stream are parameters, not captures, because
      // parameters move into the coroutine frame while the lambda object is gone after this
      // statement.
      asio::co_spawn(
          strand,
          [](RealtimeFake::State* st, beast::tcp_stream s) -> asio::awaitable<void> {
            beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(s), *st->tls);
            auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::server, kTuple);
            if (hec) co_return;
            co_await serve(st, std::move(tls_stream));
          }(state, std::move(stream)),
          asio::detached);
    } else {
      asio::co_spawn(strand, serve(state, std::move(stream)), asio::detached);
    }
  }
}

}  // namespace

// Has everything ready before the thread starts: the certificate, the listening socket and the
// accept loop. A client can therefore connect as soon as the constructor returns.
RealtimeFake::RealtimeFake(RealtimeFakeOptions options)
    : state_(std::make_unique<State>(std::move(options))) {
  auto& s = *state_;
  if (s.options.transport == FakeTransport::tls) {
    const auto cert = make_self_signed_certificate();
    s.tls.emplace(ssl::context::tls_server);
    s.tls->use_certificate_chain(asio::buffer(cert.cert_pem));
    s.tls->use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    // mkdtemp replaces the six X characters in place with a unique ending, so it needs a writable
    // string, and `dir` then holds the real name.
    std::string dir = (std::filesystem::temp_directory_path() / "qel-rt-fake-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("RealtimeFake: mkdtemp failed");
    s.cert_dir = dir;
    s.cert_file = s.cert_dir / "cert.pem";
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before certificate_file() can give out its path.
    std::ofstream(s.cert_file, std::ios::binary) << cert.cert_pem;
  }
  // Port 0 lets the system choose a free port, which is read back below once the socket is bound.
  const tcp::endpoint endpoint(asio::ip::make_address(s.options.bind_address), 0);
  s.acceptor.emplace(s.io);
  s.acceptor->open(endpoint.protocol());
  s.acceptor->bind(endpoint);
  s.acceptor->listen();
  s.port = s.acceptor->local_endpoint().port();
  // Queued before the thread starts: run() returns at once when there is no work.
  asio::co_spawn(s.io, accept_loop(&s), asio::detached);
  s.thread = std::thread([state = &s] { state->io.run(); });
}

RealtimeFake::~RealtimeFake() {
  stop();
  // Its channel belongs to `io`'s services, which go before the members declared ahead of it.
  state_->link.reset();
  if (!state_->cert_dir.empty()) {
    std::error_code ec;
    // With an error code argument a failed removal does not throw out of the destructor.
    std::filesystem::remove_all(state_->cert_dir, ec);
  }
}

// Calling it again does nothing. The lock is released before the join, because the loop's thread
// may need it to finish the step it is in. Coroutines still waiting do not resume; their frames go
// when `io` is destroyed.
void RealtimeFake::stop() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped) return;
    s.stopped = true;
  }
  s.io.stop();
  if (s.thread.joinable()) s.thread.join();
  s.changed.notify_all();
}

std::uint16_t RealtimeFake::port() const { return state_->port; }

std::string RealtimeFake::base() const {
  const bool tls = state_->options.transport == FakeTransport::tls;
  return std::string(tls ? "https" : "http") + "://" + state_->options.bind_address + ":" +
         std::to_string(port());
}

std::string RealtimeFake::ws_url(std::string_view target) const {
  const bool tls = state_->options.transport == FakeTransport::tls;
  return std::string(tls ? "wss" : "ws") + "://" + state_->options.bind_address + ":" +
         std::to_string(port()) + std::string(target);
}

const std::filesystem::path& RealtimeFake::certificate_file() const { return state_->cert_file; }

void RealtimeFake::set_hook(Hook hook) {
  state_->update([&] { state_->hook = std::move(hook); });
}

// Queues actions for the current connection, waiting up to five seconds for one. True means they
// were handed to the loop, not that they have been sent.
bool RealtimeFake::act(std::vector<RealtimeAction> actions) {
  // The client's handshake can finish a moment before this side has registered the link.
  if (!wait_connected(std::chrono::seconds(5))) return false;
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(state_->mutex);
    link = state_->link;
  }
  // The connection can end between the wait and the copy.
  if (!link) return false;
  // The queue belongs to the loop's thread, so the sending is posted there. The captured pointer
  // keeps the link alive even if the connection ends first.
  asio::post(state_->io, [link, actions = std::move(actions)]() mutable {
    for (auto& a : actions) link->queue.try_send(error_code{}, std::move(a));
  });
  return true;
}

bool RealtimeFake::wait_connected(std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] { return state_->link != nullptr; });
}

// Counts from the start of the fake and over all its connections, so messages that came before the
// call count too. More than `count` also satisfies it.
bool RealtimeFake::wait_messages(std::string_view type, std::size_t count,
                                 std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] {
    std::size_t n = 0;
    for (const auto& t : state_->types) n += t == type ? 1 : 0;
    return n >= count;
  });
}

bool RealtimeFake::wait_disconnected(std::chrono::milliseconds limit) const {
  // The connection count keeps this from being true before a client has come. It goes up when the
  // TCP connection is accepted, so a connection still in its handshake, with no link yet, also
  // satisfies the condition.
  return state_->wait(limit, [&] { return state_->link == nullptr && state_->connections > 0; });
}

// Counts accepted TCP connections, so uploads, rejected upgrades and failed TLS handshakes are
// included.
int RealtimeFake::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::vector<RealtimeHandshake> RealtimeFake::handshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->handshakes;
}

std::vector<std::string> RealtimeFake::messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

std::size_t RealtimeFake::count(std::string_view type) const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& t : state_->types) n += t == type ? 1 : 0;
  return n;
}

// The decoded audio of all append messages, joined in the order they arrived.
std::string RealtimeFake::audio() const {
  std::lock_guard lock(state_->mutex);
  return state_->audio;
}

void RealtimeFake::set_upload_answer(int status, std::string body,
                                     std::chrono::milliseconds delay) {
  state_->update([&] {
    state_->upload_status = status;
    state_->upload_body = std::move(body);
    state_->upload_delay = delay;
  });
}

// Releasing takes effect at the next check in while_held, which comes about every 2 ms.
void RealtimeFake::hold_uploads(bool held) {
  state_->update([&] { state_->uploads_held = held; });
}

// A held handshake is already listed in handshakes(), but the client gets no answer until the
// release.
void RealtimeFake::hold_handshakes(bool held) {
  state_->update([&] { state_->handshakes_held = held; });
}

int RealtimeFake::uploads() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->uploads.size());
}

// The target and headers of each upload; the request bodies are not kept.
std::vector<RealtimeHandshake> RealtimeFake::upload_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->uploads;
}

int RealtimeFake::pongs() const {
  std::lock_guard lock(state_->mutex);
  return state_->pongs;
}

bool RealtimeFake::client_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->client_closed;
}

}  // namespace qel::test_fakes
