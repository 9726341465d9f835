// The batch route of a dictation: one recording, as WAV bytes, turned into text by one request
// to the user's own transcription service (or, without a key configuration, the cloud route),
// and the one error type of every dictation transcription.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_types.hpp"
#include "app/core/runtime.hpp"
#include "app/dictation/whisper_config.hpp"
#include "qel/core/error.hpp"
#include "qel/net/http.hpp"

namespace qel::app {

struct DictationError {
  enum class Kind { Unauthorized, Forbidden, Unavailable, Rejected, Network, Http };
  Kind kind = Kind::Network;
  std::string text;          // Unauthorized: empty; Http: the message
  std::uint16_t status = 0;  // Http only

  static DictationError unauthorized() { return {Kind::Unauthorized, {}, 0}; }
  static DictationError network(std::string text) { return {Kind::Network, std::move(text), 0}; }
  static DictationError http(std::string message, std::uint16_t status) {
    return {Kind::Http, std::move(message), status};
  }
  friend bool operator==(const DictationError&, const DictationError&) = default;
};

using TranscriptResult = std::expected<std::string, DictationError>;

// "请求超时": a time limit ran out.
inline constexpr std::string_view kTimedOutText = "请求超时";
inline constexpr long kTranscriptionClientLimitMs = 90'000;

struct WhisperJson {
  std::string text;
};

struct BffErrorBody {
  std::optional<std::string> code;
  std::optional<std::string> message;
  friend bool operator==(const BffErrorBody&, const BffErrorBody&) = default;
};

// {"text": string} with other members ignored; a missing, mistyped or repeated `text`, a body
// that is not one JSON value or trailing content fail with the reader's text.
Result<WhisperJson> parse_whisper_json(std::string_view body);
// {"code", "message"} (strings or null) or the array [code, message].
Result<BffErrorBody> parse_bff_error_body(std::string_view body);
// The string at error.message of any JSON body.
std::optional<std::string> error_message_member(std::string_view body);

// 401 Unauthorized, 403 Forbidden, 422 Rejected, 503 Unavailable, else Http; the text is the
// body's non-empty code, else its message, else empty.
DictationError map_transcription_status(std::uint16_t status,
                                        const std::optional<BffErrorBody>& body);

// What one status and body mean (also the error.message rule for Http).
TranscriptResult read_transcription_answer(std::uint16_t status, std::string_view body);

struct TranscriptionRequest {
  std::optional<WhisperConfig> config;
  std::optional<std::string> credential;  // a copy of the device credential; secret
  std::vector<std::uint8_t> wav;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::uint64_t duration_ms = 0;
};

// The form of the own-key request: file, model, response_format, then language and prompt
// (trimmed) when not blank.
qel::net::MultipartBody transcription_form(const WhisperConfig& config,
                                           std::vector<std::uint8_t> wav,
                                           const std::optional<std::string>& language,
                                           const std::optional<std::string>& prompt);

// The own-key request, blocking: POST with "Authorization: Bearer <key>", a total limit of
// `limit_ms`, stopped within about 50 ms once `cancel` is raised.
TranscriptResult post_transcription(const WhisperConfig& config, qel::net::MultipartBody form,
                                    const qel::net::CancelToken* cancel,
                                    long limit_ms = kTranscriptionClientLimitMs);

// The own key when a configuration is given; else the cloud route for a credential; else
// Unauthorized at once. An abort of the awaiting task raises the request's cancel token, so the
// transfer really stops. Writes no log, never retries.
Task<TranscriptResult> transcribe_recording(AppHandle app, TranscriptionRequest request);

}  // namespace qel::app
