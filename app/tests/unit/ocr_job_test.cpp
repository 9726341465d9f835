// The OCR job and engine choice with stand-in engines: which engine answers for each preference,
// the first-use notice, and what reaches the clipboard, the result window and the toasts.
#include "app/ocr/ocr_job.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/core/app_state.hpp"
#include "desk_fixture.hpp"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using Lines = std::expected<std::vector<std::string>, std::string>;

Lines lines(std::vector<std::string> l) { return l; }
Lines error(std::string e) { return std::unexpected(std::move(e)); }

struct Calls {
  std::mutex mutex;
  std::vector<std::string> order;
  void add(std::string name) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(name));
  }
  // Returns a copy, so the caller compares it without holding the lock.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return order;
  }
};

// Both functions ignore the image and give the same scripted answer on every call. They capture
// the answers and the shared pointer by value, so the engines stay usable after this function
// returns.
OcrEngines engines(Lines glint, Lines native, std::shared_ptr<Calls> calls) {
  return OcrEngines{
      [glint, calls](std::span<const std::uint8_t>, const fs::path&) {
        calls->add("glint");
        return glint;
      },
      [native, calls](std::span<const std::uint8_t>) {
        calls->add("native");
        return native;
      },
  };
}

TEST(OcrChoice, EachPreferenceAsked) {
  using P = OcrEnginePreference;
  struct Case {
    P preference;
    Lines glint, native;
    std::vector<std::string> asked;
    Lines want;
  };
  // A preference for one engine is final: its error or empty result is the answer and the other
  // engine is not asked. Auto goes on to the native engine after an error and also after an empty
  // result, and then returns what the native engine says. The first engine's error survives only
  // when both fail, as the first half of the combined message.
  const Case cases[] = {
      {P::Native, lines({"g"}), lines({"n"}), {"native"}, lines({"n"})},
      {P::Native, lines({"g"}), error("e2"), {"native"}, error("e2")},
      {P::Glint, error("e1"), lines({"n"}), {"glint"}, error("e1")},
      {P::Glint, lines({}), lines({"n"}), {"glint"}, lines({})},
      {P::Auto, lines({"g1", "g2"}), lines({"n"}), {"glint"}, lines({"g1", "g2"})},
      {P::Auto, lines({}), lines({"n"}), {"glint", "native"}, lines({"n"})},
      {P::Auto, lines({}), error("e2"), {"glint", "native"}, error("e2")},  // alone, not combined
      {P::Auto, error("e1"), lines({"n"}), {"glint", "native"}, lines({"n"})},
      {P::Auto, error("e1"), lines({}), {"glint", "native"}, lines({})},
      {P::Auto,
       error("e1"),
       error("e2"),
       {"glint", "native"},
       error("GlintOCR 失败：e1；系统 OCR 失败：e2")},
  };
  for (const auto& c : cases) {
    // A new record for each case, or the names from earlier cases would still be in the order
    // compared below.
    auto calls = std::make_shared<Calls>();
    const std::vector<std::uint8_t> png{1, 2, 3};
    // Two expected values are equal only if both hold a value or both hold an error, so an empty
    // success is never mistaken for a failure.
    EXPECT_EQ(
        recognize_text_with(png, c.preference, "/nonexistent", engines(c.glint, c.native, calls)),
        c.want);
    EXPECT_EQ(calls->get(), c.asked);
  }
}

TEST(OcrChoice, TheFallBackIsLogged) {
  // Must exist before the call, so that the line is captured when it is written.
  testing::LogCapture log("qel_lib::ocr");
  auto calls = std::make_shared<Calls>();
  const std::vector<std::uint8_t> png{1};
  // The native engine finds nothing, yet the call succeeds, because an empty list is a valid
  // answer. The log line is then the only trace of the first engine's error.
  ASSERT_TRUE(recognize_text_with(png, OcrEnginePreference::Auto, {},
                                  engines(error("no models"), lines({}), calls)));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"GlintOCR unavailable, used native OCR: no models"});
}

class OcrFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-ocr-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(OcrFolder, TheNoticeLooksOnlyForAnEntry) {
  using P = OcrEnginePreference;
  EXPECT_FALSE(needs_model_notice(P::Native, dir_ / "missing"));
  // The check only looks: asking about a missing folder must not create it.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_TRUE(needs_model_notice(P::Auto, dir_ / "missing"));
  EXPECT_TRUE(needs_model_notice(P::Glint, dir_ / "missing"));
  fs::create_directory(dir_ / "empty");
  EXPECT_TRUE(needs_model_notice(P::Auto, dir_ / "empty"));
  for (const char* entry : {".glintocr-model-cache.lock", "ch_PP-OCRv4_det_infer.onnx.part"}) {
    fs::create_directory(dir_ / entry);
    // An empty file is enough to silence the notice. Neither entry is one of the three model
    // files, so the check does not ask whether the models are complete.
    std::ofstream(dir_ / entry / entry) << "";
    EXPECT_FALSE(needs_model_notice(P::Glint, dir_ / entry)) << entry;
  }
  std::ofstream(dir_ / "file") << "";
  EXPECT_TRUE(needs_model_notice(P::Auto, dir_ / "file"));  // not a folder: cannot be listed
}

class OcrJob : public testing::DeskTest {
 protected:
  void SetUp() override {
    // The base class comes first here, since use() works on the app, and first in TearDown as
    // well, so the folder is removed only after the desk has been taken down.
    DeskTest::SetUp();
    char tmpl[] = "/tmp/qel-ocr-job-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    DeskTest::TearDown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A fresh AppState with this model folder and preference.
  void use(fs::path models_dir, OcrEnginePreference preference) {
    // Taken out first so that the test's app carries only the new state, which lets a test call
    // this once for each of its cases.
    unregister_app_state(app);
    AppStateInit init;
    init.models_dir = std::move(models_dir);
    init.settings.ocr_engine = preference;
    init.settings.auto_paste = true;  // the job never types, whatever this says
    register_app_state(app, std::make_shared<AppState>(std::move(init)));
  }

  // Level and message of each toast in the order they were sent. at() throws on a missing key, so
  // a toast without either field makes the test fail.
  std::vector<std::pair<std::string, std::string>> toasts() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : shell->events_named("qel-toast")) {
      out.emplace_back(e.payload.at("level").get<std::string>(),
                       e.payload.at("message").get<std::string>());
    }
    return out;
  }

  // One entry in the folder is enough to keep the first-use notice away, so the toasts seen
  // afterwards come from the job's outcome alone. Calling it again just rewrites the same file.
  fs::path seeded_folder() {
    fs::create_directories(dir_ / "models");
    std::ofstream(dir_ / "models" / "ppocr_keys_v1.txt") << "a\n";
    return dir_ / "models";
  }

  fs::path dir_;
};

TEST_F(OcrJob, LinesGoToTheClipboardAndTheResultWindowAndAreNeverTyped) {
  use(seeded_folder(), OcrEnginePreference::Auto);
  auto calls = std::make_shared<Calls>();
  run_ocr_job_with(app, {1, 2},
                   engines(lines({"first", "<b>second</b>", "third"}), lines({}), calls));
  // The result is waited for, not read straight after the call, because the job may finish later
  // than run_ocr_job_with returns. Once this holds, front() below has an event to return.
  ASSERT_TRUE(wait_for([&] { return !shell->events_named("result-init").empty(); }));
  // Lines are joined with a newline between them and none at the end. The markup in the second
  // line arrives unchanged in both places, so it is not escaped on the way.
  EXPECT_EQ(clipboard->text(), "first\n<b>second</b>\nthird");
  const auto init = shell->events_named("result-init").front().payload;
  EXPECT_EQ(init.at("text"), "first\n<b>second</b>\nthird");
  EXPECT_EQ(init.at("pasted"), false);
  EXPECT_TRUE(shell->window("result").has_value());
  EXPECT_TRUE(input->calls().empty());
  EXPECT_TRUE(toasts().empty());
}

TEST_F(OcrJob, OutcomesThatBecomeToasts) {
  struct Case {
    const char* name;
    OcrEngines engines;
    std::pair<std::string, std::string> toast;
  };
  auto calls = std::make_shared<Calls>();
  const OcrEngines throwing{[](std::span<const std::uint8_t>, const fs::path&) -> Lines {
                              throw std::runtime_error("engine fault");
                            },
                            [](std::span<const std::uint8_t>) { return lines({}); }};
  const Case cases[] = {
      {"empty", engines(lines({}), lines({}), calls), {"info", "未识别到文字"}},
      {"error",
       engines(error("e1"), error("e2"), calls),
       {"error", "OCR 失败：GlintOCR 失败：e1；系统 OCR 失败：e2"}},
      {"fault", throwing, {"error", "OCR 失败：engine fault"}},
  };
  for (const auto& c : cases) {
    // Drops the toast of the previous case, which would otherwise end the wait at once and be
    // compared as this case's result.
    shell->clear_records();
    use(seeded_folder(), OcrEnginePreference::Auto);
    run_ocr_job_with(app, {1}, c.engines);
    ASSERT_TRUE(wait_for([&] { return !toasts().empty(); })) << c.name;
    EXPECT_EQ(toasts(), (std::vector<std::pair<std::string, std::string>>{c.toast})) << c.name;
    // Counts writes instead of looking at the text, so writing an empty string would be noticed
    // too.
    EXPECT_EQ(clipboard->set_count(), 0) << c.name;
    EXPECT_FALSE(shell->window("result").has_value()) << c.name;
  }
}

TEST_F(OcrJob, TheFirstUseNoticeComesBeforeRecognition) {
  struct Case {
    OcrEnginePreference preference;
    bool seeded;
    bool notice;
  };
  const Case cases[] = {{OcrEnginePreference::Auto, false, true},
                        {OcrEnginePreference::Glint, false, true},
                        {OcrEnginePreference::Glint, true, false},
                        {OcrEnginePreference::Native, false, false}};
  for (const auto& c : cases) {
    shell->clear_records();
    // The third case fills this folder, so it has to go before the fourth, which expects it to be
    // missing at the start and at the end.
    fs::remove_all(dir_ / "models");
    use(c.seeded ? seeded_folder() : dir_ / "models", c.preference);
    // -1 means that no engine has run yet. 0 cannot serve for that, since it is the right count
    // when there is no notice. It is atomic because the engine may set it on another thread while
    // the test polls it.
    std::atomic<int> toasts_when_recognising{-1};
    // Counts the toasts at the moment an engine is called. A notice sent only after recognition
    // had begun would leave 0 here where 1 is expected.
    auto at_recognition = [&] { toasts_when_recognising = static_cast<int>(toasts().size()); };
    const OcrEngines probe{[&](std::span<const std::uint8_t>, const fs::path&) {
                             at_recognition();
                             return lines({"x"});
                           },
                           [&](std::span<const std::uint8_t>) {
                             at_recognition();
                             return lines({"x"});
                           }};
    run_ocr_job_with(app, {1}, probe);
    // The probe refers to locals of this pass through the loop, so the wait must last until the
    // engine has run and its text has reached the clipboard.
    ASSERT_TRUE(wait_for([&] { return clipboard->text() == "x" && toasts_when_recognising >= 0; }));
    EXPECT_EQ(toasts_when_recognising, c.notice ? 1 : 0);
    if (c.notice) {
      EXPECT_EQ(toasts().front(),
                (std::pair<std::string, std::string>{"info", std::string(kModelNoticeText)}));
    }
    EXPECT_FALSE(c.preference == OcrEnginePreference::Native && fs::exists(dir_ / "models"));
    // Without this the next case would find the old "x" and stop waiting as soon as its engine was
    // called, before its own text arrived.
    clipboard->set_text("");
  }
}

}  // namespace
}  // namespace qel::app
