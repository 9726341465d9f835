// A headless application with the core's handlers, private folders and a fake credential store.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/core/app_state.hpp"
#include "app/core/dispatcher.hpp"
#include "app/core/lifecycle.hpp"
#include "app/core/services.hpp"
#include "qel/os/fakes/clipboard.hpp"
#include "qel/os/fakes/credential_store.hpp"
#include "qel/os/fakes/folders.hpp"
#include "qel/os/fakes/input.hpp"
#include "qel/shell/headless.hpp"

namespace qel::app::testing {

namespace fs = std::filesystem;

class NoMouseHook final : public qel::os::MouseHook {
 public:
  Result<void> run(qel::os::MouseCallback) override { return fail("no display in unit tests"); }
  void stop() override {}
};

class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-core-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "diag");
    // Each test runs in a process of its own, so the environment is ours.
    ::setenv("QEL_DIAG_DIR", (dir_ / "diag").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
    store_ = std::make_shared<qel::os::MemoryCredentialStore>();
    services_.clipboard = std::make_shared<qel::os::FakeClipboard>();
    services_.input = std::make_shared<qel::os::FakeInput>();
    services_.make_mouse_hook = [] { return std::make_unique<NoMouseHook>(); };
    services_.credentials = store_;
    // The real entry, written under the private XDG_CONFIG_HOME.
    services_.autostart = qel::os::make_autostart();
    services_.folders =
        std::make_shared<qel::os::FakeFolders>(dir_ / "Pictures", dir_ / "Documents");
  }

  void TearDown() override {
    // Tasks still posted hold the application handle: run them so the shell can go.
    if (shell_) shell_->pump();
    if (shell_) unregister_app_state(shell_);
    shell_.reset();
    // The start-up countdown runs on a detached thread and may still append a line to the
    // diagnostics file while the folder goes; a second pass takes what it wrote.
    std::error_code ec;
    for (int pass = 0; pass < 3 && fs::exists(dir_, ec); ++pass) fs::remove_all(dir_, ec);
  }

  fs::path config_dir() const { return dir_ / "config"; }
  fs::path settings_file() const { return config_dir() / "settings.json"; }

  void write_settings(const std::string& text) {
    fs::create_directories(config_dir());
    std::ofstream(settings_file(), std::ios::binary) << text;
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string diag_text() const { return read(dir_ / "diag" / "diagnostics.log"); }

  // The shell with the panel window, not started yet.
  qel::shell::HeadlessShell& make_shell() {
    qel::shell::ShellConfig config;
    config.identity.identifier = "io.kestrune.qel";
    qel::shell::WindowOptions main;
    main.label = "main";
    main.page = "index.html";
    main.size = {420, 660};
    main.min_size = qel::shell::LogicalSize{360, 560};
    main.decorations = qel::shell::Decorations::None;
    config.windows.push_back(main);
    shell_ = qel::shell::HeadlessShell::create(config);
    attach_services(*shell_, services_);
    shell_->set_folders(config_dir(), dir_ / "data");
    shell_->set_setup(setup_app);
    shell_->set_window_event_handler(handle_window_event);
    shell_->set_command_handler(invoke_dispatch);
    return *shell_;
  }

  // Started: setup has run.
  qel::shell::HeadlessShell& started_shell() {
    auto& shell = make_shell();
    auto ok = shell.start();
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
    return shell;
  }

  AppState& state() { return app_state(shell_); }

  fs::path dir_;
  std::shared_ptr<qel::os::MemoryCredentialStore> store_;
  Services services_;  // attached by make_shell(); a test may change it before
  std::shared_ptr<qel::shell::HeadlessShell> shell_;
};

}  // namespace qel::app::testing
