// The requests against a loopback HTTP fake: what goes out (paths, headers, bodies) and what
// every kind of answer becomes.
#include "qel/platform/requests.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "qel/platform/random.hpp"
#include "qel/test_fakes/http_server.hpp"

namespace qel::platform {
namespace {

using nlohmann::json;
using qel::test_fakes::HttpFake;
using Kind = PlatformError::Kind;

constexpr std::string_view kCredential = "dc_9f8e7d-secret";
// Full paths as the server sees them, gateway prefix included. They are written out here, so a
// change to a path constant or to the joining makes these tests fail.
const std::string kStart = "/api/gateway/core-authn/v1/identity/auth/native/start";
const std::string kComplete = "/api/gateway/core-authn/v1/identity/auth/native/complete";
const std::string kSessions = "/api/gateway/core-authn/v1/identity/me/sessions";
const std::string kDictate = "/api/gateway/domain-commerce/v1/software/me/voice/dictate";

// The extra headers are raw header text, so the line needs its own CRLF.
HttpFake::Route answer(int status, std::string body) {
  HttpFake::Route r;
  r.status = status;
  r.body = std::move(body);
  r.extra_headers = "Content-Type: application/json\r\n";
  return r;
}

// Yields an address where nothing listens any more: the base is read while the fake runs, and then
// the fake is stopped. Requests to it fail without any status.
std::string closed_base() {
  HttpFake gone;
  std::string base = gone.base();
  gone.stop();
  return base;
}

// Gives each test its own fake and clients. fake_ has to be declared first, because the clients
// below take its address when they are initialized. The extra slash on the account base is
// stripped by new_account_client.
class PlatformRequests : public ::testing::Test {
 protected:
  HttpFake fake_;
  AccountClient account_ = new_account_client(fake_.base() + "/");
  DomainClient domain_ = new_domain_client(fake_.base());
};

TEST_F(PlatformRequests, StartSendsTheFlowAndReadsItsPage) {
  fake_.set(kStart, answer(200, R"({"flowId":"fl-1","authorizationUrl":"https://p/a?x=1&y=2"})"));
  const auto request = native_start_request("state-1", "chal-1", "en-US");
  auto started = start_native_sign_in(account_, request, nullptr);
  ASSERT_TRUE(started) << platform_error_text(started.error());
  EXPECT_EQ(started->flow_id, "fl-1");
  EXPECT_EQ(started->authorization_url, "https://p/a?x=1&y=2");

  const auto sent = fake_.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // Sign-in starts before there is a credential, so no such header may go out.
  EXPECT_FALSE(sent.header("Authorization"));
  // Compared as text, which also fixes the order of the members and the lack of blanks between
  // them.
  EXPECT_EQ(sent.body,
            R"({"clientId":"kestrune-qel","redirectUri":"http://127.0.0.1:53682/callback",)"
            R"("state":"state-1","codeChallenge":"chal-1","codeChallengeMethod":"S256",)"
            R"("locale":"en-US"})");
}

TEST_F(PlatformRequests, StartFailures) {
  struct Case {
    int status;
    std::string body;
    PlatformError error;
  };
  // A missing authorizationUrl and text that is not JSON give the same message; only the status,
  // 200 or 201, tells them apart. The 401 drops its code, since unauthorized has no text.
  const std::vector<Case> cases = {
      {429, R"({"code":"slow_down"})", {Kind::TooManyRequests, "slow_down", 0}},
      {401, R"({"code":"nope"})", PlatformError::unauthorized()},
      {500, R"({"error":{"message":"db down"}})", PlatformError::unexpected(500, "db down")},
      {200, R"({"flowId":"f"})", PlatformError::unexpected(200, "error decoding response body")},
      {201, "not json", PlatformError::unexpected(201, "error decoding response body")},
  };
  for (const auto& c : cases) {
    fake_.set(kStart, answer(c.status, c.body));
    auto started = start_native_sign_in(account_, native_start_request("s", "c", ""), nullptr);
    ASSERT_FALSE(started) << c.status;
    EXPECT_EQ(started.error(), c.error) << c.status << " " << c.body;
  }
  auto unreachable = start_native_sign_in(new_account_client(closed_base()),
                                          native_start_request("s", "c", ""), nullptr);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, Kind::Network);
  // The wording comes from the transport and may vary, so the test only asks that there is some.
  EXPECT_FALSE(unreachable.error().text.empty());
}

// Walks through the three outcomes of a poll in turn, pending, complete and failed, by replacing
// the answer of one and the same route.
TEST_F(PlatformRequests, PollAnswers) {
  const auto request = native_complete_request("fl-1", "verifier-64");
  // The least that decodes as a completion; deviceName and subject are optional and left out.
  const std::string completion =
      R"({"session":{"sessionId":"s","status":"active","expiresAt":"e"},)"
      R"("deviceCredential":{"value":"dc_1","audience":"a","expiresAt":"x"}})";

  fake_.set(kComplete, answer(200, R"({"status":"pending"})"));
  auto pending = poll_native_complete(account_, request, nullptr);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(std::holds_alternative<CompletionPending>(*pending));
  // The device object has no deviceName, because native_complete_request leaves it empty and the
  // encoder skips empty values.
  EXPECT_EQ(
      fake_.requests().at(0).body,
      R"({"clientId":"kestrune-qel","redirectUri":"http://127.0.0.1:53682/callback",)"
      R"("flowId":"fl-1","codeVerifier":"verifier-64","device":{"devicePlatform":"windows"}})");

  fake_.set(kComplete, answer(200, completion));
  auto done = poll_native_complete(account_, request, nullptr);
  ASSERT_TRUE(done) << platform_error_text(done.error());
  ASSERT_TRUE(std::holds_alternative<NativeCompleteResponse>(*done));
  EXPECT_EQ(std::get<NativeCompleteResponse>(*done).device_credential.value, "dc_1");

  struct Case {
    int status;
    std::string body;
    PlatformError error;
  };
  // Changed as a JSON value and dumped again, so that the line break is properly escaped in the
  // body. Put in raw it would be invalid JSON, and the case would end at the decode error instead
  // of the credential check.
  json header_breaker = json::parse(completion);
  header_breaker["deviceCredential"]["value"] = "dc\r\nX-Injected: 1";
  // The first two are good JSON without the exact marker, so they are decoded as completions and
  // fail for want of a session. The lone brace does not even parse and gets the fixed text.
  const std::vector<Case> failures = {
      {200, R"({"status":"PENDING"})", PlatformError::unexpected(200, "missing field `session`")},
      {200, R"({"status":true})", PlatformError::unexpected(200, "missing field `session`")},
      {200, "{", PlatformError::unexpected(200, "error decoding response body")},
      {200, header_breaker.dump(),
       PlatformError::unexpected(
           200, "the device credential holds characters a request header cannot carry")},
      {400, R"({"code":"invalid_grant"})", {Kind::Rejected, "invalid_grant", 0}},
      {403, "", {Kind::Forbidden, "", 0}},
  };
  for (const auto& c : failures) {
    fake_.set(kComplete, answer(c.status, c.body));
    auto r = poll_native_complete(account_, request, nullptr);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
}

// The first entry has no current flag and must be passed over; the second and third both have one,
// and only the second may be revoked.
TEST_F(PlatformRequests, RevocationPicksTheFirstCurrentSessionUnderTheCredential) {
  fake_.set(kSessions, answer(200, R"({"sessions":[{"sessionId":"old"},)"
                                   R"({"sessionId":"a/../b c","current":true},)"
                                   R"({"sessionId":"later","current":true}]})"));
  // The identifier a/../b c has to stay one segment, with its slashes as %2F and its blank as %20.
  // Sent as it is, it would miss this route.
  const std::string revoke_path = kSessions + "/a%2F..%2Fb%20c/revoke";
  fake_.set(revoke_path, answer(204, ""));
  ASSERT_TRUE(revoke_current_session(account_, kCredential, nullptr));

  const auto sent = fake_.requests();
  // One list and one revoke; a third request would mean that the later session was revoked as
  // well.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].target, revoke_path);
  EXPECT_EQ(sent[1].body, R"({"reason":"user_sign_out"})");
  // Both requests need the credential, the list as much as the revoke.
  for (const auto& r : sent) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(kCredential));
  }
}

// Runs the list and the revoke through their possible answers. A 401 from either is a success, and
// so is a list that names no current session.
TEST_F(PlatformRequests, RevocationOutcomes) {
  struct Case {
    const char* what;
    int list_status;
    std::string list_body;
    int revoke_status;
    bool ok;
    PlatformError error;
    // How often the revoke route must be hit; 0 shows that the work ended with the list.
    int revokes;
  };
  const std::string one_current = R"({"sessions":[{"sessionId":"me","current":true}]})";
  // The 500 comes with a code, yet the error has the fixed text, because the body of a refused
  // list is not read. The 203 shows up as 200, since a list that does not decode is always
  // reported that way.
  const std::vector<Case> cases = {
      {"list refuses the credential", 401, "", 0, true, {}, 0},
      {"no current session", 200, R"({"sessions":[{"sessionId":"x"}]})", 0, true, {}, 0},
      {"empty list", 200, R"({"sessions":[]})", 0, true, {}, 0},
      {"list fails", 500, R"({"code":"x"})", 0, false,
       PlatformError::unexpected(500, "session list failed"), 0},
      {"list is not JSON, any 2xx reads as 200", 203, "<html>", 0, false,
       PlatformError::unexpected(200, "error decoding response body"), 0},
      {"revoke refuses the credential", 200, one_current, 401, true, {}, 1},
      {"revoke not found", 200, one_current, 404, false,
       PlatformError::unexpected(404, "revoke failed"), 1},
      {"revoke ok", 200, one_current, 200, true, {}, 1},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so that the count of revokes starts at zero.
    HttpFake fake;
    fake.set(kSessions, answer(c.list_status, c.list_body));
    // The body is cut-off JSON on purpose of the case: the revoke must be judged by its status
    // alone.
    fake.set(kSessions + "/me/revoke", answer(c.revoke_status, R"({"ignored":)"));
    auto r = revoke_current_session(new_account_client(fake.base()), kCredential, nullptr);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!r) {
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
    EXPECT_EQ(fake.hits(kSessions + "/me/revoke"), c.revokes) << c.what;
  }
  auto unreachable =
      revoke_current_session(new_account_client(closed_base()), kCredential, nullptr);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, Kind::Network);
}

// Both calls refuse the credential before anything is sent, one as a network error and the other
// as unauthorized. The sessions route has a good answer ready, so a request that did go out would
// succeed and be counted.
TEST_F(PlatformRequests, AnUnsendableCredentialIsNeverSent) {
  fake_.set(kSessions, answer(200, R"({"sessions":[]})"));
  auto revoked = revoke_current_session(account_, "dc\nInjected: 1", nullptr);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().kind, Kind::Network);
  auto dictated =
      cloud_dictate(domain_, "dc\x01", std::vector<std::uint8_t>{1}, std::nullopt, 1, nullptr);
  ASSERT_FALSE(dictated);
  EXPECT_EQ(dictated.error(), PlatformError::unauthorized());
  EXPECT_EQ(fake_.total_hits(), 0);
}

TEST_F(PlatformRequests, CloudDictateSendsTheRecordingAndReadsTheText) {
  fake_.set(kDictate, answer(200, R"({"transcription":" 你好 ","detectedLanguage":"zh"})"));
  // The zero byte and 0xff would be lost or altered if the recording were handled as text on its
  // way into Base64.
  const std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F', 0, 1, 2, 0xff};
  auto text = cloud_dictate(domain_, kCredential, wav, std::string("zh"), 2500, nullptr);
  ASSERT_TRUE(text) << platform_error_text(text.error());
  // The blanks around the text have to survive, as cloud_dictate does not trim.
  EXPECT_EQ(*text, " 你好 ");

  const auto sent = fake_.requests().at(0);
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + std::string(kCredential));
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // Parsed instead of compared as text, because the request id differs on every run.
  const json body = json::parse(sent.body);
  EXPECT_EQ(body["audioBase64"], base64_standard(wav));
  EXPECT_EQ(body["mimeType"], "audio/wav");
  EXPECT_TRUE(body["requestId"].get<std::string>().starts_with("qel-"));
  EXPECT_EQ(body["language"], "zh");
  EXPECT_EQ(body["durationMs"], 2500);

  (void)cloud_dictate(domain_, kCredential, wav, std::nullopt, 1, nullptr);
  // Without a language the member is missing altogether, not null. The request id is new although
  // the recording is the same.
  const json second = json::parse(fake_.requests().at(1).body);
  EXPECT_FALSE(second.contains("language"));
  EXPECT_NE(second["requestId"], body["requestId"]);
}

// Covers what an answer to a dictation can turn into, from an empty text to each kind of refusal.
TEST_F(PlatformRequests, CloudDictateAnswers) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string text;
    PlatformError error;
  };
  // A null or missing transcription is a success with an empty text, while a detectedLanguage of
  // the wrong type spoils the whole answer. An empty code makes way for the message, and the same
  // body gives Forbidden under 403 and Unexpected under 500.
  const std::vector<Case> cases = {
      {200, R"({"transcription":null})", true, "", {}},
      {200, R"({})", true, "", {}},
      {200, R"({"detectedLanguage":1})", false, "",
       PlatformError::unexpected(200, "invalid type: integer, expected a string")},
      {401, R"({"code":"expired"})", false, "", PlatformError::unauthorized()},
      {403, R"({"code":"","message":"no plan"})", false, "", {Kind::Forbidden, "no plan", 0}},
      {429, R"({"code":"quota"})", false, "", {Kind::TooManyRequests, "quota", 0}},
      {500, R"({"code":"","message":"no plan"})", false, "",
       PlatformError::unexpected(500, "no plan")},
  };
  for (const auto& c : cases) {
    fake_.set(kDictate, answer(c.status, c.body));
    auto r = cloud_dictate(domain_, kCredential, std::vector<std::uint8_t>{1, 2}, std::nullopt, 5,
                           nullptr);
    // Must end the test on a mismatch, since the branches below read the value or the error on the
    // strength of it.
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*r, c.text);
    } else {
      EXPECT_EQ(r.error(), c.error) << c.status << " " << c.body;
    }
  }
}

// An answer whose body stalls after its head, or overruns the limit, is still that status's answer.
TEST_F(PlatformRequests, AnsweredStatusesStandWhateverTheBodyDoes) {
  // Far shorter than the stall of 30 seconds below, so a request that waits for its body ends at
  // this limit.
  account_.request_limit_ms = 600;
  domain_.request_limit_ms = 600;
  // Sends the head and then holds the body back. Its code, "late", would turn up in an error's
  // text if the body were used after all.
  auto stalled = [](int status) {
    HttpFake::Route r = answer(status, R"({"code":"late"})");
    r.body_stall = std::chrono::seconds(30);
    return r;
  };
  const auto poll = [&] {
    return poll_native_complete(account_, native_complete_request("f", "v"), nullptr);
  };
  const auto dictate = [&] {
    return cloud_dictate(domain_, kCredential, std::vector<std::uint8_t>{1}, std::nullopt, 5,
                         nullptr);
  };

  // A 401 is refused at its head by unless_unauthorized, so this poll need not run into the limit.
  fake_.set(kComplete, stalled(401));
  // The time is only printed below; no check depends on it, so a slow machine does not fail the
  // test.
  const auto began = std::chrono::steady_clock::now();
  auto refused = poll();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PlatformError::unauthorized());
  // The head is enough: the stall is not waited out.
  std::printf("401 with a stalled body answered after %lld ms (limit 600 ms)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - began)
                                         .count()));

  // A 200 passes the head check, so the client waits for the body until the limit. The status is
  // kept in the error; the text is the transport's and is not compared.
  fake_.set(kComplete, stalled(200));
  auto ok_stalled = poll();
  ASSERT_FALSE(ok_stalled);
  EXPECT_EQ(ok_stalled.error().kind, Kind::Unexpected);
  EXPECT_EQ(ok_stalled.error().status, 200);

  // Only a 401 is stopped at the head of a POST, so this one also waits out the limit. The 403
  // still decides the kind, and the missing body leaves the text empty.
  fake_.set(kComplete, stalled(403));
  auto forbidden = poll();
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error(), (PlatformError{Kind::Forbidden, "", 0}));

  fake_.set(kDictate, stalled(401));
  auto expired = dictate();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), PlatformError::unauthorized());

  // The list request refuses every head outside 2xx, so neither the 401 nor the 500 below has to
  // wait for its body. The first counts as signed out, the second as a failed list.
  fake_.set(kSessions, stalled(401));
  EXPECT_TRUE(revoke_current_session(account_, kCredential, nullptr));
  fake_.set(kSessions, stalled(500));
  auto list_failed = revoke_current_session(account_, kCredential, nullptr);
  ASSERT_FALSE(list_failed);
  EXPECT_EQ(list_failed.error(), PlatformError::unexpected(500, "session list failed"));

  // Bodies past their limit are refused with the client's size error.
  const std::string huge = "[" + std::string(kRecordBodyLimitBytes, ' ') + "]";
  // The two brackets put the body two bytes over the limit. The expected text is the size error,
  // which shows that the body was refused before any decoding.
  fake_.set(kStart, answer(200, huge));
  auto start = start_native_sign_in(account_, native_start_request("s", "c", ""), nullptr);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(),
            PlatformError::unexpected(200, "the response body is larger than 1048576 bytes"));
  // The same body under a 403 does not change the answer: the status stands and the text is empty.
  fake_.set(kComplete, answer(403, huge));
  auto huge_error = poll();
  ASSERT_FALSE(huge_error);
  EXPECT_EQ(huge_error.error(), (PlatformError{Kind::Forbidden, "", 0}));
}

// One second is always added, so 0 ms allows for one and 60000 ms for 61. The largest possible
// duration ends at the cap of 64 MiB without wrapping around.
TEST(PlatformAnswerLimits, TranscriptAnswersMayGrowWithTheRecording) {
  EXPECT_EQ(dictate_answer_limit_bytes(0), kRecordBodyLimitBytes + kTranscriptBytesPerSecond);
  EXPECT_EQ(dictate_answer_limit_bytes(60'000),
            kRecordBodyLimitBytes + 61 * kTranscriptBytesPerSecond);
  EXPECT_EQ(dictate_answer_limit_bytes(UINT64_MAX), std::size_t{64} << 20);
}

TEST(PlatformRequestsTls, TheGatewaysAreReachedOverVerifiedTls) {
  HttpFake tls(qel::test_fakes::FakeTransport::tls);
  tls.set(kStart, answer(200, R"({"flowId":"f","authorizationUrl":"https://p/a"})"));
  qel::net::ClientOptions trusted;
  // Adds the fake's own certificate to this client's options; the second client below goes without
  // it and must fail.
  trusted.ca_file = tls.certificate_file();
  auto started = start_native_sign_in(new_account_client(tls.base(), trusted),
                                      native_start_request("s", "c", ""), nullptr);
  ASSERT_TRUE(started) << platform_error_text(started.error());
  // Without the fake's certificate among the trusted ones the peer is refused.
  auto refused = start_native_sign_in(new_account_client(tls.base()),
                                      native_start_request("s", "c", ""), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Network);
  // Still the one request from the first client: the second was turned away before any HTTP was
  // exchanged.
  EXPECT_EQ(tls.hits(kStart), 1);
}

TEST_F(PlatformRequests, ACancelEndsAWaitingRequestPromptly) {
  HttpFake::Route slow = answer(200, R"({"status":"pending"})");
  // Longer than the bound of 10 seconds checked below and shorter than the account limit of 30, so
  // only the cancel can end the poll in time.
  slow.delay = std::chrono::seconds(20);
  fake_.set(kComplete, slow);
  qel::net::CancelToken cancel;
  // The poll blocks this thread, so the cancel has to come from another one. The pause lets the
  // request get under way first.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  auto r = poll_native_complete(account_, native_complete_request("f", "v"), &cancel);
  const auto waited = std::chrono::steady_clock::now() - began;
  // Joined before the first ASSERT, which returns on failure; destroying a thread that is still
  // joinable would terminate the program.
  canceller.join();
  ASSERT_FALSE(r);
  // No status had arrived when the cancel came, so it is reported like any other network failure.
  EXPECT_EQ(r.error().kind, Kind::Network);
  EXPECT_LT(waited, std::chrono::seconds(10));
}

}  // namespace
}  // namespace qel::platform
