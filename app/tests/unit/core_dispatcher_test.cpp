/*
 * Sends commands to a headless shell the way a page would and compares the replies, mostly text
 * for text. The table test reads the command table directly and needs no shell. The others start
 * one through the fixture, except the fault test, which skips the start so that the handlers find
 * no application state. Together they cover bad arguments, unknown names, a plain successful reply
 * and a handler that fails.
 */
#include <map>

#include "app/core/settings.hpp"
#include "core_fixture.hpp"

namespace qel::app::testing {
namespace {

using nlohmann::json;

class Dispatcher : public CoreFixture {};

TEST_F(Dispatcher, TableHasTheThirtyOneCommandsAndWhereTheyRun) {
  const std::map<std::string, Runs> expected = {
      {"settings_get", Runs::Inline},
      {"settings_save", Runs::Task},
      {"startup_cancel", Runs::Inline},
      {"close_window", Runs::Task},
      {"result_copy", Runs::Task},
      {"start_capture", Runs::Task},
      {"overlay_init", Runs::Inline},
      {"overlay_set_mode", Runs::Inline},
      {"overlay_ready", Runs::Task},
      {"overlay_painted", Runs::Task},
      {"overlay_submit", Runs::Task},
      {"overlay_dismiss", Runs::Task},
      {"latest_screenshot", Runs::Inline},
      {"save_latest_screenshot", Runs::Task},
      {"preview_init", Runs::Inline},
      {"preview_ready", Runs::Task},
      {"preview_copy", Runs::Task},
      {"preview_discard", Runs::Task},
      {"dictate_toggle", Runs::Task},
      {"dictate_toggle_from_panel", Runs::Task},
      {"dictate_cancel", Runs::Task},
      {"dictation_available", Runs::Task},
      {"dictation_result_get", Runs::Inline},
      {"dictation_result_copy", Runs::Task},
      {"voice_key_save", Runs::Inline},
      {"voice_key_clear", Runs::Inline},
      {"platform_status", Runs::Task},
      {"platform_sign_in", Runs::Task},
      {"platform_sign_in_cancel", Runs::Inline},
      {"platform_sign_out", Runs::Task},
      {"platform_open_portal", Runs::Inline},
  };
  // Collecting the table into a map makes its order irrelevant. A command that is missing, added
  // or moved between Inline and Task makes the maps differ, so a change to the table needs the
  // same change in the list above.
  std::map<std::string, Runs> got;
  for (const auto& c : command_table()) got[std::string(c.name)] = c.runs;
  EXPECT_EQ(got, expected);
}

// Each text names the argument and the command, then the reason. An array payload has no keys, so
// `["main"]` counts as a missing `label`. For a nested value the outer argument is named: a bad
// `auto_paste` is reported under `settings`. No capture is open here, so the `overlay_submit`
// cases also show that arguments are checked before the capture is looked up; otherwise the answer
// would be "capture expired".
TEST_F(Dispatcher, ArgumentErrorsCarryTheExactTexts) {
  auto& shell = started_shell();
  const struct {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"overlay_init", json::object(),
       "invalid args `label` for command `overlay_init`: command overlay_init missing required key "
       "label"},
      {"voice_key_save", json{{"key", 5}},
       "invalid args `key` for command `voice_key_save`: invalid type: integer `5`, expected a "
       "string"},
      {"close_window", json{{"label", nullptr}},
       "invalid args `label` for command `close_window`: invalid type: null, expected a string"},
      {"result_copy", json{{"text", 1.5}},
       "invalid args `text` for command `result_copy`: invalid type: floating point `1.5`, "
       "expected a string"},
      {"dictation_result_copy", json{{"text", true}},
       "invalid args `text` for command `dictation_result_copy`: invalid type: boolean `true`, "
       "expected a string"},
      {"overlay_set_mode", json{{"mode", json::array()}},
       "invalid args `mode` for command `overlay_set_mode`: invalid type: sequence, expected a "
       "string"},
      {"start_capture", json::object(),
       "invalid args `mode` for command `start_capture`: command start_capture missing required "
       "key mode"},
      {"overlay_init", json::array({"main"}),
       "invalid args `label` for command `overlay_init`: command overlay_init missing required key "
       "label"},
      {"settings_save", json::object(),
       "invalid args `settings` for command `settings_save`: command settings_save missing "
       "required key settings"},
      {"settings_save", json{{"settings", 5}},
       "invalid args `settings` for command `settings_save`: invalid type: integer `5`, expected "
       "struct Settings"},
      {"settings_save", json{{"settings", {{"auto_paste", "yes"}}}},
       "invalid args `settings` for command `settings_save`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"overlay_submit", json{{"label", "overlay-0"}, {"rect", "x"}},
       "invalid args `rect` for command `overlay_submit`: invalid type: string \"x\", expected "
       "struct RectPayload"},
      {"overlay_submit", json{{"label", "overlay-0"}, {"rect", {{"x", 1}, {"y", 2}, {"w", 3}}}},
       "invalid args `rect` for command `overlay_submit`: missing field `h`"},
  };
  for (const auto& c : cases) {
    auto reply = shell.invoke("main", c.command, c.args);
    // An empty reply means the call was never answered, which is a different failure from an error
    // reply and has to stop the test before `reply` is used.
    ASSERT_TRUE(reply) << c.command << " was not answered";
    EXPECT_FALSE(reply->ok) << c.command;
    EXPECT_EQ(reply->error(), c.error);
  }
}

// A raw byte payload cannot be searched for keys, so the error speaks of the payload's kind and
// not of a missing key.
TEST_F(Dispatcher, BytesPayloadIsAnArgumentError) {
  auto& shell = started_shell();
  auto reply = shell.invoke_bytes("main", "close_window", {1, 2, 3});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error(),
            "invalid args `label` for command `close_window`: command close_window expected a "
            "value for key label but the IPC call used a bytes payload");
}

// Names are compared exactly: a capital letter, a trailing space or an empty name finds no
// command, and the answer is then the "not found" text.
TEST_F(Dispatcher, UnknownNamesAreLeftToTheShell) {
  auto& shell = started_shell();
  for (const char* name : {"Settings_get", "settings_get ", "", "plugin_x"}) {
    auto reply = shell.invoke("main", name);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error(), std::string("Command ") + name + " not found");
  }
}

TEST_F(Dispatcher, SettingsGetRepliesTheRecordAndIgnoresArguments) {
  auto& shell = started_shell();
  auto reply = shell.invoke("main", "settings_get", json{{"unused", 1}});
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->ok) << reply->json;
  // This compares values only, because nlohmann::json sorts the keys of an object when parsing.
  // The order of the keys shows only in the raw text, which the checks below compare.
  EXPECT_EQ(reply->value(), json::parse(settings_to_compact_json(Settings{})));
  // The keys come in the record's order, not sorted.
  EXPECT_TRUE(reply->json.starts_with(R"({"zoh_base_url":)")) << reply->json;
  EXPECT_EQ(reply->json, settings_to_compact_json(Settings{}));
}

TEST_F(Dispatcher, AFaultInATaskIsLoggedAndAnswered) {
  // No setup step: AppState is missing, which is fatal for the handler that asks for it.
  auto& shell = make_shell();
  // The arguments are valid on purpose, so the call gets past argument checking and fails in the
  // handler when it asks for the state.
  auto reply = shell.invoke("main", "settings_save",
                            json{{"settings", json::parse(settings_to_compact_json(Settings{}))}});
  ASSERT_TRUE(reply) << "the page's promise was left pending";
  EXPECT_EQ(reply->error(), "internal error in command settings_save");
  // The page gets just a general message with the command's name; the cause goes to the
  // diagnostics log.
  EXPECT_NE(diag_text().find("panic    state not managed"), std::string::npos) << diag_text();
  // The runtime goes on serving.
  auto again = shell.invoke("main", "settings_get");
  // `settings_save` runs as a task and `settings_get` inline, so the two calls show that a fault
  // on either path becomes an error reply.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->error(), "internal error in command settings_get");
}

}  // namespace
}  // namespace qel::app::testing
