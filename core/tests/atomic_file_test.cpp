/*
 * Tests file replacement, create-only writes and the clean-up of abandoned temporaries on a real
 * file system. Each test works in its own new folder under /tmp, which is deleted afterwards.
 * Besides the content, the tests compare full folder listings, so a leftover temporary fails them,
 * and they look for Linux error numbers in the messages.
 */
#include "qel/core/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qel-atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const fs::path& p, const std::string& text) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the caller goes on.
    std::ofstream(p, std::ios::binary) << text;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file-type bits and keeps the permissions with setuid, setgid and sticky.
    return st.st_mode & 07777;
  }
  // Every name in `folder`, for checking that no temporary file stays behind.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted to be comparable with a
    // fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(AtomicFile, ModeOfTheReplacedFileIsKeptUnlessItLocksTheOwnerOut) {
  struct Case {
    std::optional<mode_t> existing;
    mode_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 0640},  // new: the default given, not shaped by the umask
      {0600, 0600},         {0664, 0664},
      {0000, 0600},  // made unreadable: the owner gets read+write back, nobody else
      {0444, 0644},
  };
  // A strict umask makes the first case telling: a plain create with 0640 would end up as 0600. It
  // is process-wide, so the old value is put back after the loop.
  const mode_t old_umask = ::umask(077);
  for (const auto& c : cases) {
    const fs::path target = dir_ / "f.txt";
    // Each case starts without a file, so the mode left by the previous one cannot carry over.
    fs::remove(target);
    if (c.existing) {
      write(target, "old");
      // chmod is not subject to the umask, so the old file gets exactly the mode in the table.
      ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
    }
    ASSERT_TRUE(qel::write_file_atomically(target, std::string_view("new"), 0640));
    EXPECT_EQ(read(target), "new");
    // An expected mode is the existing one with owner read and write added: 0444 becomes 0644. The
    // trailing output names the failing case in octal.
    EXPECT_EQ(mode_of(target), c.expected) << std::oct << (c.existing ? *c.existing : 0);
  }
  ::umask(old_umask);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"f.txt"});
}

TEST_F(AtomicFile, CreatesMissingFoldersAndTakesBinaryBytes) {
  // Neither `a` nor `b` exists yet, so the write has to create both levels.
  const fs::path target = dir_ / "a" / "b" / "img.png";
  const std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', 0x00, 0xff};
  ASSERT_TRUE(qel::write_file_atomically(target, bytes, 0644));
  // The length is given because the data holds a zero byte, at which a plain C string would end
  // after 4 bytes.
  EXPECT_EQ(read(target), std::string("\x89PNG\0\xff", 6));
}

TEST_F(AtomicFile, ALinkStaysALinkAndItsFileIsReplaced) {
  fs::create_directories(dir_ / "dots");
  fs::create_directories(dir_ / "config");
  write(dir_ / "dots" / "real.json", "old");
  // A relative link, and a dangling one whose file does not exist yet.
  fs::create_symlink("../dots/real.json", dir_ / "config" / "linked.json");
  // Both targets are relative to the link's own folder, `config`. Resolving them against the
  // working directory would miss `dots`.
  fs::create_symlink("../dots/later.json", dir_ / "config" / "dangling.json");
  ASSERT_TRUE(
      qel::write_file_atomically(dir_ / "config" / "linked.json", std::string_view("A"), 0644));
  ASSERT_TRUE(
      qel::write_file_atomically(dir_ / "config" / "dangling.json", std::string_view("B"), 0644));
  // A rename onto the link's own path would leave a regular file there and the old content in
  // `dots`, so both the link and the file behind it are checked.
  EXPECT_TRUE(fs::is_symlink(dir_ / "config" / "linked.json"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "config" / "dangling.json"));
  EXPECT_EQ(read(dir_ / "dots" / "real.json"), "A");
  EXPECT_EQ(read(dir_ / "dots" / "later.json"), "B");
  EXPECT_EQ(names_in(dir_ / "dots"), (std::vector<std::string>{"later.json", "real.json"}));

  // Links that lead round in a circle name no file: an error, and nothing is written.
  fs::create_symlink("b", dir_ / "config" / "a");
  fs::create_symlink("a", dir_ / "config" / "b");
  auto looped = qel::write_file_atomically(dir_ / "config" / "a", std::string_view("C"), 0644);
  ASSERT_FALSE(looped);
  // 40 is ELOOP on Linux, the error for too many levels of symbolic links.
  EXPECT_NE(looped.error().message().find("(os error 40)"), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(dir_ / "config" / "a"));
}

TEST_F(AtomicFile, AFailedRenameRemovesTheTemporaryAndNamesTheOsError) {
  // A folder in the target's place: the temporary is written, the rename over it fails.
  fs::create_directories(dir_ / "taken" / "inside");
  auto r = qel::write_file_atomically(dir_ / "taken", std::string_view("x"), 0644);
  ASSERT_FALSE(r);
  // 21 is EISDIR: a regular file cannot be renamed over a folder. The listing that follows shows
  // the temporary is gone too.
  EXPECT_NE(r.error().message().find("(os error 21)"), std::string::npos) << r.error().message();
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"taken"});

  // A file in the parent folder's place fails before anything is written, for root as well.
  write(dir_ / "plain", "keep");
  auto blocked = qel::write_file_atomically(dir_ / "plain" / "f", std::string_view("x"), 0644);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message().find(" (os error "), std::string::npos);
  EXPECT_EQ(read(dir_ / "plain"), "keep");
}

TEST_F(AtomicFile, AWriteThatRunsOutOfRoomKeepsTheOldFileWhole) {
  const fs::path target = dir_ / "settings.json";
  write(target, "old content");
  // A file-size limit in a child process stands in for a full disk: write() fails with EFBIG.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ would kill the child at the limit. Ignored, it lets write() return an
    // error that the code under test can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    // The soft and hard limits are both 4096 bytes, so the 65536-byte write below can start but
    // not finish.
    struct rlimit limit {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = qel::write_file_atomically(target, std::string(64 * 1024, 'x'), 0644);
    // 27 is EFBIG. The verdict travels in the exit status, since a failed expectation in the child
    // would not reach the parent's results. _exit also ends the child without running TearDown,
    // which would delete the folder the parent still checks.
    const bool named = !r && r.error().message().find("(os error 27)") != std::string::npos;
    ::_exit(named ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status, so this comes before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with EFBIG";
  EXPECT_EQ(read(target), "old content");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"settings.json"});
}

TEST_F(AtomicFile, RootKeepsTheOwnerOfTheFileItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  const fs::path target = dir_ / "users.json";
  write(target, "old");
  // Two different unusual ids, so a result with user and group swapped, or with root's own ids, is
  // noticed.
  ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
  ASSERT_TRUE(qel::write_file_atomically(target, std::string_view("new"), 0644));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

TEST_F(AtomicFile, NewFileNeverReplacesATakenName) {
  const std::vector<std::uint8_t> first = {'1'};
  const std::vector<std::uint8_t> second = {'2'};
  const fs::path target = dir_ / "shots" / "shot.png";
  // `shots` does not exist yet, so this also covers the creation of a missing parent folder.
  ASSERT_TRUE(qel::write_new_file(target, first, 0600));
  EXPECT_EQ(mode_of(target), 0600);

  // A dangling link still occupies its name. Following it would create nowhere.png outside
  // `shots`, which is checked for below.
  fs::create_symlink(dir_ / "nowhere.png", dir_ / "shots" / "link.png");
  fs::create_directory(dir_ / "shots" / "folder.png");
  for (const char* taken : {"shot.png", "link.png", "folder.png"}) {
    auto r = qel::write_new_file(dir_ / "shots" / taken, second, 0644);
    ASSERT_FALSE(r) << taken;
    // Callers can tell a taken name from other failures by the kind, without parsing the message;
    // 17 in the text is EEXIST.
    EXPECT_EQ(r.error().kind, qel::NewFileFailure::AlreadyExists) << taken;
    EXPECT_NE(r.error().error.message().find("(os error 17)"), std::string::npos);
  }
  EXPECT_EQ(read(target), "1");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere.png"));
  EXPECT_EQ(names_in(dir_ / "shots"),
            (std::vector<std::string>{"folder.png", "link.png", "shot.png"}));

  // A regular file in the parent's place blocks the write for another reason, which must not be
  // reported as a taken name.
  write(dir_ / "plain", "");
  auto other = qel::write_new_file(dir_ / "plain" / "x.png", first, 0644);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, qel::NewFileFailure::Other);
}

TEST_F(AtomicFile, StaleTemporariesOfTheTargetAloneAreRemoved) {
  fs::create_directories(dir_ / "cfg");
  const fs::path target = dir_ / "cfg" / "settings.json";
  write(target, "keep");
  // Both suffixes have the form mkstemp gives, six letters or digits after the fixed prefix, so
  // these two are the ones to be removed.
  for (const char* name : {"settings.json.tmp-Ab12Cd", "settings.json.tmp-zzzzzz"}) {
    write(dir_ / "cfg" / name, "{complete but abandoned}");
  }
  const char* kept[] = {
      "settings.json.tmp-abc",      // not a mkstemp name
      "settings.json.tmp-Ab12Cd7",  // one character too many
      "settings.json.tmp-Ab-2Cd",   // not letters and digits
      "other.json.tmp-Ab12Cd",      // another file's
      "xsettings.json.tmp-Ab12Cd",  // a longer name that ends the same
  };
  for (const char* name : kept) write(dir_ / "cfg" / name, "");
  // FOLDER and LINK00 are valid six-character suffixes, so only the file type can spare these two
  // entries.
  fs::create_directory(dir_ / "cfg" / "settings.json.tmp-FOLDER");
  fs::create_symlink(target, dir_ / "cfg" / "settings.json.tmp-LINK00");

  auto removed = qel::remove_stale_temp_files(target);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 2u);
  std::vector<std::string> expected(std::begin(kept), std::end(kept));
  expected.insert(expected.end(),
                  {"settings.json", "settings.json.tmp-FOLDER", "settings.json.tmp-LINK00"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir_ / "cfg"), expected);
  // The link pointed at the target, so its content is checked as well as its name.
  EXPECT_EQ(read(target), "keep");

  // A folder that does not exist holds nothing stale: the result is a count of 0, not an error.
  auto none = qel::remove_stale_temp_files(dir_ / "missing" / "settings.json");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST_F(AtomicFile, StaleTemporariesAreFoundBesideTheLinkedFile) {
  fs::create_directories(dir_ / "dots");
  write(dir_ / "dots" / "qel.json", "{}");
  write(dir_ / "dots" / "qel.json.tmp-a1b2c3", "{}");
  // The temporary lies beside the real file in `dots`, under that file's name. A search beside the
  // link for settings.json.tmp- names would find nothing.
  fs::create_symlink(dir_ / "dots" / "qel.json", dir_ / "settings.json");
  auto removed = qel::remove_stale_temp_files(dir_ / "settings.json");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(names_in(dir_ / "dots"), std::vector<std::string>{"qel.json"});
}

}  // namespace
