// The cloud route of a dictation: the recording as Base64 in one JSON request to the domain
// gateway under the device credential; the platform's errors become the dictation's.
#include "app/dictation/cloud_transcription.hpp"

#include "app/account/platform_access.hpp"
#include "qel/net/cancel.hpp"
#include "qel/platform/requests.hpp"

namespace qel::app {
namespace {

namespace platform = qel::platform;

// Raised when the awaiting task ends for any reason (also its time limit), so the transfer stops.
struct CancelOnExit {
  std::shared_ptr<qel::net::CancelToken> token;
  ~CancelOnExit() { token->cancel(); }
};

DictationError dictation_error(const platform::PlatformError& error) {
  using From = platform::PlatformError::Kind;
  using To = DictationError::Kind;
  switch (error.kind) {
    case From::Unauthorized:
      return DictationError::unauthorized();
    case From::Forbidden:
    case From::TooManyRequests:
      return {To::Forbidden, error.text, 0};
    case From::Unavailable:
      return {To::Unavailable, error.text, 0};
    case From::Rejected:
      return {To::Rejected, error.text, 0};
    case From::Network:
      return DictationError::network(error.text);
    case From::Incomplete:
    case From::Unexpected:
      return DictationError::network(platform::platform_error_text(error));
  }
  return DictationError::network(platform::platform_error_text(error));
}

}  // namespace

// See sign_in.cpp: g++ 12 misreads Asio's frame allocator on large frames.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<TranscriptResult> transcribe_in_cloud(AppHandle app, std::string credential,
                                           std::vector<std::uint8_t> wav,
                                           std::optional<std::string> language,
                                           std::uint64_t duration_ms) {
  auto token = std::make_shared<qel::net::CancelToken>();
  CancelOnExit stop{token};
  auto job = [client = platform::new_domain_client(resolve_platform_base(app)), credential,
              wav = std::move(wav), language = std::move(language), duration_ms, token] {
    return platform::cloud_dictate(client, credential, wav, language, duration_ms, token.get());
  };
  auto text = co_await runtime().blocking(std::move(job));
  if (text) co_return std::move(*text);
  // A refusal of a credential that a newer sign-in has replaced leaves the newer one alone.
  if (text.error().kind == platform::PlatformError::Kind::Unauthorized) {
    expire_platform_credential_if_current(app, credential);
  }
  co_return std::unexpected(dictation_error(text.error()));
}
#pragma GCC diagnostic pop

}  // namespace qel::app
