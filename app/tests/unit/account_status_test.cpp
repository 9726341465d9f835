// The panel's account view and the portal: PlatformState alone, and the platform's site.
#include <gtest/gtest.h>

#include "account_fixture.hpp"

namespace qel::app::testing {
namespace {

class Status : public AccountFixture {
 protected:
  std::string status() {
    auto reply = shell_->invoke("main", "platform_status");
    EXPECT_TRUE(reply && reply->ok);
    return reply ? reply->json : "";
  }
};

TEST_F(Status, FollowsTheStoredAccountWithEveryKeyInOrder) {
  start_account_app(false);
  EXPECT_EQ(status(), R"({"signedIn":false,"email":null,"expiresAt":null})");
  state_of().platform_state.with([](PlatformState& p) {
    p.device_credential = "dc";
    p.credential_expiry = "2001-01-01T00:00:00Z";  // past: still signed in
    p.account_email = "a\"b@example.com";
  });
  EXPECT_EQ(status(),
            R"({"signedIn":true,"email":"a\"b@example.com","expiresAt":"2001-01-01T00:00:00Z"})");
  EXPECT_EQ(status().find("\"dc\""), std::string::npos);
}

TEST_F(Status, AnEmptyExpiryEntryIsAnEmptyText) {
  (void)store_->write("kestrune-qel", "platform-device-credential", "dc");
  (void)store_->write("kestrune-qel", "platform-credential-expiry", "");
  start_dictation_app(false);
  EXPECT_EQ(status(), R"({"signedIn":true,"email":null,"expiresAt":""})");
}

TEST_F(Status, ThePortalIsTheBaseAddressAsConfigured) {
  ::setenv("QEL_PLATFORM_BASE", "  https://portal.example//  ", 1);
  start_account_app(false);
  auto reply = shell_->invoke("main", "platform_open_portal");
  ASSERT_TRUE(reply && reply->ok) << reply->error();
  EXPECT_EQ(reply->json, "null");
  EXPECT_EQ(browser_->opened(), std::vector<std::string>{"https://portal.example"});

  ::unsetenv("QEL_PLATFORM_BASE");
  fs::create_directories(config_dir());
  std::ofstream(config_dir() / "qel-dev.env") << "QEL_PLATFORM_BASE = https://dev.example/x/\n";
  reply = shell_->invoke("main", "platform_open_portal");
  ASSERT_TRUE(reply && reply->ok) << reply->error();
  EXPECT_EQ(browser_->opened().back(), "https://dev.example/x/");
}

TEST_F(Status, APortalThatCannotOpenIsAnErrorText) {
  ::setenv("QEL_PLATFORM_BASE", "http://portal.example", 1);
  start_account_app(false);
  auto reply = shell_->invoke("main", "platform_open_portal");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_TRUE(reply->error().starts_with("could not open the browser: ")) << reply->error();
  EXPECT_TRUE(browser_->opened().empty());

  ::setenv("QEL_PLATFORM_BASE", "https://portal.example", 1);
  browser_->fail_with("Failed to execute default Web Browser");
  reply = shell_->invoke("main", "platform_open_portal");
  EXPECT_EQ(reply->error(), "could not open the browser: Failed to execute default Web Browser");
}

}  // namespace
}  // namespace qel::app::testing
