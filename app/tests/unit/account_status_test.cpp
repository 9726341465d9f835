// The panel's account view and the portal: PlatformState alone, and the platform's site.
#include <gtest/gtest.h>

#include "account_fixture.hpp"

namespace qel::app::testing {
namespace {

// status() returns the reply as raw JSON text, so the tests also pin the order of the keys and the
// difference between null and "". It uses EXPECT because ASSERT needs a void function, and returns
// "" when no reply came.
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
  // Written straight into the state and not into the store, so the next answer shows that the
  // command reads memory. The quote in the email checks the escaping.
  state_of().platform_state.with([](PlatformState& p) {
    p.device_credential = "dc";
    p.credential_expiry = "2001-01-01T00:00:00Z";  // past: still signed in
    p.account_email = "a\"b@example.com";
  });
  EXPECT_EQ(status(),
            R"({"signedIn":true,"email":"a\"b@example.com","expiresAt":"2001-01-01T00:00:00Z"})");
  // Searched with its quotes, so the credential would be found as a value of its own.
  EXPECT_EQ(status().find("\"dc\""), std::string::npos);
}

TEST_F(Status, AnEmptyExpiryEntryIsAnEmptyText) {
  (void)store_->write("kestrune-qel", "platform-device-credential", "dc");
  (void)store_->write("kestrune-qel", "platform-credential-expiry", "");
  // The empty expiry was stored before this start and comes back as "", whereas an entry that does
  // not exist gives null.
  start_dictation_app(false);
  EXPECT_EQ(status(), R"({"signedIn":true,"email":null,"expiresAt":""})");
}

// The start-up load, as the program does it, read back through the panel's status.
struct StoredAtStart {
  const char* name;
  // An unset value means the entry is not written at all; an empty text is written as an empty
  // entry. The cases below need both.
  std::optional<std::string> credential, expiry, email;
  const char* failure;  // the store fails every call with this, when set
  const char* status;
};

class StartUpLoad : public Status, public ::testing::WithParamInterface<StoredAtStart> {};

TEST_P(StartUpLoad, FollowsTheCredentialEntry) {
  const StoredAtStart& c = GetParam();
  if (c.credential)
    (void)store_->write("kestrune-qel", "platform-device-credential", *c.credential);
  if (c.expiry) (void)store_->write("kestrune-qel", "platform-credential-expiry", *c.expiry);
  if (c.email) (void)store_->write("kestrune-qel", "platform-account-email", *c.email);
  (void)store_->write("kestrune-qel", "zoh-password", "legacy");
  // Set after the writes, which would fail too, and before the start, so that the load is what
  // meets the failure.
  if (c.failure) store_->fail_with(c.failure);
  start_dictation_app(false);
  // Lifted before the status is read: the entries are readable again, yet the failed load must
  // still show as signed out, so the store is not read a second time.
  store_->fail_with(std::nullopt);
  EXPECT_EQ(status(), c.status);
  const PlatformState p = state_of().platform_state.get();
  EXPECT_EQ(p.account_generation, 0u);
  EXPECT_FALSE(p.sign_in_active);
  // Under a failing store the deletion cannot succeed either, so the old entry is checked in the
  // other cases only.
  if (!c.failure) {
    EXPECT_EQ(stored("zoh-password"), std::nullopt) << "deleted at every start";
  }
}

// The credential decides: when it is empty or unreadable, the expiry and email beside it are
// ignored. An empty email turns into null, unlike an empty expiry. The names go to the test
// framework unchanged, hence the underscores.
INSTANTIATE_TEST_SUITE_P(
    Entries, StartUpLoad,
    ::testing::Values(
        StoredAtStart{
            "nothing", {}, {}, {}, nullptr, R"({"signedIn":false,"email":null,"expiresAt":null})"},
        StoredAtStart{
            "all_three", "cred", "2030-01-01T00:00:00Z", "a@example.com", nullptr,
            R"({"signedIn":true,"email":"a@example.com","expiresAt":"2030-01-01T00:00:00Z"})"},
        StoredAtStart{"empty_credential", "", "2030", "a@example.com", nullptr,
                      R"({"signedIn":false,"email":null,"expiresAt":null})"},
        StoredAtStart{"no_expiry",
                      "cred",
                      {},
                      "a@example.com",
                      nullptr,
                      R"({"signedIn":true,"email":"a@example.com","expiresAt":null})"},
        StoredAtStart{"empty_email", "cred", "2030", "", nullptr,
                      R"({"signedIn":true,"email":null,"expiresAt":"2030"})"},
        StoredAtStart{"store_unavailable", "cred", "2030", "a@example.com", "store unavailable",
                      R"({"signedIn":false,"email":null,"expiresAt":null})"}),
    [](const ::testing::TestParamInfo<StoredAtStart>& info) { return info.param.name; });

TEST_F(Status, ThePortalIsTheBaseAddressAsConfigured) {
  ::setenv("QEL_PLATFORM_BASE", "  https://portal.example//  ", 1);
  // Signed out on purpose of the case: the portal opens without an account. The spaces and both
  // trailing slashes of the variable are gone from the opened address.
  start_account_app(false);
  auto reply = shell_->invoke("main", "platform_open_portal");
  ASSERT_TRUE(reply && reply->ok) << reply->error();
  EXPECT_EQ(reply->json, "null");
  EXPECT_EQ(browser_->opened(), std::vector<std::string>{"https://portal.example"});

  ::unsetenv("QEL_PLATFORM_BASE");
  fs::create_directories(config_dir());
  // With the variable unset, the address comes from this file, and the running application picks
  // it up without a restart. Here the trailing slash stays, while the spaces around the equals
  // sign do not count.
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
  // The http address is turned down before the browser is asked, so nothing was opened, yet the
  // message has the same beginning as a browser failure.
  EXPECT_TRUE(browser_->opened().empty());

  ::setenv("QEL_PLATFORM_BASE", "https://portal.example", 1);
  // Now the address is acceptable and the browser itself fails; its own text must follow the
  // prefix unchanged.
  browser_->fail_with("Failed to execute default Web Browser");
  reply = shell_->invoke("main", "platform_open_portal");
  EXPECT_EQ(reply->error(), "could not open the browser: Failed to execute default Web Browser");
}

}  // namespace
}  // namespace qel::app::testing
