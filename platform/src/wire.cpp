/*
 * Turns request records into JSON text and answer bytes into typed records. Encoders feed an
 * ObjectWriter, which writes members in call order and escapes text through json_string. Parsers
 * have the record reader check the JSON against a RecordSchema and then copy the members out with
 * the small lookup helpers. A completion takes separate steps, because the caller has to look for
 * the pending marker in between: parse_completion_value, is_pending_answer, then
 * decode_native_complete.
 */
#include "qel/platform/wire.hpp"

#include <cstdio>

#include "record_reader.hpp"

namespace qel::platform {
namespace {

using detail::MemberType;
using detail::RecordSchema;
using nlohmann::json;

// The member names in these schemas must match the names looked up further down; changed in one
// place only, a member would come out empty. Nested schemas are held by address, so an inner one
// is defined above its user.
const RecordSchema kNativeStartResponse{
    "struct NativeStartResponse",
    {{"flowId", MemberType::Text}, {"authorizationUrl", MemberType::Text}}};
const RecordSchema kDeviceSessionView{"struct DeviceSessionView",
                                      {{"sessionId", MemberType::Text},
                                       {"deviceName", MemberType::OptionalText},
                                       {"status", MemberType::Text},
                                       {"expiresAt", MemberType::Text}}};
const RecordSchema kDeviceCredentialWire{
    "struct DeviceCredentialWire",
    {{"value", MemberType::Text}, {"audience", MemberType::Text}, {"expiresAt", MemberType::Text}}};
const RecordSchema kSubjectProfileWire{"struct SubjectProfileWire",
                                       {{"email", MemberType::OptionalText}}};
const RecordSchema kSubjectWire{"struct SubjectWire",
                                {{"profile", MemberType::OptionalRecord, &kSubjectProfileWire}}};
const RecordSchema kNativeCompleteResponse{
    "struct NativeCompleteResponse",
    {{"session", MemberType::Record, &kDeviceSessionView},
     {"deviceCredential", MemberType::Record, &kDeviceCredentialWire},
     {"subject", MemberType::OptionalRecord, &kSubjectWire}}};
// An entry may leave out current, which then reads as false.
const RecordSchema kDeviceSessionEntry{
    "struct DeviceSessionEntry", {{"sessionId", MemberType::Text}, {"current", MemberType::Flag}}};
const RecordSchema kDeviceSessionList{"struct DeviceSessionList",
                                      {{"sessions", MemberType::List, &kDeviceSessionEntry}}};
// Both members may be absent, so {} is a valid outcome. One of the wrong type still fails the
// whole answer, even detectedLanguage, which cloud_dictate does not use.
const RecordSchema kDictateOutcome{
    "struct DictateOutcome",
    {{"transcription", MemberType::OptionalText}, {"detectedLanguage", MemberType::OptionalText}}};

// Writes "name":value pairs separated by commas.
class ObjectWriter {
 public:
  void text(std::string_view name, std::string_view value) { raw(name, json_string(value)); }
  // An absent value leaves the member out instead of writing null.
  void optional_text(std::string_view name, const std::optional<std::string>& value) {
    if (value) text(name, *value);
  }
  // The value goes in unescaped, so it must already be JSON: a number or a finished object.
  void raw(std::string_view name, std::string_view value) {
    out_ += first_ ? "{" : ",";
    first_ = false;
    out_ += json_string(name);
    out_ += ':';
    out_ += value;
  }
  // Takes an rvalue because it moves the buffer out and leaves the writer spent. If nothing was
  // written the opening brace is still due, and the result is {}.
  std::string finish() && {
    if (first_) out_ += '{';
    out_ += '}';
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

std::string encode_device(const DeviceDescriptor& device) {
  ObjectWriter w;
  w.optional_text("deviceName", device.device_name);
  w.text("devicePlatform", device.device_platform);
  return std::move(w).finish();
}

// The records come out of the reader checked; these still never throw, whatever they get.
std::string text_of(const json& record, const char* name) {
  if (!record.is_object()) return {};
  auto it = record.find(name);
  if (it == record.end()) return {};
  // get_ptr gives null for a member that is not a string, where get would throw.
  const auto* text = it->get_ptr<const std::string*>();
  return text ? *text : std::string();
}

// Unlike text_of, keeps a missing or null member apart from an empty string.
std::optional<std::string> optional_text_of(const json& record, const char* name) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(name);
  if (it == record.end()) return std::nullopt;
  const auto* text = it->get_ptr<const std::string*>();
  if (!text) return std::nullopt;
  return *text;
}

bool flag_of(const json& record, const char* name) {
  if (!record.is_object()) return false;
  auto it = record.find(name);
  if (it == record.end()) return false;
  const auto* flag = it->get_ptr<const bool*>();
  return flag && *flag;
}

// The result refers into record, which must outlive it. When nothing is found it refers to a
// static null, so a further lookup on it simply finds nothing.
const json& member_of(const json& record, const char* name) {
  static const json kNone;
  if (!record.is_object()) return kNone;
  auto it = record.find(name);
  return it == record.end() ? kNone : *it;
}

NativeCompleteResponse completion_from(const json& r) {
  NativeCompleteResponse out;
  const json& s = member_of(r, "session");
  out.session = {text_of(s, "sessionId"), optional_text_of(s, "deviceName"), text_of(s, "status"),
                 text_of(s, "expiresAt")};
  const json& c = member_of(r, "deviceCredential");
  out.device_credential = {text_of(c, "value"), text_of(c, "audience"), text_of(c, "expiresAt")};
  // Stays empty for a missing subject as well as for a null one; the profile inside is handled the
  // same way.
  if (const json& subject = member_of(r, "subject"); subject.is_object()) {
    SubjectWire wire;
    if (const json& profile = member_of(subject, "profile"); profile.is_object()) {
      wire.profile = SubjectProfileWire{optional_text_of(profile, "email")};
    }
    out.subject = std::move(wire);
  }
  return out;
}

}  // namespace

// Escapes the quote, the backslash and the bytes below 0x20. Everything else passes unchanged,
// multi-byte UTF-8 included, and the text is not checked for valid encoding.
std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative, pass the test for less than
    // 0x20 and be escaped as a control.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          // Holds the six characters of the escape and the terminator; byte 0x01 ends in 0001.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// The order of these calls is the order in the body, which the tests compare as text.
std::string encode(const NativeStartRequest& r) {
  ObjectWriter w;
  w.text("clientId", r.client_id);
  w.text("redirectUri", r.redirect_uri);
  w.text("state", r.state);
  w.text("codeChallenge", r.code_challenge);
  w.text("codeChallengeMethod", r.code_challenge_method);
  w.optional_text("locale", r.locale);
  return std::move(w).finish();
}

std::string encode(const NativeCompleteRequest& r) {
  ObjectWriter w;
  w.text("clientId", r.client_id);
  w.text("redirectUri", r.redirect_uri);
  w.optional_text("flowId", r.flow_id);
  w.text("codeVerifier", r.code_verifier);
  // Already encoded, so it goes in raw; text would turn the object into a quoted string.
  w.raw("device", encode_device(r.device));
  return std::move(w).finish();
}

std::string encode(const DictationAudio& a) {
  ObjectWriter w;
  w.text("audioBase64", a.audio_base64);
  w.text("mimeType", a.mime_type);
  w.text("requestId", a.request_id);
  w.optional_text("language", a.language);
  // Raw again, so that the duration is a JSON number and not a string.
  w.raw("durationMs", std::to_string(a.duration_ms));
  return std::move(w).finish();
}

// Empty if the subject, its profile or the address is absent; the caller cannot tell which.
std::optional<std::string> NativeCompleteResponse::email() const {
  if (!subject || !subject->profile) return std::nullopt;
  return subject->profile->email;
}

Result<NativeStartResponse> parse_native_start(std::string_view bytes) {
  auto r = detail::read_record_text(bytes, kNativeStartResponse);
  if (!r) return std::unexpected(r.error());
  return NativeStartResponse{text_of(*r, "flowId"), text_of(*r, "authorizationUrl")};
}

// Keeps the order of the answer, on which revoke_current_session relies when it takes the first
// current entry.
Result<DeviceSessionList> parse_session_list(std::string_view bytes) {
  auto r = detail::read_record_text(bytes, kDeviceSessionList);
  if (!r) return std::unexpected(r.error());
  DeviceSessionList out;
  if (const json& sessions = member_of(*r, "sessions"); sessions.is_array()) {
    for (const auto& entry : sessions) {
      out.sessions.push_back({text_of(entry, "sessionId"), flag_of(entry, "current")});
    }
  }
  return out;
}

Result<DictateOutcome> parse_dictate_outcome(std::string_view bytes) {
  auto r = detail::read_record_text(bytes, kDictateOutcome);
  if (!r) return std::unexpected(r.error());
  return DictateOutcome{optional_text_of(*r, "transcription"),
                        optional_text_of(*r, "detectedLanguage")};
}

// Works on a value that is already parsed. A leftover status does no harm: {"status":"PENDING"} is
// refused for its missing session.
Result<NativeCompleteResponse> decode_native_complete(json value) {
  auto r = detail::read_record(value, kNativeCompleteResponse, detail::Source::Value);
  if (!r) return std::unexpected(r.error());
  return completion_from(*r);
}

// Only parses; whether the required members are there is left to decode_native_complete, since a
// pending answer lacks them.
Result<json> parse_completion_value(std::string_view bytes) {
  // A body that begins with the UTF-8 byte order mark is refused as not being a JSON value.
  if (bytes.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  qel::StrictJsonOptions options = detail::record_options(kNativeCompleteResponse);
  // Here path leads to the enclosing object, so an empty one means a top-level key. A status
  // deeper down is left to the schema.
  options.unique_member = [](std::span<const qel::JsonPathStep> path, std::string_view key) {
    if (path.empty() && key == "status") return true;
    return detail::is_known_member(kNativeCompleteResponse, path, key);
  };
  // The pending marker is a top-level member the record does not know.
  options.keep = [](std::span<const qel::JsonPathStep> path, qel::JsonStart start) {
    // Here path includes the member itself, hence the size of 1. A scalar status is kept for
    // is_pending_answer; an object or array could not be the marker, so its content is not needed.
    if (path.size() == 1 && !path[0].is_index && path[0].key == "status") {
      return start == qel::JsonStart::scalar ? qel::JsonKeep::whole : qel::JsonKeep::empty;
    }
    return detail::keep_for(kNativeCompleteResponse, path, start);
  };
  return qel::parse_strict_json(bytes, options);
}

// Only the exact string counts, so "PENDING" and true are not pending. The is_string test has to
// precede get_ref, which throws on another type.
bool is_pending_answer(const json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("status");
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == "pending";
}

}  // namespace qel::platform
