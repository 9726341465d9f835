// The built-in engine in the application: line conversion, banding of tall images, the engine
// lock's fault rule and the failures before recognition (decoding, model folder, download).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/ocr/glint_engine.hpp"
#include "qel/core/png.hpp"

// ONNX Runtime keeps allocations of its own until exit; the leak checker ignores that library.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\nleak:libtesseract.so\n";
}

namespace qel::app {
namespace {

namespace fs = std::filesystem;

// Only the vertical positions vary. All four corners get x 0, so a centre computed from the quad
// can depend on nothing but the four ys.
glintocr::OcrItem item(std::string text, std::array<float, 4> ys) {
  glintocr::OcrItem it;
  it.text = std::move(text);
  for (std::size_t i = 0; i < 4; ++i) it.quad[i] = {0.0f, ys[i]};
  return it;
}

// Six items go in and four lines come out, in input order. U+3000 and U+2003 are Unicode spaces
// outside ASCII, so trimming that knew only ASCII blanks would leave the first text untrimmed and
// keep the second item. Only the ends are trimmed: "a  b" keeps both inner spaces.
TEST(OcrGlintLines, TrimmedTextsAndCentres) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<glintocr::OcrItem> items{
      item("  Hello world\u3000", {10, 10, 30, 30}),
      item(" \t\n\u2003", {0, 0, 5, 5}),  // blank: dropped
      item("", {0, 0, 5, 5}),
      item("a  b", {nan, 40, 20, nan}),  // NaN corners ignored
      item("x", {nan, nan, nan, nan}),   // no finite smallest value: 0
      item("y", {-inf, 3, 4, 5}),
  };
  const auto lines = to_recognized_lines(items);
  // Asserted rather than expected, because the checks below index up to lines[3].
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "Hello world");
  // Halfway between the top edge 10 and the bottom edge 30. For "a  b" the two usable corners 20
  // and 40 give 30 in the same way.
  EXPECT_FLOAT_EQ(lines[0].y, 20.0f);
  EXPECT_EQ(lines[1].text, "a  b");
  EXPECT_FLOAT_EQ(lines[1].y, 30.0f);
  EXPECT_EQ(lines[2].text, "x");
  EXPECT_FLOAT_EQ(lines[2].y, 0.0f);
  EXPECT_EQ(lines[3].text, "y");
  // The smallest value here is minus infinity, which would make the centre infinite too, so it
  // falls back to 0 although 3, 4 and 5 are finite.
  EXPECT_FLOAT_EQ(lines[3].y, 0.0f);
}

// A stand-in engine over a tall page: it "sees" every line whose centre lies inside the band
// it is given (so lines in an overlap are seen twice), and records the bands.
struct PageRecognizer {
  struct Line {
    std::string text;
    float centre;
  };
  std::vector<Line> page;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bands;  // top, height
  // Zero-based number of the call that fails. The default -1 matches no call, since the count
  // minus one starts at 0.
  int fail_at_call = -1;

  // The returned function holds a pointer to this object, so the object must outlive it and must
  // not be moved meanwhile. Use a fresh PageRecognizer for each image, because the bands recorded
  // so far also serve as the call counter.
  LineRecognizer fn() {
    return [this](const glintocr::RgbImage& band)
               -> std::expected<std::vector<RecognizedLine>, std::string> {
      // The function receives only the pixels, not their position, so the top row is worked out
      // from the number of earlier calls. The first call gives 0 and the second 1620. This holds
      // only while bands are handed over one at a time, from top to bottom.
      const auto top = static_cast<std::uint32_t>(bands.size()) * kGlintBandStepPx;
      // Recorded before the failure check, so a failing call is counted as well.
      bands.emplace_back(top, band.height);
      if (static_cast<int>(bands.size()) - 1 == fail_at_call)
        return std::unexpected(std::string("GlintOCR 识别失败：x"));
      std::vector<RecognizedLine> seen;
      for (const auto& l : page) {
        // Answers are relative to the band, as a real engine would give them. A line at 1710 is
        // reported at 1710 by the first band and at 90 by the second, and the caller has to add
        // the top back to tell that they are the same line.
        const float y = l.centre - static_cast<float>(top);
        if (y >= 0.0f && y < static_cast<float>(band.height)) seen.push_back({l.text, y});
      }
      return seen;
    };
  }
};

TEST(OcrGlintBands, WholeImageUpTo1800RowsThenOverlappingBands) {
  struct Case {
    std::uint32_t height;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bands;
  };
  // Bands start 1620 rows apart and are at most 1800 high, so neighbours share 180 rows. One row
  // over the limit already needs a second band of 1801 - 1620 = 181 rows. At 3420 the second band
  // ends exactly on the last row (1620 + 1800), so no third band may follow, while 3600 leaves
  // 3600 - 3240 = 360 rows for one.
  const Case cases[] = {
      {1800, {{0, 1800}}},
      {1801, {{0, 1800}, {1620, 181}}},
      {3600, {{0, 1800}, {1620, 1800}, {3240, 360}}},
      {3420, {{0, 1800}, {1620, 1800}}},
  };
  for (const auto& c : cases) {
    PageRecognizer engine;
    auto out = recognize_in_bands(glintocr::RgbImage::black(4, c.height), engine.fn());
    ASSERT_TRUE(out);
    EXPECT_EQ(engine.bands, c.bands) << c.height;
  }
}

// 5000 rows make bands at 0, 1620 and 3240. Each seam is cut in the middle of its overlap: 1620 to
// 1800 gives 1710, and 3240 to 3420 gives 3330. A line counts for the band whose window holds its
// centre, with the lower edge included and the upper one excluded.
TEST(OcrGlintBands, EachLineOnceAcrossSeams) {
  PageRecognizer engine;
  // Every 37 rows over 5000 rows, plus lines exactly on the window edges of the second band.
  for (int i = 0; i * 37 + 20 < 5000; ++i) {
    engine.page.push_back({"line " + std::to_string(i), static_cast<float>(i * 37 + 20)});
  }
  engine.page.push_back({"at 1710", 1710.0f});  // window of band 1 is [1710, 3330)
  engine.page.push_back({"at 3330", 3330.0f});  // belongs to band 2
  std::vector<std::string> want;
  for (const auto& l : engine.page) want.push_back(l.text);
  auto out = recognize_in_bands(glintocr::RgbImage::black(4, 5000), engine.fn());
  ASSERT_TRUE(out);
  // Band by band; within a band in the engine's order.
  std::vector<std::string> sorted_out = *out, sorted_want = want;
  std::sort(sorted_out.begin(), sorted_out.end());
  std::sort(sorted_want.begin(), sorted_want.end());
  EXPECT_EQ(sorted_out, sorted_want);
  const auto pos = [&](const std::string& t) {
    return std::find(out->begin(), out->end(), t) - out->begin();
  };
  EXPECT_LT(pos("line 45"), pos("at 1710"));  // 1685: band 0 comes first
  EXPECT_LT(pos("at 1710"), pos("line 90"));  // 3350: band 2 comes last
  EXPECT_LT(pos("line 90"), pos("at 3330")) << "band 2 in the engine's order";
}

// 4000 rows would take three bands. The second call fails, so the third is never made, and the
// line already read from the first band is given up instead of being returned as a partial result.
TEST(OcrGlintBands, AnErrorInAnyBandEndsTheCall) {
  PageRecognizer engine;
  engine.page.push_back({"first", 100.0f});
  engine.fail_at_call = 1;
  auto out = recognize_in_bands(glintocr::RgbImage::black(4, 4000), engine.fn());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "GlintOCR 识别失败：x");
  EXPECT_EQ(engine.bands.size(), 2u);
}

TEST(OcrGlintLock, AFaultFailsThatCallOnlyAndLeavesTheLockFree) {
  std::mutex lock;
  auto faulted = run_with_engine_lock(lock, []() -> OcrLines { throw std::runtime_error("boom"); });
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error(), "GlintOCR 识别失败：boom");
  // This succeeds only if the exception path released the mutex. It has to be unlocked again at
  // once, or the next run_with_engine_lock would wait for this very thread.
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
  auto next =
      run_with_engine_lock(lock, []() -> OcrLines { return std::vector<std::string>{"ok"}; });
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, std::vector<std::string>{"ok"});
}

class OcrGlintFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qel-ocr-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failed cleanup there instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::vector<std::uint8_t> small_png() {
    return *core::encode_png(core::RgbaImage::filled(40, 20, 255, 255, 255));
  }
  fs::path dir_;
};

TEST_F(OcrGlintFolder, AnUndecodableImageFailsBeforeAnyModelWork) {
  const std::vector<std::uint8_t> junk{'G', 'I', 'F', '8'};
  auto out = run_glintocr(junk, dir_ / "models");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("无法解码截图：")) << out.error();
  // The missing folder shows the order of steps: the image is decoded before the model folder is
  // created.
  EXPECT_FALSE(fs::exists(dir_ / "models"));
}

TEST_F(OcrGlintFolder, AFolderThatCannotBeCreated) {
  // A regular file stands where a parent folder is needed, so creating "models" beneath it fails
  // whatever rights the test runs with.
  std::ofstream(dir_ / "file") << "x";
  auto out = run_glintocr(small_png(), dir_ / "file" / "models");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("无法创建 OCR 模型目录：")) << out.error();
}

// A loopback port nobody listens on.
int refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind picks a free one. getsockname then reads back which port it
  // was, and closing the socket leaves nothing there to accept a connection.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// An unset or empty QEL_DEPS_DIR falls back to ".deps" four levels above this source file, which
// is the folder that holds app. "models" is appended in both cases.
fs::path pinned_models_dir() {
  const char* deps = std::getenv("QEL_DEPS_DIR");
  return (deps && *deps
              ? fs::path(deps)
              : fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() /
                    ".deps") /
         "models";
}

TEST_F(OcrGlintFolder, AFailedFirstDownloadLeavesNoEngineAndTheNextCallBuildsIt) {
  const fs::path pinned = pinned_models_dir();
  if (!fs::exists(pinned / "ch_PP-OCRv4_rec_infer.onnx"))
    GTEST_SKIP() << "no pinned models at " << pinned;
  // Each test runs in a process of its own, so the hub and the engine slot are this test's.
  ::setenv("QEL_MODEL_HUB", ("http://127.0.0.1:" + std::to_string(refused_port())).c_str(), 1);
  const fs::path models = dir_ / "models";
  auto first = run_glintocr(small_png(), models);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("下载/校验 GlintOCR 模型失败：")) << first.error();

  // copy_file creates no folders and refuses to overwrite, so these copies also show that the
  // failed call left the models folder in place and no file under a final name. The hub still
  // refuses connections, so the second call can succeed only with what is copied here.
  for (const char* f :
       {"ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx", "ppocr_keys_v1.txt"}) {
    fs::copy_file(pinned / f, models / f);
  }
  auto second = run_glintocr(small_png(), models);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->empty());  // a blank image
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(OcrGlintEngine, TwoRegionsAtOnceBothRecognisedByTheOneEngine) {
  const fs::path pinned = pinned_models_dir();
  if (!fs::exists(pinned / "ch_PP-OCRv4_rec_infer.onnx"))
    GTEST_SKIP() << "no pinned models at " << pinned;
  const fs::path data = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() /
                        "ocr_engine/tests/data/ocr";
  const auto en = read_bytes(data / "line_en.png");
  const auto zh = read_bytes(data / "line_zh.png");
  // Each thread writes only its own result, and both are joined before either is read, so the
  // results need no lock.
  OcrLines a, b;
  std::thread first([&] { a = run_glintocr(en, pinned); });
  std::thread second([&] { b = run_glintocr(zh, pinned); });
  first.join();
  second.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // The detector may part a line where its words stand apart.
  std::string joined;
  for (const auto& line : *a) joined += (joined.empty() ? "" : " ") + line;
  EXPECT_EQ(joined, "The quick brown fox jumps over the lazy dog 12345");
  EXPECT_EQ(*b, std::vector<std::string>{"今天天气很好我们一起去公园散步"});
}

}  // namespace
}  // namespace qel::app
