/*
 * Checks that a descriptor has one owner at a time by wrapping real ones on /dev/null, then asking
 * the kernel whether each number is still open after a move, reset, release or close.
 */
#include "qel/core/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// F_GETFD fails on a closed number, but a reused number counts as open, so nothing may be opened
// between a close and this check.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, OwnsMovesAndClosesExactlyOnce) {
  int raw = open_null();
  ASSERT_GE(raw, 0);
  {
    qel::UniqueFd a(raw);
    qel::UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    qel::UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, MoveAssignmentClosesTheOldDescriptor) {
  int first = open_null();
  // Opened while the first is still open, so the two numbers differ.
  int second = open_null();
  qel::UniqueFd a(first);
  a = qel::UniqueFd(second);
  EXPECT_FALSE(is_open(first));
  EXPECT_EQ(a.get(), second);
  a.reset();
  EXPECT_FALSE(is_open(second));
}

TEST(UniqueFd, ReleaseHandsOverWithoutClosing) {
  int raw = open_null();
  int kept = -1;
  {
    qel::UniqueFd a(raw);
    kept = a.release();
  }
  EXPECT_EQ(kept, raw);
  // The owner's scope has ended, so only release() kept this open.
  EXPECT_TRUE(is_open(raw));
  ::close(raw);
}

TEST(UniqueFd, CloseReportsTheOsErrorAndLeavesNothingToCloseAgain) {
  qel::UniqueFd ok(open_null());
  EXPECT_TRUE(ok.close().has_value());
  EXPECT_FALSE(ok.valid());
  EXPECT_TRUE(ok.close().has_value());  // nothing held: nothing to report

  // A descriptor closed behind the owner's back: close() must say so, not claim success.
  int raw = open_null();
  qel::UniqueFd stale(raw);
  ::close(raw);
  auto r = stale.close();
  ASSERT_FALSE(r.has_value());
  // 9 is EBADF.
  EXPECT_NE(r.error().message().find("(os error 9)"), std::string::npos) << r.error().message();
  EXPECT_FALSE(stale.valid());
}

}  // namespace
