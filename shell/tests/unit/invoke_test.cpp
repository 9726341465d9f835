/*
 * Covers both ends of a command call: reading arguments out of a request and encoding the single
 * answer. A bridge message is parsed into an id, a command, its arguments and a possible fault,
 * and the `take_` functions then fetch one argument by key or fail with a text naming that key and
 * the command. A reply passes a success flag and JSON text to a sink, which the tests replace with
 * one that records what it receives. The exact error texts are part of what is checked.
 */
#include "qel/shell/invoke.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qel::shell {
namespace {

// Counts the calls as well as keeping the last answer, so a second answer would be noticed.
struct Captured {
  int calls = 0;
  bool ok = false;
  std::string json;
};

// The sink keeps a reference to the record, so the record must outlive the reply. Each test
// declares it first for that reason.
Reply capture(Captured& c) {
  return Reply([&c](bool ok, std::string json) {
    ++c.calls;
    c.ok = ok;
    c.json = std::move(json);
  });
}

// Sets only the command and its arguments. The fault stays unset, and a test that needs one copies
// it in afterwards.
Invoke request(std::string command, nlohmann::json args) {
  Invoke r;
  r.command = std::move(command);
  r.args = std::move(args);
  return r;
}

TEST(TakeString, ReasonsForEveryKindOfValue) {
  using nlohmann::json;
  struct Case {
    json args;
    std::string expected;  // value, or the full error text
    bool ok;
  };
  // An empty string is a proper value and extra keys are ignored. A null value is a wrong type,
  // not a missing key, while arguments that are an array or a bare string count as lacking the
  // key, even when they contain its name.
  const Case cases[] = {
      {{{"key", "abc"}}, "abc", true},
      {{{"key", ""}, {"extra", 1}}, "", true},
      {{{"key", 5}},
       "invalid args `key` for command `voice_key_save`: invalid type: integer `5`, expected a "
       "string",
       false},
      {{{"key", -7}},
       "invalid args `key` for command `voice_key_save`: invalid type: integer `-7`, expected a "
       "string",
       false},
      {{{"key", 1.5}},
       "invalid args `key` for command `voice_key_save`: invalid type: floating point `1.5`, "
       "expected a string",
       false},
      {{{"key", true}},
       "invalid args `key` for command `voice_key_save`: invalid type: boolean `true`, expected a "
       "string",
       false},
      {{{"key", nullptr}},
       "invalid args `key` for command `voice_key_save`: invalid type: null, expected a string",
       false},
      {{{"key", json::array({1})}},
       "invalid args `key` for command `voice_key_save`: invalid type: sequence, expected a string",
       false},
      {{{"key", json::object()}},
       "invalid args `key` for command `voice_key_save`: invalid type: map, expected a string",
       false},
      {json::object(),
       "invalid args `key` for command `voice_key_save`: command voice_key_save missing required "
       "key key",
       false},
      {json::array({"key"}),
       "invalid args `key` for command `voice_key_save`: command voice_key_save missing required "
       "key key",
       false},
      {json("key"),
       "invalid args `key` for command `voice_key_save`: command voice_key_save missing required "
       "key key",
       false},
  };
  for (const auto& c : cases) {
    auto got = take_string(request("voice_key_save", c.args), "key");
    // Has to stop the test on a mismatch: the next line reads the value or the error according to
    // the expected outcome, and reading the one that is absent is undefined.
    ASSERT_EQ(got.has_value(), c.ok) << c.args.dump();
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.expected) << c.args.dump();
  }
}

TEST(TakeValue, BytesPayloadHasNoKeys) {
  Invoke r;
  r.command = "overlay_init";
  // The arguments hold either JSON or raw bytes. Bytes have no keys, so the lookup fails with its
  // own text and not with the one for a missing key.
  r.args = RawPayload{1, 2, 3};
  auto got = take_value(r, "label");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "invalid args `label` for command `overlay_init`: command overlay_init expected a "
            "value for key label "
            "but the IPC call used a bytes payload");
}

TEST(TakeRecord, ReaderReasonBecomesTheArgumentError) {
  // The reader gives only the reason, and `take_record` puts the argument and command names in
  // front. For the string `x` the reason starts with `invalid type: string "x"`.
  std::function<Result<int>(const nlohmann::json&)> reader =
      [](const nlohmann::json& v) -> Result<int> {
    if (!v.is_object())
      return fail("invalid type: " + describe_json(v) + ", expected struct RectPayload");
    return 1;
  };
  auto got = take_record<int>(request("overlay_submit", {{"rect", "x"}}), "rect", reader);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "invalid args `rect` for command `overlay_submit`: invalid type: string \"x\", "
            "expected struct RectPayload");
  // An empty object is enough for this reader, which checks only the kind of value, so its result
  // of 1 comes back unchanged.
  EXPECT_EQ(take_record<int>(request("overlay_submit", {{"rect", nlohmann::json::object()}}),
                             "rect", reader),
            1);
}

// The bridge's message read strictly: a key repeated in the arguments fails the argument it lies
// in (at its top or inside a record), and only when the command asks for that argument.
TEST(BridgeCall, ARepeatedKeyFailsTheArgumentItLiesIn) {
  struct Case {
    const char* message;
    const char* key;       // the argument taken
    const char* expected;  // its value as JSON, or the full error text
    bool ok;
  };
  // In the third row the repeated `x` lies inside `rect`, so the fault belongs to `rect` while the
  // text names `x`.
  const Case cases[] = {
      {R"({"id":1,"cmd":"result_copy","args":{"text":"a"}})", "text", R"("a")", true},
      {R"({"id":1,"cmd":"result_copy","args":{"text":"a","text":"b"}})", "text",
       "invalid args `text` for command `result_copy`: duplicate field `text`", false},
      {R"({"id":1,"cmd":"overlay_submit","args":{"rect":{"x":1,"y":2,"x":3},"label":"o"}})", "rect",
       "invalid args `rect` for command `overlay_submit`: duplicate field `x`", false},
      // An argument no reader asks for may repeat; the others are read as sent.
      {R"({"id":1,"cmd":"result_copy","args":{"extra":1,"extra":2,"text":"a"}})", "text", R"("a")",
       true},
  };
  for (const auto& c : cases) {
    auto call = parse_bridge_call(c.message);
    ASSERT_TRUE(call) << c.message;
    EXPECT_EQ(call->id, 1);
    Invoke r = request(call->command, call->args);
    // A parsed JSON object holds one value for each key, so the repetition can no longer be seen
    // in `args`. Without this copy `take_value` would return a value instead of the error.
    r.args_fault = call->args_fault;
    auto got = take_value(r, c.key);
    ASSERT_EQ(got.has_value(), c.ok) << c.message;
    EXPECT_EQ(c.ok ? got->dump() : got.error().message(), c.expected) << c.message;
  }
}

TEST(BridgeCall, MalformedMessagesAreNoCalls) {
  // The rows repeat a top-level key, give the id as a string, leave out the command, use an array,
  // add text after the object, and send nothing.
  for (const char* message : {
           R"({"id":1,"id":2,"cmd":"settings_get"})",
           R"({"id":1,"cmd":"settings_get","cmd":"settings_save"})",
           R"({"id":1,"cmd":"settings_get","args":{},"args":{}})",
           R"({"id":"1","cmd":"settings_get"})",
           R"({"id":1})",
           R"([1,"settings_get"])",
           R"({"id":1,"cmd":"settings_get"} x)",
           "",
       }) {
    EXPECT_FALSE(parse_bridge_call(message)) << message;
  }
  // The order of the keys does not matter, and absent arguments become an empty object, so later
  // lookups report a missing key in the usual way.
  auto bare = parse_bridge_call(R"({"cmd":"settings_get","id":4})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->command, "settings_get");
  EXPECT_EQ(bare->args, nlohmann::json::object());
  EXPECT_FALSE(bare->args_fault);
}

TEST(ReplyEncoding, CompactJsonAndRawErrorText) {
  using nlohmann::json;
  struct Case {
    json value;
    std::string text;
  };
  // Object keys come out sorted, so `b` then `a` is written as `a` then `b`. The invalid byte `ff`
  // turns into the three bytes of the replacement character.
  const Case cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {"a \"quoted\" text", "\"a \\\"quoted\\\" text\""},
      {json{{"b", 1}, {"a", json::array({1, 2})}}, "{\"a\":[1,2],\"b\":1}"},
      {json("bad \xff utf8"), "\"bad \xEF\xBF\xBD utf8\""},  // replaced, not thrown
  };
  for (const auto& c : cases) {
    Captured got;
    Reply reply = capture(got);
    reply.ok(c.value);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.json, c.text);
  }
  Captured err;
  Reply reply = capture(err);
  // An error travels as a JSON string, so even plain text arrives in quotes.
  reply.err("capture expired");
  EXPECT_FALSE(err.ok);
  EXPECT_EQ(err.json, "\"capture expired\"");
}

TEST(ReplyEncoding, AnswersOnceEvenFromSeveralThreads) {
  Captured got;
  Reply reply = capture(got);
  std::vector<std::thread> threads;
  // Odd threads succeed and even ones fail. Which of them wins is open, so only the number of
  // answers is checked, after all have been joined.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&reply, i] {
      if (i % 2)
        reply.ok(i);
      else
        reply.err("e");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got.calls, 1);
  EXPECT_TRUE(reply.answered());
  // The answered state moves along with the reply, so the send through the new object is dropped
  // and the count stays at 1.
  Reply moved = std::move(reply);
  moved.send(Result<nlohmann::json>(nlohmann::json(1)));
  EXPECT_EQ(got.calls, 1);
}

TEST(ReplyEncoding, SendUsesTheMessageAlone) {
  Captured got;
  Reply reply = capture(got);
  // The inner error is the cause. It stays out of the answer, so the page sees only the outer
  // message.
  reply.send(std::unexpected(Error("clipboard set_text failed", Error("X said no"))));
  EXPECT_EQ(got.json, "\"clipboard set_text failed\"");
}

}  // namespace
}  // namespace qel::shell
