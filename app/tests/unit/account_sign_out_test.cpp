// Sign-out: local at once, then the device's current session revoked as a best effort; the
// outcome of the revocation only reaches the diagnostics log.
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "app/core/app_state.hpp"

namespace qel::app::testing {
namespace {

using qel::test_fakes::PlatformFake;

// Its tests read the log and the fake's records straight after sign_out() without waiting, which
// relies on the command replying only once the revocation attempt is over.
class SignOut : public AccountFixture {
 protected:
  void sign_out() {
    // The reply includes the time of the requests to the platform, hence a limit of 70 s.
    auto reply = shell_->invoke("main", "platform_sign_out", nlohmann::json::object(),
                                std::chrono::seconds(70));
    ASSERT_TRUE(reply && reply->ok);
    EXPECT_EQ(reply->json, "null");
  }
  std::vector<std::string> platform_lines() const {
    std::vector<std::string> out;
    std::istringstream in(diag_text());
    for (std::string line; std::getline(in, line);) {
      // Keeps lines with the word near their beginning, so a message that mentions it further on
      // is left out. In "1234 platform   x" the word is at 5, the search for text starts at 13,
      // the space behind the word, and the result is "x".
      if (auto at = line.find("platform "); at != std::string::npos && at < 16) {
        out.push_back(line.substr(line.find_first_not_of(' ', at + 8)));
      }
    }
    return out;
  }
};

TEST_F(SignOut, ForgetsTheAccountAndRevokesTheCurrentSession) {
  start_account_app(true);
  // A second session that is not the current one must survive: the list of revoked sessions below
  // holds "ses_stored" alone.
  platform_.add_session({"ses_other_device", "", false, false});
  sign_out();
  EXPECT_EQ(platform_.revoked_sessions(), std::vector<std::string>{"ses_stored"});
  EXPECT_TRUE(platform_.problems().empty());
  EXPECT_EQ(platform_lines(), std::vector<std::string>{"credential revoked server-side"});
  EXPECT_EQ(auth_events(), std::vector<std::string>{"signed_out"});
  for (const char* entry :
       {"platform-device-credential", "platform-credential-expiry", "platform-account-email"}) {
    EXPECT_EQ(stored(entry), std::nullopt) << entry;
  }
  auto status = shell_->invoke("main", "platform_status");
  EXPECT_EQ(status->json, R"({"signedIn":false,"email":null,"expiresAt":null})");
  // One sign-out raises the generation from 0 to 1, which is how a sign-in begun earlier is
  // recognised as stale.
  EXPECT_EQ(
      state_of().platform_state.with([](const PlatformState& p) { return p.account_generation; }),
      1u);
}

// The email is written after the start, so the application has not loaded it. It must go all the
// same, which shows that the entries are deleted whatever memory holds.
TEST_F(SignOut, WithoutACredentialNoRequestAndNoLogLine) {
  start_account_app(false);
  (void)store_->write("kestrune-qel", "platform-account-email", "left@example.com");
  sign_out();
  EXPECT_EQ(platform_.requests().size(), 0u);
  EXPECT_TRUE(platform_lines().empty());
  EXPECT_EQ(auth_events(), std::vector<std::string>{"signed_out"});
  EXPECT_EQ(stored("platform-account-email"), std::nullopt);
}

// What the fake answers to the two requests of a revocation, and the one log line that must
// result. An unset answer leaves the fake to its normal behaviour; revokes counts the requests
// that reached the revoke endpoint.
struct Revocation {
  const char* what;
  std::optional<PlatformFake::Scripted> sessions;
  std::optional<PlatformFake::Scripted> revoke;
  std::string line;
  int revokes;
};

class SignOutRevocation : public SignOut, public ::testing::WithParamInterface<Revocation> {};

TEST_P(SignOutRevocation, OnlyTheLogLineTellsTheOutcome) {
  const Revocation& r = GetParam();
  start_account_app(true);
  if (r.sessions) platform_.script(Endpoint::Sessions, *r.sessions);
  if (r.revoke) platform_.script(Endpoint::Revoke, *r.revoke);
  sign_out();
  EXPECT_EQ(platform_lines(), std::vector<std::string>{r.line}) << r.what;
  EXPECT_EQ(platform_.hits(Endpoint::Revoke), r.revokes) << r.what;
  EXPECT_EQ(auth_events(), std::vector<std::string>{"signed_out"});
  EXPECT_EQ(stored("platform-device-credential"), std::nullopt);
}

// A 401 to either request counts as revoked, and so does a list without a current entry; in the
// list cases no revoke request follows. A 404 on the revoke is a failure. The undecodable list is
// sent with 202 while the expected text says 200, so that number does not echo the status
// received.
INSTANTIATE_TEST_SUITE_P(
    Answers, SignOutRevocation,
    ::testing::Values(
        Revocation{"list refuses", PlatformFake::Scripted{401, ""}, std::nullopt,
                   "credential revoked server-side", 0},
        Revocation{"no current entry",
                   PlatformFake::Scripted{200, R"({"sessions":[{"sessionId":"x"}]})"}, std::nullopt,
                   "credential revoked server-side", 0},
        Revocation{"list 500", PlatformFake::Scripted{500, R"({"code":"boom"})"}, std::nullopt,
                   "server revocation best-effort failed: unexpected response (500): session "
                   "list failed",
                   0},
        Revocation{"list not JSON", PlatformFake::Scripted{202, "<html>"}, std::nullopt,
                   "server revocation best-effort failed: unexpected response (200): error "
                   "decoding response body",
                   0},
        Revocation{"revoke 404", std::nullopt, PlatformFake::Scripted{404, ""},
                   "server revocation best-effort failed: unexpected response (404): revoke "
                   "failed",
                   1},
        Revocation{"revoke refuses", std::nullopt, PlatformFake::Scripted{401, ""},
                   "credential revoked server-side", 1}),
    [](const ::testing::TestParamInfo<Revocation>& info) {
      std::string name = info.param.what;
      for (auto& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// Of the three sessions the first is not current and the third comes after a current one, so
// neither is posted. The slashes in the chosen id must be sent as %2F; sent plainly, "../.." would
// lead the request to another path.
TEST_F(SignOut, OnlyTheFirstCurrentSessionIsRevokedAndItsIdStaysOneSegment) {
  start_account_app(true);
  platform_.script(Endpoint::Sessions, {200, R"({"sessions":[{"sessionId":"x","current":false},)"
                                             R"({"sessionId":"../../admin/users","current":true},)"
                                             R"({"sessionId":"second","current":true}]})"});
  sign_out();
  std::vector<std::string> posted;
  for (const auto& r : platform_.requests()) {
    // The list is fetched with another method, so filtering on POST leaves the revocations.
    if (r.method == "POST") posted.push_back(r.target);
  }
  EXPECT_EQ(posted,
            std::vector<std::string>{platform_.path(Endpoint::Revoke, "..%2F..%2Fadmin%2Fusers")});
}

TEST_F(SignOut, AnUnreachablePlatformStillSignsOutLocally) {
  start_account_app(true);
  // The application starts signed in and loses the platform afterwards, so there is a session to
  // revoke but nobody to answer. Event and store must look as after a successful revocation.
  platform_.stop();
  sign_out();
  const auto lines = platform_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("server revocation best-effort failed: network error: "))
      << lines[0];
  EXPECT_EQ(auth_events(), std::vector<std::string>{"signed_out"});
  EXPECT_EQ(stored("platform-device-credential"), std::nullopt);
}

TEST_F(SignOut, CancelsARunningDictation) {
  (void)store_->write("kestrune-qel", "whisper-key", kTestKey);
  start_account_app(true);
  toggle_dictation(shell_, Typing::Allowed);
  // The sign-out has to meet a recording in progress; without this wait it could come before the
  // dictation has begun, and the idle state would prove nothing.
  ASSERT_TRUE(settle([&] { return state_of().voice_state.get() == VoiceState::Recording; }));
  sign_out();
  ASSERT_TRUE(settle([&] { return state_of().voice_state.get() == VoiceState::Idle; }));
  EXPECT_TRUE(last_phase_is("idle 已取消")) << (phases().empty() ? "" : phases().back());
}

TEST_F(SignOut, TheCredentialNeverReachesTheLog) {
  start_account_app(true);
  // The fake puts the credential itself into the error body as its code. The log must not repeat
  // that body; for a failed list it has a fixed text.
  platform_.script(Endpoint::Sessions,
                   {500, std::string(R"({"code":")") + kStoredCredential + "\"}"});
  sign_out();
  EXPECT_EQ(diag_text().find(kStoredCredential), std::string::npos);
}

}  // namespace
}  // namespace qel::app::testing
