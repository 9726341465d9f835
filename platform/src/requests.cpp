/*
 * Builds and performs the platform's HTTP calls: starting a native sign-in, polling for its
 * completion, revoking the current session and dictating a recording. A call assembles a
 * net::Request, lets the client perform it, and maps a transport failure, a non-2xx status or an
 * unreadable body to a PlatformError; a good body becomes a typed record through the parsers in
 * wire.cpp. Calls that carry a credential check that it can be sent before they build a header.
 * Nothing is kept between calls, so the caller holds the flow id, the verifier and the credential.
 */
#include "qel/platform/requests.hpp"

#include <algorithm>

#include "qel/platform/random.hpp"

namespace qel::platform {
namespace {

namespace net = qel::net;

bool is_success(int status) { return status >= 200 && status <= 299; }

// A 401's body is never read: the answer is known once its head is in, whatever the body does.
bool unless_unauthorized(const net::Response& head) { return head.status != 401; }

// Sets the defaults of the POSTs here; a caller that needs others overwrites the fields
// afterwards, as cloud_dictate does with max_body_bytes and revoke_current_session with on_head.
// The cancel pointer is stored as it is, so the token must live until perform returns.
net::Request post_json(std::string url, std::string body, long limit_ms,
                       const net::CancelToken* cancel) {
  net::Request request;
  request.method = net::Method::post;
  request.url = std::move(url);
  request.body = net::json_body(std::move(body));
  request.total_timeout_ms = limit_ms;
  request.cancel = cancel;
  request.max_body_bytes = kRecordBodyLimitBytes;
  request.on_head = unless_unauthorized;
  return request;
}

// Adds the header without looking at the credential, so callers run is_sendable_credential first;
// a line break in it must not reach a header.
void authorize(net::Request& request, std::string_view credential) {
  request.headers.push_back({"Authorization", "Bearer " + std::string(credential)});
}

// The status of an answer whose body did not come whole, when one had arrived.
std::optional<int> status_of_broken_answer(const net::NetError& error) {
  // Without a status that counts as an answer the caller falls back to a network error.
  if (!is_answered(error)) return std::nullopt;
  return error.http_status;
}

// The status picks the kind and the body, if readable, the text: 403 with {"code":"c"} becomes
// Forbidden with the text "c".
PlatformError error_of_failed_answer(const net::Response& response) {
  return platform_error_from_status(static_cast<std::uint16_t>(response.status),
                                    read_platform_error_body(response));
}

}  // namespace

// The fixed record limit plus an allowance for each second counted, capped at 64 MiB. The division
// rounds down and one is added, so 0 ms counts as 1 second and 60000 ms as 61.
std::size_t dictate_answer_limit_bytes(std::uint64_t duration_ms) {
  constexpr std::uint64_t kMost = std::uint64_t{64} << 20;
  // Clamped before it is multiplied, so a huge duration cannot blow up the product below. Dividing
  // first also keeps the + 1 from wrapping at UINT64_MAX.
  const std::uint64_t seconds = std::min<std::uint64_t>(duration_ms / 1000 + 1, kMost);
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(kRecordBodyLimitBytes + seconds * kTranscriptBytesPerSecond, kMost));
}

// The challenge goes out now and its verifier only with native_complete_request, so the caller
// must keep the two together. An empty locale is still sent, as an empty string.
NativeStartRequest native_start_request(std::string_view state, std::string_view challenge,
                                        std::string locale) {
  return NativeStartRequest{
      std::string(kClientId), std::string(kRedirectUri),         std::string(state),
      std::string(challenge), std::string(kCodeChallengeMethod), std::move(locale)};
}

// Names the same client and redirect as the start request. The device name stays empty, so the
// encoded device holds only its platform.
NativeCompleteRequest native_complete_request(std::string flow_id, std::string verifier) {
  return NativeCompleteRequest{std::string(kClientId), std::string(kRedirectUri),
                               std::move(flow_id), std::move(verifier),
                               DeviceDescriptor{std::nullopt, std::string(kDevicePlatform)}};
}

// A 2xx body that does not decode is reported under its real status, so bad JSON with a 201 gives
// Unexpected 201. The parser's own message is replaced by the fixed text.
PlatformResult<NativeStartResponse> start_native_sign_in(const AccountClient& client,
                                                         const NativeStartRequest& request,
                                                         const net::CancelToken* cancel) {
  auto response = client.client.perform(post_json(
      account_url(client, kNativeStartPath), encode(request), client.request_limit_ms, cancel));
  if (!response) return std::unexpected(platform_error_from_transport(response.error()));
  if (!is_success(response->status)) return std::unexpected(error_of_failed_answer(*response));
  auto start = parse_native_start(response->body);
  if (!start) {
    return std::unexpected(PlatformError::unexpected(static_cast<std::uint16_t>(response->status),
                                                     std::string(kDecodeFailedText)));
  }
  // Moved by hand, because *start is not a local variable and would otherwise be copied.
  return std::move(*start);
}

// Asks once; repeating while the answer is CompletionPending is up to the caller.
PlatformResult<CompletionAnswer> poll_native_complete(const AccountClient& client,
                                                      const NativeCompleteRequest& request,
                                                      const net::CancelToken* cancel) {
  auto response = client.client.perform(post_json(
      account_url(client, kNativeCompletePath), encode(request), client.request_limit_ms, cancel));
  if (!response) return std::unexpected(platform_error_from_transport(response.error()));
  const auto status = static_cast<std::uint16_t>(response->status);
  if (!is_success(response->status)) return std::unexpected(error_of_failed_answer(*response));
  auto value = parse_completion_value(response->body);
  if (!value) {
    return std::unexpected(PlatformError::unexpected(status, std::string(kDecodeFailedText)));
  }
  // Must come before decoding, which consumes the value and would report a pending answer as a
  // missing session.
  if (is_pending_answer(*value)) return CompletionPending{};
  auto completion = decode_native_complete(std::move(*value));
  if (!completion) {
    // Well-formed JSON with wrong members keeps the decoder's message, such as "missing field
    // `session`"; only malformed JSON gets the fixed text.
    return std::unexpected(PlatformError::unexpected(status, completion.error().message()));
  }
  // A credential that no header can carry is refused on arrival, so the caller never gets to store
  // it.
  if (!is_sendable_credential(completion->device_credential.value)) {
    return std::unexpected(
        PlatformError::unexpected(status, std::string(kUnsendableCredentialText)));
  }
  return std::move(*completion);
}

// Lists the sessions, then revokes the first one marked current. A 401 from either request counts
// as success, since a credential that is no longer accepted has nothing left to sign out; so does
// a list without a current session.
PlatformResult<void> revoke_current_session(const AccountClient& client,
                                            std::string_view credential,
                                            const net::CancelToken* cancel) {
  if (!is_sendable_credential(credential)) {
    return std::unexpected(PlatformError::network(std::string(kUnsendableCredentialText)));
  }
  net::Request list;
  list.method = net::Method::get;
  list.url = account_url(client, kSessionsPath);
  list.total_timeout_ms = client.request_limit_ms;
  list.cancel = cancel;
  list.max_body_bytes = kRecordBodyLimitBytes;
  // Only a 2xx body is read.
  list.on_head = [](const net::Response& head) { return is_success(head.status); };
  authorize(list, credential);
  auto listed = client.client.perform(list);
  if (!listed) {
    // Heads outside 2xx are refused above, so their status can arrive inside an error as well as
    // in a response. Both paths must judge a status alike.
    if (auto status = status_of_broken_answer(listed.error())) {
      if (*status == 401) return {};
      if (is_success(*status)) {
        // Any 2xx is reported as 200 here, and again when the list does not decode.
        return std::unexpected(PlatformError::unexpected(200, listed.error().message));
      }
      return std::unexpected(
          PlatformError::unexpected(static_cast<std::uint16_t>(*status), "session list failed"));
    }
    return std::unexpected(PlatformError::network(listed.error().message));
  }
  if (listed->status == 401) return {};
  if (!is_success(listed->status)) {
    return std::unexpected(PlatformError::unexpected(static_cast<std::uint16_t>(listed->status),
                                                     "session list failed"));
  }
  auto sessions = parse_session_list(listed->body);
  if (!sessions) {
    return std::unexpected(PlatformError::unexpected(200, std::string(kDecodeFailedText)));
  }
  // Points into sessions, which therefore has to outlive the building of the path.
  const DeviceSessionEntry* current = nullptr;
  for (const auto& entry : sessions->sessions) {
    if (entry.current) {
      current = &entry;
      break;
    }
  }
  if (!current) return {};

  // The identifier comes from the answer: one encoded segment, so it cannot reach another path.
  const std::string path =
      std::string(kSessionsPath) + "/" + path_segment(current->session_id) + "/revoke";
  auto revoke = post_json(account_url(client, path),
                          "{" + json_string("reason") + ":" + json_string(kRevokeReason) + "}",
                          client.request_limit_ms, cancel);
  authorize(revoke, credential);
  revoke.on_head = [](const net::Response&) { return false; };  // the body is not read
  auto revoked = client.client.perform(revoke);
  // An answer may come as a response or, with its head refused, as an error that holds the status;
  // both end up in this one variable before it is judged.
  int status = 0;
  if (revoked) {
    status = revoked->status;
  } else if (auto broken = status_of_broken_answer(revoked.error())) {
    status = *broken;  // the body is not read anyway
  } else {
    return std::unexpected(PlatformError::network(revoked.error().message));
  }
  if (is_success(status) || status == 401) return {};
  return std::unexpected(
      PlatformError::unexpected(static_cast<std::uint16_t>(status), "revoke failed"));
}

// Draws a new request id on each call, so two calls with the same recording give two different
// requests.
DictationAudio dictation_audio(std::span<const std::uint8_t> wav,
                               const std::optional<std::string>& language,
                               std::uint64_t duration_ms) {
  return DictationAudio{base64_standard(wav), "audio/wav", new_request_id(), language, duration_ms};
}

// duration_ms is sent along and also sets how large the answer may be, so a value that is too
// small leaves less room for the transcript.
PlatformResult<std::string> cloud_dictate(const DomainClient& client, std::string_view credential,
                                          std::span<const std::uint8_t> wav,
                                          const std::optional<std::string>& language,
                                          std::uint64_t duration_ms,
                                          const net::CancelToken* cancel) {
  if (!is_sendable_credential(credential)) return std::unexpected(PlatformError::unauthorized());
  auto request = post_json(domain_url(client, kDictatePath),
                           encode(dictation_audio(wav, language, duration_ms)),
                           client.request_limit_ms, cancel);
  authorize(request, credential);
  request.max_body_bytes = dictate_answer_limit_bytes(duration_ms);
  auto response = client.client.perform(request);
  if (!response) return std::unexpected(platform_error_from_transport(response.error()));
  if (!is_success(response->status)) return std::unexpected(error_of_failed_answer(*response));
  auto outcome = parse_dictate_outcome(response->body);
  if (!outcome) {
    return std::unexpected(PlatformError::unexpected(static_cast<std::uint16_t>(response->status),
                                                     outcome.error().message()));
  }
  // A missing or null transcription is an empty text, not an error.
  return outcome->transcription.value_or(std::string());
}

}  // namespace qel::platform
