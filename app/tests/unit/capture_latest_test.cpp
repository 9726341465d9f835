// The latest screenshot: the panel's reply, saving, and the preview window's commands.
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "capture_fixture.hpp"

namespace qel::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads a file whole and in binary, so it can be compared byte for byte with what was saved. A
// path that cannot be opened gives an empty vector, which then fails the comparison with the
// expected bytes.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Adds the two things these commands look for, a stored screenshot and a window labelled
// "preview". Each is put in place separately, so a test can leave one out and see which error the
// command picks.
class Latest : public CaptureFixture {
 protected:
  // A 300x200 screenshot as the region submit leaves it.
  LatestScreenshot put_screenshot() {
    auto png = core::encode_png(core::RgbaImage::filled(300, 200, 10, 20, 30));
    LatestScreenshot shot;
    // Encode to base64 before the next line moves the bytes out of png; the other way round the
    // text would be made from an emptied vector.
    shot.png_base64 = std::make_shared<const std::string>(base64_encode(*png));
    shot.png = std::make_shared<const std::vector<std::uint8_t>>(std::move(*png));
    shot.width = 300;
    shot.height = 200;
    state().latest_image.set(shot);
    return shot;
  }
  // The window starts hidden, so a later check that it is visible proves that preview_ready showed
  // it. The ASSERT only leaves this helper, not the calling test.
  void open_preview() {
    shell::WindowOptions o;
    o.label = "preview";
    o.page = "preview.html";
    o.visibility = shell::Visibility::Hidden;
    ASSERT_TRUE(shell().create_window(o));
  }
};

TEST_F(Latest, BeforeAnyScreenshotEveryCommandSaysThereIsNone) {
  shell();
  open_preview();
  // Having no screenshot is a normal answer for latest_screenshot, so it replies null, while the
  // commands that need one fail, each with its own message.
  EXPECT_EQ(call("main", "latest_screenshot").json, "null");
  EXPECT_EQ(call("main", "save_latest_screenshot").error(), "没有可保存的截图");
  EXPECT_EQ(call("preview", "preview_init").error(), "没有待预览的截图");
  EXPECT_EQ(call("preview", "preview_copy").error(), "没有待复制的截图");
}

TEST_F(Latest, PreviewInitChecksTheScreenshotBeforeTheWindow) {
  shell();
  // Both the screenshot and the window are missing here, and the screenshot's message wins. Once
  // one is stored, the same call gets as far as the missing window.
  EXPECT_EQ(call("main", "preview_init").error(), "没有待预览的截图");
  put_screenshot();
  EXPECT_EQ(call("main", "preview_init").error(), "预览窗口不存在");
  EXPECT_EQ(call("main", "preview_ready").error(), "预览窗口不存在");
}

TEST_F(Latest, ThePreviewIsSentShownCopiedAndDiscarded) {
  shell();
  auto shot = put_screenshot();
  // Compared as raw text, not as parsed JSON, so the key order png, width, height is fixed too.
  EXPECT_EQ(call("main", "latest_screenshot").json,
            R"({"png":")" + *shot.png_base64 + R"(","width":300,"height":200})");
  open_preview();
  shell().clear_records();
  EXPECT_EQ(call("preview", "preview_init").json, "null");
  // The reply to preview_init does not prove that the event is out yet, so wait for it before
  // counting.
  ASSERT_TRUE(wait_for([&] { return !shell().events_named("preview-init").empty(); }));
  auto sent = shell().events_named("preview-init");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, std::optional<std::string>("preview"));
  EXPECT_EQ(sent[0].payload, (json{{"png", *shot.png_base64}}));

  EXPECT_TRUE(call("preview", "preview_ready").ok);
  EXPECT_TRUE(shell().window("preview")->visible);
  EXPECT_TRUE(shell().window("preview")->focused);

  EXPECT_TRUE(call("preview", "preview_copy").ok);
  EXPECT_EQ(clipboard_->image_width_px(), 300u);
  // The stored image is a PNG, so equal pixels show that it was decoded again without loss before
  // reaching the clipboard.
  EXPECT_EQ(clipboard_->image_rgba(), core::RgbaImage::filled(300, 200, 10, 20, 30).take_pixels());

  EXPECT_TRUE(call("preview", "preview_discard").ok);
  ASSERT_TRUE(wait_for([&] { return !shell().window("preview"); }));
  EXPECT_EQ(call("main", "latest_screenshot").json, "null");
  EXPECT_TRUE(call("main", "preview_discard").ok);  // nothing left: still null
}

TEST_F(Latest, ACopyThatTheClipboardRefusesIsItsMessageAlone) {
  shell();
  put_screenshot();
  clipboard_->set_outcome(os::FakeClipboard::Outcome::Fail);
  EXPECT_EQ(call("main", "preview_copy").error(), "clipboard set_image failed");
}

// The two saves may fall in the same second or in two; the names must differ either way, by
// counter or by time stamp. The next test fixes the second to pin the exact names.
TEST_F(Latest, TheSaveGoesToPicturesAndNeverOverwrites) {
  shell();
  auto shot = put_screenshot();
  auto first = call("main", "save_latest_screenshot");
  auto second = call("main", "save_latest_screenshot");
  ASSERT_TRUE(first.ok) << first.error();
  ASSERT_TRUE(second.ok) << second.error();
  const fs::path a = first.value().get<std::string>();
  const fs::path b = second.value().get<std::string>();
  EXPECT_NE(a, b);
  for (const auto& p : {a, b}) {
    EXPECT_EQ(p.parent_path(), dir_ / "Pictures" / "QEL");
    EXPECT_EQ(file_bytes(p), *shot.png);
  }
  EXPECT_TRUE(a.filename().string().starts_with("qel-screenshot-"));
}

TEST(SaveScreenshotFile, SavesOfOneSecondGetACounterBeforeTheExtension) {
  char tmpl[] = "/tmp/qel-save-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::time_t now = 1767225599;  // one fixed second
  std::tm local{};
  // The expected stamp is built in local time from the same fixed second, so the test holds in
  // whatever time zone it runs.
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string stem = std::string("qel-screenshot-") + stamp;

  std::vector<std::string> names;
  for (std::uint8_t i = 0; i < 3; ++i) {
    const std::vector<std::uint8_t> bytes{i, i, i};
    auto saved = save_screenshot_file(dir, bytes, now);
    ASSERT_TRUE(saved) << saved.error();
    names.push_back(saved->filename().string());
    EXPECT_EQ(file_bytes(*saved), bytes);
  }
  // The first save keeps the bare stem and the counter starts at 2, so three saves end in ".png",
  // "-2.png" and "-3.png".
  EXPECT_EQ(names, (std::vector<std::string>{stem + ".png", stem + "-2.png", stem + "-3.png"}));

  // A file where the folder should be: the folder cannot be made.
  std::ofstream(dir / "blocked") << "x";
  auto blocked = save_screenshot_file(dir / "blocked", std::vector<std::uint8_t>{1}, now);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("无法创建保存目录：")) << blocked.error();
  fs::remove_all(dir);
}

TEST_F(Latest, WithoutPicturesTheSaveGoesToDocumentsAndWithoutBothItFails) {
  services_.folders = std::make_shared<os::FakeFolders>(std::nullopt, dir_ / "Documents");
  shell();
  put_screenshot();
  auto saved = call("main", "save_latest_screenshot");
  ASSERT_TRUE(saved.ok) << saved.error();
  EXPECT_EQ(fs::path(saved.value().get<std::string>()).parent_path(), dir_ / "Documents" / "QEL");

  // Fixture teardown and setup are run by hand to start over within one test, so the screenshot
  // has to be stored again below.
  TearDown();
  SetUp();
  services_.folders = std::make_shared<os::FakeFolders>(std::nullopt, std::nullopt);
  shell();
  put_screenshot();
  EXPECT_TRUE(call("main", "save_latest_screenshot").error().starts_with("无法确定图片保存目录："));
}

}  // namespace
}  // namespace qel::app::testing
