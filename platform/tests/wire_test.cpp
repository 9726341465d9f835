/*
 * Pins the exact JSON text the encoders produce and the exact messages the decoders give back.
 * Encoder tests compare whole strings or their tails, so member order, spacing and left-out
 * members all count. Decoder tests mostly run tables of bodies through one function and compare
 * either the decoded members or the error text, so rewording a message or reordering members
 * breaks them. Completions take two steps: text becomes a JSON value first, and that value is then
 * tested for pending or decoded into a record.
 */
#include "qel/platform/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::platform {
namespace {

using nlohmann::json;

TEST(PlatformWire, StartRequestIsCompactInDeclarationOrder) {
  NativeStartRequest r{"kestrune-qel", "http://127.0.0.1:53682/callback", "st", "ch", "S256",
                       "zh-CN"};
  EXPECT_EQ(encode(r),
            R"({"clientId":"kestrune-qel","redirectUri":"http://127.0.0.1:53682/callback",)"
            R"("state":"st","codeChallenge":"ch","codeChallengeMethod":"S256","locale":"zh-CN"})");
  // An empty string is still a value, so the member is written as "". Only a reset optional drops
  // the member, as the next check shows.
  r.locale = "";
  EXPECT_TRUE(encode(r).ends_with(R"("codeChallengeMethod":"S256","locale":""})"));
  r.locale.reset();
  EXPECT_TRUE(encode(r).ends_with(R"("codeChallengeMethod":"S256"})"));
}

TEST(PlatformWire, CompleteRequestHoldsTheDeviceObject) {
  // The nullopt is the device name, which is why the expected device object starts at
  // devicePlatform.
  NativeCompleteRequest r{
      "kestrune-qel", "http://x/cb", "flow-1", "ver", {std::nullopt, "windows"}};
  EXPECT_EQ(encode(r),
            R"({"clientId":"kestrune-qel","redirectUri":"http://x/cb","flowId":"flow-1",)"
            R"("codeVerifier":"ver","device":{"devicePlatform":"windows"}})");
  // Dropping a member from the middle must leave no stray comma, and a device name set later still
  // goes ahead of devicePlatform.
  r.flow_id.reset();
  r.device.device_name = "desk";
  EXPECT_EQ(encode(r),
            R"({"clientId":"kestrune-qel","redirectUri":"http://x/cb","codeVerifier":"ver",)"
            R"("device":{"deviceName":"desk","devicePlatform":"windows"}})");
}

TEST(PlatformWire, StringsEscapeOnlyWhatJsonNeeds) {
  EXPECT_EQ(json_string(std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f") + "é"),
            "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f" + std::string("é") + "\"");
  // Whatever it holds, the written text reads back as the same string.
  const std::string nasty = std::string("\0\x02 \"}\\u0000", 10);
  // The explicit length keeps the leading NUL, which would otherwise end the string at zero bytes.
  // The backslash before u000 is plain text here, so it must come back as a backslash and not as
  // the start of an escape.
  EXPECT_EQ(json::parse(json_string(nasty)).get<std::string>(), nasty);
}

TEST(PlatformWire, DictationAudioMembers) {
  // The nullopt language is left out between requestId and durationMs, and the duration is written
  // as a bare number.
  DictationAudio a{"UklGRg==", "audio/wav", "qel-abc", std::nullopt, 1500};
  EXPECT_EQ(encode(a), R"({"audioBase64":"UklGRg==","mimeType":"audio/wav","requestId":"qel-abc",)"
                       R"("durationMs":1500})");
  a.language = "";
  EXPECT_TRUE(encode(a).ends_with(R"("requestId":"qel-abc","language":"","durationMs":1500})"));
}

TEST(PlatformWire, StartAnswers) {
  struct Case {
    std::string body;
    std::string error;  // empty: decodes to flow "f" and url "u"
  };
  // A record may come as an object, with unknown members skipped, or as an array in member order.
  // The two array faults differ: ["f"] runs out and reports its length, while ["f","u","x"] has
  // both members filled and fails on what is left over.
  const std::vector<Case> cases = {
      {R"({"flowId":"f","authorizationUrl":"u"})", ""},
      {R"({"extra":{"a":[1,2]},"flowId":"f","authorizationUrl":"u","n":null})", ""},
      {" \t\r\n{\"flowId\":\"f\",\"authorizationUrl\":\"u\"} \t\r\n", ""},
      {R"(["f","u"])", ""},
      {R"(["f"])", "invalid length 1, expected struct NativeStartResponse with 2 elements"},
      {R"(["f","u","x"])", "trailing characters"},
      {R"({"flowId":"f"})", "missing field `authorizationUrl`"},
      {R"({"authorizationUrl":"u"})", "missing field `flowId`"},
      {R"({"flowId":null,"authorizationUrl":"u"})", "invalid type: null, expected a string"},
      {R"({"flowId":7,"authorizationUrl":"u"})", "invalid type: integer, expected a string"},
      {R"({"flowId":"f","flowId":"g","authorizationUrl":"u"})", "duplicate field `flowId`"},
      {"", "EOF while parsing a value"},
      {"  ", "EOF while parsing a value"},
      {"42", "invalid type: integer, expected struct NativeStartResponse"},
  };
  // The ASSERT lines leave the whole test at the first bad row. They have to come before r is
  // dereferenced or its error is read.
  for (const auto& c : cases) {
    auto r = parse_native_start(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().message();
      EXPECT_EQ(r->flow_id, "f");
      EXPECT_EQ(r->authorization_url, "u");
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.error) << c.body;
    }
  }
  // Space, tab, CR and LF may follow the value, as a row above shows, but a vertical tab is not
  // JSON whitespace and counts as trailing text.
  for (std::string trailing : {"{\"flowId\":\"f\",\"authorizationUrl\":\"u\"}x",
                               "{\"flowId\":\"f\",\"authorizationUrl\":\"u\"}\v",
                               "{\"flowId\":\"f\",\"authorizationUrl\":\"u\"}{}"}) {
    EXPECT_FALSE(parse_native_start(trailing)) << trailing;
  }
}

TEST(PlatformWire, SessionLists) {
  // Mixes object and array entries in one list. The current flag is optional and defaults to
  // false, so ["d"] is accepted here, although a one-element start answer is refused for lacking a
  // required member.
  auto two = parse_session_list(
      R"({"sessions":[{"sessionId":"a"},{"sessionId":"b","current":true,"ua":"x"},["c",true],["d"]]})");
  ASSERT_TRUE(two) << two.error().message();
  // Stops here on a wrong count, since the indexing below would otherwise run past the end.
  ASSERT_EQ(two->sessions.size(), 4u);
  EXPECT_FALSE(two->sessions[0].current);
  EXPECT_TRUE(two->sessions[1].current);
  EXPECT_EQ(two->sessions[2].session_id, "c");
  EXPECT_TRUE(two->sessions[2].current);
  EXPECT_FALSE(two->sessions[3].current);
  // An empty list is a valid answer, whereas a null or absent sessions member is an error in the
  // table below.
  auto empty = parse_session_list(R"({"sessions":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->sessions.empty());

  // Leaving out current is fine, but an explicit null is a type error. In [[["a",true,1]]] the
  // outer array is the list record, the next one its sessions and the inner one an entry with one
  // element too many.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"({"sessions":null})", "invalid type: null, expected a sequence"},
      {R"({})", "missing field `sessions`"},
      {R"({"sessions":[{"sessionId":"a","current":null}]})",
       "invalid type: null, expected a boolean"},
      {R"({"sessions":[{"sessionId":"a","current":"true"}]})",
       "invalid type: string, expected a boolean"},
      {R"({"sessions":[{"sessionId":"a","sessionId":"b"}]})", "duplicate field `sessionId`"},
      {R"({"sessions":[[]]})",
       "invalid length 0, expected struct DeviceSessionEntry with 2 elements"},
      {R"([])", "invalid length 0, expected struct DeviceSessionList with 1 element"},
      {R"([[["a",true,1]]])", "trailing characters"},
      {R"({"sessions":[{"current":true}]})", "missing field `sessionId`"},
  };
  for (const auto& [body, error] : failures) {
    auto r = parse_session_list(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message(), error) << body;
  }
  // A duplicate of an unknown member, or of a known name inside an unknown member, is skipped.
  EXPECT_TRUE(parse_session_list(
      R"({"x":1,"x":2,"sessions":[{"sessionId":"a","y":{"current":1,"current":2}}]})"));
  // Positional entries are records too: their known members may not repeat in object form below.
  EXPECT_FALSE(parse_session_list(R"([[{"sessionId":"a","sessionId":"b"}]])"));
}

// Shared by both completion tests. The second one searches error texts for dc_secret, so changing
// that value here means changing it there too.
const char* kCompletion =
    R"({"session":{"sessionId":"s1","status":"active","expiresAt":"2030-01-01T00:00:00Z"},)"
    R"("deviceCredential":{"value":"dc_secret","audience":"qel","expiresAt":"2030-02-01T00:00:00Z"},)"
    R"("subject":{"profile":{"email":"user@example.com"}}})";

TEST(PlatformWire, CompletionDecodes) {
  auto r = decode_native_complete(json::parse(kCompletion));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->session.session_id, "s1");
  EXPECT_EQ(r->device_credential.value, "dc_secret");
  EXPECT_EQ(r->device_credential.expires_at, "2030-02-01T00:00:00Z");
  EXPECT_EQ(r->email(), "user@example.com");

  json base = json::parse(kCompletion);
  // Each of these subjects must decode and simply yield no email. In nlohmann::json, a braced list
  // of pairs that start with a string builds an object, so json{{"profile", nullptr}} is
  // {"profile":null}; real arrays need json::array.
  for (json subject : {json(nullptr), json::object(), json{{"profile", nullptr}},
                       json{{"profile", json::object()}}, json::array(),
                       json{{"profile", {{"email", nullptr}}}}}) {
    json v = base;
    v["subject"] = subject;
    auto d = decode_native_complete(v);
    ASSERT_TRUE(d) << subject.dump() << ": " << d.error().message();
    EXPECT_EQ(d->email(), std::nullopt) << subject.dump();
  }
  json no_subject = base;
  no_subject.erase("subject");
  EXPECT_TRUE(decode_native_complete(no_subject));
  // A leftover status member is ignored like any unknown one, so the decoder does not depend on
  // the caller removing it.
  json still_status = base;
  still_status["status"] = "complete";
  EXPECT_TRUE(decode_native_complete(still_status));
  // The positional order is session, credential, subject. Two elements are enough because the
  // subject comes last and is optional.
  json array_form = json::array({base["session"], base["deviceCredential"]});
  auto positional = decode_native_complete(array_form);
  ASSERT_TRUE(positional);
  EXPECT_FALSE(positional->subject);
}

TEST(PlatformWire, CompletionFailuresNameOnlyKinds) {
  json base = json::parse(kCompletion);
  // Works on a copy, so base stays whole for the other rows.
  auto without = [&](std::initializer_list<const char*> names) {
    json v = base;
    for (auto n : names) v.erase(n);
    return v;
  };
  json bad_expiry = base;
  bad_expiry["deviceCredential"]["expiresAt"] = 17;
  // Puts the secret inside a value of the wrong type, where an error that quoted its input would
  // expose it.
  json secret_kind = base;
  secret_kind["deviceCredential"]["value"] = json::array({"dc_secret"});
  // A positional form that ends at an optional member still owes the required ones after it.
  auto with_session = [&](json session) {
    json v = base;
    v["session"] = std::move(session);
    return v;
  };
  // The reported length is the position where a required member is lacking, not always the array's
  // size. For ["s1"] the optional second member counts as absent, and decoding stops at position
  // 2, giving "invalid length 2" for one element. When both records are missing, session is named
  // first.
  const std::vector<std::pair<json, std::string>> cases = {
      {without({"deviceCredential"}), "missing field `deviceCredential`"},
      {without({"session", "deviceCredential"}), "missing field `session`"},
      {bad_expiry, "invalid type: integer, expected a string"},
      {json("dc_secret"), "invalid type: string, expected struct NativeCompleteResponse"},
      {json::array({base["session"], base["deviceCredential"], nullptr, 1}),
       "invalid length 4, expected fewer elements in array"},
      {json::array({base["session"]}),
       "invalid length 1, expected struct NativeCompleteResponse with 3 elements"},
      {json{{"status", "PENDING"}}, "missing field `session`"},
      {secret_kind, "invalid type: sequence, expected a string"},
      {with_session(json::array({"s1"})),
       "invalid length 2, expected struct DeviceSessionView with 4 elements"},
      {with_session(json::array()),
       "invalid length 0, expected struct DeviceSessionView with 4 elements"},
      {with_session(json::array({"s1", nullptr, "active"})),
       "invalid length 3, expected struct DeviceSessionView with 4 elements"},
      {json::array({json::array({"s1"}), base["deviceCredential"]}),
       "invalid length 2, expected struct DeviceSessionView with 4 elements"},
      {json::array({base["session"], json::array({"dc_secret", "qel"})}),
       "invalid length 2, expected struct DeviceCredentialWire with 3 elements"},
  };
  for (const auto& [value, error] : cases) {
    auto r = decode_native_complete(value);
    ASSERT_FALSE(r) << value.dump();
    EXPECT_EQ(r.error().message(), error) << value.dump();
    // Holds apart from the exact match above, so an expected text edited to include the secret
    // would still fail.
    EXPECT_EQ(r.error().message().find("dc_secret"), std::string::npos);
  }
}

TEST(PlatformWire, PendingIsExactlyTheStringPending) {
  EXPECT_TRUE(is_pending_answer(json{{"status", "pending"}}));
  EXPECT_TRUE(is_pending_answer(json{{"status", "pending"}, {"retryAfter", 2}}));
  // Case, type and shape all matter: an uppercase word, a boolean, a missing member, and an array
  // or bare string holding the right word are all not pending.
  for (json v : {json{{"status", "PENDING"}}, json{{"status", true}}, json::object(),
                 json::array({"pending"}), json("pending")}) {
    EXPECT_FALSE(is_pending_answer(v)) << v.dump();
  }
  // A repeated status must fail while the text is parsed, because the finished JSON value could
  // hold just one of the two and the conflict would be lost.
  EXPECT_FALSE(parse_completion_value(R"({"status":"pending","status":"done"})"));
  EXPECT_FALSE(parse_completion_value(R"({"status":"pending"} x)"));
  EXPECT_TRUE(parse_completion_value(R"({"status":"pending"})"
                                     "\n"));
}

TEST(PlatformWire, DictateOutcomes) {
  struct Case {
    std::string body;
    std::optional<std::string> text;  // nullopt with ok: no transcription
    bool ok;
  };
  // A null or absent transcription is a success without text, and spaces in the text are kept. A
  // detectedLanguage of the wrong type fails the whole answer even though the transcription itself
  // is good.
  const std::vector<Case> cases = {
      {R"({"transcription":"你好","detectedLanguage":"zh"})", "你好", true},
      {R"({"transcription":" spaced "})", " spaced ", true},
      {R"({"transcription":null})", std::nullopt, true},
      {R"({"other":1})", std::nullopt, true},
      {R"({"transcription":"a","detectedLanguage":5})", std::nullopt, false},
      {R"({"transcription":"a","transcription":"b"})", std::nullopt, false},
      {R"({"transcription":"a"} {})", std::nullopt, false},
      {R"(not json)", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = parse_dictate_outcome(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    // For failing rows there is no value to read, so r is dereferenced only when the row expects
    // success.
    if (c.ok) {
      EXPECT_EQ(r->transcription, c.text) << c.body;
    }
  }
}

}  // namespace
}  // namespace qel::platform
