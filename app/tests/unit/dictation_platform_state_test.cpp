// The stored device credential: store, clear, the expiry reaction to a refused credential and
// the "platform-auth" event. Its load at start-up is tested through the start-up itself
// (account_status_test.cpp).
#include "app/account/platform_access.hpp"
#include "app/account/platform_state.hpp"
#include "desk_fixture.hpp"
#include "qel/os/fakes/credential_store.hpp"

namespace qel::app {
namespace {

using nlohmann::json;
using qel::os::MemoryCredentialStore;

// The service name the application stores its entries under. It has to match, or the reads below
// would look in a different place from the writes.
constexpr const char* kService = "kestrune-qel";

// An absent detail leaves the key out instead of sending null. The second check compares text,
// which also fixes the order of the keys.
TEST(PlatformAuthEvent, CarriesItsDetailOnlyWhenThereIsOne) {
  EXPECT_EQ(to_json(PlatformAuthEvent{"expired", std::nullopt}), (json{{"phase", "expired"}}));
  EXPECT_EQ(qel::shell::compact_json(to_json(PlatformAuthEvent{"error", "timed out"})),
            R"({"phase":"error","detail":"timed out"})");
}

class StoredCredential : public testing::DeskTest {
 protected:
  void SetUp() override {
    DeskTest::SetUp();
    // The test keeps its own handle to the store, so it can look at the entries and make the store
    // fail after the application has been attached to it.
    store = std::make_shared<MemoryCredentialStore>();
    Services s;
    s.clipboard = clipboard;
    s.input = input;
    s.credentials = store;
    attach(s);
  }
  // The dereference unwraps the success of the read itself, so use this only while the store has
  // not been told to fail. What remains is empty for a missing entry.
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

  store->fail_with("credential store write failed", "the keyring is locked");
  auto failed = store_platform_credentials(app, "cred-3", "2032", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "credential store write failed: the keyring is locked");
  // An error text may end up in a log or a toast, so the credential that was being written must
  // not appear in it.
  EXPECT_EQ(failed.error().message().find("cred-3"), std::string::npos);
}

TEST_F(StoredCredential, ClearDeletesEveryEntryAndNeverFails) {
  clear_platform_credentials(app);  // nothing stored
  ASSERT_TRUE(store_platform_credentials(app, "cred", "2030", std::string("a@example.com")));
  // An entry under the same service that is no part of the device credential. Four entries are
  // stored at this point, and the clear takes three.
  ASSERT_TRUE(store->write(kService, "whisper-key", "sk"));
  clear_platform_credentials(app);
  EXPECT_EQ(store->size(), 1u) << "the transcription key stays";
  store->fail_with("store unavailable");
  // The function reports nothing, so the check is that the call returns normally although the
  // store fails.
  clear_platform_credentials(app);
}

TEST_F(StoredCredential, ARefusedCredentialSignsTheDeviceOutButKeepsTheEmailInMemory) {
  ASSERT_TRUE(store_platform_credentials(app, "cred", "2030", std::string("a@example.com")));
  // The copy in memory is filled by hand. Generation 3 is not a fresh state's value, so an expiry
  // that reset the whole struct would show.
  state().platform_state.with([](PlatformState& p) {
    p.device_credential = "cred";
    p.credential_expiry = "2030";
    p.account_email = "a@example.com";
    p.account_generation = 3;
  });
  // The refused credential equals the one in memory, which is the condition for the expiry to go
  // through and report true.
  EXPECT_TRUE(expire_platform_credential_if_current(app, "cred"));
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
