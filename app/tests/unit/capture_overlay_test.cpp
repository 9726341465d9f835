// Overlay windows and the overlay page's commands.
#include "capture_fixture.hpp"

namespace qel::app::testing {
namespace {

using nlohmann::json;

// The monitor order set by shell() fixes the labels: overlay-0 covers kLeft, the primary, and
// overlay-1 covers kRight. A press toggles: with no selection open it starts one, with one open it
// cancels it.
class Overlays : public CaptureFixture {
 protected:
  // Every overlay window was destroyed, then made again hidden, and the new ones serve the next
  // selection.
  void expect_made_anew_and_ready() {
    // The records must have been cleared after the windows were first made. Each search stops at
    // the first match, so an older "create" still in the list would stand before the "destroy" and
    // fail the order check.
    auto ops = shell().operations();
    for (const std::string label : {"overlay-0", "overlay-1"}) {
      const auto destroyed = std::find(ops.begin(), ops.end(), "destroy " + label);
      const auto created = std::find(ops.begin(), ops.end(), "create " + label);
      ASSERT_NE(destroyed, ops.end()) << label;
      ASSERT_NE(created, ops.end()) << label;
      EXPECT_LT(destroyed, created) << label;
      EXPECT_FALSE(shell().window(label)->visible);
    }
    // This press opens a selection rather than cancelling one only because the caller has already
    // dismissed its own.
    press();
    EXPECT_EQ(overlays().size(), 2u);
  }
};

TEST(OverlayTitle, FollowsTheInterfaceLanguageByteForByte) {
  // The match is exact: "zh-cn" in lower case is not "zh-CN", so it gets the English title, as
  // does an empty language.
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
  // The screen must span both monitors: 1920 + 2560 = 4480 wide, and as tall as the taller one,
  // 1440.
  screen_->set_screen(os::patterned_screen(4480, 1440));
  press();
  // The capture keeps the monitor's own scale, 1.5, although the headless window reports 1.
  EXPECT_EQ(state().captures.get().at("overlay-1").scale_factor, 1.5);
  ASSERT_TRUE(call("overlay-1", "overlay_ready", {{"label", "overlay-1"}}).ok);
  auto w = shell().window("overlay-1");
  ASSERT_TRUE(w);
  // By the monitor's scale the window would start at 1920 / 1.5 = 1280 and be about 1706.7 x 960.
  // The full 1920 and 2560x1440 expected here come from the fit, which goes by the window's scale
  // of 1.
  EXPECT_EQ(w->options.position, (shell::LogicalPosition{1920, 0}));
  EXPECT_EQ(w->options.size, (shell::LogicalSize{2560, 1440}));
  EXPECT_EQ(w->options.stacking, shell::Stacking::AlwaysOnTop);
  EXPECT_TRUE(w->visible);
}

TEST(OverlayOptions, StartHiddenAtTheMonitorsPlaceAndSize) {
  for (const OverlayPlacement& p : {OverlayPlacement{"overlay-1", 1920, 0, 1.5, 2560, 1440},
                                    OverlayPlacement{"overlay-2", -1280, 0, 1.0, 1280, 1024}}) {
    SCOPED_TRACE(p.label);
    auto o = overlay_window_options(p, "t");
    ASSERT_TRUE(o.position);
    // Left of the primary monitor the position is negative; nothing clamps it.
    EXPECT_EQ(*o.position, (shell::LogicalPosition{p.x / p.scale_factor, p.y / p.scale_factor}));
    // Sizes are divided by the scale without rounding: 1440 / 1.5 = 960 exactly, while 2560 / 1.5
    // keeps its fraction, about 1706.67.
    EXPECT_EQ(o.size, (shell::LogicalSize{p.width / p.scale_factor, p.height / p.scale_factor}));
    EXPECT_EQ(o.visibility, shell::Visibility::Hidden);
    EXPECT_EQ(o.page, "overlay.html");
  }
}

TEST_F(Overlays, InitRepliesTheFrameModePrimaryAndLanguage) {
  // Needed before press, which hands shell_ to start_capture as it stands; shell() is what starts
  // the application and sets the two monitors.
  shell();
  state().settings.with([](Settings& s) { s.ui_language = "de-DE"; });
  press(CaptureMode::Ocr);
  auto init = call("overlay-1", "overlay_init", {{"label", "overlay-1"}});
  ASSERT_TRUE(init.ok) << init.error();
  json v = init.value();
  EXPECT_EQ(v["mode"], "ocr");
  EXPECT_EQ(v["primary"], false);
  EXPECT_EQ(v["ui_language"], "de-DE");
  const auto generation = state().captures.get().at("overlay-1").generation;
  EXPECT_EQ(v["generation"], generation);
  EXPECT_EQ(v["frame"], "/capture/overlay-1/" + std::to_string(generation));
  EXPECT_EQ(v["width"], 1920);
  EXPECT_EQ(v["height"], 1080);
  // Pins the number of fields, so one added to the reply fails here even if the checks by name
  // still pass.
  EXPECT_EQ(v.size(), 7u);
  const std::string g = std::to_string(generation);
  // The raw text is compared as well because parsing into json sorts the keys, so the checks on v
  // cannot see the order in which the fields were sent.
  EXPECT_EQ(init.json, R"({"frame":"/capture/overlay-1/)" + g +
                           R"(","width":1920,"height":1080,"generation":)" + g +
                           R"(,"mode":"ocr","primary":false,"ui_language":"de-DE"})");
  EXPECT_EQ(shell().window("overlay-1")->options.title, "Kestrune QEL · Bereichsauswahl");

  // The label in the arguments picks the capture, not the window that calls: overlay-1 has a
  // capture, overlay-7 has none.
  EXPECT_EQ(call("overlay-1", "overlay_init", {{"label", "overlay-7"}}).error(), "capture expired");
}

TEST_F(Overlays, SetModeChangesTheSelectionsActionUntilTheCaptureEnds) {
  shell();
  press();
  EXPECT_TRUE(call("overlay-0", "overlay_set_mode", {{"mode", "scroll_ocr"}}).ok);
  EXPECT_EQ(call("overlay-0", "overlay_init", {{"label", "overlay-0"}}).value()["mode"],
            "scroll_ocr");
  // An unknown mode is accepted and falls back to screenshot. The mode was scroll_ocr just before,
  // so the next check tells a fallback from a call that changed nothing.
  EXPECT_TRUE(call("overlay-0", "overlay_set_mode", {{"mode", "nonsense"}}).ok);
  EXPECT_EQ(call("overlay-0", "overlay_init", {{"label", "overlay-0"}}).value()["mode"],
            "screenshot");
  EXPECT_TRUE(call("overlay-0", "overlay_dismiss").ok);
  EXPECT_EQ(call("main", "overlay_set_mode", {{"mode", "ocr"}}).error(), "capture expired");
}

TEST_F(Overlays, ReadyShowsEveryOverlayAndFocusesOnlyThePrimaryOne) {
  shell();
  press();
  // The secondary overlay reports first, while nothing else has the focus, so it would show here
  // if being ready were enough to gain it.
  EXPECT_TRUE(call("overlay-1", "overlay_ready", {{"label", "overlay-1"}}).ok);
  EXPECT_TRUE(shell().window("overlay-1")->visible);
  EXPECT_FALSE(shell().window("overlay-1")->focused);
  EXPECT_TRUE(call("overlay-0", "overlay_ready", {{"label", "overlay-0"}}).ok);
  EXPECT_TRUE(shell().window("overlay-0")->visible);
  EXPECT_TRUE(shell().window("overlay-0")->focused);
  auto ops = shell().operations();
  // The flag above shows only who has the focus at that moment; the record shows that focus was
  // never even requested for overlay-1.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "focus overlay-1"), 0);
}

TEST_F(Overlays, ReadyWithoutCaptureOrWithoutWindowFails) {
  shell();
  press();
  // Destroying the window directly leaves its capture in place, so the label is still known and
  // the call fails at the window lookup, with a different error from an ended capture.
  ASSERT_TRUE(shell().destroy_window("overlay-1"));
  EXPECT_EQ(call("overlay-0", "overlay_ready", {{"label", "overlay-1"}}).error(),
            "overlay window not found");
  EXPECT_TRUE(call("overlay-0", "overlay_dismiss").ok);
  EXPECT_EQ(call("main", "overlay_ready", {{"label", "overlay-0"}}).error(), "capture expired");
}

TEST_F(Overlays, CloseOverlaysLeavesOtherWindowsAlone) {
  shell();
  // The result tells whether there was anything to close: false before the first press, true with
  // a selection open.
  EXPECT_FALSE(close_overlays(shell_));
  shell::WindowOptions lookalike;
  // This label shares its beginning with the overlays' labels but has no dash and number, so
  // matching on the bare word would catch it.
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
  // Runs the tasks that the close has posted, so that the checks see the finished state.
  shell().pump();
  EXPECT_TRUE(overlays().empty());
  EXPECT_TRUE(state().captures.get().empty());
  press();  // and the next press starts a new capture
  EXPECT_EQ(overlays().size(), 2u);
}

TEST_F(Overlays, WindowsStayReadyBetweenSelectionsAndEachPageIsArmedAndParked) {
  shell();
  press();
  EXPECT_TRUE(call("overlay-0", "overlay_ready", {{"label", "overlay-0"}}).ok);
  EXPECT_TRUE(shell().window("overlay-0")->keyboard_grabbed);
  EXPECT_TRUE(call("overlay-0", "overlay_dismiss").ok);
  // Hidden, the keyboard let go, the page told to drop its frame; the window itself stays.
  auto w = shell().window("overlay-0");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->visible);
  EXPECT_FALSE(w->keyboard_grabbed);
  // One event for each page, including overlay-1, which never reported ready in this selection.
  EXPECT_EQ(shell().events_named("overlay-park").size(), 2u);
  // From here the records cover the second selection only; the creations of the first would spoil
  // the count below.
  shell().clear_records();
  press();
  auto ops = shell().operations();
  EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](auto& o) { return o.starts_with("create"); }),
            0);
  const auto arms = shell().events_named("overlay-arm");
  ASSERT_EQ(arms.size(), 2u);
  // The arm event carries the generation of the selection being opened, the same number that the
  // frame's path and the page's later calls use.
  EXPECT_EQ(arms[0].payload["generation"], state().capture_generation.load());

  // A monitor that moved gets its window made anew.
  shell().set_monitors({kLeft, shell::Monitor{"RIGHT", {1920, 0}, {1280, 1024}, 1.0, false}});
  // The new layout is 1920 + 1280 = 3200 wide; the left monitor still sets the height of 1080.
  screen_->set_screen(os::patterned_screen(3200, 1080));
  press();  // cancels
  shell().clear_records();
  // The press before this one only ended the open selection. This one opens a selection on the new
  // layout, and only overlay-1, whose monitor changed size, is made anew.
  press();
  ops = shell().operations();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "create overlay-1"), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "create overlay-0"), 0);
  EXPECT_EQ(shell().window("overlay-1")->options.size, (shell::LogicalSize{1280, 1024}));
}

// The window paints the frozen frame itself: set before it can show, dropped once it is hidden.
TEST_F(Overlays, EachWindowPaintsItsOwnFrameUnderItsPageUntilHidden) {
  shell();
  press();
  const auto captures = state().captures.get();
  for (const auto& [label, monitor] :
       {std::pair{"overlay-0", kLeft}, std::pair{"overlay-1", kRight}}) {
    SCOPED_TRACE(label);
    auto w = shell().window(label);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->options.transparency, shell::Transparency::PageOnly);
    ASSERT_TRUE(w->backdrop);
    EXPECT_EQ(w->backdrop, captures.at(label).backdrop);  // held, not copied
    ASSERT_EQ(w->backdrop->width, 1920u);
    ASSERT_EQ(w->backdrop->height, 1080u);
    EXPECT_EQ(w->backdrop->veil, 0x73020617u);  // the page's veil, #02061773
    // Pixel (x, y) of the monitor, as words 0xXXRRGGBB.
    for (auto [x, y] : {std::pair{0u, 0u}, std::pair{1919u, 0u}, std::pair{517u, 1079u}}) {
      // The pattern is addressed in virtual screen pixels, so the monitor's origin is added: x =
      // 517 on the right monitor is 1920 + 517 = 2437 on the screen.
      const auto rgba = screen_pixels(static_cast<std::uint32_t>(monitor.position.x) + x, y, 1, 1);
      // The backdrop is indexed within its own monitor, row by row: (517, 1079) is word 1079 *
      // 1920 + 517 = 2072197. The mask drops the top byte, which carries no colour.
      EXPECT_EQ(w->backdrop->pixels[y * 1920 + x] & 0xffffffu,
                (std::uint32_t{rgba[0]} << 16) | (std::uint32_t{rgba[1]} << 8) | rgba[2]);
    }
  }
  // Shown by its page's ready; the page over the frame only once that page has drawn again.
  EXPECT_TRUE(call("overlay-1", "overlay_ready", {{"label", "overlay-1"}}).ok);
  EXPECT_TRUE(shell().window("overlay-1")->visible);
  EXPECT_FALSE(shell().window("overlay-1")->page_shown);
  EXPECT_TRUE(call("overlay-1", "overlay_painted", {{"label", "overlay-1"}}).ok);
  EXPECT_TRUE(shell().window("overlay-1")->page_shown);
  auto ops = shell().operations();
  const auto at = [&](const std::string& op) { return std::find(ops.begin(), ops.end(), op); };
  EXPECT_LT(at("backdrop overlay-1"), at("show overlay-1"));
}

// On every end of a selection: hidden first, then the frame dropped (never shown without it),
// and a window shown again shows its new frame only, not the page of before.
TEST_F(Overlays, EveryEndHidesTheWindowsThenDropsTheirFrames) {
  // The lambdas capture by reference and read the generation when they run, so each ends the
  // selection open in its own round, not one from the time the list was built.
  const std::vector<std::pair<std::string, std::function<void()>>> ends = {
      {"dismiss", [&] { EXPECT_TRUE(call("overlay-0", "overlay_dismiss").ok); }},
      {"second press", [&] { press(); }},
      {"session cleared",
       [&] { clear_capture_session(shell_, state().capture_generation.load()); }},
      {"screenshot finished",
       [&] {
         finish_region_screenshot(shell_, LatestScreenshot{}, state().capture_generation.load());
       }},
      {"window closed",
       [&] {
         shell().user_close("overlay-1");
         shell().pump();
       }},
  };
  shell();
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    press();
    // Also proves that the round before really ended its selection; otherwise this round's press
    // would have cancelled it and left no overlays.
    ASSERT_EQ(overlays().size(), 2u);
    for (const auto& label : overlays()) {
      ASSERT_TRUE(call(label, "overlay_ready", {{"label", label}}).ok);
      ASSERT_TRUE(call(label, "overlay_painted", {{"label", label}}).ok);
    }
    shell().clear_records();
    end();
    // Some ends finish through posted tasks, so wait for them. After the condition holds, wait_for
    // pumps once more before the records are read.
    ASSERT_TRUE(wait_for([&] { return overlays().empty(); }));
    EXPECT_TRUE(state().captures.get().empty());
    const auto ops = shell().operations();
    for (const std::string label : {"overlay-0", "overlay-1"}) {
      auto w = shell().window(label);
      if (!w) continue;  // a closed window goes; the next press makes it anew
      EXPECT_FALSE(w->visible) << label;
      EXPECT_FALSE(w->backdrop) << label;
      const auto hide = std::find(ops.begin(), ops.end(), "hide " + label);
      const auto clear = std::find(ops.begin(), ops.end(), "clear-backdrop " + label);
      ASSERT_NE(clear, ops.end()) << label;
      // A missing "hide" fails here too: its iterator is then the end of the list, which does not
      // come before "clear-backdrop".
      EXPECT_LT(hide, clear) << label;
    }
  }
  // Shown again for a new selection: its page is held back until painted anew.
  press();
  ASSERT_TRUE(call("overlay-0", "overlay_ready", {{"label", "overlay-0"}}).ok);
  // This page was shown in an earlier round, so being ready must have taken it back until it
  // reports painted again.
  EXPECT_FALSE(shell().window("overlay-0")->page_shown);
}

// Parked long enough, the windows are made anew (a shown view keeps its drawing memory); a
// selection meanwhile keeps them.
TEST_F(Overlays, WindowsParkedForTwoSecondsAreMadeAnew) {
  // The shell's time now moves only through advance_clock. The wait inside press uses the real
  // clock and still works.
  shell().freeze_clock();
  press();
  EXPECT_TRUE(call("overlay-0", "overlay_dismiss").ok);
  shell().advance_clock(std::chrono::milliseconds(1500));
  shell().pump();
  press();  // used again before the time came: kept
  EXPECT_TRUE(call("overlay-0", "overlay_dismiss").ok);
  shell().clear_records();
  // By now 3000 ms have passed since the first dismiss but only 1500 since the second. A countdown
  // left over from the first would already have remade the windows.
  shell().advance_clock(std::chrono::milliseconds(1500));
  shell().pump();
  EXPECT_TRUE(shell().operations().empty());
  // 1500 + 600 = 2100 ms since the second dismiss, just past the two seconds.
  shell().advance_clock(std::chrono::milliseconds(600));
  shell().pump();
  expect_made_anew_and_ready();
}

// An OCR's result window comes soon: its selection's views are made anew at once, not parked.
TEST_F(Overlays, AnOcrSelectionsWindowsAreMadeAnewAtOnce) {
  shell().freeze_clock();
  press(CaptureMode::Ocr);
  shell().clear_records();
  EXPECT_TRUE(call("overlay-0", "overlay_dismiss").ok);
  // The clock is frozen and not advanced, so the windows are remade by the posted tasks alone,
  // without any parking time.
  shell().pump();
  expect_made_anew_and_ready();
}

TEST_F(Overlays, PaintedForAnEndedSelectionOrWithoutWindowFails) {
  shell();
  press();
  const auto first = state().capture_generation.load();
  // The window and its capture both exist; the generation alone, one too high, gets the call
  // refused.
  EXPECT_EQ(
      call("overlay-0", "overlay_painted", {{"label", "overlay-0"}, {"generation", first + 1}})
          .error(),
      "capture expired");
  EXPECT_EQ(call("overlay-0", "overlay_painted", {{"label", "overlay-7"}}).error(),
            "capture expired");
  ASSERT_TRUE(shell().destroy_window("overlay-1"));
  EXPECT_EQ(call("overlay-0", "overlay_painted", {{"label", "overlay-1"}}).error(),
            "overlay window not found");
  EXPECT_TRUE(call("overlay-0", "overlay_dismiss").ok);
  EXPECT_EQ(
      call("overlay-0", "overlay_painted", {{"label", "overlay-0"}, {"generation", first}}).error(),
      "capture expired");
}

TEST_F(Overlays, TheFrameIsServedOnlyForItsOwnSelection) {
  shell();
  press();
  const auto generation = state().capture_generation.load();
  const std::string now = std::to_string(generation);
  // Refused are an earlier generation, a label without a monitor, extra characters after the
  // number and a path with no generation at all.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/capture/overlay-0/" + now, true},
      {"/capture/overlay-1/" + now, true},
      {"/capture/overlay-0/" + std::to_string(generation - 1), false},
      {"/capture/overlay-2/" + now, false},
      {"/capture/overlay-0/" + now + "x", false},
      {"/capture/overlay-0", false},
  };
  for (const auto& [path, served] : cases) {
    auto r = serve_capture_frame(shell(), path);
    // There are two layers: the outer value says that the path belongs to the capture route, the
    // inner one holds either the frame or the error.
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->has_value(), served) << path;
    if (!served) {
      EXPECT_EQ(r->error().message(), "capture expired") << path;
    }
  }
  EXPECT_FALSE(serve_capture_frame(shell(), "/overlay.html"));  // the assets answer
  EXPECT_TRUE(call("overlay-0", "overlay_dismiss").ok);
  // The same path was served above; once the selection is dismissed it still belongs to this route
  // but yields an error.
  EXPECT_FALSE(*serve_capture_frame(shell(), "/capture/overlay-0/" + now));
}

// A late end of an earlier selection (a submit's finish, a page's dismiss) leaves a newer one
// open; its own end closes it.
TEST_F(Overlays, ALateEndOfAnEarlierSelectionLeavesTheNewOneOpen) {
  shell();
  press();
  const auto first = state().capture_generation.load();
  press();  // the user cancels
  press();  // and opens a new selection
  const auto second = state().capture_generation.load();
  // The late calls below are told apart by this number alone, since both selections use the same
  // labels.
  ASSERT_NE(first, second);
  ASSERT_EQ(overlays().size(), 2u);

  clear_capture_session(shell_, first);
  finish_region_screenshot(shell_, LatestScreenshot{}, first);
  // A late dismiss is still answered with ok and does nothing, while a late ready, next, is
  // refused with an error.
  EXPECT_TRUE(call("overlay-0", "overlay_dismiss", {{"generation", first}}).ok);
  EXPECT_EQ(
      call("overlay-0", "overlay_ready", {{"label", "overlay-0"}, {"generation", first}}).error(),
      "capture expired");
  EXPECT_EQ(overlays().size(), 2u);
  EXPECT_EQ(state().captures.get().size(), 2u);

  // The current generation is still accepted, so the late calls have not damaged the open
  // selection.
  EXPECT_TRUE(
      call("overlay-0", "overlay_ready", {{"label", "overlay-0"}, {"generation", second}}).ok);
  clear_capture_session(shell_, second);
  EXPECT_TRUE(overlays().empty());
  EXPECT_TRUE(state().captures.get().empty());
  // The overlay was visible since its ready call; ending the selection with its own generation
  // hides the window but keeps it.
  EXPECT_FALSE(shell().window("overlay-0")->visible);
}

}  // namespace
}  // namespace qel::app::testing
