// The cloud route: a signed-in user without a transcription key dictates, the recording goes to
// the platform's cloud transcription under the device credential, and a refused credential signs
// the device out.
#include <gtest/gtest.h>

#include <future>

#include "account_fixture.hpp"
#include "app/dictation/cloud_transcription.hpp"

namespace qel::app::testing {
namespace {

using qel::test_fakes::PlatformFake;

// Offers two ways in: dictate() drives the whole path from the hotkey, and cloud() calls the
// transcription directly when a test needs its exact result or error.
class Cloud : public AccountFixture {
 protected:
  // One whole dictation from the hotkey: press, speak, press, until the result or a failure.
  void dictate() {
    press_and_wait_for(Typing::Allowed,
                       [&] { return state_of().voice_state.get() == VoiceState::Recording; });
    speak(1.2);
    // Idle follows a failure as well as a success, so the tests go on to wait for the event they
    // expect.
    press_and_wait_for(Typing::Allowed,
                       [&] { return state_of().voice_state.get() == VoiceState::Idle; });
  }

  // Runs the transcription on the program's runtime and waits for its result on the calling
  // thread.
  TranscriptResult cloud(std::string credential, std::optional<std::string> language) {
    std::promise<TranscriptResult> done;
    // The lambda captures nothing and takes its values as parameters, because a coroutine keeps
    // those in its own frame across suspensions. The promise is passed by reference, which holds
    // since cloud() does not return before the result is there.
    auto body = [](AppHandle app, std::string c, std::optional<std::string> l,
                   std::promise<TranscriptResult>& p) -> Task<void> {
      // Four bytes will do: the tests that use cloud() look at how the answer is handled, not at
      // the audio.
      std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F'};
      p.set_value(co_await transcribe_in_cloud(std::move(app), std::move(c), std::move(wav),
                                               std::move(l), 1000));
    };
    runtime().spawn(body(shell_, std::move(credential), std::move(language), done));
    // Pumps the shell between waits of 5 ms, so that work which needs the shell can proceed while
    // this thread waits.
    auto f = done.get_future();
    while (f.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) shell_->pump();
    return f.get();
  }
};

TEST_F(Cloud, ASignedInUserWithoutAKeyDictatesThroughTheCloud) {
  start_account_app(true);
  state_of().settings.with([](Settings& s) { s.dictation_language = "zh"; });
  platform_.set_transcription("云端的文字");
  dictate();
  // Waits for the event itself, as the state may be Idle before the result has been delivered.
  ASSERT_TRUE(settle([&] { return !payloads("dictation-result").empty(); }));
  EXPECT_EQ(payloads("dictation-result").back()["text"], "云端的文字");
  EXPECT_EQ(clipboard_->text(), "云端的文字");
  // No upload to the service used with the user's own key, so the text came by the cloud route.
  EXPECT_EQ(service_.upload_count(), 0);

  const auto seen = platform_.dictations();
  ASSERT_EQ(seen.size(), 1u);
  // The streamed part is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(platform_.problems().empty()) << platform_.problems().front();
  EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kStoredCredential);
  qel::test_fakes::TranscriptionFake::Upload wav;
  ASSERT_TRUE(qel::test_fakes::TranscriptionFake::read_wav(seen[0].audio, wav));
  EXPECT_EQ(wav.wav_rate_hz, 16000u);
  EXPECT_EQ(wav.wav_channels, 1);
  EXPECT_EQ(seen[0].language, "zh");
  ASSERT_TRUE(seen[0].duration_ms);
  // 1.2 seconds were spoken; the bound of 1000 ms leaves some room for timing.
  EXPECT_GE(*seen[0].duration_ms, 1000u);
}

// The status is the answer: a 401 whose body never comes signs the device out all the same.
TEST_F(Cloud, ARefusalWhoseBodyStallsSignsTheDeviceOut) {
  start_account_app(true);
  PlatformFake::Scripted refused{401, R"({"code":"expired"})"};
  // The status arrives at once but the body is held back for two minutes, so the result has to
  // follow from the 401 alone.
  refused.body_stall = std::chrono::seconds(120);
  platform_.script(Endpoint::Dictate, refused);
  auto result = cloud(kStoredCredential, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, DictationError::Kind::Unauthorized);
  EXPECT_EQ(auth_events(), std::vector<std::string>{"expired"});
  // Signing out removes the stored credential, yet the status below still gives the email beside
  // signedIn false.
  EXPECT_EQ(stored("platform-device-credential"), std::nullopt);
  auto status = shell_->invoke("main", "platform_status");
  EXPECT_EQ(status->json, R"({"signedIn":false,"email":"old@example.com","expiresAt":null})");
}

TEST_F(Cloud, ARefusedCredentialSignsTheDeviceOutOnce) {
  start_account_app(true);
  platform_.script(Endpoint::Dictate,
                   {401, PlatformFake::error_body(PlatformFake::ErrorLayout::Flat, "expired", "")});
  dictate();
  ASSERT_TRUE(settle([&] { return !auth_events().empty(); }));
  EXPECT_EQ(auth_events(), std::vector<std::string>{"expired"});
  EXPECT_EQ(stored("platform-device-credential"), std::nullopt);
  EXPECT_EQ(stored("platform-credential-expiry"), std::nullopt);
  EXPECT_EQ(stored("platform-account-email"), std::nullopt);
  auto status = shell_->invoke("main", "platform_status");
  EXPECT_EQ(status->json, R"({"signedIn":false,"email":"old@example.com","expiresAt":null})");
  const auto t = toasts();
  ASSERT_FALSE(t.empty());
  // The toast tells the user that they are not signed in and have no voice key configured.
  EXPECT_NE(t.back().find("未登录且未配置语音 key"), std::string::npos) << t.back();
  auto available = shell_->invoke("main", "dictation_available");
  // With the credential gone and no key stored, neither route is left.
  EXPECT_EQ(available->json, "false");
  EXPECT_EQ(platform_.dictations().size(), 1u);  // not tried again
}

// The account is set up as in the first test and only the stored key differs, so this shows that
// the key takes precedence over the cloud.
TEST_F(Cloud, WithAKeyTheOwnServiceIsUsed) {
  (void)store_->write("kestrune-qel", "whisper-key", kTestKey);
  start_account_app(true);
  dictate();
  ASSERT_TRUE(settle([&] { return service_.upload_count() == 1; }));
  EXPECT_TRUE(platform_.dictations().empty());
}

// Checks how status and body together become an error. The status picks the kind, with 429 counted
// as Forbidden like 403, and the body supplies the text.
TEST_F(Cloud, PlatformErrorsBecomeDictationErrors) {
  start_account_app(true);
  struct Case {
    int status;
    std::string body;
    DictationError error;
  };
  using K = DictationError::Kind;
  // A code that is not empty serves as the text, otherwise the message does: an empty code with
  // "no plan" gives "no plan". A code nested under "error" is found too. A 500, or a 200 with a
  // field of the wrong type, becomes a network error that names the status.
  const std::vector<Case> cases = {
      {403, R"({"code":"","message":"no plan"})", {K::Forbidden, "no plan", 0}},
      {429, R"({"code":"quota"})", {K::Forbidden, "quota", 0}},
      {503, R"({"error":{"code":"maint"}})", {K::Unavailable, "maint", 0}},
      {400, R"({"code":"bad_audio"})", {K::Rejected, "bad_audio", 0}},
      {422, R"({"message":"too short"})", {K::Rejected, "too short", 0}},
      {500, R"({"code":"","message":"no plan"})",
       DictationError::network("unexpected response (500): no plan")},
      {200, R"({"detectedLanguage":7})",
       DictationError::network(
           "unexpected response (200): invalid type: integer, expected a string")},
  };
  for (const auto& c : cases) {
    platform_.script(Endpoint::Dictate, {c.status, c.body});
    auto r = cloud(kStoredCredential, std::nullopt);
    ASSERT_FALSE(r) << c.status;
    // Compares the whole error and not just its kind, so the text has to match as well.
    EXPECT_EQ(r.error(), c.error) << c.status << " " << c.body;
  }
  // A null transcription in a 200 answer counts as success with empty text, not as an error.
  platform_.script(Endpoint::Dictate, {200, R"({"transcription":null})"});
  auto empty = cloud(kStoredCredential, std::string(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(platform_.dictations().back().language, "");
  EXPECT_TRUE(auth_events().empty());  // none of these signs out
}

// The 401 refuses the credential that was sent, but by then the state holds another one. The
// caller still gets the error, while the newer credential and the sign-in stay.
TEST_F(Cloud, AStaleRefusalKeepsANewerCredential) {
  start_account_app(true);
  platform_.script(Endpoint::Dictate, {401, ""});
  state_of().platform_state.with([](PlatformState& p) { p.device_credential = "dc_newer"; });
  auto r = cloud(kStoredCredential, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DictationError::unauthorized());
  EXPECT_TRUE(auth_events().empty());
  EXPECT_EQ(
      state_of().platform_state.with([](const PlatformState& p) { return p.device_credential; }),
      "dc_newer");
}

TEST_F(Cloud, AnUnreachablePlatformIsANetworkErrorWithTheClientsText) {
  start_account_app(true);
  // Stopped only after the app has started, so the failure falls on the dictation request.
  platform_.stop();
  auto r = cloud(kStoredCredential, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DictationError::Kind::Network);
  EXPECT_FALSE(r.error().text.empty());
  // This text means "request timed out"; a platform that cannot be reached must not be reported as
  // a timeout.
  EXPECT_NE(r.error().text, "请求超时");
}

}  // namespace
}  // namespace qel::app::testing
