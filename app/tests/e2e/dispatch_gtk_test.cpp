// The dispatcher behind the real GTK/WebKitGTK shell: a page served from an asset table invokes
// commands through the page bridge and reports each outcome. The fixture starts its own Xvfb.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "app/core/app_state.hpp"
#include "app/core/dispatcher.hpp"
#include "app/core/lifecycle.hpp"
#include "app/core/services.hpp"
#include "app/core/settings.hpp"
#include "qel/os/fakes/credential_store.hpp"
#include "qel/shell/assets.hpp"
#include "qel/shell/gtk.hpp"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The relative "./probe.js" resolves to the "/probe.js" entry that the test adds to its asset
// table.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title>
<script type="module" src="./probe.js"></script></head><body></body></html>)";

// Each case: a name, the command and its arguments. The outcome is reported as
// "<name> ok <json>" or "<name> err <json of the error text>".
constexpr const char* kScript = R"(
const q = window.__QEL__;
const report = (text) => q.invoke("report", { text });
const outcome = (p) => p.then((v) => "ok " + JSON.stringify(v), (e) => "err " + JSON.stringify(e));
const cases = [
  ["get", "settings_get", {}],
  ["capital", "Settings_get", {}],
  ["no-label", "overlay_init", {}],
  ["key-number", "voice_key_save", { key: 5 }],
  ["label-null", "close_window", { label: null }],
  ["task-no-mode", "start_capture", {}],
  ["save", "settings_save", { settings: { ui_language: "fr-FR", auto_paste: false } }],
  ["get-after", "settings_get", {}],
  ["save-bad", "settings_save", { settings: { auto_paste: "no" } }],
  ["cancel", "startup_cancel", { ignored: true }],
];
async function main() {
  for (const [name, command, args] of cases) {
    await report(name + " " + (await outcome(q.invoke(command, args))));
  }
  await report("done");
}
main().catch((e) => report("script-error " + String(e)));
)";

// Views the text without its terminating zero and without copying it, so the text must outlive the
// span; both callers pass string constants.
std::span<const std::uint8_t> bytes(const char* text) {
  return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

class GtkDispatch : public ::testing::Test {
 protected:
  // Runs once before the tests of the suite. The environment must be complete before the shell is
  // created, because GTK and WebKit read the display and the backend choices from it.
  static void SetUpTestSuite() {
    if (std::system("command -v Xvfb >/dev/null") != 0) {
      // The reason is only stored here; SetUp turns it into a skip of each test.
      skip_ = "Xvfb is not installed";
      return;
    }
    char tmpl[] = "/tmp/qel-gtk-dispatch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    fs::create_directories(scratch_ / "run");
    // The XDG rules ask for a runtime directory that its owner alone can access.
    fs::permissions(scratch_ / "run", fs::perms::owner_all);
    // Xvfb is stopped by a watcher once this process has ended (its lifeline pipe closes): killing
    // it earlier would make GTK end the process on the lost display.
    int fds[2], life[2];
    // This pipe carries the display number out of Xvfb. It has no close-on-exec flag, since Xvfb
    // must inherit the write end.
    ASSERT_EQ(::pipe(fds), 0);
    // Nothing is ever written to this pipe; its closing is the signal. Close-on-exec keeps
    // programs started later by the test process from holding the write end open and so delaying
    // the end of Xvfb.
    ASSERT_EQ(::pipe2(life, O_CLOEXEC), 0);
    // Two forks give a chain: the test process starts the watcher and the watcher starts Xvfb. As
    // the parent of Xvfb, the watcher can both stop it and wait for it.
    pid_t watcher = ::fork();
    if (watcher == 0) {
      ::close(fds[0]);
      ::close(life[1]);
      pid_t xvfb = ::fork();
      if (xvfb == 0) {
        ::close(life[0]);
        // With -displayfd, Xvfb picks a free display itself and writes its number and a newline to
        // this descriptor, so parallel runs do not clash over a fixed number.
        std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24",
                 "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(fds[1]);
      char c;
      // Blocks until the last write end is closed, which the system does even when the test
      // process crashes; read then returns 0 and the loop ends.
      while (::read(life[0], &c, 1) > 0) {
      }
      ::kill(xvfb, SIGTERM);
      ::waitpid(xvfb, nullptr, 0);
      ::_exit(0);
    }
    ::close(fds[1]);
    ::close(life[0]);
    // The watcher and this process both close their copies of the write end, so if Xvfb fails to
    // start, the read meets end of file and number stays empty instead of the loop hanging.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not report a display";
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::setenv("HOME", scratch_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (scratch_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (scratch_ / "run").c_str(), 1);
    ::setenv("QEL_DIAG_DIR", "", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  static void TearDownTestSuite() {
    // A settings write of the program's may still be renaming its temporary file in there.
    std::error_code ignored;
    // The path is still empty when the suite was skipped before the folder was made.
    if (!scratch_.empty()) fs::remove_all(scratch_, ignored);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static inline fs::path scratch_;
  static inline std::string skip_;
};

// The page runs its cases one after another while run() blocks, the command handler collects the
// outcomes, and the checks start once "done" has made the shell exit. The order of the cases
// matters: "get" must see untouched settings and "get-after" the saved ones.
TEST_F(GtkDispatch, PageCommandsRoundTripThroughTheBridge) {
  qel::shell::AssetTable assets;
  assets.add("/index.html", qel::shell::brotli_compress(bytes(kPage)));
  assets.add("/probe.js", qel::shell::brotli_compress(bytes(kScript)));
  qel::shell::ShellConfig config;
  config.identity.product_name = "Dispatch Probe";
  config.identity.identifier = "io.kestrune.qel";
  qel::shell::WindowOptions main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Dispatch Probe";
  main.size = {420, 660};
  config.windows.push_back(main);
  config.assets = &assets;

  auto created = qel::shell::create_gtk_shell(config);
  ASSERT_TRUE(created) << created.error().message();
  std::shared_ptr<qel::shell::Shell> shell = *created;
  Services services = platform_services();
  // Replaced before the services are attached, so the program works with credentials in memory and
  // not with the user's own store.
  services.credentials = std::make_shared<qel::os::MemoryCredentialStore>();
  attach_services(*shell, std::move(services));

  std::mutex mutex;
  std::map<std::string, std::string> outcomes;  // case name -> "ok ..." / "err ..."
  shell->set_setup([](qel::shell::Shell& s) { return setup_app(s); });
  shell->set_window_event_handler(handle_window_event);
  // Only "report" belongs to the test. Any other command goes to the program's dispatcher, so the
  // outcomes are those a real page would get.
  shell->set_command_handler([&](qel::shell::Invoke& request) {
    if (request.command != "report") return invoke_dispatch(request);
    std::string text = std::get<json>(request.args).value("text", "");
    request.reply.ok();
    // The utility windows' pages are missing from this table and fall back to the probe too.
    if (request.window_label != "main") return true;
    if (text == "done" || text.starts_with("script-error")) {
      {
        std::lock_guard lock(mutex);
        // Filed under the first word: "done" has no space and is kept whole, while "script-error
        // TypeError" gets the key "script-error".
        outcomes[text.substr(0, text.find(' '))] = text;
      }
      // Called after the inner block has released the lock, so nothing that exit sets off can find
      // the mutex held.
      request.app->exit(0);
      return true;
    }
    // Case names contain no space, so the first one ends the name: "get ok {}" is stored as "get"
    // with the value "ok {}".
    auto space = text.find(' ');
    std::lock_guard lock(mutex);
    outcomes[text.substr(0, space)] = text.substr(space + 1);
    return true;
  });
  // A page that never reports would hang the test: give up after a minute.
  std::thread watchdog([weak = std::weak_ptr<qel::shell::Shell>(shell)] {
    // 600 turns of 100 ms make the minute. The shell is locked only for a moment in each turn, so
    // the watchdog does not keep it alive and stops soon after it is gone.
    for (int i = 0; i < 600; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto s = weak.lock();
      if (!s) return;
      // An exit code other than 0 makes the check on run() below fail.
      if (i == 599) s->exit(3);
    }
  });
  // Can run on unjoined because it captures a weak pointer and no reference to the test's locals.
  watchdog.detach();

  EXPECT_EQ(shell->run(on_run_event), 0) << "the page did not finish";
  std::lock_guard lock(mutex);
  ASSERT_FALSE(outcomes.contains("script-error")) << outcomes["script-error"];
  ASSERT_TRUE(outcomes.contains("done"));

  // Cuts off "ok " and parses the rest. A case that was never reported reads as an empty string,
  // which fails the prefix check and gives null instead of a parse exception.
  auto value_of = [&](const std::string& name) {
    const std::string& o = outcomes[name];
    EXPECT_TRUE(o.starts_with("ok ")) << name << ": " << o;
    return o.size() > 3 ? json::parse(o.substr(3)) : json();
  };
  // The error text was reported as a JSON string, so parsing it removes the quotes and escapes
  // before the comparison.
  auto error_of = [&](const std::string& name) {
    const std::string& o = outcomes[name];
    EXPECT_TRUE(o.starts_with("err ")) << name << ": " << o;
    return o.size() > 4 ? json::parse(o.substr(4)).get<std::string>() : std::string();
  };

  // The scratch folder is new and nothing has been saved yet, so the answer must equal the default
  // settings.
  EXPECT_EQ(value_of("get"), json::parse(settings_to_compact_json(Settings{})));
  EXPECT_EQ(error_of("capital"), "Command Settings_get not found");
  EXPECT_EQ(error_of("no-label"),
            "invalid args `label` for command `overlay_init`: command overlay_init missing "
            "required key label");
  EXPECT_EQ(error_of("key-number"),
            "invalid args `key` for command `voice_key_save`: invalid type: integer `5`, expected "
            "a string");
  EXPECT_EQ(
      error_of("label-null"),
      "invalid args `label` for command `close_window`: invalid type: null, expected a string");
  EXPECT_EQ(error_of("task-no-mode"),
            "invalid args `mode` for command `start_capture`: command start_capture missing "
            "required key mode");
  // A command without a result answers null, which is what json() stands for here.
  EXPECT_EQ(value_of("save"), json());
  json after = value_of("get-after");
  EXPECT_EQ(after["ui_language"], "fr-FR");
  EXPECT_EQ(after["auto_paste"], false);
  // The page did not send this field, so its value shows that fields left out of a save are filled
  // in.
  EXPECT_EQ(after["voice_model"], "Systran/faster-whisper-small");
  EXPECT_EQ(error_of("save-bad"),
            "invalid args `settings` for command `settings_save`: invalid type: string \"no\", "
            "expected a boolean");
  // The page sent an argument named "ignored", so this also shows that an extra key is no error.
  EXPECT_EQ(value_of("cancel"), json());

  Settings saved;
  saved.ui_language = "fr-FR";
  saved.auto_paste = false;
  std::ifstream in(scratch_ / "config" / "io.kestrune.qel" / "settings.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compares the whole file. "save-bad" ran after "save", so a match also shows that the refused
  // save left the file unchanged.
  EXPECT_EQ(text, settings_to_pretty_json(saved));
}

}  // namespace
}  // namespace qel::app
