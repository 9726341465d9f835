/*
 * Follows the application from start to quit: the state set up at the start, the countdown that
 * hides the panel, what closing a window does, the refusal to exit without a code, and saving
 * settings. Setup reads the settings file, the credentials and the folders, so tests prepare these
 * before starting the shell. Effects of window events and countdowns are checked after pumping the
 * shell's loop.
 */
#include "app/core/settings.hpp"
#include "app/core/settings_commands.hpp"
#include "core_fixture.hpp"

namespace qel::app::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Lists the `remaining` values in the order they were sent. A countdown sends 5 down to 0, and
// cancelling sends -1.
std::vector<int> countdown_values(qel::shell::HeadlessShell& shell) {
  std::vector<int> out;
  for (const auto& e : shell.events_named("startup-countdown"))
    out.push_back(e.payload["remaining"]);
  return out;
}

class Startup : public CoreFixture {};

TEST_F(Startup, FreshStartRegistersTheInitialStateAndLogsTheSession) {
  auto& shell = started_shell();
  AppState& s = state();
  EXPECT_EQ(s.settings_path, settings_file());
  EXPECT_EQ(s.models_dir, dir_ / "data" / "ocr-models");
  // Setup only works out the path of the models folder; it does not create it.
  EXPECT_FALSE(fs::exists(s.models_dir));
  EXPECT_EQ(s.settings.get(), Settings{});
  EXPECT_TRUE(s.captures.get().empty());
  EXPECT_FALSE(s.latest_image.get());
  EXPECT_FALSE(s.last_dictation.get());
  EXPECT_FALSE(s.scroll_stop.get());
  EXPECT_EQ(s.startup_token.load(), 1u);  // the countdown took the first value
  EXPECT_EQ(s.dictation_generation.load(), 0u);
  EXPECT_FALSE(s.dictation_busy.load());
  EXPECT_FALSE(s.capture_busy.load());
  EXPECT_EQ(s.voice_state.get(), VoiceState::Idle);
  EXPECT_EQ(s.capture_mode.get(), CaptureMode::Screenshot);
  EXPECT_FALSE(s.platform_state.get().device_credential);
  EXPECT_TRUE(diag_text().starts_with("+     0ms diag     === session start ===\n")) << diag_text();
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_FALSE(fs::exists(settings_file()));  // nothing written until a save
}

TEST_F(Startup, FolderThatCannotBeResolvedFallsBackToTheCurrentFolder) {
  auto& shell = make_shell();
  // Replaces the folders given by make_shell(). It has to happen before start(), because setup
  // derives its paths from them; without them both paths are placed under ".".
  shell.set_folders(std::nullopt, std::nullopt);
  ASSERT_TRUE(shell.start());
  EXPECT_EQ(state().settings_path, fs::path(".") / "settings.json");
  EXPECT_EQ(state().models_dir, fs::path(".") / "ocr-models");
}

TEST_F(Startup, PanelHiddenAtOnceWhenTheSettingSaysSo) {
  write_settings(R"({"show_panel_on_start": false, "ui_language": "en-US"})");
  auto& shell = started_shell();
  EXPECT_FALSE(shell.window("main")->visible);
  EXPECT_EQ(state().settings.get().ui_language, "en-US");
  // No countdown was started, so the token is still 0. Cancelling is accepted all the same: it
  // raises the token to 1 and sends -1.
  EXPECT_EQ(state().startup_token.load(), 0u);
  ASSERT_TRUE(shell.invoke("main", "startup_cancel"));
  EXPECT_EQ(state().startup_token.load(), 1u);
  EXPECT_EQ(countdown_values(shell), std::vector<int>{-1});
}

TEST_F(Startup, InvalidSettingsFileGivesDefaultsAndStaysOnDisk) {
  // The object itself is valid, but the ` x` after it spoils the file. It is then rejected as a
  // whole: `ui_language` is not taken over, and the text on disk stays for the user to repair.
  write_settings("{\"ui_language\": \"en-US\"} x");
  started_shell();
  EXPECT_EQ(state().settings.get(), Settings{});
  EXPECT_EQ(read(settings_file()), "{\"ui_language\": \"en-US\"} x");
}

// `stored` is what the credential store holds before the start; the last three fields are what the
// state must hold after it, where unset means absent.
struct CredentialCase {
  const char* name;
  std::map<std::string, std::string> stored;
  bool store_fails;
  std::optional<std::string> credential, expiry, email;
};

TEST_F(Startup, StoredAccountIsReadByTheRules) {
  const CredentialCase cases[] = {
      {"nothing stored", {}, false, {}, {}, {}},
      {"all three",
       {{"platform-device-credential", "dc"},
        {"platform-credential-expiry", "2030"},
        {"platform-account-email", "a@b.c"}},
       false,
       "dc",
       "2030",
       "a@b.c"},
      {"empty credential: the others are not read",
       {{"platform-device-credential", ""},
        {"platform-credential-expiry", "2030"},
        {"platform-account-email", "a@b.c"}},
       false,
       {},
       {},
       {}},
      {"empty expiry kept, empty e-mail not",
       {{"platform-device-credential", "dc"},
        {"platform-credential-expiry", ""},
        {"platform-account-email", ""}},
       false,
       "dc",
       "",
       {}},
      {"store unavailable", {{"platform-device-credential", "dc"}}, true, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a fresh store, and it must be in `services_` before started_shell(), which
    // attaches the services to the new shell.
    store_ = std::make_shared<qel::os::MemoryCredentialStore>();
    services_.credentials = store_;
    for (const auto& [entry, value] : c.stored)
      ASSERT_TRUE(store_->write("kestrune-qel", entry, value));
    ASSERT_TRUE(store_->write("kestrune-qel", "zoh-password", "legacy"));
    if (c.store_fails) store_->fail_with("no secret service");
    // Starting again replaces `shell_`, and TearDown() unregisters only the last shell, so the
    // state of the previous round is dropped here while its shell is still known.
    if (shell_) unregister_app_state(shell_);
    started_shell();
    PlatformState p = state().platform_state.get();
    EXPECT_EQ(p.device_credential, c.credential);
    EXPECT_EQ(p.credential_expiry, c.expiry);
    EXPECT_EQ(p.account_email, c.email);
    // Lifts the simulated failure so that the store can be read again. The start removes the
    // `zoh-password` entry, but when the store was unavailable the entry is still there.
    store_->fail_with(std::nullopt);
    EXPECT_EQ(store_->read("kestrune-qel", "zoh-password").value(),
              c.store_fails ? std::optional<std::string>("legacy") : std::nullopt);
  }
}

// The setup step's own countdown is kept out of the way (setting off); each test runs one.
class Countdown : public CoreFixture {
 protected:
  // With the setting off, setup hides the panel and leaves the token at 0. The panel is then shown
  // by hand, so the countdown a test starts is the only one running.
  qel::shell::HeadlessShell& shell_with_panel() {
    write_settings(R"({"show_panel_on_start": false})");
    auto& shell = started_shell();
    EXPECT_TRUE(shell.show_window("main"));
    return shell;
  }
};

TEST_F(Countdown, RunsOutAndHidesThePanel) {
  auto& shell = shell_with_panel();
  // fetch_add returns the old value, so adding 1 gives the value now stored, 1 in this case. The
  // countdown is given this token as its own.
  std::uint64_t token = state().startup_token.fetch_add(1) + 1;
  std::thread t(startup_countdown, shell_, token, milliseconds(5));
  t.join();
  // The countdown's thread has ended by now, but the hiding is awaited by pumping, since the
  // shell's loop may still have it to do.
  EXPECT_TRUE(shell.pump_until([&] { return !shell.window("main")->visible; }));
  EXPECT_EQ(countdown_values(shell), (std::vector<int>{5, 4, 3, 2, 1, 0}));
}

TEST_F(Countdown, CancelKeepsThePanelOpen) {
  auto& shell = shell_with_panel();
  std::uint64_t token = state().startup_token.fetch_add(1) + 1;
  // The long step leaves time to cancel between the first value and the second. With steps of 5 ms
  // a 4 could slip in before the -1.
  std::thread t(startup_countdown, shell_, token, milliseconds(200));
  while (countdown_values(shell).empty()) std::this_thread::sleep_for(milliseconds(1));
  auto reply = shell.invoke("main", "startup_cancel");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->json, "null");
  // Joining first and pumping afterwards means that a hide requested by the thread would have
  // taken effect before the panel is checked.
  t.join();
  shell.pump();
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_EQ(countdown_values(shell), (std::vector<int>{5, -1}));
  // Cancelling moves the token on by one, so the countdown's own token no longer matches the
  // current one.
  EXPECT_EQ(state().startup_token.load(), token + 1);
}

class Resident : public CoreFixture {};

TEST_F(Resident, ClosingUtilityWindowsHidesThem) {
  auto& shell = started_shell();
  for (const char* label : {"main", "toast", "recording"}) {
    // Windows that the start did not create are made here, so all three labels go through the same
    // steps.
    if (!shell.window(label)) {
      qel::shell::WindowOptions o;
      o.label = label;
      ASSERT_TRUE(shell.create_window(o));
    }
    ASSERT_TRUE(shell.show_window(label));
    shell.user_close(label);
    shell.pump();
    // Closing must only hide these windows. A destroyed one would give an empty result here, and
    // the check of `visible` would have nothing to read.
    ASSERT_TRUE(shell.window(label)) << label << " was destroyed";
    EXPECT_FALSE(shell.window(label)->visible) << label;
  }
}

TEST_F(Resident, ClosingOneOverlayEndsTheCapture) {
  auto& shell = started_shell();
  for (int i = 0; i < 3; ++i) {
    qel::shell::WindowOptions o;
    o.label = "overlay-" + std::to_string(i);
    ASSERT_TRUE(shell.create_window(o));
    MonitorCapture capture;
    capture.label = o.label;
    // Adds an entry under the overlay's label, the same key as its window, so that both the
    // windows and the captures can be seen to go.
    state().captures.with([&](auto& m) { m[o.label] = capture; });
  }
  qel::shell::WindowOptions result;
  result.label = "result";
  ASSERT_TRUE(shell.create_window(result));
  // Closing the middle overlay takes its neighbours and every capture with it, but not the result
  // window. That one is destroyed by its own close, unlike the utility windows, which are only
  // hidden.
  shell.user_close("overlay-1");
  shell.pump();
  EXPECT_TRUE(state().captures.get().empty());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(shell.window("overlay-" + std::to_string(i)));
  EXPECT_TRUE(shell.window("result"));
  shell.user_close("result");
  shell.pump();
  EXPECT_FALSE(shell.window("result"));
  EXPECT_TRUE(shell.window("main"));
}

// A request without a code is refused (the loop goes on to the next task); quit with 0 ends it.
TEST_F(Resident, RunLoopRefusesExitWithoutACodeAndLogsTheQuit) {
  auto& shell = make_shell();
  // The tasks are posted before the loop runs and are taken in this order. Had the request without
  // a code ended the loop, the line for code 0 would be missing from the log.
  ASSERT_TRUE(shell.post([&] { shell.shell_exit_request(); }));
  ASSERT_TRUE(shell.post([&] { shell.exit(0); }));
  EXPECT_EQ(shell.run(on_run_event), 0);
  std::string log = diag_text();
  auto none = log.find("exit requested (code=None)");
  auto some = log.find("exit requested (code=Some(0))");
  auto end = log.find("event loop exited");
  ASSERT_NE(none, std::string::npos) << log;
  ASSERT_NE(some, std::string::npos) << log;
  ASSERT_NE(end, std::string::npos) << log;
  // The positions in the log prove the order: refused request, quit with a code, end of the loop.
  EXPECT_LT(none, some);
  EXPECT_LT(some, end);
  EXPECT_EQ(exit_request_line(3), "exit requested (code=Some(3))");
}

class SettingsCommands : public CoreFixture {
 protected:
  // The entry lies under the test's own XDG_CONFIG_HOME, so the real autostart folder of the user
  // is not touched.
  fs::path autostart_entry() const { return dir_ / "xdg" / "autostart" / "KestruneQEL.desktop"; }
  // Sends the record as the page would, as JSON through the command. It uses `shell_`, so a shell
  // must have been made before.
  std::optional<qel::shell::HeadlessShell::ReplyRecord> save(const Settings& s) {
    return shell_->invoke("main", "settings_save",
                          json{{"settings", json::parse(settings_to_compact_json(s))}});
  }
};

TEST_F(SettingsCommands, SaveWritesTheFileAndSwapsTheRecord) {
  auto& shell = started_shell();
  Settings s;
  s.ui_language = "fr-FR";
  s.dictation_language = "";
  s.hotkeys.ocr = "Not A Hotkey";  // registration fails later; the save does not
  auto reply = save(s);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->ok) << reply->json;
  EXPECT_EQ(reply->json, "null");
  // The file holds the indented form of the record, while `settings_get` replies with its compact
  // form.
  EXPECT_EQ(read(settings_file()), settings_to_pretty_json(s));
  EXPECT_EQ(state().settings.get(), s);
  auto got = shell.invoke("main", "settings_get");
  EXPECT_EQ(got->value(), json::parse(settings_to_compact_json(s)));
  EXPECT_FALSE(fs::exists(autostart_entry()));  // flag unchanged: not touched
}

// An empty object resets everything: `de-DE` and the switched-off `auto_paste` both return to
// their defaults. A page must therefore send the whole record, not just the fields it changed.
TEST_F(SettingsCommands, MissingKeysComeFromTheDefaultsNotTheRecordInForce) {
  write_settings(R"({"ui_language": "de-DE", "auto_paste": false})");
  auto& shell = started_shell();
  auto reply = shell.invoke("main", "settings_save", json{{"settings", json::object()}});
  ASSERT_TRUE(reply && reply->ok);
  EXPECT_EQ(state().settings.get(), Settings{});
}

TEST_F(SettingsCommands, AutostartSwitchesOnlyWhenTheFlagChanges) {
  started_shell();
  Settings on;
  on.auto_start = true;
  ASSERT_TRUE(save(on)->ok);
  ASSERT_TRUE(fs::exists(autostart_entry()));
  EXPECT_NE(read(autostart_entry()).find("Exec=\""), std::string::npos);
  // Deleting the entry by hand makes an unwanted rewrite visible: a save from true to true must
  // not bring it back. The steps that follow go from true to false without an entry, to true,
  // which writes it, and to false, which removes it.
  fs::remove(autostart_entry());
  ASSERT_TRUE(save(on)->ok);  // unchanged: a missing entry stays missing
  EXPECT_FALSE(fs::exists(autostart_entry()));
  Settings off;
  ASSERT_TRUE(save(off)->ok);  // switching off an absent entry succeeds
  ASSERT_TRUE(save(on)->ok);
  EXPECT_TRUE(fs::exists(autostart_entry()));
  ASSERT_TRUE(save(off)->ok);
  EXPECT_FALSE(fs::exists(autostart_entry()));
}

TEST_F(SettingsCommands, AutostartFailureChangesNothing) {
  write_settings(R"({"ui_language": "ja-JP"})");
  started_shell();
  { std::ofstream(dir_ / "xdg") << "a file where the folder should be"; }
  Settings s;
  s.auto_start = true;
  // `xdg` is a plain file now, so no autostart folder can be created below it and switching on
  // fails. The settings file and the record in memory must then both keep their old content.
  auto reply = save(s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->error().starts_with("开机启动设置失败：")) << reply->error();
  EXPECT_EQ(read(settings_file()), R"({"ui_language": "ja-JP"})");
  EXPECT_EQ(state().settings.get().ui_language, "ja-JP");
  EXPECT_FALSE(state().settings.get().auto_start);
}

TEST_F(SettingsCommands, WriteFailureRepliesTheOsErrorAndKeepsTheRecord) {
  auto& shell = make_shell();
  { std::ofstream(dir_ / "config") << "x"; }  // the folder cannot be created
  // The plain file named `config` is put in place after make_shell() and before the start.
  // Starting works without the folder; only the save needs it and fails.
  ASSERT_TRUE(shell.start());
  Settings s;
  s.ui_language = "es-ES";
  auto reply = save(s);
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->error().find(" (os error "), std::string::npos) << reply->error();
  // The record is swapped only when the write succeeds, so memory does not run ahead of the disk.
  EXPECT_EQ(state().settings.get(), Settings{});
}

TEST_F(SettingsCommands, RejectedFileIsKeptBeforeTheFirstSave) {
  // The trailing comma makes the text invalid JSON. The first save would overwrite it, so it is
  // copied to `settings.json.invalid` beforehand.
  write_settings("{\"ui_language\": \"en-US\",}");
  started_shell();
  ASSERT_TRUE(save(Settings{})->ok);
  EXPECT_EQ(read(config_dir() / "settings.json.invalid"), "{\"ui_language\": \"en-US\",}");
  EXPECT_EQ(read(settings_file()), settings_to_pretty_json(Settings{}));
  // Later saves leave the kept copy alone.
  Settings s;
  // A different language makes this save change the settings file, which shows that the kept copy
  // does not follow it.
  s.ui_language = "de-DE";
  ASSERT_TRUE(save(s)->ok);
  EXPECT_EQ(read(config_dir() / "settings.json.invalid"), "{\"ui_language\": \"en-US\",}");
}

}  // namespace
}  // namespace qel::app::testing
