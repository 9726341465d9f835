// Region submit: the page's rectangle as outside input, the crop and the screenshot's finish.
#include <cmath>
#include <limits>

#include "capture_fixture.hpp"

namespace qel::app::testing {
namespace {

using nlohmann::json;

// An unset `rect` in a case selects the error branch, where the message must match word for word.
// Whole numbers pass as doubles and unknown keys such as `extra` are dropped. Missing fields are
// looked for in the order x, y, w, h: the case with only y and w lacks both x and h, and the
// message names `x`. An array must hold exactly four elements, so three and five are both refused.
TEST(RectPayload, ObjectOrArrayOfFourNumbers) {
  struct Case {
    json value;
    std::optional<std::array<double, 4>> rect;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"x", 1.5}, {"y", 2}, {"w", 3}, {"h", 4}, {"extra", "ignored"}}, {{1.5, 2, 3, 4}}, ""},
      {json::array({100, 100, 200, 50}), {{100, 100, 200, 50}}, ""},
      {{{"x", 1}, {"y", 2}, {"w", 3}}, std::nullopt, "missing field `h`"},
      {{{"y", 2}, {"w", 3}}, std::nullopt, "missing field `x`"},
      {{{"x", 1}, {"y", "2"}, {"w", 3}, {"h", 4}},
       std::nullopt,
       "invalid type: string \"2\", expected f64"},
      {json::array({1, 2, 3}), std::nullopt,
       "invalid length 3, expected struct RectPayload with 4 elements"},
      {json::array({1, 2, 3, 4, 5}), std::nullopt,
       "invalid length 5, expected struct RectPayload with 4 elements"},
      {json::array({1, 2, nullptr, 4}), std::nullopt, "invalid type: null, expected f64"},
      {"x", std::nullopt, "invalid type: string \"x\", expected struct RectPayload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto r = rect_from_value(c.value);
    if (c.rect) {
      // The ASSERT has to come before the fields are read: on failure it leaves the test instead
      // of going on to dereference a result that holds an error.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ((std::array<double, 4>{r->x, r->y, r->w, r->h}), *c.rect);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Halves move away from zero on both sides: 10.5 gives 11, -0.5 gives -1, while 1.49 stays 1.
// Position is signed and size unsigned, so 3e9 as x stops at the int32 maximum, 1e12 as a width
// stops at the uint32 maximum, and a negative size such as -5 becomes 0. NaN becomes 0 in all four
// places, which makes such a rectangle empty.
TEST(RegionRect, RoundsHalvesAwayFromZeroAndSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr auto kMaxI = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMinI = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMaxU = std::numeric_limits<std::uint32_t>::max();
  const std::vector<std::pair<RectPayload, core::RegionRect>> cases = {
      {{10.5, -0.5, 99.5, 0.4}, {11, -1, 100, 0}},
      {{2.5, -2.5, 2.5, 1.49}, {3, -3, 3, 1}},
      {{nan, nan, nan, nan}, {0, 0, 0, 0}},
      {{0, 0, 1e12, 10}, {0, 0, kMaxU, 10}},
      {{3e9, -3e9, -5, -0.4}, {kMaxI, kMinI, 0, 0}},
      {{inf, -inf, inf, -inf}, {kMaxI, kMinI, kMaxU, 0}},
  };
  for (const auto& [payload, want] : cases) {
    EXPECT_EQ(to_region_rect(payload), want)
        << payload.x << " " << payload.y << " " << payload.w << " " << payload.h;
  }
}

class Submit : public CaptureFixture {
 protected:
  // Opens a selection with one overlay for each of two screens. The records are cleared at the end
  // so that event counts in a test cover only what its submit caused. A failing ASSERT here leaves
  // just this helper, not the calling test.
  void open_selection(CaptureMode mode = CaptureMode::Screenshot) {
    shell();
    press(mode);
    ASSERT_EQ(overlays().size(), 2u);
    shell().clear_records();
  }
  // The label is used twice: as the window the call comes from and as the `label` argument of the
  // command.
  qel::shell::HeadlessShell::ReplyRecord submit(const std::string& label, json rect) {
    return call(label, "overlay_submit", {{"label", label}, {"rect", std::move(rect)}});
  }
};

TEST_F(Submit, AScreenshotGoesToTheClipboardAndBecomesTheLatest) {
  open_selection();
  auto reply = submit("overlay-1", {{"x", 100}, {"y", 50}, {"w", 300}, {"h", 200}});
  ASSERT_TRUE(reply.ok) << reply.error();
  EXPECT_EQ(reply.json, "null");
  EXPECT_EQ(clipboard_->image_width_px(), 300u);
  EXPECT_EQ(clipboard_->image_height_px(), 200u);
  // The rectangle is relative to its own overlay, while the expected pixels are taken from the
  // whole desktop. The second screen begins at x = 1920, so x = 100 on overlay-1 is desktop column
  // 2020.
  EXPECT_EQ(clipboard_->image_rgba(), screen_pixels(1920 + 100, 50, 300, 200));
  // The windows need not be gone when the reply arrives, so their closing is waited for before the
  // captures are checked.
  ASSERT_TRUE(wait_for([&] { return overlays().empty(); }));
  EXPECT_TRUE(state().captures.get().empty());

  auto latest = call("main", "latest_screenshot");
  ASSERT_TRUE(latest.ok);
  json v = latest.value();
  EXPECT_EQ(v["width"], 300);
  EXPECT_EQ(v["height"], 200);
  // Decoding the PNG and comparing pixels shows that the page receives the same crop as the
  // clipboard, whatever bytes the encoder chose.
  auto png = core::decode_png(base64_decode(v["png"].get<std::string>()));
  ASSERT_TRUE(png);
  EXPECT_EQ(std::vector<std::uint8_t>(png->pixels().begin(), png->pixels().end()),
            screen_pixels(1920 + 100, 50, 300, 200));
  auto shot = state().latest_image.get();
  ASSERT_TRUE(shot);
  // The stored image keeps the PNG both raw and as base64; the two must describe the same bytes.
  EXPECT_EQ(base64_decode(*shot->png_base64), *shot->png);

  auto pills = shell().events_named("toast-msg");
  ASSERT_EQ(pills.size(), 1u);
  EXPECT_EQ(pills[0].payload["text"], "截图已复制到剪贴板");
}

// The width 1e12 first saturates to the uint32 maximum and is then cut at the frame's edge,
// leaving 1920 columns. The height of 10 fits and stays as it is.
TEST_F(Submit, ARectangleStickingOutIsCutToTheFrame) {
  open_selection();
  ASSERT_TRUE(submit("overlay-0", {{"x", 0}, {"y", 0}, {"w", 1e12}, {"h", 10}}).ok);
  EXPECT_EQ(clipboard_->image_width_px(), 1920u);
  EXPECT_EQ(clipboard_->image_height_px(), 10u);
  EXPECT_EQ(clipboard_->image_rgba(), screen_pixels(0, 0, 1920, 10));
}

// The first two cases are empty after rounding: a height of 0.4 becomes 0 and a width of -20
// becomes 0. The others have a size but miss the image: -500 + 400 ends at -100, and the frame's
// last column and row are 1919 and 1079, so a start at 1920 or 1080 is already outside.
TEST_F(Submit, AnEmptySelectionFailsAndKeepsTheSelectionOpen) {
  const json empties[] = {
      {{"x", 10.5}, {"y", -0.5}, {"w", 99.5}, {"h", 0.4}},
      {{"x", 10}, {"y", 10}, {"w", -20}, {"h", 20}},
      json::array({-500, 0, 400, 100}),  // wholly left of the image
      json::array({1920, 0, 5, 5}),      // wholly beyond its right edge
      json::array({0, 1080, 5, 5}),
  };
  open_selection();
  // The same overlay can be submitted again and again because a refused rectangle leaves its
  // capture in place; otherwise the second round would answer "capture expired".
  for (const auto& rect : empties) {
    SCOPED_TRACE(rect.dump());
    EXPECT_EQ(submit("overlay-0", rect).error(),
              "selection is empty or fully outside the captured image");
  }
  EXPECT_EQ(overlays().size(), 2u);
  EXPECT_EQ(state().captures.get().size(), 2u);
  EXPECT_EQ(clipboard_->set_count(), 0);
  EXPECT_FALSE(state().latest_image.get());
}

// A label that never had a capture and one whose capture was dismissed get the same answer.
TEST_F(Submit, ASubmitAfterTheCaptureEndedHasExpired) {
  open_selection();
  EXPECT_EQ(submit("overlay-9", json::array({0, 0, 10, 10})).error(), "capture expired");
  ASSERT_TRUE(call("overlay-0", "overlay_dismiss").ok);
  EXPECT_EQ(submit("overlay-0", json::array({0, 0, 10, 10})).error(), "capture expired");
}

TEST_F(Submit, AFailingClipboardStillKeepsTheScreenshot) {
  clipboard_->set_outcome(os::FakeClipboard::Outcome::Fail);
  open_selection();
  // The command still succeeds: the clipboard's failure reaches the user as a warning toast, not
  // as the reply's error, and the success message is not sent.
  auto reply = submit("overlay-0", json::array({0, 0, 40, 30}));
  ASSERT_TRUE(reply.ok) << reply.error();
  ASSERT_TRUE(wait_for([&] { return overlays().empty(); }));
  EXPECT_EQ(toasts(), std::vector<std::string>{"warn 截图已就绪，但复制到剪贴板失败：clipboard "
                                               "set_image failed: clipboard is not available"});
  EXPECT_TRUE(shell().events_named("toast-msg").empty());
  auto latest = call("main", "latest_screenshot").value();
  EXPECT_EQ(latest["width"], 40);
  EXPECT_EQ(latest["height"], 30);
}

TEST_F(Submit, AFailedEncodingLeavesTheClipboardAlone) {
  open_selection();
  // Wider than the encoder takes (libpng's limit is a million pixels a row): the crop works, its
  // PNG does not.
  constexpr std::uint32_t kWidth = 1'000'001;
  auto frame = core::RgbaImage::from_pixels(kWidth, 1, std::vector<std::uint8_t>(kWidth * 4, 7));
  ASSERT_TRUE(frame);
  // The frame is swapped after the selection has opened, so the capture itself is an ordinary one.
  // `at` is used because the entry must exist already; it throws for an unknown label instead of
  // adding one.
  state().captures.with([&](auto& map) {
    map.at("overlay-0").frame = std::make_shared<const core::RgbaImage>(std::move(*frame));
  });
  auto reply = submit("overlay-0", json::array({0, 0, kWidth, 1}));
  ASSERT_FALSE(reply.ok);
  EXPECT_TRUE(reply.error().starts_with("crop failed: ")) << reply.error();
  // A failed encoding must leave no trace: no clipboard write, no latest image, no message, and
  // both overlays with their captures still there for another try.
  EXPECT_EQ(clipboard_->set_count(), 0);
  EXPECT_FALSE(state().latest_image.get());
  EXPECT_EQ(overlays().size(), 2u);
  EXPECT_EQ(state().captures.get().size(), 2u);
  EXPECT_TRUE(toasts().empty());
  EXPECT_TRUE(shell().events_named("toast-msg").empty());
}

TEST_F(Submit, AScrollingModeClosesTheSelectionEvenWhenTheSessionIsRefused) {
  open_selection(CaptureMode::Screenshot);
  // The stored mode counts, not the one the capture started with.
  ASSERT_TRUE(call("overlay-0", "overlay_set_mode", {{"mode", "scroll_screenshot"}}).ok);
  // A stop flag that is set, even to false, marks a scrolling session as running; an empty pointer
  // means there is none.
  state().scroll_stop.set(std::make_shared<std::atomic<bool>>(false));  // one runs already
  EXPECT_EQ(submit("overlay-0", json::array({10, 10, 200, 100})).error(), "已有滚动截图正在进行");
  // Unlike an empty rectangle, this refusal does end the capture: windows and captures go although
  // the reply is an error.
  ASSERT_TRUE(wait_for([&] { return overlays().empty(); }));
  EXPECT_TRUE(state().captures.get().empty());
  EXPECT_EQ(clipboard_->set_count(), 0);
  EXPECT_FALSE(state().latest_image.get());
}

}  // namespace
}  // namespace qel::app::testing
