// The address rule of the browser launcher, and the GIO launcher against a default-browser entry
// of a private XDG folder whose program records the arguments it was started with.
#include "qel/os/browser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qel/os/fakes/browser.hpp"

namespace qel::os {
namespace {

namespace fs = std::filesystem;

TEST(BrowserAddress, HttpsAnywhereHttpOnlyToThisComputer) {
  for (std::string ok :
       {"https://account.example/", "HTTPS://Account.Example/a?b=1&c=2",
        "https://h.example/x?y=1&z=2|q^w%41;$(id)`id`", "http://127.0.0.1:53682/cb",
        "http://127.8.9.10/", "http://[::1]:8080/x", "http://localhost/", "http://LOCALHOST:1/"}) {
    EXPECT_TRUE(check_browser_address(ok)) << ok;
  }
  for (std::string bad :
       {"http://account.example/", "http://127.0.0.1.evil.example/", "http://128.0.0.1/",
        "file:///etc/passwd", "javascript:alert(1)", "https:///nohost", "ftp://h.example/",
        "https://h.example/a b", "https://h.example/\r\nx", "https://h.example/%zz", "",
        "/relative/path", "https://h.example/\t"}) {
    EXPECT_FALSE(check_browser_address(bad)) << bad;
  }
}

// The fake has to apply the same address rule, or code tested with it could pass addresses that
// the real launcher turns down.
TEST(BrowserAddress, TheFakeRefusesWhatTheLauncherRefuses) {
  FakeBrowser browser;
  EXPECT_FALSE(browser.open("http://account.example/"));
  EXPECT_TRUE(browser.open("https://account.example/?a=1&b=2"));
  browser.fail_with("no browser");
  auto failed = browser.open("https://account.example/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no browser");
  // One address is recorded after three calls: the refused one and the one that met the injected
  // failure leave no trace.
  EXPECT_EQ(browser.opened(), std::vector<std::string>{"https://account.example/?a=1&b=2"});
}

// Gives an empty string while the file does not exist yet, which the wait for the handler relies
// on.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets up a complete private desktop: a recording script, a desktop entry that runs it, and a
// defaults list that names the entry for http and https. The system-wide XDG folders point to a
// path that is never created, so no installed browser can be picked.
TEST(GioBrowser, TheDefaultHandlerGetsTheAddressWholeAsOneArgument) {
  char tmpl[] = "/tmp/qel-browser-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path apps = dir / "data" / "applications";
  fs::create_directories(apps);
  fs::create_directories(dir / "config");
  const fs::path log = dir / "opened.txt";
  const fs::path marker = dir / "injected";
  const fs::path recorder = dir / "record-url";
  {
    std::ofstream s(recorder);
    // Each argument goes on its own line in brackets, so an address split in two would show up as
    // two bracketed lines.
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" << log.string()
      << "'; done\n";
  }
  ::chmod(recorder.c_str(), 0755);
  std::ofstream(apps / "qel-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << recorder.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  std::ofstream(dir / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=qel-test-browser.desktop\n"
         "x-scheme-handler/http=qel-test-browser.desktop\n";
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (dir / "none").c_str(), 1);

  // The address is full of shell syntax, with ${IFS} in place of the spaces that the address rule
  // refuses. If a shell ever interpreted it, touch would create the marker file. The %41 must also
  // arrive as written and not decoded to "A".
  const std::string url = "https://account.example/authorize?flow=1&state=a|b^c%41;touch${IFS}" +
                          marker.string() + "`touch${IFS}" + marker.string() + "`";
  auto launcher = make_browser_launcher();
  auto opened = launcher->open(url);
  ASSERT_TRUE(opened) << opened.error().message();
  // The launcher does not wait for the handler to finish, so the log is polled, up to 100 times
  // with 50 ms between.
  for (int i = 0; i < 100 && read_file(log).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One bracketed line with the unchanged address proves a single start with a single argument.
  EXPECT_EQ(read_file(log), "[" + url + "]\n");
  EXPECT_FALSE(fs::exists(marker));

  auto refused = launcher->open("http://account.example/");
  EXPECT_FALSE(refused);
  // With an error code, a failed cleanup is ignored and does not throw out of the test.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace qel::os
