// The transcription configuration: the developer file, the overrides' precedence, the endpoint
// and model rules, the key's sources and its commands.
#include <fstream>

#include "app/dictation/text_rules.hpp"
#include "app/dictation/whisper_config.hpp"
#include "dictation_fixture.hpp"

namespace qel::app {
namespace {

using testing::DictationFixture;

// Blanks go from both ends only, and inner ones stay. A byte that is not valid UTF-8 counts as
// text: it is kept, and the blanks around it are still removed.
TEST(TextRules, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80key\xC2\xA0"), "key");  // ideographic space, NBSP
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                             "x"),
            "\xE2\x80\x8B"
            "x")
      << "ZWSP is no white space";
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
  EXPECT_TRUE(is_blank(" \u3000\t"));
}

TEST(TextRules, ServiceTextsLoseControlCharactersAndAreCapped) {
  // CR, LF, ESC, DEL and the C1 control U+009B are dropped, while the tab stays. Only the ESC of
  // the colour sequence goes, so its printable rest "[31m" remains.
  EXPECT_EQ(clean_service_text("bad\r\nkey\x1b[31m\x7f\xC2\x9B!\tend"), "badkey[31m!\tend");
  // The ellipsis comes on top of the cap: 300 characters are kept and one is added.
  EXPECT_EQ(clean_service_text(std::string(400, 'x'), 300), std::string(300, 'x') + "…");
  EXPECT_EQ(clean_service_text("\xE4\xBD\xA0\xE5\xA5\xBD", 1), "\xE4\xBD\xA0…")
      << "counts characters";
}

// Each line is split at its first equals sign and both halves are trimmed, so "EQ=a=b=c" gives
// "a=b=c". Lines whose first visible character is # and lines without an equals sign are skipped.
TEST(DevEnvFile, ReadsNameValueLinesAndNothingElse) {
  DevOverrides map;
  parse_dev_env(
      "# QEL_WHISPER_KEY=commented\n"
      "   # also=commented\n"
      "no equals sign\n"
      "\n"
      "  QEL_WHISPER_URL  =  http://127.0.0.1:1/base  \r\n"
      "QEL_WHISPER_MODEL=\n"
      "QUOTED=\"a b\"\n"
      "EQ=a=b=c\n"
      "SPACES = inner  blanks stay \n"
      "=nameless\n"
      "QUOTED=second wins",
      map);
  // An empty value is kept as an entry, which matters because a present but empty override differs
  // from a missing one. A repeated name takes its last value, an empty name is accepted, and the
  // last line counts without a line break.
  const DevOverrides expected{{"QEL_WHISPER_URL", "http://127.0.0.1:1/base"},
                              {"QEL_WHISPER_MODEL", ""},
                              {"QUOTED", "second wins"},
                              {"EQ", "a=b=c"},
                              {"SPACES", "inner  blanks stay"},
                              {"", "nameless"}};
  EXPECT_EQ(map, expected);
}

class DevEnvFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-devenv-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"exe", "exe/QEL", "user"}) std::filesystem::create_directories(root_ / d);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const char* folder, const std::string& text) {
    // Binary mode keeps the bytes exactly as given, and the temporary stream closes at the end of
    // the statement, so the file is complete before it is loaded.
    std::ofstream(root_ / folder / "qel-dev.env", std::ios::binary) << text;
  }
  // The order is the precedence, lowest first: a value from a later folder replaces an earlier
  // one.
  std::vector<std::filesystem::path> folders() const {
    return {root_ / "exe", root_ / "exe/QEL", root_ / "user"};
  }
  std::filesystem::path root_;
};

// The model goes through every layer: exe-model, then sub-model, then env-model with its blanks
// trimmed. The key stops at the user folder, since the environment has none.
TEST_F(DevEnvFolders, LaterFoldersWinAndTheEnvironmentWinsOverAllForItsThreeNames) {
  write("exe", "QEL_WHISPER_KEY=exe\nQEL_WHISPER_MODEL=exe-model\nQEL_PLATFORM_BASE=exe-base\n");
  write("exe/QEL", "QEL_WHISPER_MODEL=sub-model\n");
  write("user", "QEL_WHISPER_KEY=user\n");
  std::map<std::string, std::string> env{{"QEL_WHISPER_MODEL", "  env-model "},
                                         {"QEL_WHISPER_URL", "   "},
                                         {"QEL_PLATFORM_BASE", "env-base"}};
  // Keeps an unset variable (nullopt) apart from one that is set but blank, and leaves the real
  // environment out of the test.
  auto reader = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const auto map = load_dev_env(folders(), reader);
  EXPECT_EQ(map.at("QEL_WHISPER_KEY"), "user");
  EXPECT_EQ(map.at("QEL_WHISPER_MODEL"), "env-model");
  EXPECT_FALSE(map.contains("QEL_WHISPER_URL")) << "a blank variable is ignored";
  EXPECT_EQ(map.at("QEL_PLATFORM_BASE"), "exe-base") << "other names come from the files alone";
}

// One bad byte discards all of that file's lines, so the value from the earlier folder survives.
TEST_F(DevEnvFolders, AFileThatIsNotUtf8IsSkippedWhole) {
  write("exe", "QEL_WHISPER_KEY=good\n");
  write("user", "QEL_WHISPER_KEY=bad\xFF\n");
  auto none = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(load_dev_env(folders(), none).at("QEL_WHISPER_KEY"), "good");
}

TEST(WhisperConfigResolution, EndpointAndModelFollowTheirRules) {
  // The address is trimmed, then loses its trailing slashes, then gets the standard path unless
  // something already follows "/v1/". A bare ".../v1" does not qualify and ends up with v1 twice.
  // Blanks are not trimmed again after the slashes: " / / " becomes "/ /", then "/ ", and the path
  // is appended to that, whereas " /// " shrinks to nothing and takes the built-in address.
  struct Case {
    std::optional<std::string> url_override;
    std::string setting;
    std::string endpoint;
  };
  const std::string builtin = std::string(kDefaultVoiceBaseUrl) + "/v1/audio/transcriptions";
  const Case cases[] = {
      {std::nullopt, "https://x.example", "https://x.example/v1/audio/transcriptions"},
      {std::nullopt, "  https://x.example///  ", "https://x.example/v1/audio/transcriptions"},
      {std::nullopt, "https://x.example/v1", "https://x.example/v1/v1/audio/transcriptions"},
      {std::nullopt, "https://x.example/v1/audio/transcriptions/",
       "https://x.example/v1/audio/transcriptions"},
      {std::nullopt, "https://x.example/v1/custom", "https://x.example/v1/custom"},
      {std::nullopt, "", builtin},
      {std::nullopt, " /// ", builtin},
      {std::nullopt, " / / ", "/ /v1/audio/transcriptions"},
      {std::string(""), "https://ignored.example", builtin},
      {std::string("http://127.0.0.1:9"), "https://ignored.example",
       "http://127.0.0.1:9/v1/audio/transcriptions"},
  };
  for (const auto& c : cases) {
    DevOverrides map;
    // The entry is made only when the case has an override. An empty one still hides the setting
    // and leads to the built-in address.
    if (c.url_override) map["QEL_WHISPER_URL"] = *c.url_override;
    Settings s;
    s.voice_base_url = c.setting;
    EXPECT_EQ(resolve_whisper_config(map, "k", s).endpoint, c.endpoint) << "[" << c.setting << "]";
  }

  // A blank setting gives the default model, but any other is used untouched, blanks included. An
  // empty override also gives the default and does not fall back to the setting.
  struct ModelCase {
    std::optional<std::string> model_override;
    std::string setting;
    std::string model;
  };
  const ModelCase models[] = {
      {std::nullopt, "my-model", "my-model"},
      {std::nullopt, "  ", "Systran/faster-whisper-small"},
      {std::nullopt, " spaced ", " spaced "},
      {std::string(""), "my-model", "Systran/faster-whisper-small"},
      {std::string("over"), "my-model", "over"},
  };
  for (const auto& c : models) {
    DevOverrides map;
    if (c.model_override) map["QEL_WHISPER_MODEL"] = *c.model_override;
    Settings s;
    s.voice_model = c.setting;
    EXPECT_EQ(resolve_whisper_config(map, "k", s).model, c.model) << "[" << c.setting << "]";
  }
}

class KeyTest : public DictationFixture {};

// Presence in the map decides the source, not the content: an empty override is returned as an
// empty key, while an empty stored key counts as none. A key with a line break is refused
// outright, and a refused override does not fall back to the store. Tabs are allowed, and stored
// blanks are returned as they are.
TEST_F(KeyTest, TheKeyComesFromTheOverridesWhateverTheyHoldElseFromTheStore) {
  struct Case {
    const char* name;
    std::optional<std::string> override_key;
    std::optional<std::string> stored;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
      {"stored", std::nullopt, "sk-stored", "sk-stored"},
      {"stored with blanks", std::nullopt, " sk-b ", " sk-b "},
      {"stored empty", std::nullopt, "", std::nullopt},
      {"override wins", "sk-over", "sk-stored", "sk-over"},
      {"empty override counts", "", "sk-stored", ""},
      {"override with a line break", "sk-a\r\nX-Evil: 1", "sk-stored", std::nullopt},
      {"stored with a line break", std::nullopt, "sk-a\nb", std::nullopt},
      {"tab is allowed", std::nullopt, "sk\ta", "sk\ta"},
  };
  for (const auto& c : cases) {
    // A new store for each case, so that "nothing" and the later cases never see a key left by
    // another.
    qel::os::MemoryCredentialStore store;
    if (c.stored) {
      ASSERT_TRUE(store.write("kestrune-qel", "whisper-key", *c.stored));
    }
    DevOverrides map;
    if (c.override_key) map["QEL_WHISPER_KEY"] = *c.override_key;
    EXPECT_EQ(read_whisper_key(map, &store), c.key) << c.name;
  }
  qel::os::MemoryCredentialStore broken;
  broken.fail_with("store unavailable");
  // A store that cannot be read looks the same to the caller as one without a key.
  EXPECT_EQ(read_whisper_key(DevOverrides{}, &broken), std::nullopt);
}

TEST_F(KeyTest, TheEnvironmentKeyIsReadAfreshAtEveryUse) {
  // The app is started before the variable is set, so a key cached at start would make the next
  // reads fail.
  start_dictation_app(false);
  EXPECT_FALSE(read_whisper_key(shell_));
  ::setenv("QEL_WHISPER_KEY", "  sk-env  ", 1);
  // A key from the environment is trimmed, unlike one taken from the store.
  EXPECT_EQ(read_whisper_key(shell_), "sk-env");
  auto config = load_whisper_config(shell_, state().settings.get());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->endpoint, service_.endpoint());
  EXPECT_EQ(config->model, testing::kTestModel);
  ::setenv("QEL_WHISPER_KEY",
           "sk\x01"
           "bad",
           1);
  // The literal above is split because "bad" consists of hex digits, which would otherwise be read
  // as part of the \x01 escape.
  EXPECT_FALSE(read_whisper_key(shell_)) << "refused, not passed into a header";
  EXPECT_EQ(diag_text().find("sk\x01"), std::string::npos) << "the refused key is not logged";
  ::unsetenv("QEL_WHISPER_KEY");
}

// The file is written after the app has started and is still honoured, so it is read when the
// configuration is loaded.
TEST_F(KeyTest, TheDeveloperFileInTheUserFolderOverridesTheSettings) {
  start_dictation_app(false);
  // The stream does not create folders; without this the file would silently not be written.
  std::filesystem::create_directories(config_dir());
  std::ofstream(config_dir() / "qel-dev.env")
      << "QEL_WHISPER_KEY=sk-file\nQEL_WHISPER_MODEL=file-model\n";
  auto config = load_whisper_config(shell_, state().settings.get());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->key, "sk-file");
  EXPECT_EQ(config->model, "file-model");
  EXPECT_EQ(config_value(shell_, "QEL_WHISPER_MODEL"), "file-model");
  // A name that no source defines gives no value, which differs from an empty string.
  EXPECT_EQ(config_value(shell_, "UNKNOWN"), std::nullopt);
}

TEST_F(KeyTest, SaveStoresTheTrimmedKeyAndClearRemovesIt) {
  auto& shell = start_dictation_app(false);
  struct Case {
    std::string key;
    std::optional<std::string> stored;
    std::optional<std::string> read;
  };
  // Saving only blanks does not remove the entry: it stores an empty string, which then reads as
  // no key.
  const Case cases[] = {
      {"  sk-new \n", "sk-new", "sk-new"},
      {"   ", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto reply = shell.invoke("main", "voice_key_save", {{"key", c.key}});
    ASSERT_TRUE(reply && reply->ok) << (reply ? reply->json : "no reply");
    EXPECT_EQ(reply->json, "null");
    // The star unwraps the store's result and leaves the optional key, so an empty entry and a
    // missing one stay distinguishable.
    EXPECT_EQ(*store_->read("kestrune-qel", "whisper-key"), c.stored);
    EXPECT_EQ(read_whisper_key(shell_), c.read);
  }
  // Trimming comes before the check, so the line break at the end of "sk-new" was accepted above,
  // while this one inside the key is refused.
  auto refused = shell.invoke("main", "voice_key_save", {{"key", "sk\r\nX: y"}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error(), "the key holds control characters and was not saved");

  for (int i = 0; i < 2; ++i) {  // the second clear finds nothing and still answers null
    auto cleared = shell.invoke("main", "voice_key_clear");
    ASSERT_TRUE(cleared && cleared->ok);
    EXPECT_EQ(cleared->json, "null");
    EXPECT_EQ(*store_->read("kestrune-qel", "whisper-key"), std::nullopt);
  }

  // From here on the store fails. Saving passes the store's message on unchanged, because the user
  // must learn that the key was not kept.
  store_->fail_with("credential store write failed");
  auto failed = shell.invoke("main", "voice_key_save", {{"key", "sk"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error(), "credential store write failed");
  auto cleared = shell.invoke("main", "voice_key_clear");
  ASSERT_TRUE(cleared && cleared->ok) << "clear ignores every failure";
}

}  // namespace
}  // namespace qel::app
