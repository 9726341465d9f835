#include "app/core/settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace qel::app {
namespace {

namespace fs = std::filesystem;

std::string default_file_text() {
  return std::string("{\n") +
         "  \"zoh_base_url\": \"" + std::string(kDefaultPlatformBaseUrl) + "\",\n" +
         "  \"zoh_email\": \"\",\n"
         "  \"dictation_language\": null,\n"
         "  \"ui_language\": \"zh-CN\",\n"
         "  \"hotkeys\": {\n"
         "    \"dictate\": \"Alt+D\",\n"
         "    \"screenshot\": \"Alt+S\",\n"
         "    \"ocr\": \"Alt+O\",\n"
         "    \"scroll_screenshot\": \"Alt+Shift+S\",\n"
         "    \"scroll_ocr\": \"Alt+Shift+O\"\n"
         "  },\n"
         "  \"auto_paste\": true,\n"
         "  \"show_panel_on_start\": true,\n"
         "  \"voice_base_url\": \"" + std::string(kDefaultVoiceBaseUrl) + "\",\n" +
         "  \"voice_model\": \"Systran/faster-whisper-small\",\n"
         "  \"voice_prompt\": null,\n"
         "  \"auto_start\": false,\n"
         "  \"ocr_engine\": \"auto\",\n"
         "  \"global_mouse_gestures\": {\n"
         "    \"scroll_screenshot\": false,\n"
         "    \"scroll_ocr\": false\n"
         "  }\n"
         "}";
}

TEST(SettingsWriter, DefaultFileTextIsTheExactLayout) {
  EXPECT_EQ(settings_to_pretty_json(Settings{}), default_file_text());
}

TEST(SettingsWriter, CompactFormHasNoWhitespaceOutsideStrings) {
  std::string compact = settings_to_compact_json(Settings{});
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  EXPECT_TRUE(compact.starts_with("{\"zoh_base_url\":\""));
  EXPECT_NE(compact.find("\"hotkeys\":{\"dictate\":\"Alt+D\",\"screenshot\""), std::string::npos);
  EXPECT_TRUE(compact.ends_with("\"global_mouse_gestures\":{\"scroll_screenshot\":false,\"scroll_ocr\":false}}"));
  EXPECT_EQ(nlohmann::json::parse(compact), nlohmann::json::parse(default_file_text()));
}

TEST(SettingsWriter, EscapesOnlyWhatJsonRequires) {
  Settings s;
  s.zoh_email = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f") + "é字";
  std::string text = settings_to_compact_json(s);
  EXPECT_NE(text.find(R"("zoh_email":"q\"b\\s/\b\t\n\f\r\u0001\u001f)" "\x7f" "é字\""),
            std::string::npos)
      << text;
}

TEST(SettingsRoundTrip, AnyTextsSurviveWriteAndRead) {
  Settings s;
  s.zoh_base_url = "https://h\"x\\y";
  s.zoh_email = std::string("ctl\x02\x1b\n", 6) + "ñ😀";
  s.dictation_language = "";
  s.ui_language = "fr-FR";
  s.hotkeys.dictate = "";
  s.auto_paste = false;
  s.show_panel_on_start = false;
  s.voice_prompt = "say \"hi\"\t";
  s.auto_start = true;
  s.ocr_engine = OcrEnginePreference::Glint;
  s.global_mouse_gestures = {true, false};
  auto back = parse_settings(settings_to_pretty_json(s));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  auto compact = parse_settings(settings_to_compact_json(s));
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact, s);
}

// Texts the reader takes, with a check of what it kept.
struct Accepted {
  const char* name;
  const char* text;
  Settings expected;
};

Settings with(auto fn) {
  Settings s;
  fn(s);
  return s;
}

TEST(SettingsReader, AcceptsAndCompletesFromDefaults) {
  const Accepted cases[] = {
      {"empty object", "{}", Settings{}},
      {"whitespace around", " \t\r\n{}\n\n  ", Settings{}},
      {"one key", R"({"ui_language":"en-US"})", with([](Settings& s) { s.ui_language = "en-US"; })},
      {"one hotkey", R"({"hotkeys":{"dictate":"Ctrl+1"}})",
       with([](Settings& s) { s.hotkeys.dictate = "Ctrl+1"; })},
      {"empty accelerator kept", R"({"hotkeys":{"dictate":""}})",
       with([](Settings& s) { s.hotkeys.dictate = ""; })},
      {"empty optional text is present", R"({"dictation_language":""})",
       with([](Settings& s) { s.dictation_language = ""; })},
      {"null optional text is absent", R"({"voice_prompt":null})", Settings{}},
      {"unknown keys skipped", R"({"x":{"y":[1,{"z":null}]},"ui_language":"de-DE","w":1})",
       with([](Settings& s) { s.ui_language = "de-DE"; })},
      {"repeated unknown key", R"({"x":1,"x":2})", Settings{}},
      {"repeated key inside an unknown value", R"({"x":{"a":1,"a":2}})", Settings{}},
      {"unknown language kept", R"({"ui_language":"xx-YY"})",
       with([](Settings& s) { s.ui_language = "xx-YY"; })},
      {"gesture missing key false", R"({"global_mouse_gestures":{"scroll_ocr":true}})",
       with([](Settings& s) { s.global_mouse_gestures.scroll_ocr = true; })},
      {"engine native", R"({"ocr_engine":"native"})",
       with([](Settings& s) { s.ocr_engine = OcrEnginePreference::Native; })},
  };
  for (const auto& c : cases) {
    auto got = parse_settings(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

TEST(SettingsReader, RefusesTheWholeText) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"only whitespace", "  \n"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"null", "null"},
      {"string", "\"x\""},
      {"number", "5"},
      {"array form", R"(["https://a"])"},
      {"trailing object", "{} {}"},
      {"trailing character", "{}x"},
      {"comment", "{/* c */}"},
      {"trailing comma", R"({"ui_language":"en-US",})"},
      {"duplicate top-level key", R"({"auto_paste":true,"auto_paste":true})"},
      {"duplicate hotkey", R"({"hotkeys":{"ocr":"Alt+1","ocr":"Alt+2"}})"},
      {"duplicate gesture", R"({"global_mouse_gestures":{"scroll_ocr":true,"scroll_ocr":true}})"},
      {"boolean as string", R"({"auto_paste":"true","ui_language":"en-US"})"},
      {"text as null", R"({"ui_language":null})"},
      {"text as number", R"({"zoh_email":5})"},
      {"engine in capitals", R"({"ocr_engine":"Auto"})"},
      {"engine unknown", R"({"ocr_engine":"tesseract"})"},
      {"engine as object", R"({"ocr_engine":{"auto":null}})"},
      {"hotkeys not an object", R"({"hotkeys":"Alt+D"})"},
      {"hotkey as number", R"({"hotkeys":{"ocr":1}})"},
      {"gesture as number", R"({"global_mouse_gestures":{"scroll_ocr":1}})"},
      {"invalid UTF-8 in a string", "{\"zoh_email\":\"\xff\"}"},
      {"raw control character", "{\"zoh_email\":\"a\x01\"}"},
      {"too deep", R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(parse_settings(text)) << name;
  }
}

TEST(SettingsReader, ValueReaderErrorsNameTheExpectedRecord) {
  const std::pair<nlohmann::json, const char*> cases[] = {
      {nlohmann::json(5), "invalid type: integer `5`, expected struct Settings"},
      {nlohmann::json::array(), "invalid type: sequence, expected struct Settings"},
      {nlohmann::json{{"hotkeys", true}}, "invalid type: boolean `true`, expected struct Hotkeys"},
      {nlohmann::json{{"global_mouse_gestures", "x"}},
       "invalid type: string \"x\", expected struct GlobalMouseGestures"},
      {nlohmann::json{{"ui_language", nullptr}}, "invalid type: null, expected a string"},
      {nlohmann::json{{"auto_start", 1.5}}, "invalid type: floating point `1.5`, expected a boolean"},
      {nlohmann::json{{"ocr_engine", "x"}}, "unknown variant `x`, expected one of `auto`, `native`, `glint`"},
  };
  for (const auto& [value, message] : cases) {
    auto got = settings_from_value(value);
    ASSERT_FALSE(got) << value.dump();
    EXPECT_EQ(got.error().message(), message);
  }
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path dir_;
};

TEST_F(SettingsFile, MissingFileGivesDefaultsAndCreatesNothing) {
  auto loaded = load_settings(dir_);
  EXPECT_EQ(loaded.path, dir_ / "settings.json");
  EXPECT_EQ(loaded.settings, Settings{});
  EXPECT_FALSE(loaded.file_rejected);
  EXPECT_FALSE(fs::exists(loaded.path));
}

TEST_F(SettingsFile, UnresolvedFolderFallsBackToTheCurrentFolder) {
  EXPECT_EQ(load_settings(std::nullopt).path, fs::path(".") / "settings.json");
}

TEST_F(SettingsFile, InvalidFileGivesDefaultsAndIsLeftAlone) {
  write(dir_ / "settings.json", "{\"ui_language\": \"en-US\",}");
  auto loaded = load_settings(dir_);
  EXPECT_EQ(loaded.settings, Settings{});
  EXPECT_TRUE(loaded.file_rejected);
  EXPECT_EQ(read(dir_ / "settings.json"), "{\"ui_language\": \"en-US\",}");
}

TEST_F(SettingsFile, WriteCreatesFoldersAndReplacesWholeFile) {
  fs::path path = dir_ / "a" / "b" / "settings.json";
  ASSERT_TRUE(write_settings_file(path, std::string(5000, 'x')));
  ASSERT_TRUE(write_settings_file(path, "{}"));
  EXPECT_EQ(read(path), "{}");
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(SettingsFile, WriteFailureKeepsTheOldFileAndReportsTheOsError) {
  // A file in place of the folder fails for root too (root ignores folder permissions).
  fs::path blocker = dir_ / "file";
  write(blocker, "x");
  auto r = write_settings_file(blocker / "settings.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(" (os error "), std::string::npos) << r.error().message();
  EXPECT_EQ(read(blocker), "x");
}

TEST_F(SettingsFile, ALinkedFileStaysALink) {
  fs::create_directory(dir_ / "dotfiles");
  write(dir_ / "dotfiles" / "qel.json", "{}");
  fs::create_directory(dir_ / "config");
  fs::create_symlink(dir_ / "dotfiles" / "qel.json", dir_ / "config" / "settings.json");
  ASSERT_TRUE(write_settings_file(dir_ / "config" / "settings.json", "{\"ui_language\": \"de-DE\"}"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "config" / "settings.json"));
  EXPECT_EQ(read(dir_ / "dotfiles" / "qel.json"), "{\"ui_language\": \"de-DE\"}");
}

TEST_F(SettingsFile, RejectedFileIsKeptBesideIt) {
  write(dir_ / "settings.json", "{oops");
  ASSERT_TRUE(preserve_rejected_settings(dir_ / "settings.json"));
  EXPECT_EQ(read(dir_ / "settings.json.invalid"), "{oops");
  fs::remove(dir_ / "settings.json");
  EXPECT_TRUE(preserve_rejected_settings(dir_ / "settings.json"));  // gone meanwhile: nothing to keep
}

}  // namespace
}  // namespace qel::app
