// The JSON bodies exchanged with the account platform's identity service and its cloud
// transcription: request records written compactly (members in declaration order, absent
// optional members left out) and answer records read strictly (unknown members skipped, a
// known member twice refused, nothing converted). Decode failures never hold a value.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/error.hpp"

namespace qel::platform {

// ---- requests ----------------------------------------------------------------------------------

struct NativeStartRequest {
  std::string client_id;
  std::string redirect_uri;
  std::string state;
  std::string code_challenge;
  std::string code_challenge_method;
  std::optional<std::string> locale;
};

struct DeviceDescriptor {
  std::optional<std::string> device_name;
  std::string device_platform;
};

// `code_verifier` is a secret: the encoded body goes to the request and nowhere else.
struct NativeCompleteRequest {
  std::string client_id;
  std::string redirect_uri;
  std::optional<std::string> flow_id;
  std::string code_verifier;
  DeviceDescriptor device;
};

// The cloud transcription's body; `audio_base64` is the whole recording.
struct DictationAudio {
  std::string audio_base64;
  std::string mime_type;
  std::string request_id;
  std::optional<std::string> language;
  std::uint64_t duration_ms = 0;
};

std::string encode(const NativeStartRequest& request);
std::string encode(const NativeCompleteRequest& request);
std::string encode(const DictationAudio& audio);

// A JSON string as these bodies write it: '"' and '\' escaped, \b \t \n \f \r, other controls
// below U+0020 as \u00xx (lower case), everything else (the solidus too) as it stands.
std::string json_string(std::string_view text);

// ---- answers -----------------------------------------------------------------------------------

struct NativeStartResponse {
  std::string flow_id;
  std::string authorization_url;
};

struct DeviceSessionView {
  std::string session_id;
  std::optional<std::string> device_name;
  std::string status;
  std::string expires_at;
};

// `value` is the device credential: a secret.
struct DeviceCredentialWire {
  std::string value;
  std::string audience;
  std::string expires_at;
};

struct SubjectProfileWire {
  std::optional<std::string> email;
};

struct SubjectWire {
  std::optional<SubjectProfileWire> profile;
};

struct NativeCompleteResponse {
  DeviceSessionView session;
  DeviceCredentialWire device_credential;
  std::optional<SubjectWire> subject;

  // subject.profile.email, when all three are there.
  std::optional<std::string> email() const;
};

struct DeviceSessionEntry {
  std::string session_id;
  bool current = false;
};

struct DeviceSessionList {
  std::vector<DeviceSessionEntry> sessions;
};

struct DictateOutcome {
  std::optional<std::string> transcription;
  std::optional<std::string> detected_language;
};

// Text readers: the whole body, one value with only space, tab, LF or CR around it.
Result<NativeStartResponse> parse_native_start(std::string_view bytes);
Result<DeviceSessionList> parse_session_list(std::string_view bytes);
Result<DictateOutcome> parse_dictate_outcome(std::string_view bytes);

// The completion answer, already read as one JSON value (the pending answer was recognised on
// it before): "missing field `session`", "invalid type: string, expected a string", ...
Result<NativeCompleteResponse> decode_native_complete(nlohmann::json value);

// The completion body as a generic value: strict (one value, nothing after it, no repeated
// member at the top level that the completion record knows).
Result<nlohmann::json> parse_completion_value(std::string_view bytes);

// The answer's top-level "status" is the string "pending".
bool is_pending_answer(const nlohmann::json& value);

}  // namespace qel::platform
