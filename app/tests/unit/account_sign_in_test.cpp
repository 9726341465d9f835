// Native sign-in against the loopback platform: the browser gets the platform's page, the fake
// answers "pending" a few times and checks the verifier, and every end of the flow reaches the
// page as "platform-auth".
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "account_fixture.hpp"
#include "app/account/platform_access.hpp"
#include "app/core/diag.hpp"

namespace qel::app::testing {
namespace {

using qel::test_fakes::PlatformFake;

class SignIn : public AccountFixture {};

// Follows the whole path: start request, page in the browser, "waiting", polls, stored entries,
// "complete". The wait on "complete" comes first because the checks below read the store and the
// state without waiting again.
TEST_F(SignIn, CompletesThroughTheBrowserAndStoresTheCredential) {
  start_account_app(false);
  // The language is set before the sign-in because the start request carries it as its locale,
  // which is checked below.
  state_of().settings.with([](Settings& s) { s.ui_language = "en-US"; });
  platform_.set_pending_polls(3);
  sign_in();
  ASSERT_TRUE(settle([&] { return ended_with("complete"); }));
  EXPECT_EQ(auth_events(), (std::vector<std::string>{"waiting", "complete"}));
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(platform_.problems().empty()) << platform_.problems().front();

  const auto starts = platform_.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts.back().locale, "en-US");
  ASSERT_FALSE(browser_->opened().empty());
  const std::string page = browser_->opened().back();
  // The address must reach the browser byte for byte: "%41" may be neither decoded to "A" nor
  // escaped again to "%2541".
  EXPECT_EQ(page, platform_.base() + "/authorize?flow=" + starts.back().flow_id +
                      "&code_challenge=" + starts.back().challenge +
                      "&state=" + starts.back().state + "&x=%41");
  // Three pending answers plus the one that completes the flow make four.
  EXPECT_GE(platform_.polls(), 4);

  EXPECT_EQ(stored("platform-device-credential"), "dc_fake_credential_0001");
  EXPECT_EQ(stored("platform-credential-expiry"), "2031-01-01T00:00:00Z");
  EXPECT_EQ(stored("platform-account-email"), "user@example.com");
  auto status = shell_->invoke("main", "platform_status");
  ASSERT_TRUE(status && status->ok);
  EXPECT_EQ(status->json,
            R"({"signedIn":true,"email":"user@example.com","expiresAt":"2031-01-01T00:00:00Z"})");
  EXPECT_FALSE(
      state_of().platform_state.with([](const PlatformState& p) { return p.sign_in_active; }));
  EXPECT_NE(diag_text().find("sign-in complete — cloud path live"), std::string::npos);
}

// The peer's contract knows "windows" for this program, whatever system it runs on.
TEST_F(SignIn, TheCompletionRequestNamesTheDevicePlatformThePeerKnows) {
  start_account_app(false);
  // With no pending answer the first poll completes the flow, so exactly one completion request is
  // expected below.
  platform_.set_pending_polls(0);
  sign_in();
  ASSERT_TRUE(settle([&] { return ended_with("complete"); }));
  int polls = 0;
  for (const auto& r : platform_.requests()) {
    if (!r.path.ends_with("/complete")) continue;
    ++polls;
    EXPECT_EQ(nlohmann::json::parse(r.body)["device"],
              (nlohmann::json{{"devicePlatform", "windows"}}));
  }
  EXPECT_EQ(polls, 1);
  EXPECT_TRUE(platform_.problems().empty()) << platform_.problems().front();
}

// Answers that once hung or bloated the flow: each ends it with an error, and the next sign-in
// works.
TEST_F(SignIn, HostileCompletionsEndInAnErrorAndANewSignInWorks) {
  start_account_app(false);
  const std::string credential =
      R"("deviceCredential":{"value":"dc_x","audience":"qel","expiresAt":"2031"})";
  // Valid JSON that is far too long: elements of three characters are added until the text reaches
  // 8 MiB, eight times the 1048576 bytes named in the expected error. The error must therefore
  // speak of the size and not of the content.
  std::string many = "[{}";
  while (many.size() < (8u << 20)) many += ",{}";
  many += "]";
  // The first two bodies give arrays where objects are usual. They are read by position, and a
  // session of three elements is refused because four are needed. The event text is also the trace
  // label, so a failure names its case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"session":["ses_01"],)" + credential + "}",
       "error: unexpected response (200): invalid length 2, expected struct DeviceSessionView "
       "with 4 elements"},
      {R"([["ses_01",null,"active"],["dc_x","qel","2031"]])",
       "error: unexpected response (200): invalid length 3, expected struct DeviceSessionView "
       "with 4 elements"},
      {many, "error: unexpected response (200): the response body is larger than 1048576 bytes"},
  };
  for (const auto& [body, event] : cases) {
    SCOPED_TRACE(event);
    platform_.set_completion_body(body);
    platform_.set_pending_polls(0);
    const std::size_t before = auth_events().size();
    sign_in();
    // Each failing flow adds two events, "waiting" and the error. Waiting for ended_with("error")
    // would succeed at once from the second case on, because the previous error is still the last
    // event; there before is 2 and the wait is for 4.
    ASSERT_TRUE(settle([&] { return auth_events().size() >= before + 2; }));
    EXPECT_EQ(auth_events().back(), event);
    EXPECT_FALSE(
        state_of().platform_state.with([](const PlatformState& p) { return p.sign_in_active; }));
  }
  platform_.clear_completion_body();
  // The earlier errors must leave nothing behind that blocks a new flow, so this one runs on the
  // same application without a restart.
  sign_in();
  ASSERT_TRUE(settle([&] { return ended_with("complete"); }));
  EXPECT_EQ(stored("platform-device-credential"), "dc_fake_credential_0001");
}

// A cancel that lands while the credential is being stored comes too late: the page learns the
// device is signed in, never "cancelled".
TEST_F(SignIn, ACancelRacingTheCommitLeavesThePanelShowingTheAccount) {
  start_account_app(false);
  platform_.set_pending_polls(0);
  // Two promises fix the order of the race: entered tells the test that the credential write has
  // begun, and release holds that write back until the cancel has been answered.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> once{false};
  store_->before_write([&](std::string_view entry) {
    // Other entries pass without touching once, because the name is compared first. The exchange
    // lets a single credential write through to set_value, which would throw if it were called a
    // second time.
    if (entry != "platform-device-credential" || once.exchange(true)) return;
    entered.set_value();
    released.wait();
  });
  sign_in();
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The write is still blocked here, so a reply proves that the cancel command does not wait for
  // the store.
  auto reply = shell_->invoke("main", "platform_sign_in_cancel");
  ASSERT_TRUE(reply && reply->ok);
  release.set_value();
  ASSERT_TRUE(settle([&] { return ended_with("complete"); }));
  // The hook refers to locals of this test, so it is removed before they go out of scope.
  store_->before_write(nullptr);
  EXPECT_EQ(auth_events(), (std::vector<std::string>{"waiting", "complete"}));
  auto status = shell_->invoke("main", "platform_status");
  EXPECT_EQ(status->json,
            R"({"signedIn":true,"email":"user@example.com","expiresAt":"2031-01-01T00:00:00Z"})");
  EXPECT_EQ(stored("platform-device-credential"), "dc_fake_credential_0001");
}

TEST_F(SignIn, TheCommandAnswersAtOnceAndPollsAtItsOwnPace) {
  start_account_app(false);
  // So many pending answers keep the flow open for the whole test; the cancel in TearDown ends it.
  platform_.set_pending_polls(1'000'000);
  // Goes through the command instead of sign_in(), because the command brings its own timings and
  // the pace is what is tested. Its reply is "null" and says nothing about the outcome, which
  // arrives later as events.
  auto reply = shell_->invoke("main", "platform_sign_in");
  ASSERT_TRUE(reply && reply->ok);
  EXPECT_EQ(reply->json, "null");
  ASSERT_TRUE(settle([&] { return platform_.polls() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(platform_.polls(), 1);  // the next one comes 1.5 s after a pending answer
  EXPECT_EQ(auth_events(), (std::vector<std::string>{"waiting"}));
}

// The status answers from memory, where the missing email replaces the old one with null. The
// store entry is left alone, so memory and store differ on purpose of this check until something
// else rewrites the entry.
TEST_F(SignIn, ACompletionWithoutEmailForgetsTheOldOneInMemoryOnly) {
  start_account_app(true);
  auto issue = PlatformFake::Issue{};
  issue.email.reset();
  platform_.set_issue(issue);
  platform_.set_pending_polls(0);
  sign_in();
  ASSERT_TRUE(settle([&] { return ended_with("complete"); }));
  auto status = shell_->invoke("main", "platform_status");
  EXPECT_EQ(status->json, R"({"signedIn":true,"email":null,"expiresAt":"2031-01-01T00:00:00Z"})");
  EXPECT_EQ(stored("platform-account-email"), "old@example.com");
}

// One scripted answer and the events it must lead to. waited is false for the Start cases, because
// "waiting" is sent only after the start request has succeeded and the browser has opened.
struct Failure {
  const char* what;
  Endpoint endpoint;
  int status;
  std::string body;
  std::string event;  // the last "platform-auth"
  bool waited;        // "waiting" came before it
};

class SignInFailures : public SignIn, public ::testing::WithParamInterface<Failure> {};

TEST_P(SignInFailures, EndInOneErrorEvent) {
  const Failure& f = GetParam();
  start_account_app(false);
  // The answer is scripted before the sign-in, so the first request to that endpoint already meets
  // it.
  platform_.script(f.endpoint, {f.status, f.body});
  sign_in();
  ASSERT_TRUE(settle([&] { return ended_with("error"); })) << f.what;
  // The full list is compared, not just the last event, so a second error or a stray "waiting"
  // fails the case too.
  std::vector<std::string> expected;
  if (f.waited) expected.push_back("waiting");
  expected.push_back(f.event);
  EXPECT_EQ(auth_events(), expected) << f.what;
  EXPECT_EQ(stored("platform-device-credential"), std::nullopt);
}

// The 429 case with both "slow_down" and "later" shows the first, while the 403 case has an empty
// first value and shows "no seat". "PENDING" in capitals does not count as pending: the body is
// read as a completion and fails on its missing session. An empty 502 body leaves nothing after
// the colon.
INSTANTIATE_TEST_SUITE_P(
    Answers, SignInFailures,
    ::testing::Values(
        Failure{"start 429", Endpoint::Start, 429,
                PlatformFake::error_body(PlatformFake::ErrorLayout::Flat, "slow_down", "later"),
                "error: too many requests: slow_down", false},
        Failure{"start 401", Endpoint::Start, 401, R"({"code":"x"})",
                "error: authentication required", false},
        Failure{"start undecodable", Endpoint::Start, 200, R"({"flowId":1})",
                "error: unexpected response (200): error decoding response body", false},
        Failure{"poll 403 nested body", Endpoint::Complete, 403,
                PlatformFake::error_body(PlatformFake::ErrorLayout::Nested, "", "no seat"),
                "error: access denied: no seat", true},
        Failure{"poll 429", Endpoint::Complete, 429, R"({"code":"slow"})",
                "error: too many requests: slow", true},
        Failure{"poll PENDING is no pending", Endpoint::Complete, 200, R"({"status":"PENDING"})",
                "error: unexpected response (200): missing field `session`", true},
        Failure{"poll not JSON", Endpoint::Complete, 200, "<html>",
                "error: unexpected response (200): error decoding response body", true},
        Failure{"poll 502", Endpoint::Complete, 502, "",
                "error: unexpected response (502): ", true}),
    [](const ::testing::TestParamInfo<Failure>& info) {
      std::string name = info.param.what;
      // Test names may hold letters, digits and underscores, so "poll 403 nested body" becomes
      // "poll_403_nested_body". The cast is needed because isalnum is undefined for negative char
      // values.
      for (auto& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST_F(SignIn, AnUnreachablePlatformGivesOnlyANetworkError) {
  start_account_app(false);
  // Stopped after the application has started but before the sign-in, so the start request itself
  // fails: there is no page to open and no "waiting". The rest of the message depends on the
  // system, hence the check on the prefix alone.
  platform_.stop();
  sign_in();
  ASSERT_TRUE(settle([&] { return ended_with("error"); }));
  const auto events = auth_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("error: network error: ")) << events[0];
  EXPECT_TRUE(browser_->opened().empty());
}

// The start request succeeds here and the browser fails. That neither "waiting" nor a poll follows
// shows that both come after the browser has opened.
TEST_F(SignIn, ABrowserThatCannotStartEndsTheFlow) {
  start_account_app(false);
  browser_->fail_with("no handler for https");
  sign_in();
  ASSERT_TRUE(settle([&] { return ended_with("error"); }));
  EXPECT_EQ(auth_events(),
            (std::vector<std::string>{"error: could not open the browser: no handler for https"}));
  EXPECT_EQ(platform_.polls(), 0);
}

TEST_F(SignIn, PendingPastTheDeadlineTimesOut) {
  start_account_app(false);
  platform_.set_pending_polls(1'000'000);
  // At 20 ms between polls, 100 ms leave time for a few pending answers before the window closes,
  // so the deadline is what ends the flow.
  sign_in(std::chrono::milliseconds(100));
  ASSERT_TRUE(settle([&] { return ended_with("error"); }));
  EXPECT_EQ(auth_events(),
            (std::vector<std::string>{
                "waiting", "error: sign-in did not complete: timed out — sign-in window expired"}));
}

TEST_F(SignIn, AStoreFailureLeavesTheDeviceAsItWas) {
  start_account_app(true);
  platform_.set_pending_polls(0);
  // The failure is set after the start, since the start-up load reads the same store and would
  // otherwise leave the device signed out.
  store_->fail_with("credential store write failed", "keyring locked");
  sign_in();
  ASSERT_TRUE(settle([&] { return ended_with("error"); }));
  EXPECT_EQ(
      auth_events().back(),
      "error: could not persist the credential: credential store write failed: keyring locked");
  store_->fail_with(std::nullopt);
  // The credential in memory must still be the old one: a new credential that could not be stored
  // may not take its place.
  EXPECT_EQ(
      state_of().platform_state.with([](const PlatformState& p) { return p.device_credential; }),
      kStoredCredential);
}

TEST_F(SignIn, ACancelStopsPollingAndIsReportedOnce) {
  start_account_app(false);
  platform_.set_pending_polls(1'000'000);
  sign_in();
  // Two polls show that the flow is in its polling loop, not just starting, when the cancel
  // arrives.
  ASSERT_TRUE(settle([&] { return platform_.polls() >= 2; }));
  auto reply = shell_->invoke("main", "platform_sign_in_cancel");
  ASSERT_TRUE(reply && reply->ok);
  ASSERT_TRUE(settle([&] { return !sign_in_running(); }));
  const int polls = platform_.polls();
  // 200 ms would hold about ten polls at 20 ms each, so a loop that kept running would clearly
  // exceed the one extra poll allowed below.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(platform_.polls(), polls + 1);  // one may have been on its way
  EXPECT_EQ(auth_events(), (std::vector<std::string>{"waiting", "cancelled"}));

  // Nothing active any more: a second cancel says nothing.
  (void)shell_->invoke("main", "platform_sign_in_cancel");
  EXPECT_EQ(auth_events().size(), 2u);
}

TEST_F(SignIn, ASecondSignInReplacesTheFirstSilently) {
  start_account_app(false);
  platform_.set_pending_polls(1'000'000);
  sign_in();
  ASSERT_TRUE(settle([&] { return platform_.polls() >= 1; }));
  // The first flow is still polling when the answers change, and the second sign-in takes over
  // from it. The two "waiting" events with no "cancelled" between them show that the replaced flow
  // ends without an event.
  platform_.set_pending_polls(2);
  sign_in();
  ASSERT_TRUE(settle([&] { return ended_with("complete"); }));
  EXPECT_EQ(auth_events(), (std::vector<std::string>{"waiting", "waiting", "complete"}));
  EXPECT_EQ(platform_.starts().size(), 2u);
}

// Five pending answers leave a short while for the sign-out to land in mid-flow. It raises the
// account generation, so the completion that arrives later belongs to an older generation and is
// dropped: nothing is stored, and the flow reports "cancelled" after "signed_out".
TEST_F(SignIn, ASignOutDuringTheFlowDropsItsCompletion) {
  start_account_app(false);
  platform_.set_pending_polls(5);
  sign_in();
  ASSERT_TRUE(settle([&] { return platform_.polls() >= 1; }));
  (void)shell_->invoke("main", "platform_sign_out");
  ASSERT_TRUE(settle([&] { return ended_with("cancelled"); }));
  EXPECT_EQ(auth_events(), (std::vector<std::string>{"waiting", "signed_out", "cancelled"}));
  EXPECT_EQ(stored("platform-device-credential"), std::nullopt);
  EXPECT_NE(diag_text().find("stale sign-in completion dropped (generation mismatch)"),
            std::string::npos);
  auto status = shell_->invoke("main", "platform_status");
  EXPECT_EQ(status->json, R"({"signedIn":false,"email":null,"expiresAt":null})");
}

TEST_F(SignIn, AnIssuedCredentialThatCannotTravelInAHeaderIsRefused) {
  start_account_app(false);
  auto issue = PlatformFake::Issue{};
  // The line break would end the header that carries the credential and begin another one. The
  // value is refused when it is issued, so nothing gets stored.
  issue.credential = "dc_ok\r\nX-Injected: yes";
  platform_.set_issue(issue);
  platform_.set_pending_polls(0);
  sign_in();
  ASSERT_TRUE(settle([&] { return ended_with("error"); }));
  EXPECT_EQ(auth_events().back(),
            "error: unexpected response (200): the device credential holds characters a request "
            "header cannot carry");
  EXPECT_EQ(stored("platform-device-credential"), std::nullopt);
}

TEST_F(SignIn, SecretsReachNoEventNoLogAndNoPage) {
  start_account_app(false);
  platform_.set_pending_polls(1);
  sign_in();
  ASSERT_TRUE(settle([&] { return ended_with("complete"); }));
  std::string verifier;
  // The verifier is legitimately present in the completion requests, so it is taken from there.
  // One pending answer means more than one such request, and the last one's value is kept.
  for (const auto& r : platform_.requests()) {
    if (r.path.ends_with("/complete")) {
      verifier = nlohmann::json::parse(r.body)["codeVerifier"].get<std::string>();
    }
  }
  ASSERT_EQ(verifier.size(), 64u);
  // Log, event payloads and opened addresses are joined into one text, so a single search per
  // secret covers all three.
  std::string everything = diag_text();
  for (const auto& e : shell_->events()) everything += e.payload.dump();
  for (const auto& url : browser_->opened()) everything += url;
  EXPECT_EQ(everything.find(verifier), std::string::npos);
  EXPECT_EQ(everything.find("dc_fake_credential_0001"), std::string::npos);
}

TEST_F(SignIn, AStaleRefusalDoesNotSignOutANewerSignIn) {
  start_account_app(true);
  platform_.set_pending_polls(0);
  sign_in();
  ASSERT_TRUE(settle([&] { return ended_with("complete"); }));
  // A request made under the credential of before answers 401 only now.
  EXPECT_FALSE(expire_platform_credential_if_current(shell_, kStoredCredential));
  // The call above names a credential that is no longer current, so it returns false and changes
  // nothing. Naming the current one returns true, removes the entry and sends "expired".
  EXPECT_EQ(stored("platform-device-credential"), "dc_fake_credential_0001");
  EXPECT_TRUE(expire_platform_credential_if_current(shell_, "dc_fake_credential_0001"));
  EXPECT_EQ(auth_events().back(), "expired");
  EXPECT_EQ(stored("platform-device-credential"), std::nullopt);
  auto status = shell_->invoke("main", "platform_status");
  // Unlike a sign-out, an expiry keeps the email, so the status still tells whose account it was.
  EXPECT_EQ(status->json, R"({"signedIn":false,"email":"user@example.com","expiresAt":null})");
}

}  // namespace
}  // namespace qel::app::testing
