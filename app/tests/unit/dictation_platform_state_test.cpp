// The stored device credential: its load at start-up, store, clear, the expiry reaction to a
// refused credential and the "platform-auth" event.
#include "app/account/platform_state.hpp"
#include "desk_fixture.hpp"
#include "qel/os/fakes/credential_store.hpp"

namespace qel::app {
namespace {

using nlohmann::json;
using qel::os::MemoryCredentialStore;

constexpr const char* kService = "kestrune-qel";

TEST(PlatformStateLoad, FollowsTheCredentialEntry) {
  struct Case {
    const char* name;
    std::optional<std::string> credential, expiry, email;
    PlatformState expected;
  };
  auto state = [](std::optional<std::string> c, std::optional<std::string> x,
                  std::optional<std::string> e) {
    PlatformState s;
    s.device_credential = std::move(c);
    s.credential_expiry = std::move(x);
    s.account_email = std::move(e);
    return s;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt, state({}, {}, {})},
      {"all three", "cred", "2030-01-01T00:00:00Z", "a@example.com",
       state("cred", "2030-01-01T00:00:00Z", "a@example.com")},
      {"empty credential signs out", "", "2030", "a@example.com", state({}, {}, {})},
      {"no expiry entry", "cred", std::nullopt, "a@example.com",
       state("cred", {}, "a@example.com")},
      {"empty expiry is kept, empty e-mail is not", "cred", "", "", state("cred", "", {})},
  };
  for (const auto& c : cases) {
    MemoryCredentialStore store;
    if (c.credential) {
      ASSERT_TRUE(store.write(kService, kDeviceCredentialEntry, *c.credential));
    }
    if (c.expiry) {
      ASSERT_TRUE(store.write(kService, kCredentialExpiryEntry, *c.expiry));
    }
    if (c.email) {
      ASSERT_TRUE(store.write(kService, kAccountEmailEntry, *c.email));
    }
    const PlatformState got = load_platform_state(&store);
    EXPECT_EQ(got.device_credential, c.expected.device_credential) << c.name;
    EXPECT_EQ(got.credential_expiry, c.expected.credential_expiry) << c.name;
    EXPECT_EQ(got.account_email, c.expected.account_email) << c.name;
    EXPECT_EQ(got.account_generation, 0u);
    EXPECT_FALSE(got.sign_in_active);
  }
  MemoryCredentialStore broken;
  broken.fail_with("store unavailable");
  EXPECT_FALSE(load_platform_state(&broken).device_credential);
  EXPECT_FALSE(load_platform_state(nullptr).device_credential);
}

TEST(PlatformAuthEvent, CarriesItsDetailOnlyWhenThereIsOne) {
  EXPECT_EQ(to_json(PlatformAuthEvent{"expired", std::nullopt}), (json{{"phase", "expired"}}));
  EXPECT_EQ(qel::shell::compact_json(to_json(PlatformAuthEvent{"error", "timed out"})),
            R"({"phase":"error","detail":"timed out"})");
}

class StoredCredential : public testing::DeskTest {
 protected:
  void SetUp() override {
    DeskTest::SetUp();
    store = std::make_shared<MemoryCredentialStore>();
    Services s;
    s.clipboard = clipboard;
    s.input = input;
    s.credentials = store;
    attach(s);
  }
  std::optional<std::string> entry(std::string_view name) { return *store->read(kService, name); }
  std::shared_ptr<MemoryCredentialStore> store;
};

TEST_F(StoredCredential, StoreWritesTheThreeEntriesAndLeavesAnOldEmailWhenNoneIsGiven) {
  ASSERT_TRUE(store_platform_credentials(app, "cred-1", "2030", std::string("a@example.com")));
  EXPECT_EQ(entry(kDeviceCredentialEntry), "cred-1");
  EXPECT_EQ(entry(kCredentialExpiryEntry), "2030");
  EXPECT_EQ(entry(kAccountEmailEntry), "a@example.com");
  ASSERT_TRUE(store_platform_credentials(app, "cred-2", "2031", std::nullopt));
  EXPECT_EQ(entry(kDeviceCredentialEntry), "cred-2");
  EXPECT_EQ(entry(kAccountEmailEntry), "a@example.com") << "neither written nor deleted";

  store->fail_with("credential store write failed");
  auto failed = store_platform_credentials(app, "cred-3", "2032", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "credential store write failed");
  EXPECT_EQ(failed.error().message().find("cred-3"), std::string::npos);
}

TEST_F(StoredCredential, ClearDeletesEveryEntryAndNeverFails) {
  clear_platform_credentials(app);  // nothing stored
  ASSERT_TRUE(store_platform_credentials(app, "cred", "2030", std::string("a@example.com")));
  ASSERT_TRUE(store->write(kService, "whisper-key", "sk"));
  clear_platform_credentials(app);
  EXPECT_EQ(store->size(), 1u) << "the transcription key stays";
  store->fail_with("store unavailable");
  clear_platform_credentials(app);
}

TEST_F(StoredCredential, ARefusedCredentialSignsTheDeviceOutButKeepsTheEmailInMemory) {
  ASSERT_TRUE(store_platform_credentials(app, "cred", "2030", std::string("a@example.com")));
  state().platform_state.with([](PlatformState& p) {
    p.device_credential = "cred";
    p.credential_expiry = "2030";
    p.account_email = "a@example.com";
    p.account_generation = 3;
  });
  expire_platform_credential(app);
  const PlatformState p = state().platform_state.get();
  EXPECT_FALSE(p.device_credential);
  EXPECT_FALSE(p.credential_expiry);
  EXPECT_EQ(p.account_email, "a@example.com");
  EXPECT_EQ(p.account_generation, 3u);
  EXPECT_EQ(store->size(), 0u) << "the e-mail entry goes too";
  const auto events = shell->events_named("platform-auth");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].target.has_value());
  EXPECT_EQ(events[0].payload, (json{{"phase", "expired"}}));
}

}  // namespace
}  // namespace qel::app
