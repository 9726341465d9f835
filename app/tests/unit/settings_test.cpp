/*
 * Checks the settings JSON in both directions and the file that holds it. The writer tests pin the
 * text of both layouts, the reader tests pin what is completed from defaults and what is refused
 * whole, and the fixture tests work on real files in a fresh folder. The file tests meet in the
 * save sequence: when a load reports file_rejected, preserve_rejected_settings must run before
 * write_settings_file, so that the user's old bytes outlive the first save. Settings{} is the
 * yardstick throughout, as it is what a missing key, a missing file and a rejected file all give.
 */
#include "app/core/settings.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

namespace qel::app {
namespace {

namespace fs = std::filesystem;

// The comparison is byte for byte, so key order, the two-space indent and the lack of a final
// newline all count. The two base URLs follow their constants; a change to another default in
// Settings must be repeated here.
std::string default_file_text() {
  return std::string("{\n") + "  \"zoh_base_url\": \"" + std::string(kDefaultPlatformBaseUrl) +
         "\",\n" +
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
         "  \"voice_base_url\": \"" +
         std::string(kDefaultVoiceBaseUrl) + "\",\n" +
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
  EXPECT_TRUE(compact.ends_with(
      "\"global_mouse_gestures\":{\"scroll_screenshot\":false,\"scroll_ocr\":false}}"));
  // nlohmann::json keeps object keys sorted, so this proves equal keys and values but says nothing
  // of their order; the text checks above cover that.
  EXPECT_EQ(nlohmann::json::parse(compact), nlohmann::json::parse(default_file_text()));
}

TEST(SettingsWriter, EscapesOnlyWhatJsonRequires) {
  Settings s;
  s.zoh_email = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f") + "é字";
  std::string text = settings_to_compact_json(s);
  EXPECT_NE(text.find(R"("zoh_email":"q\"b\\s/\b\t\n\f\r\u0001\u001f)"
                      "\x7f"
                      "é字\""),
            std::string::npos)
      << text;
}

TEST(SettingsRoundTrip, AnyTextsSurviveWriteAndRead) {
  Settings s;
  s.zoh_base_url = "https://h\"x\\y";
  s.zoh_email = std::string("ctl\x02\x1b\n", 6) + "ñ😀";
  // An empty optional text differs from an absent one: it has to be written as "" and not as null,
  // or the value read back would not equal s.
  s.dictation_language = "";
  s.ui_language = "fr-FR";
  s.hotkeys.dictate = "";
  s.auto_paste = false;
  s.show_panel_on_start = false;
  s.voice_prompt = "say \"hi\"\t";
  s.auto_start = true;
  s.ocr_engine = OcrEnginePreference::Glint;
  // One true and one false, so that a writer or reader that swapped the two gestures would be
  // caught.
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

// Starts from the defaults and lets fn change one thing, so each expected value also asserts that
// the fields the text did not mention kept their defaults.
Settings with(auto fn) {
  Settings s;
  fn(s);
  return s;
}

TEST(SettingsReader, AcceptsAndCompletesFromDefaults) {
  // Repeated keys pass here only where the reader does not know them, at the top level or inside
  // an unknown value; a repeated known key is refused in the next test.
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
  // One bad part refuses everything: the valid ui_language beside "auto_paste":"true" does not
  // rescue the text. A known key given twice is refused even when both values agree. The last case
  // nests 200 arrays under the unknown key x, so skipped values still count towards the depth
  // limit.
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
  // A braced list of pairs that start with a string becomes a JSON object, so {{"hotkeys", true}}
  // is {"hotkeys":true}. A wrong type for a nested record names that record, not Settings, while a
  // wrong scalar names the plain type it should have been.
  const std::pair<nlohmann::json, const char*> cases[] = {
      {nlohmann::json(5), "invalid type: integer `5`, expected struct Settings"},
      {nlohmann::json::array(), "invalid type: sequence, expected struct Settings"},
      {nlohmann::json{{"hotkeys", true}}, "invalid type: boolean `true`, expected struct Hotkeys"},
      {nlohmann::json{{"global_mouse_gestures", "x"}},
       "invalid type: string \"x\", expected struct GlobalMouseGestures"},
      {nlohmann::json{{"ui_language", nullptr}}, "invalid type: null, expected a string"},
      {nlohmann::json{{"auto_start", 1.5}},
       "invalid type: floating point `1.5`, expected a boolean"},
      {nlohmann::json{{"ocr_engine", "x"}},
       "unknown variant `x`, expected one of `auto`, `native`, `glint`"},
  };
  for (const auto& [value, message] : cases) {
    auto got = settings_from_value(value);
    ASSERT_FALSE(got) << value.dump();
    EXPECT_EQ(got.error().message(), message);
  }
}

// Gives each test its own folder, so no test sees files left by another and the user's real
// settings are never touched.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qel-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Gives an empty string when the file cannot be opened, so a match with non-empty text also
  // proves that the file exists.
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary stream is flushed and closed at the end of the statement, so the call that
  // follows sees the whole text.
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
  // Only the path is compared, because the folder the tests run in may hold anything.
  EXPECT_EQ(load_settings(std::nullopt).path, fs::path(".") / "settings.json");
}

TEST_F(SettingsFile, InvalidFileGivesDefaultsAndIsLeftAlone) {
  // The key itself is readable and only the trailing comma is wrong; the load must neither salvage
  // en-US nor rewrite the file.
  write(dir_ / "settings.json", "{\"ui_language\": \"en-US\",}");
  auto loaded = load_settings(dir_);
  EXPECT_EQ(loaded.settings, Settings{});
  EXPECT_TRUE(loaded.file_rejected);
  EXPECT_EQ(read(dir_ / "settings.json"), "{\"ui_language\": \"en-US\",}");
}

TEST_F(SettingsFile, WriteCreatesFoldersAndReplacesWholeFile) {
  fs::path path = dir_ / "a" / "b" / "settings.json";
  // The folders a and b do not exist yet. Writing 5000 bytes first and 2 bytes next shows that no
  // tail of the longer text remains.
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

// Renaming a temporary file onto settings.json would replace the link with a plain file. The new
// text has to land in the file the link names, so both the link and its target are checked.
TEST_F(SettingsFile, ALinkedFileStaysALink) {
  fs::create_directory(dir_ / "dotfiles");
  write(dir_ / "dotfiles" / "qel.json", "{}");
  fs::create_directory(dir_ / "config");
  fs::create_symlink(dir_ / "dotfiles" / "qel.json", dir_ / "config" / "settings.json");
  ASSERT_TRUE(
      write_settings_file(dir_ / "config" / "settings.json", "{\"ui_language\": \"de-DE\"}"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "config" / "settings.json"));
  EXPECT_EQ(read(dir_ / "dotfiles" / "qel.json"), "{\"ui_language\": \"de-DE\"}");
}

TEST_F(SettingsFile, RejectedFileIsMovedAside) {
  write(dir_ / "settings.json", "{oops");
  ASSERT_TRUE(preserve_rejected_settings(dir_ / "settings.json"));
  EXPECT_EQ(read(dir_ / "settings.json.invalid"), "{oops");
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
  EXPECT_TRUE(
      preserve_rejected_settings(dir_ / "settings.json"));  // gone meanwhile: nothing to keep

  // A linked settings.json keeps its link; the file it names is the one moved aside.
  fs::create_directory(dir_ / "dots");
  write(dir_ / "dots" / "qel.json", "{oops too");
  fs::create_symlink(dir_ / "dots" / "qel.json", dir_ / "settings.json");
  ASSERT_TRUE(preserve_rejected_settings(dir_ / "settings.json"));
  // The new name is built from the target's own name and stays in the target's folder: qel.json
  // becomes qel.json.invalid in dots.
  EXPECT_EQ(read(dir_ / "dots" / "qel.json.invalid"), "{oops too");
  // The link dangles now that its target has moved. is_symlink looks at the link itself, where
  // exists would follow it and give false.
  EXPECT_TRUE(fs::is_symlink(dir_ / "settings.json"));
}

// Runs `body` as a user who really cannot read a mode-000 file. Root reads any file, so as root
// the body runs in a child that drops to an unprivileged user who owns `dir`. Gives the body's
// result (0 for success) or a code of 100 and above when the user could not be switched.
int run_without_root(const fs::path& dir, const std::function<int()>& body) {
  if (::geteuid() != 0) return body();
  constexpr uid_t kNobody = 65534;
  // The child has to create and rename files in this folder, which mkdtemp opened to its owner
  // alone. The files inside keep their owner, so a mode-000 file stays unreadable to the child.
  if (::chown(dir.c_str(), kNobody, kNobody) != 0) return 100;
  const pid_t pid = ::fork();
  if (pid < 0) return 101;
  // A failed gtest check in the child would not reach the parent's results, so the body reports
  // through its return value. Leaving by _exit skips the exit handlers and stream flushes that
  // belong to the parent.
  if (pid == 0) {
    // The user is dropped last, because setgroups and setgid need the privilege that setuid gives
    // up.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(102);
    }
    ::_exit(body());
  }
  int status = 0;
  // A child ended by a signal has no exit code, so it is reported as 103 and not mistaken for a
  // result of the body.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 103;
  // Only the low 8 bits of an exit code survive, so the body's codes must stay below 100 to be
  // told from the ones used here.
  return WEXITSTATUS(status);
}

TEST_F(SettingsFile, AnUnreadableFileIsRejectedAndSurvivesTheFirstSave) {
  const fs::path path = dir_ / "settings.json";
  write(path, "{\"ui_language\": \"en-US\"}");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);  // as after a run under sudo, or a stray chmod
  Settings saved;
  saved.ui_language = "de-DE";

  // As root this runs in a forked child, so changes to captured variables would be lost; only the
  // return code and the files come back.
  const int code = run_without_root(dir_, [&] {
    auto loaded = load_settings(dir_);
    if (!loaded.file_rejected) return 1;
    if (loaded.settings != Settings{}) return 2;
    // What the first save does with a rejected file, then its write.
    if (!preserve_rejected_settings(path)) return 3;
    if (!write_settings_file(path, settings_to_pretty_json(saved))) return 4;
    return 0;
  });
  ASSERT_EQ(code, 0) << "1: not rejected, 2: not defaults, 3: not moved aside, 4: not written";

  ::chmod((dir_ / "settings.json.invalid").c_str(), 0600);
  // The process that moved the file could not read it, so these bytes can only have come through a
  // rename, not a copy.
  EXPECT_EQ(read(dir_ / "settings.json.invalid"), "{\"ui_language\": \"en-US\"}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the new file is the owner's to read and write
  EXPECT_EQ(load_settings(dir_).settings, saved);
}

TEST_F(SettingsFile, ExistingButNotReadableIsRejectedMissingIsNot) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool rejected;
  };
  const Case cases[] = {
      {"a folder in its place", [](const fs::path& p) { fs::create_directory(p); }, true},
      {"a dangling link (the save creates its file)",
       [&](const fs::path& p) { fs::create_symlink(dir_ / "nowhere.json", p); }, false},
      {"no file at all", [](const fs::path&) {}, false},
  };
  // The folder is rebuilt for each case, since create_directory and create_symlink need the name
  // settings.json to be free.
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "cfg");
    fs::create_directory(dir_ / "cfg");
    c.make(dir_ / "cfg" / "settings.json");
    EXPECT_EQ(load_settings(dir_ / "cfg").file_rejected, c.rejected) << c.name;
  }
  // Here the configuration folder is itself a plain file, so nothing can exist below it; that
  // counts as missing, not as rejected.
  write(dir_ / "plain", "");
  EXPECT_FALSE(load_settings(dir_ / "plain").file_rejected);
}

TEST_F(SettingsFile, TheTemporaryOfAKilledSaveIsRemovedAtStart) {
  write(dir_ / "settings.json", "{\"ui_language\": \"en-US\"}");
  // What a save killed after writing and before renaming leaves: its complete temporary file.
  write(dir_ / "settings.json.tmp-Q1w2E3", settings_to_pretty_json(Settings{}));
  // Same suffix but another base name: the cleanup may remove only the temporaries of
  // settings.json.
  write(dir_ / "notes.txt.tmp-Q1w2E3", "not ours");
  auto loaded = load_settings(dir_);
  // The leftover holds the default zh-CN, so en-US shows that it was discarded and not taken as
  // the newer save.
  EXPECT_EQ(loaded.settings.ui_language, "en-US");
  EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp-Q1w2E3"));
  EXPECT_TRUE(fs::exists(dir_ / "notes.txt.tmp-Q1w2E3"));
  EXPECT_EQ(read(dir_ / "settings.json"), "{\"ui_language\": \"en-US\"}");
}

}  // namespace
}  // namespace qel::app
