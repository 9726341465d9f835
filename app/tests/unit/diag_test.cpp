/*
 * Checks how a diagnostic line is laid out and how lines reach the log file. The layout is tested
 * on the pure formatter, with no file involved. The file tests point QEL_DIAG_DIR at a temporary
 * folder and must set it before the first write, because that write settles the path for the rest
 * of the process.
 */
#include "app/core/diag.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

namespace qel::app {
namespace {

// The time is right-aligned to six places and the tag left-aligned to eight. Longer values widen
// the line instead of being cut, as 1234567 and "longertag" do; line breaks in a message pass
// through.
TEST(DiagLine, FieldsArePaddedAndNeverCut) {
  const struct {
    std::uint64_t ms;
    const char* tag;
    const char* message;
    const char* line;
  } cases[] = {
      {0, "diag", "=== session start ===", "+     0ms diag     === session start ===\n"},
      {60001, "app", "alive", "+ 60001ms app      alive\n"},
      {999999, "platform", "x", "+999999ms platform x\n"},
      {1234567, "diag", "m", "+1234567ms diag     m\n"},
      {5, "longertag", "m", "+     5ms longertag m\n"},
      {7, "dict", "two\nlines", "+     7ms dict     two\nlines\n"},
      {8, "rt", "", "+     8ms rt       \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_diag_line(c.ms, c.tag, c.message), c.line);
  }
}

}  // namespace
}  // namespace qel::app

namespace qel::app {
namespace {

namespace fs = std::filesystem;

// Each test runs in a process of its own (the file's path is decided once per process).
class DiagFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-diag-XXXXXX";
    // mkdtemp writes the final name over the X's, so the template must be a writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> lines() const {
    std::ifstream in(dir_ / "diagnostics.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  fs::path dir_;
};

TEST_F(DiagFile, LinesFromManyThreadsStayWholeAndTheFileComesBackWhenDeleted) {
  ::setenv("QEL_DIAG_DIR", dir_.c_str(), 1);
  write_diag("diag", "=== session start ===");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        write_diag("rt", "thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  auto got = lines();
  ASSERT_EQ(got.size(), 1u + 8 * 200);
  EXPECT_EQ(got[0], "+     0ms diag     === session start ===");
  // Threads may interleave in any order, but the whole line must match, so two mixed lines would
  // fail.
  const std::regex line(R"(\+ *\d+ms rt       thread \d line \d+)");
  for (std::size_t i = 1; i < got.size(); ++i)
    ASSERT_TRUE(std::regex_match(got[i], line)) << got[i];

  // The next write has to create the file anew, holding just that line.
  fs::remove(dir_ / "diagnostics.log");
  write_diag("app", "alive");
  got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ends_with("ms app      alive")) << got[0];
}

TEST_F(DiagFile, AFolderMissingAtTheFirstLineIsNotUsedLater) {
  ::setenv("QEL_DIAG_DIR", (dir_ / "later").c_str(), 1);
  write_diag("diag", "first");
  // Creating the folder now is too late: the first write found none, so logging to a file stays
  // off.
  fs::create_directory(dir_ / "later");
  write_diag("diag", "second");
  EXPECT_FALSE(fs::exists(dir_ / "later" / "diagnostics.log"));
  EXPECT_EQ(diag_log_path(), std::nullopt);
}

}  // namespace
}  // namespace qel::app
