// Overlay windows and the overlay page's commands.
#include "capture_fixture.hpp"

namespace qel::app::testing {
namespace {

using nlohmann::json;

class Overlays : public CaptureFixture {};

TEST(OverlayTitle, FollowsTheInterfaceLanguageByteForByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zh-CN", "Kestrune QEL · 区域选择"},
      {"ja-JP", "Kestrune QEL · 範囲選択"},
      {"es-ES", "Kestrune QEL · Selección de región"},
      {"fr-FR", "Kestrune QEL · Sélection de région"},
      {"de-DE", "Kestrune QEL · Bereichsauswahl"},
      {"en-US", "Kestrune QEL · Region selection"},
      {"zh-cn", "Kestrune QEL · Region selection"},
      {"", "Kestrune QEL · Region selection"},
  };
  for (const auto& [language, title] : cases) EXPECT_EQ(overlay_title(language), title) << language;
}

TEST_F(Overlays, ScaledMonitorIsCoveredPixelForPixelOnceReady) {
  // 2560x1440 at (1920, 0), scale 1.5. The headless shell's windows have scale 1, so after the
  // fit logical and physical pixels agree.
  shell().set_monitors({kLeft, shell::Monitor{"HI", {1920, 0}, {2560, 1440}, 1.5, false}});
  screen_->set_screen(os::patterned_screen(4480, 1440));
  press();
  EXPECT_EQ(state().captures.get().at("overlay-1").scale_factor, 1.5);
  ASSERT_TRUE(call("overlay-1", "overlay_ready", {{"label", "overlay-1"}}).ok);
  auto w = shell().window("overlay-1");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->options.position, (shell::LogicalPosition{1920, 0}));
  EXPECT_EQ(w->options.size, (shell::LogicalSize{2560, 1440}));
  EXPECT_EQ(w->options.stacking, shell::Stacking::AlwaysOnTop);
  EXPECT_TRUE(w->visible);
}

TEST(OverlayOptions, StartAsOnePixelInTheMonitorsCorner) {
  for (const OverlayPlacement& p : {OverlayPlacement{"overlay-1", 1920, 0, 1.5, 2560, 1440},
                                    OverlayPlacement{"overlay-2", -1280, 0, 1.0, 1280, 1024}}) {
    SCOPED_TRACE(p.label);
    auto o = overlay_window_options(p, "t");
    ASSERT_TRUE(o.position);
    // Left of the primary monitor the position is negative; nothing clamps it.
    EXPECT_EQ(*o.position, (shell::LogicalPosition{p.x / p.scale_factor, p.y / p.scale_factor}));
    EXPECT_EQ(o.size, (shell::LogicalSize{1, 1}));
    EXPECT_EQ(o.visibility, shell::Visibility::Shown);  // mapped: its page gets animation frames
    EXPECT_EQ(o.page, "overlay.html");
  }
}

TEST_F(Overlays, InitRepliesTheFrameModePrimaryAndLanguage) {
  shell();
  state().settings.with([](Settings& s) { s.ui_language = "de-DE"; });
  press(CaptureMode::Ocr);
  auto init = call("overlay-1", "overlay_init", {{"label", "overlay-1"}});
  ASSERT_TRUE(init.ok) << init.error();
  json v = init.value();
  EXPECT_EQ(v["mode"], "ocr");
  EXPECT_EQ(v["primary"], false);
  EXPECT_EQ(v["ui_language"], "de-DE");
  EXPECT_EQ(v["png"].get<std::string>(), *state().captures.get().at("overlay-1").png);
  EXPECT_EQ(v.size(), 4u);
  EXPECT_EQ(init.json, R"({"png":")" + v["png"].get<std::string>() +
                           R"(","mode":"ocr","primary":false,"ui_language":"de-DE"})");
  EXPECT_EQ(shell().window("overlay-1")->options.title, "Kestrune QEL · Bereichsauswahl");

  EXPECT_EQ(call("overlay-1", "overlay_init", {{"label", "overlay-7"}}).error(), "capture expired");
}

TEST_F(Overlays, SetModeChangesTheSelectionsActionUntilTheCaptureEnds) {
  shell();
  press();
  EXPECT_TRUE(call("overlay-0", "overlay_set_mode", {{"mode", "scroll_ocr"}}).ok);
  EXPECT_EQ(call("overlay-0", "overlay_init", {{"label", "overlay-0"}}).value()["mode"],
            "scroll_ocr");
  EXPECT_TRUE(call("overlay-0", "overlay_set_mode", {{"mode", "nonsense"}}).ok);
  EXPECT_EQ(call("overlay-0", "overlay_init", {{"label", "overlay-0"}}).value()["mode"],
            "screenshot");
  EXPECT_TRUE(call("overlay-0", "overlay_dismiss").ok);
  EXPECT_EQ(call("main", "overlay_set_mode", {{"mode", "ocr"}}).error(), "capture expired");
}

TEST_F(Overlays, ReadyShowsEveryOverlayAndFocusesOnlyThePrimaryOne) {
  shell();
  press();
  EXPECT_TRUE(call("overlay-1", "overlay_ready", {{"label", "overlay-1"}}).ok);
  EXPECT_TRUE(shell().window("overlay-1")->visible);
  EXPECT_FALSE(shell().window("overlay-1")->focused);
  EXPECT_TRUE(call("overlay-0", "overlay_ready", {{"label", "overlay-0"}}).ok);
  EXPECT_TRUE(shell().window("overlay-0")->visible);
  EXPECT_TRUE(shell().window("overlay-0")->focused);
  auto ops = shell().operations();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "focus overlay-1"), 0);
}

TEST_F(Overlays, ReadyWithoutCaptureOrWithoutWindowFails) {
  shell();
  press();
  ASSERT_TRUE(shell().destroy_window("overlay-1"));
  EXPECT_EQ(call("overlay-0", "overlay_ready", {{"label", "overlay-1"}}).error(),
            "overlay window not found");
  EXPECT_TRUE(call("overlay-0", "overlay_dismiss").ok);
  EXPECT_EQ(call("main", "overlay_ready", {{"label", "overlay-0"}}).error(), "capture expired");
}

TEST_F(Overlays, CloseOverlaysLeavesOtherWindowsAlone) {
  shell();
  EXPECT_FALSE(close_overlays(shell_));
  shell::WindowOptions lookalike;
  lookalike.label = "overlay";
  ASSERT_TRUE(shell().create_window(lookalike));
  press();
  EXPECT_TRUE(close_overlays(shell_));
  EXPECT_TRUE(overlays().empty());
  EXPECT_TRUE(shell().window("overlay"));
}

TEST_F(Overlays, DismissClosesEverythingAndAlwaysAnswersNull) {
  shell();
  auto nothing = call("main", "overlay_dismiss");
  EXPECT_TRUE(nothing.ok);
  EXPECT_EQ(nothing.json, "null");
  press();
  EXPECT_TRUE(call("overlay-1", "overlay_dismiss").ok);
  EXPECT_TRUE(overlays().empty());
  EXPECT_TRUE(state().captures.get().empty());
}

TEST_F(Overlays, ClosingOneOverlayDropsTheCaptureAndTheOthers) {
  shell();
  press();
  shell().user_close("overlay-1");
  shell().pump();
  EXPECT_TRUE(overlays().empty());
  EXPECT_TRUE(state().captures.get().empty());
  press();  // and the next press starts a new capture
  EXPECT_EQ(overlays().size(), 2u);
}

}  // namespace
}  // namespace qel::app::testing
