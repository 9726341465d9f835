// The Secret Service store against a private D-Bus session bus and an unlocked gnome-keyring,
// started by the fixture in a scratch folder and stopped by pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "qel/os/credential_store.hpp"

namespace qel::os {
namespace {

namespace fs = std::filesystem;

// A file that is missing or still empty gives an empty string, not an error, which lets the
// fixture poll for the bus address.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The bus and the keyring start once for the whole suite, so their handles are static and the
// tests share one keyring. Setup runs in a fixed order: environment, bus, bus address, keyring,
// then a trial write, since each step uses what the one before it set up.
class SecretServiceStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system(
            "command -v dbus-daemon >/dev/null && command -v gnome-keyring-daemon >/dev/null") !=
        0) {
      // Returning here leaves both pids at -1 and the scratch path empty. SetUp then skips each
      // test, and the teardown has nothing to stop or delete.
      skip_reason_ = "dbus-daemon or gnome-keyring-daemon not installed";
      return;
    }
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qel-keyring-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    fs::create_directories(scratch_ / "home");
    fs::create_directory(scratch_ / "run");
    // The XDG base directory rules require the runtime folder to be accessible to its owner alone.
    fs::permissions(scratch_ / "run", fs::perms::owner_all);
    ::setenv("HOME", (scratch_ / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (scratch_ / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch_ / "home/.local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch_ / "home/.config").c_str(), 1);
    ::unsetenv("DISPLAY");  // a display would let a locked keyring open a prompt
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    // Because of exec the daemon takes over the shell's process, so the pid kept here is the
    // daemon's own. Descriptor 3 carries the address into the file, apart from the ordinary
    // output.
    dbus_pid_ = spawn("exec dbus-daemon --session --nofork --nopidfile --print-address=3 3>'" +
                      (scratch_ / "bus.addr").string() + "' 2>/dev/null");
    // The shell creates the file before the daemon writes to it, so the wait is for content and
    // not for existence. 500 naps of 10 ms give it at least 5 seconds.
    for (int i = 0; i < 500 && slurp(scratch_ / "bus.addr").empty(); ++i) nap();
    std::string addr = slurp(scratch_ / "bus.addr");
    ASSERT_FALSE(addr.empty()) << "dbus-daemon did not start";
    // Cuts the line end that would otherwise become part of the address: "unix:x\n" becomes
    // "unix:x". For text of newlines alone, npos + 1 wraps to 0 and everything is erased.
    addr.erase(addr.find_last_not_of("\n") + 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);

    // The daemon reads the unlocking password from standard input, and printf %s sends it without
    // a line end. It must start after the bus address is in the environment, because it inherits
    // that address from this process.
    keyring_pid_ = spawn(
        "printf %s test-keyring-pw | exec gnome-keyring-daemon --foreground "
        "--unlock --components=secrets >/dev/null 2>&1");
    bool owned = false;
    for (int i = 0; i < 1000 && !owned; ++i) {
      // A pipeline's exit status is that of its last command, so 0 means grep saw the bus confirm
      // an owner for the name.
      owned = std::system(
                  "dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                  "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
                  "string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'") == 0;
      if (!owned) nap();
    }
    ASSERT_TRUE(owned) << "the keyring did not register on the bus";
    // The unlocked default collection may appear a moment after the name.
    auto store = make_credential_store();
    bool writable = false;
    for (int i = 0; i < 500 && !writable; ++i) {
      // A real write is the readiness check; a failed one is simply tried again after a nap.
      writable = store->write("qel-test-probe", "probe", "x").has_value();
      if (!writable) nap();
    }
    ASSERT_TRUE(writable) << "the keyring's default collection did not become writable";
    // Takes the probe entry out again, so the tests begin without it.
    ASSERT_TRUE(store->remove("qel-test-probe", "probe"));
  }

  static void TearDownTestSuite() {
    // The keyring is a client of the bus, so it is stopped first. The folder goes last, after both
    // waits have returned.
    stop(keyring_pid_);
    stop(dbus_pid_);
    if (!scratch_.empty()) fs::remove_all(scratch_);
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }

  // Returns at once in the parent without waiting for the command to be ready, hence the polling
  // in the setup. The child leaves with _exit when the shell cannot be started, so it never runs
  // on into the test program. A failed fork gives -1, which stop ignores.
  static pid_t spawn(const std::string& command) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }
  static void stop(pid_t pid) {
    // kill treats 0 as the caller's process group and -1 as every process it may signal, so an
    // unset pid must not get through.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  static void nap() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

  static inline fs::path scratch_;
  static inline pid_t dbus_pid_ = -1;
  static inline pid_t keyring_pid_ = -1;
  static inline std::string skip_reason_;
};

TEST_F(SecretServiceStoreTest, WriteReadReplaceRemove) {
  auto store = make_credential_store();
  auto absent = store->read("kestrune-qel", "whisper-key");
  ASSERT_TRUE(absent) << absent.error().chain();
  // A missing entry is a successful read holding no value; an error is kept for a store that could
  // not be asked.
  EXPECT_EQ(*absent, std::nullopt);

  ASSERT_TRUE(store->write("kestrune-qel", "whisper-key", "sk-\xc3\xa9-1"));
  // Writes the same service and entry again, so the read below must give "sk-2" and not the first
  // value.
  ASSERT_TRUE(store->write("kestrune-qel", "whisper-key", "sk-2"));
  ASSERT_TRUE(store->write("kestrune-qel", "platform-account-email", "a@b.c"));
  ASSERT_TRUE(store->write("another-service", "whisper-key", "other"));
  EXPECT_EQ(store->read("kestrune-qel", "whisper-key").value(), "sk-2");
  EXPECT_EQ(store->read("kestrune-qel", "platform-account-email").value(), "a@b.c");
  EXPECT_EQ(store->read("another-service", "whisper-key").value(), "other");

  ASSERT_TRUE(store->remove("kestrune-qel", "whisper-key"));
  ASSERT_TRUE(store->remove("kestrune-qel", "whisper-key"));  // absent: no failure
  EXPECT_EQ(store->read("kestrune-qel", "whisper-key").value(), std::nullopt);
  // The same entry name under another service must outlive the removal, which shows that both
  // parts make up the key.
  EXPECT_EQ(store->read("another-service", "whisper-key").value(), "other");
}

TEST_F(SecretServiceStoreTest, EmptySecretIsStoredAsEmpty) {
  auto store = make_credential_store();
  ASSERT_TRUE(store->write("kestrune-qel", "platform-credential-expiry", ""));
  auto got = store->read("kestrune-qel", "platform-credential-expiry");
  ASSERT_TRUE(got);
  // Comparing with an optional that holds "" tells a stored empty secret from an absent one, which
  // would be nullopt.
  EXPECT_EQ(*got, std::optional<std::string>(""));
}

}  // namespace
}  // namespace qel::os
