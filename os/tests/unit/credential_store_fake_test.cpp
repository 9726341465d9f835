/*
 * Exercises the in-memory credential store that stands in for the real one in tests. Values are
 * kept by service and entry together, and an injected failure makes calls fail until it is lifted.
 * The expectations on absent, replaced and empty values match those of the Secret Service test, so
 * code sees the same behaviour from both.
 */
#include <gtest/gtest.h>

#include "qel/os/fakes/credential_store.hpp"

namespace qel::os {
namespace {

TEST(MemoryCredentialStore, ReadWriteRemoveByServiceAndEntry) {
  MemoryCredentialStore store;
  auto absent = store.read("kestrune-qel", "whisper-key");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);
  ASSERT_TRUE(store.write("kestrune-qel", "whisper-key", "sk-1"));
  ASSERT_TRUE(store.write("kestrune-qel", "whisper-key", "sk-2"));  // replaces
  ASSERT_TRUE(store.write("other", "whisper-key", "x"));
  ASSERT_TRUE(store.write("kestrune-qel", "platform-credential-expiry", ""));
  EXPECT_EQ(store.read("kestrune-qel", "whisper-key").value(), "sk-2");
  EXPECT_EQ(store.read("kestrune-qel", "platform-credential-expiry").value(), "");
  // Four writes leave three entries, because the second "whisper-key" write replaced the first.
  EXPECT_EQ(store.size(), 3u);
  ASSERT_TRUE(store.remove("kestrune-qel", "whisper-key"));
  ASSERT_TRUE(store.remove("kestrune-qel", "whisper-key"));  // absent: no failure
  EXPECT_EQ(store.read("kestrune-qel", "whisper-key").value(), std::nullopt);
  EXPECT_EQ(store.read("other", "whisper-key").value(), "x");
}

TEST(MemoryCredentialStore, InjectedFailureFailsEveryCall) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.write("s", "e", "v"));
  store.fail_with("store unavailable");
  EXPECT_EQ(store.read("s", "e").error().message(), "store unavailable");
  EXPECT_FALSE(store.write("s", "e", "w"));
  EXPECT_FALSE(store.remove("s", "e"));
  store.fail_with(std::nullopt);
  // The old value is still there, so neither the failed write nor the failed remove touched the
  // stored data.
  EXPECT_EQ(store.read("s", "e").value(), "v");
}

}  // namespace
}  // namespace qel::os
