/*
 * Checks how an executable's path becomes the Exec line of a desktop entry, and how switching
 * autostart on and off creates and removes that entry. The quoting tests work on plain strings.
 * The others use a fixture that points XDG_CONFIG_HOME at a fresh scratch folder, so set_autostart
 * and autostart_dir resolve inside it and the user's own settings stay untouched.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "qel/os/autostart.hpp"
#include "qel/os/folders.hpp"

namespace qel::os {
namespace {

namespace fs = std::filesystem;

// The expected texts show two layers. Quoting puts a backslash before a double quote, backtick,
// dollar sign or backslash, then the entry's string escaping doubles each backslash: one backslash
// in the path ends up as four. A percent sign is doubled so that it is not read as a field code.
TEST(DesktopExec, QuotesAndEscapesByTheDesktopEntryRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/qel", R"("/usr/bin/qel")"},
      {"/opt/my apps/qel", R"("/opt/my apps/qel")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a$HOME/`x`", R"("/a\\$HOME/\\`x\\`")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%/qel", R"("/100%%/qel")"},
      {"/a;b&c|d<e>f*g?h#i(j)k~l'm", R"("/a;b&c|d<e>f*g?h#i(j)k~l'm")"},
      {"/line\nbreak", R"("/line\nbreak")"},
  };
  for (const auto& [path, exec] : cases) {
    EXPECT_EQ(desktop_exec_quote(path), exec) << path;
  }
}

TEST(DesktopExec, EntryTextRunsTheExecutable) {
  auto text = autostart_entry_text("Kestrune QEL", "/opt/q el/qel");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[Desktop Entry]\nType=Application\nName=Kestrune QEL\nExec=\"/opt/q el/qel\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  // The byte 0xFF cannot occur in UTF-8, so no entry text can be made for this path.
  EXPECT_FALSE(autostart_entry_text("Kestrune QEL", "/opt/\xff/qel"));
}

class XdgEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-xdg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(XdgEnv, AutostartOnWritesOffRemovesAbsentIsFine) {
  fs::path entry = dir_ / "config" / "autostart" / "KestruneQEL.desktop";
  ASSERT_TRUE(set_autostart("KestruneQEL", Autostart::Off));  // absent: no failure
  ASSERT_TRUE(set_autostart("KestruneQEL", Autostart::On));
  ASSERT_TRUE(fs::exists(entry));
  std::ifstream in(entry);
  std::stringstream text;
  text << in.rdbuf();
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  // The entry must name the running test binary, quoted by the same function as in the tests
  // above.
  EXPECT_NE(text.str().find("Exec=" + desktop_exec_quote(exe->string()) + "\n"), std::string::npos);
  { std::ofstream(entry) << "stale"; }
  ASSERT_TRUE(set_autostart("KestruneQEL", Autostart::On));  // overwrites
  // "stale" is 5 bytes long, so a size above 10 shows that the old content was replaced.
  EXPECT_GT(fs::file_size(entry), 10u);
  ASSERT_TRUE(set_autostart("KestruneQEL", Autostart::Off));
  EXPECT_FALSE(fs::exists(entry));
  int leftovers = 0;
  // Counts whatever is left in the folder, so a temporary file forgotten by a write would fail the
  // test too.
  for ([[maybe_unused]] auto& e : fs::directory_iterator(entry.parent_path())) ++leftovers;
  EXPECT_EQ(leftovers, 0);
}

TEST_F(XdgEnv, AutostartFailureCarriesTheOsError) {
  { std::ofstream(dir_ / "config") << "not a folder"; }
  // "config" is a regular file here, so the autostart folder cannot be created below it.
  auto r = set_autostart("KestruneQEL", Autostart::On);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("(os error "), std::string::npos) << r.error().message();
}

TEST_F(XdgEnv, AutostartFolderFollowsTheConfigBase) {
  EXPECT_EQ(autostart_dir(), dir_ / "config" / "autostart");
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  ::setenv("HOME", dir_.c_str(), 1);
  // The XDG rules have relative paths ignored, so the base falls back to .config under HOME.
  EXPECT_EQ(autostart_dir(), dir_ / ".config" / "autostart");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With neither variable set there is no base to build on, and the result is empty.
  EXPECT_EQ(autostart_dir(), std::nullopt);
}

}  // namespace
}  // namespace qel::os
