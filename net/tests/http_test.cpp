/*
 * Tests check_url and HttpClient against a fake HTTP server on loopback, plain or TLS. A typical
 * test sets routes on the fake, performs a request, then checks both sides: the result the client
 * returned and what the server recorded, where a count of zero proves that nothing was sent. A
 * marker secret is put in request headers so that error messages can be searched for it. Small
 * builders supply routes, requests and repeatable binary data. The last test changes the proxy
 * variables of the whole process and unsets them before it asserts.
 */
#include "qel/net/http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qel/test_fakes/http_server.hpp"
#include "qel/test_fakes/multipart.hpp"

namespace qel::net {
namespace {

using qel::test_fakes::FakeTransport;
using qel::test_fakes::HttpFake;
using Route = HttpFake::Route;
using namespace std::chrono_literals;

// Looked for in error messages, and compared with the Authorization header the server recorded.
constexpr std::string_view kSecret = "sk-secret-0123456789";

// Leaves the status at the route's default, which the tests see as 200. Extra headers are raw
// lines, each with its own CRLF.
Route ok(std::string body, std::string extra_headers = {}) {
  Route r;
  r.body = std::move(body);
  r.extra_headers = std::move(extra_headers);
  return r;
}

// Sets nothing but the URL, so the method is the request's default, which the server sees as GET.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Bytes that a text-minded encoder would mangle.
std::string binary_bytes(std::size_t size) {
  std::string out(size, '\0');
  // A fixed start value gives the same bytes on each run, so a failure can be repeated.
  std::uint32_t x = 12345;
  for (char& c : out) {
    // Unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same on every
    // platform; the top eight bits of each step become the byte.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  // The explicit length of 6 is needed because the literal starts with a NUL, which would
  // otherwise make it empty. The bytes resemble a line break and the start of a multipart
  // delimiter. The size must be at least 6 for the length to stay as asked.
  out.replace(0, 6, std::string("\0\r\n--\"", 6));
  return out;
}

TEST(CheckUrl, SchemesAndHosts) {
  struct Case {
    const char* url;
    std::optional<UrlSecurity> security;  // nullopt: refused with `kind`
    NetErrorKind kind;
  };
  const Case cases[] = {
      {"https://example.invalid/a?b=c", UrlSecurity::tls, {}},
      {"HTTPS://example.invalid/", UrlSecurity::tls, {}},
      {"http://127.0.0.1:8080/x", UrlSecurity::loopback_plain, {}},
      {"http://127.200.3.4/", UrlSecurity::loopback_plain, {}},
      {"http://[::1]:9/", UrlSecurity::loopback_plain, {}},
      {"http://localhost/", UrlSecurity::loopback_plain, {}},
      {"http://LocalHost:1/", UrlSecurity::loopback_plain, {}},
      {"http://example.invalid/", std::nullopt, NetErrorKind::insecure_scheme},
      {"http://128.0.0.1/", std::nullopt, NetErrorKind::insecure_scheme},
      {"http://[::2]/", std::nullopt, NetErrorKind::insecure_scheme},
      {"http://localhost.example.invalid/", std::nullopt, NetErrorKind::insecure_scheme},
      {"http://127.0.0.1.example.invalid/", std::nullopt, NetErrorKind::insecure_scheme},
      {"ftp://127.0.0.1/model", std::nullopt, NetErrorKind::insecure_scheme},
      {"ws://127.0.0.1/", std::nullopt, NetErrorKind::insecure_scheme},
      {"file:///etc/passwd", std::nullopt, NetErrorKind::invalid_url},
      {"not a url", std::nullopt, NetErrorKind::invalid_url},
      {"/relative/path", std::nullopt, NetErrorKind::invalid_url},
      {"", std::nullopt, NetErrorKind::invalid_url},
      {"https://", std::nullopt, NetErrorKind::invalid_url},
  };
  for (const Case& c : cases) {
    // Names the URL in the output, since a failing assertion inside the loop would not otherwise
    // tell which row it was.
    SCOPED_TRACE(c.url);
    const auto result = check_url(c.url);
    if (c.security) {
      // Stops before the result is dereferenced, which is undefined when it holds an error.
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, *c.security);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
    }
  }
  // The length of 35 counts the NUL: 17 characters before it, the NUL, and 17 after. Without it
  // the string would end at the NUL and read as an ordinary loopback URL, which is accepted.
  EXPECT_FALSE(check_url(std::string("http://127.0.0.1/\0@example.invalid/", 35)).has_value());
}

// Requests refused before anything is sent: no connection reaches the fake, and the error names
// no header value.
TEST(HttpClient, RefusedRequestsSendNothing) {
  HttpFake fake;
  // The route exists, so a request let through by mistake would succeed and be noticed rather than
  // fail for another reason.
  fake.set("/x", ok("should not be fetched"));
  struct Case {
    const char* name;
    // Changes one thing in an otherwise valid request, so the refusal can be put down to that
    // change.
    std::function<void(Request&)> change;
    NetErrorKind kind;
  };
  const Case cases[] = {
      {"http to a remote host", [](Request& r) { r.url = "http://example.invalid/x"; },
       NetErrorKind::insecure_scheme},
      {"no scheme", [](Request& r) { r.url = "127.0.0.1/x"; }, NetErrorKind::invalid_url},
      {"LF in a header value",
       [](Request& r) {
         // The line break would start a second header. The secret stands in the refused value
         // itself, which is where a careless error message would quote it.
         r.headers = {{"Authorization", "Bearer " + std::string(kSecret) + "\nX-Evil: 1"}};
       },
       NetErrorKind::invalid_request},
      {"CR in a header value",
       [](Request& r) {
         r.headers = {{"Authorization", std::string(kSecret) + "\r"}};
       },
       NetErrorKind::invalid_request},
      {"NUL in a header value",
       [](Request& r) {
         // The NUL is added as a counted one-character string, because a literal converted to
         // std::string would stop at it.
         r.headers = {{"Authorization", std::string(kSecret) + std::string(1, '\0') + "x"}};
       },
       NetErrorKind::invalid_request},
      {"CRLF in a header name",
       [](Request& r) {
         r.headers = {{"X-A\r\nX-B", "v"}};
       },
       NetErrorKind::invalid_request},
      {"empty header name",
       [](Request& r) {
         r.headers = {{"", std::string(kSecret)}};
       },
       NetErrorKind::invalid_request},
      {"colon in a header name",
       [](Request& r) {
         // A colon ends the name on the wire, so this would arrive as a header X-A with a
         // different value.
         r.headers = {{"X-A: b", "v"}};
       },
       NetErrorKind::invalid_request},
      {"CRLF in a form part name",
       [](Request& r) {
         r.method = Method::post;
         // Part names, file names and part types are written into the header lines of a multipart
         // part, so line breaks do the same harm there as in request headers; the next two cases
         // cover the other two.
         r.body = MultipartBody{FormPart::field("a\r\nContent-Type: text/html", "v")};
       },
       NetErrorKind::invalid_request},
      {"LF in a file name",
       [](Request& r) {
         r.method = Method::post;
         r.body = MultipartBody{FormPart{"file", "data", "a\n.wav", "audio/wav"}};
       },
       NetErrorKind::invalid_request},
      {"CR in a part content type",
       [](Request& r) {
         r.method = Method::post;
         r.body = MultipartBody{FormPart{"file", "data", "a.wav", "audio/wav\r\nX: y"}};
       },
       NetErrorKind::invalid_request},
      {"LF in a body content type",
       [](Request& r) {
         r.method = Method::post;
         r.body = BytesBody{"{}", "application/json\nX: y"};
       },
       NetErrorKind::invalid_request},
      {"GET with a body", [](Request& r) { r.body = json_body("{}"); },
       NetErrorKind::invalid_request},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so no change carries over to the next.
    Request request = get(fake.base() + "/x");
    c.change(request);
    const auto result = HttpClient().perform(request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
    EXPECT_EQ(result.error().message.find(kSecret), std::string::npos) << result.error().message;
  }
  // Counts connections, not requests, over all the cases together: not even a TCP connect was
  // made.
  EXPECT_EQ(fake.connections(), 0);
}

TEST(HttpClient, LoopbackHttpGetReturnsStatusHeadersAndBody) {
  HttpFake fake;
  // The X-Multi value goes on over a second line that starts with a tab. The client is expected to
  // join the two with one space, as "a folded".
  fake.set("/v1/me",
           ok("{\"ok\":true}", "Content-Type: application/json\r\nX-Multi: a\r\n\tfolded\r\n"));
  // The route is set without the query; the fake matches the path and records the whole target.
  Request request = get(fake.base() + "/v1/me?page=2");
  request.headers = {{"Authorization", "Bearer " + std::string(kSecret)}, {"X-Empty", ""}};
  // The first option is the user agent, checked below; the second, a certificate file to trust, is
  // not needed for plain http.
  const auto result = HttpClient(ClientOptions{"qel-test/1", std::nullopt}).perform(request);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "{\"ok\":true}");
  // The server sent "Content-Type", so this and the next lookup show that names are matched
  // without regard to case.
  EXPECT_EQ(find_header(result->headers, "content-type"), "application/json");
  EXPECT_EQ(find_header(result->headers, "X-MULTI"), "a folded");
  // An absent header is nullopt, distinct from one that is present but empty.
  EXPECT_EQ(find_header(result->headers, "X-Absent"), std::nullopt);

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/me?page=2");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(kSecret));
  EXPECT_EQ(requests[0].header("User-Agent"), "qel-test/1");
  // Sent with an empty value, not dropped. libcurl takes a plain "Name:" line as an order to
  // remove the header, so this case needs its own handling in the client.
  EXPECT_EQ(requests[0].header("X-Empty"), "");
  EXPECT_EQ(requests[0].header("Expect"), std::nullopt);
}

// Every status is an answer, not a failure; each method reaches the server as itself.
TEST(HttpClient, MethodsAndBodiesReachTheServer) {
  HttpFake fake;
  Route teapot = ok("{\"code\":\"nope\"}");
  // An error status with a body: the call must still return a response, with both intact.
  teapot.status = 422;
  fake.set("/r", teapot);
  struct Case {
    Method method;
    Body body;
    const char* wire_method;
    std::string wire_body;
    // nullopt means the header must be missing altogether, not merely empty.
    std::optional<std::string> content_type;
  };
  // The POST without a body matters here: libcurl adds a form content type to a POST by itself,
  // and the server must not see one. DELETE appears with and without a body.
  const Case cases[] = {
      {Method::get, {}, "GET", "", std::nullopt},
      {Method::post, json_body("{\"a\":1}"), "POST", "{\"a\":1}", "application/json"},
      {Method::post, {}, "POST", "", std::nullopt},
      {Method::put, BytesBody{"raw", "text/plain"}, "PUT", "raw", "text/plain"},
      {Method::patch, json_body("[]"), "PATCH", "[]", "application/json"},
      {Method::del, {}, "DELETE", "", std::nullopt},
      {Method::del, json_body("{}"), "DELETE", "{}", "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire_method);
    Request request = get(fake.base() + "/r");
    request.method = c.method;
    request.body = c.body;
    const auto result = HttpClient().perform(request);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->status, 422);
    EXPECT_EQ(result->body, "{\"code\":\"nope\"}");
    // The fake keeps the requests of all the cases so far, so the last one belongs to this case.
    const auto recorded = fake.requests().back();
    EXPECT_EQ(recorded.method, c.wire_method);
    EXPECT_EQ(recorded.body, c.wire_body);
    EXPECT_EQ(recorded.header("Content-Type"), c.content_type);
  }
  // Kept out of the table because the answer has no body although the route has one; a client that
  // waited for the announced length would hang.
  Request head = get(fake.base() + "/r");
  head.method = Method::head;
  const auto result = HttpClient().perform(head);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 422);
  EXPECT_EQ(result->body, "");
  EXPECT_EQ(fake.requests().back().method, "HEAD");
}

TEST(HttpClient, MultipartPartsArriveInOrderWithTheirBytes) {
  HttpFake fake;
  fake.set("/v1/audio/transcriptions", ok("{\"text\":\"hi\"}"));
  // Large enough to need many writes, and full of bytes that break any handling as text or as a C
  // string.
  const std::string wav = binary_bytes(200'000);
  const std::vector<std::uint8_t> wav_bytes(wav.begin(), wav.end());
  Request request = get(fake.base() + "/v1/audio/transcriptions");
  request.method = Method::post;
  request.headers = {{"Authorization", "Bearer " + std::string(kSecret)}};
  request.body = MultipartBody{
      FormPart::file("file", wav_bytes, "audio.wav", "audio/wav"),
      FormPart::field("model", "whisper-1"),
      FormPart::field("response_format", "json"),
      FormPart::field("language", "中文"),
      FormPart::field("prompt", ""),
  };
  const auto result = HttpClient().perform(request);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->body, "{\"text\":\"hi\"}");

  const auto recorded = fake.requests().at(0);
  EXPECT_EQ(recorded.method, "POST");
  EXPECT_EQ(recorded.header("Authorization"), "Bearer " + std::string(kSecret));
  // An absent header becomes an empty string, so the next check fails with a message instead of
  // reading an empty optional.
  const auto content_type = recorded.header("Content-Type").value_or("");
  EXPECT_TRUE(content_type.starts_with("multipart/form-data; boundary=")) << content_type;
  // Parsed with the boundary taken from the header, so header and body must agree on it.
  const auto parts = qel::test_fakes::parse_multipart(content_type, recorded.body);
  ASSERT_TRUE(parts.has_value());
  // Fatal, because the loop and the lines below index the parts and the names array by position.
  ASSERT_EQ(parts->size(), 5u);
  const char* names[] = {"file", "model", "response_format", "language", "prompt"};
  for (std::size_t i = 0; i < parts->size(); ++i) EXPECT_EQ((*parts)[i].name, names[i]);
  EXPECT_EQ((*parts)[0].filename, "audio.wav");
  EXPECT_EQ((*parts)[0].content_type, "audio/wav");
  // Compared inside EXPECT_TRUE so that a mismatch prints this short message, not 200,000 bytes
  // twice.
  EXPECT_TRUE((*parts)[0].data == wav) << "file bytes changed in transit";
  // A plain field carries neither a file name nor a type; servers commonly treat a part with a
  // file name as an upload.
  EXPECT_EQ((*parts)[1].filename, std::nullopt);
  EXPECT_EQ((*parts)[1].content_type, std::nullopt);
  EXPECT_EQ((*parts)[1].data, "whisper-1");
  EXPECT_EQ((*parts)[2].data, "json");
  EXPECT_EQ((*parts)[3].data, "中文");
  // An empty value still arrives as a part of its own instead of being left out.
  EXPECT_EQ((*parts)[4].data, "");
}

TEST(HttpClient, TotalTimeLimitEndsAStalledAnswer) {
  HttpFake fake;
  Route slow = ok("late");
  // Far above the 300 ms limit set below, so the answer cannot arrive first and hide a limit that
  // does not work.
  slow.delay = 20s;
  fake.set("/slow", slow);
  Request request = get(fake.base() + "/slow");
  request.total_timeout_ms = 300;
  request.headers = {{"Authorization", "Bearer " + std::string(kSecret)}};
  const auto result = HttpClient().perform(request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, NetErrorKind::timeout) << result.error().message;
  EXPECT_EQ(result.error().curl_code, 28);  // CURLE_OPERATION_TIMEDOUT
  EXPECT_EQ(result.error().message.find(kSecret), std::string::npos);
}

TEST(HttpClient, CancelStopsAStalledTransfer) {
  HttpFake fake;
  Route stalled = ok("never");
  stalled.delay = 20s;  // longer than the test would wait if cancelling did nothing
  fake.set("/stall", stalled);
  CancelToken token;
  Request request = get(fake.base() + "/stall");
  // No short limit is set here, so that the cancel and not a timeout ends the transfer; the error
  // kind checked below tells them apart.
  request.total_timeout_ms = 0;
  request.cancel = &token;
  // Written by the cancelling thread and read by this one, as a raw clock count because that type
  // fits an atomic.
  std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
  // Waits up to 5 seconds (500 times 10 ms) for the request to arrive, then 200 ms more so the
  // client is idle, waiting for bytes. It cancels even if no request came in, so the thread always
  // ends.
  std::thread canceller([&] {
    // Once the request is in and the server is sitting on it, no bytes flow.
    for (int i = 0; i < 500 && fake.total_hits() == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    // Taken before the cancel call, so the latency recorded below includes the call itself.
    cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    token.cancel();
  });
  const auto result = HttpClient().perform(request);
  const auto returned_at = std::chrono::steady_clock::now().time_since_epoch().count();
  // Joined before the first fatal assertion: that one returns from the test, and destroying a
  // thread not yet joined would terminate the program.
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, NetErrorKind::cancelled) << result.error().message;
  // A figure for the log, not a pass mark.
  const std::chrono::steady_clock::duration latency(returned_at - cancelled_at.load());
  RecordProperty(
      "cancel_to_return_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()));
}

TEST(HttpClient, CancelledBeforeTheStartSendsNothing) {
  HttpFake fake;
  fake.set("/x", ok("x"));
  CancelToken token;
  // Cancelled before the request is even built, so the client must look at the token before it
  // connects and not just during the transfer.
  token.cancel();
  Request request = get(fake.base() + "/x");
  request.cancel = &token;
  const auto result = HttpClient().perform(request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, NetErrorKind::cancelled);
  EXPECT_EQ(fake.connections(), 0);
}

TEST(HttpClient, StreamingReaderGetsTheHeadFirstThenEveryByte) {
  HttpFake fake;
  // A million bytes come in several chunks, so the reader must put them together in the right
  // order.
  const std::string body = binary_bytes(1'000'000);
  fake.set("/big", ok(body));
  std::vector<std::string> events;
  std::string streamed;
  Request request = get(fake.base() + "/big");
  request.max_body_bytes = 10;  // does not apply to a streamed body
  request.on_head = [&](const Response& head) {
    events.push_back("head " + std::to_string(head.status) + " " +
                     std::string(find_header(head.headers, "Content-Length").value_or("?")));
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    // True only for the first chunk, so the list holds one "body" entry however many chunks
    // arrive, and its place shows that the head came first.
    if (streamed.empty()) events.push_back("body");
    streamed.append(chunk);
    return true;
  };
  const auto result = HttpClient().perform(request);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 200);
  // The bytes went to the reader; the response does not keep a second copy.
  EXPECT_EQ(result->body, "");
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 1000000", "body"}));
  EXPECT_TRUE(streamed == body);
}

TEST(HttpClient, StreamingReaderCanStopTheTransfer) {
  HttpFake fake;
  // Large enough that it cannot all be handed over in one chunk, so stopping at the first leaves a
  // remainder.
  fake.set("/big", ok(binary_bytes(4'000'000)));
  fake.set("/empty", ok(""));

  std::size_t received = 0;
  int chunks_after_stop = 0;
  bool stopped = false;
  Request body_stop = get(fake.base() + "/big");
  body_stop.on_body = [&](std::string_view chunk) {
    // Counts calls made after the reader returned false; the test expects none, though more data
    // may already have been received.
    if (stopped) ++chunks_after_stop;
    received += chunk.size();
    stopped = true;
    return false;
  };
  auto result = HttpClient().perform(body_stop);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, NetErrorKind::aborted);
  // The head had arrived before the stop, so the error still carries its status.
  EXPECT_EQ(result.error().http_status, 200);
  EXPECT_EQ(chunks_after_stop, 0);
  EXPECT_LT(received, 4'000'000u);

  // A head refused: the body reader never runs, also for an empty body.
  for (const char* path : {"/big", "/empty"}) {
    SCOPED_TRACE(path);
    // Declared inside the loop so that each path starts from zero.
    int body_calls = 0;
    int head_calls = 0;
    Request head_stop = get(fake.base() + path);
    head_stop.on_head = [&](const Response&) {
      ++head_calls;
      return false;
    };
    head_stop.on_body = [&](std::string_view) {
      ++body_calls;
      return true;
    };
    result = HttpClient().perform(head_stop);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, NetErrorKind::aborted);
    // The head reader runs exactly once, and its refusal is reported just like a stop from the
    // body reader.
    EXPECT_EQ(head_calls, 1);
    EXPECT_EQ(body_calls, 0);
  }
}

TEST(HttpClient, CollectedBodyHasALimit) {
  HttpFake fake;
  fake.set("/big", ok(std::string(5000, 'x')));
  Request request = get(fake.base() + "/big");
  // One byte below the body's size, then exactly its size further down: the limit is inclusive,
  // 5000 bytes pass at 5000 and fail at 4999.
  request.max_body_bytes = 4999;
  auto result = HttpClient().perform(request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, NetErrorKind::body_too_large);
  request.max_body_bytes = 5000;
  result = HttpClient().perform(request);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->body.size(), 5000u);
}

TEST(HttpClient, BrokenAnswersAreFailures) {
  HttpFake fake;
  Route cut = ok(std::string(1000, 'x'));
  // Announces 100,000 bytes but sends 1,000 before the connection ends. The client must report a
  // failed transfer, not return the short body as complete.
  cut.content_length = 100'000;
  fake.set("/cut", cut);
  auto result = HttpClient().perform(get(fake.base() + "/cut"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, NetErrorKind::transfer) << result.error().message;
  // The status line did arrive, so it is kept in the error; the refused connection below has none
  // and reports 0.
  EXPECT_EQ(result.error().http_status, 200);

  // A port held bound but never listened on: connections are refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address asks for port 0, so the kernel picks a free one, and getsockname then reads
  // it back. Keeping the descriptor open stops another program from taking that port in the
  // meantime.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  result =
      HttpClient().perform(get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"));
  ::close(fd);
  // Checked only after the descriptor is closed, so a failure here does not leak it.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, NetErrorKind::connect) << result.error().message;
  EXPECT_EQ(result.error().http_status, 0);
}

TEST(HttpClient, SelfSignedPeerIsRefusedUnlessItsCertificateIsTrusted) {
  HttpFake tls(FakeTransport::tls);
  tls.set("/secure", ok("over tls"));
  Request request = get(tls.base() + "/secure");
  request.headers = {{"Authorization", "Bearer " + std::string(kSecret)}};

  auto result = HttpClient().perform(request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, NetErrorKind::tls) << result.error().message;
  EXPECT_EQ(result.error().curl_code, 60);  // CURLE_PEER_FAILED_VERIFICATION
  // The TLS handshake failed before any HTTP was written, so the Authorization header never left
  // the client.
  EXPECT_EQ(tls.total_hits(), 0) << "a request went to an unverified peer";

  // "localhost" also matches the certificate; a name it does not hold would not.
  const HttpClient trusting(ClientOptions{"", tls.certificate_file()});
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    // The port comes from the fake and just the host changes, so both rounds reach the same server
    // and differ in the name that is checked.
    request.url = "https://" + host + ":" + std::to_string(tls.port()) + "/secure";
    result = trusting.perform(request);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "over tls");
  }
  EXPECT_EQ(tls.requests().back().header("Authorization"), "Bearer " + std::string(kSecret));
}

TEST(HttpClient, RedirectsAreFollowedOnlyToHttps) {
  HttpFake plain;
  HttpFake tls(FakeTransport::tls);
  tls.set("/target", ok("secure target"));
  plain.set("/plain-target", ok("plain target"));
  // The redirects cover each change of scheme that matters: plain to plain here, then plain to
  // TLS, and TLS to plain. Status codes 301, 302 and 307 are mixed among them.
  plain.set("/to-http", HttpFake::redirect(302, plain.base() + "/plain-target"));
  plain.set("/to-https", HttpFake::redirect(301, tls.base() + "/target"));
  tls.set("/tls-to-http", HttpFake::redirect(307, plain.base() + "/plain-target"));
  // A relative location that leads back to itself over https, so it can end only by the client's
  // limit on the number of redirects.
  tls.set("/loop", HttpFake::redirect(302, "/loop"));
  const HttpClient client(ClientOptions{"", tls.certificate_file()});

  struct Case {
    std::string url;
    RedirectMode mode;
    std::optional<std::string> body;  // nullopt: refused as a redirect
  };
  // Loopback http is allowed as a first request but not as a redirect target, even when the
  // redirect comes from another loopback http address.
  const Case cases[] = {
      {plain.base() + "/to-https", RedirectMode::follow_https, "secure target"},
      {plain.base() + "/to-http", RedirectMode::follow_https, std::nullopt},
      {tls.base() + "/tls-to-http", RedirectMode::follow_https, std::nullopt},
      {tls.base() + "/loop", RedirectMode::follow_https, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Request request = get(c.url);
    request.redirects = c.mode;
    const auto result = client.perform(request);
    if (c.body) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(result->body, *c.body);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, NetErrorKind::redirect) << result.error().message;
    }
  }
  // The redirect was refused before the request to its target was sent, not after its answer came
  // back.
  EXPECT_EQ(plain.hits("/plain-target"), 0);
  EXPECT_EQ(tls.hits("/loop"), 11);  // the first request and ten redirects

  // Not followed at all: the redirect is the answer.
  Request request = get(plain.base() + "/to-https");
  request.redirects = RedirectMode::none;
  const auto result = client.perform(request);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 301);
  EXPECT_EQ(find_header(result->headers, "Location"), tls.base() + "/target");
  // The one hit is from the first table row; the request above added none, which shows that its
  // redirect was not followed.
  EXPECT_EQ(tls.hits("/target"), 1);
}

TEST(HttpClient, ConcurrentRequestsFromManyThreads) {
  HttpFake fake;
  fake.set("/n", ok("n"));
  // Successes are counted atomically by all the threads and compared once after they have been
  // joined; 8 threads with 5 requests each make 40.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        // Each request uses a client of its own, so what is tested is whether many clients can run
        // side by side in one process.
        const auto r = HttpClient().perform(get(fake.base() + "/n"));
        if (r && r->body == "n") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
  // The server's count must agree too, so no request was repeated or lost on the way.
  EXPECT_EQ(fake.hits("/n"), 40);
}

}  // namespace
}  // namespace qel::net

namespace qel::net {
namespace {

// The proxy variables point at a port that refuses: a request that honoured them would fail.
TEST(HttpClient, LoopbackTrafficNeverGoesThroughAProxy) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound to a free port but never set to listen, so a connection to this proxy is refused at
  // once.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // There is no upper-case HTTP_PROXY because libcurl reads only the lower-case form of that one;
  // the other variables it accepts in both.
  const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  // Set before the client is created, so the variables are in force whether it reads them at
  // construction or at each request.
  for (const char* name : names) ::setenv(name, dead_proxy.c_str(), 1);

  HttpFake plain;
  HttpFake tls(FakeTransport::tls);
  plain.set("/p", ok("plain"));
  tls.set("/t", ok("tls"));
  const HttpClient client(ClientOptions{"", tls.certificate_file()});
  const auto via_plain = client.perform(get(plain.base() + "/p"));
  // Uses the name "localhost" where the plain request uses the fake's base URL, so a bypass that
  // covers only one of the two schemes would show.
  const auto via_tls =
      client.perform(get("https://localhost:" + std::to_string(tls.port()) + "/t"));

  // Unset before the assertions, since a fatal one returns from the test and would leave the dead
  // proxy in place for whatever runs next in the process.
  for (const char* name : names) ::unsetenv(name);
  ::close(fd);
  ASSERT_TRUE(via_plain.has_value()) << via_plain.error().message;
  EXPECT_EQ(via_plain->body, "plain");
  ASSERT_TRUE(via_tls.has_value()) << via_tls.error().message;
  EXPECT_EQ(via_tls->body, "tls");
}

}  // namespace
}  // namespace qel::net
