/*
 * Checks what happens to a fault in a worker thread, in the text made from an exception, and on
 * the main thread. Each test points the diagnostics log at its own temporary folder and reads it
 * back. A guarded thread reports false and the process lives on, while a main thread fault ends
 * the program after its log line is written.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/core/fatal.hpp"

namespace qel::app {
namespace {

namespace fs = std::filesystem;

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-fault-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("QEL_DIAG_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string diag() const {
    std::ifstream in(dir_ / "diagnostics.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(Faults, AThreadFaultIsLoggedWithItsLocationAndEndsOnlyThatThread) {
  int line = 0;
  bool ok = true;
  std::thread([&] {
    ok = guarded("worker", [&] {
      // The expected log location is built from this number, so the `fatal` call has to stay on
      // the very next line.
      line = __LINE__ + 1;
      fatal("broken invariant");
    });
  }).join();
  EXPECT_FALSE(ok);
  EXPECT_NE(diag().find("panic    broken invariant @ " + std::string(__FILE__) + ":" +
                        std::to_string(line) + "\n"),
            std::string::npos)
      << diag();
  EXPECT_TRUE(guarded("worker", [] {}));
}

TEST_F(Faults, OtherExceptionsNameTheirContext) {
  auto describe = [](auto thrower, std::string_view context) {
    try {
      thrower();
    } catch (...) {
      return describe_fault(std::current_exception(), context);
    }
    return std::string();
  };
  EXPECT_EQ(describe([] { throw std::runtime_error("disk"); }, "heartbeat"), "disk @ heartbeat");
  EXPECT_EQ(describe([] { throw 42; }, "countdown"), "panic @ countdown");
}

TEST_F(Faults, MainThreadFaultWritesThePanicLineThenEndsTheProgram) {
  // The statement runs in a child process, so the hook and the crash do not touch this one. The
  // child inherits QEL_DIAG_DIR, which lets the parent read its log afterwards. An exception
  // leaving the noexcept lambda would end in std::terminate.
  EXPECT_DEATH(
      {
        install_panic_hook();
        []() noexcept { fatal("setup failed badly"); }();
      },
      "main thread panicked: setup failed badly @ ");
  EXPECT_NE(diag().find("panic    setup failed badly @ "), std::string::npos) << diag();
}

}  // namespace
}  // namespace qel::app
