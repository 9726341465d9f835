// The account platform's requests, each one blocking call on a client built for it: the native
// sign-in's start and completion poll, the revocation of the device's current session and the
// cloud transcription. A raised CancelToken stops a request within about 50 ms. The device
// credential and the PKCE verifier go into the request only: never into a log or an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "qel/net/cancel.hpp"
#include "qel/platform/client.hpp"
#include "qel/platform/errors.hpp"
#include "qel/platform/wire.hpp"

namespace qel::platform {

inline constexpr std::string_view kClientId = "kestrune-qel";
inline constexpr std::string_view kRedirectUri = "http://127.0.0.1:53682/callback";
inline constexpr std::string_view kCodeChallengeMethod = "S256";
// The device platform the completion request names: the value the platform's contract knows
// for this program, on every system it runs on.
inline constexpr std::string_view kDevicePlatform = "windows";

inline constexpr std::string_view kNativeStartPath = "/v1/identity/auth/native/start";
inline constexpr std::string_view kNativeCompletePath = "/v1/identity/auth/native/complete";
inline constexpr std::string_view kSessionsPath = "/v1/identity/me/sessions";
inline constexpr std::string_view kDictatePath = "/v1/software/me/voice/dictate";
inline constexpr std::string_view kRevokeReason = "user_sign_out";

// The largest answer body read from the identity gateway (records and error bodies alike): the
// platform's records are a few hundred bytes, a long session list a few hundred kilobytes.
inline constexpr std::size_t kRecordBodyLimitBytes = 1u << 20;
// What a transcript may take per second of audio, beyond the record limit: far above speech.
inline constexpr std::size_t kTranscriptBytesPerSecond = 4096;

// The largest cloud transcription answer read for a recording of `duration_ms`.
std::size_t dictate_answer_limit_bytes(std::uint64_t duration_ms);

// The text of the decode failures whose reader text is not shown.
inline constexpr std::string_view kDecodeFailedText = "error decoding response body";
inline constexpr std::string_view kUnsendableCredentialText =
    "the device credential holds characters a request header cannot carry";

// The start request of a flow.
NativeStartRequest native_start_request(std::string_view state, std::string_view challenge,
                                        std::string locale);
// The completion request, the same on every poll.
NativeCompleteRequest native_complete_request(std::string flow_id, std::string verifier);

// POST start: the flow and the page to open.
PlatformResult<NativeStartResponse> start_native_sign_in(const AccountClient& client,
                                                         const NativeStartRequest& request,
                                                         const qel::net::CancelToken* cancel);

// The completion poll's answer: still pending, or the completion. A completion whose credential
// could not be sent later is refused here (Unexpected), so it is never stored.
struct CompletionPending {};
using CompletionAnswer = std::variant<CompletionPending, NativeCompleteResponse>;

PlatformResult<CompletionAnswer> poll_native_complete(const AccountClient& client,
                                                      const NativeCompleteRequest& request,
                                                      const qel::net::CancelToken* cancel);

// GET the device sessions and POST the revocation of the first current one, under `credential`.
// Success also when the platform already refuses the credential (401) or lists no current
// session. Errors: Network (transport) and Unexpected ("session list failed", "revoke failed",
// a session list that cannot be decoded as status 200).
PlatformResult<void> revoke_current_session(const AccountClient& client,
                                            std::string_view credential,
                                            const qel::net::CancelToken* cancel);

// The cloud transcription of one WAV recording; the text as received, empty when the answer has
// none. A credential that cannot be sent is Unauthorized without a request.
PlatformResult<std::string> cloud_dictate(const DomainClient& client, std::string_view credential,
                                          std::span<const std::uint8_t> wav,
                                          const std::optional<std::string>& language,
                                          std::uint64_t duration_ms,
                                          const qel::net::CancelToken* cancel);

// The body of cloud_dictate, with a fresh request id.
DictationAudio dictation_audio(std::span<const std::uint8_t> wav,
                               const std::optional<std::string>& language,
                               std::uint64_t duration_ms);

}  // namespace qel::platform
