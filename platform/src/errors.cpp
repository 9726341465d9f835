/*
 * Turns failed exchanges with the platform into PlatformError values and those into text. An
 * answer with an error status is mapped by that status, with a text picked from its JSON body when
 * the body can be read. A transport failure is first tested for whether a final status had already
 * arrived: if so the status decides the error, otherwise it counts as a network error.
 */
#include "qel/platform/errors.hpp"

#include "qel/net/error.hpp"
#include "qel/net/http.hpp"
#include "record_reader.hpp"

namespace qel::platform {
namespace {

using detail::MemberType;
using detail::RecordSchema;

// The final true sets positional_exact: in array form both values must be there, so ["x"] is
// refused, while the object form may leave out either.
const RecordSchema kFlat{
    "struct Flat",
    {{"code", MemberType::OptionalText}, {"message", MemberType::OptionalText}},
    true};
const RecordSchema kBoth{"struct Both",
                         {{"error", MemberType::OptionalRecord, &kFlat},
                          {"code", MemberType::OptionalText},
                          {"message", MemberType::OptionalText}},
                         true};

std::optional<std::string> text_member(const nlohmann::json& record, const char* name) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(name);
  if (it == record.end()) return std::nullopt;
  // get_ptr yields null when the value is not a string, where a plain get would throw.
  const auto* text = it->get_ptr<const std::string*>();
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace

std::string platform_error_text(const PlatformError& error) {
  using Kind = PlatformError::Kind;
  switch (error.kind) {
    case Kind::Unauthorized:
      return "authentication required";
    case Kind::Forbidden:
      return "access denied: " + error.text;
    case Kind::TooManyRequests:
      return "too many requests: " + error.text;
    case Kind::Unavailable:
      return "service unavailable: " + error.text;
    case Kind::Rejected:
      return "request rejected: " + error.text;
    case Kind::Network:
      return "network error: " + error.text;
    case Kind::Incomplete:
      return "sign-in did not complete: " + error.text;
    case Kind::Unexpected:
      return "unexpected response (" + std::to_string(error.status) + "): " + error.text;
  }
  // Reached only if kind holds a value outside the enumeration, since each case above returns.
  return "network error: " + error.text;
}

PlatformError platform_error_from_status(std::uint16_t status,
                                         const std::optional<PlatformErrorBody>& body) {
  std::string text;
  if (body) {
    // A code that is present but empty counts as absent: code "" with message "busy" gives "busy".
    // A non-empty code wins and the message is dropped.
    if (body->code && !body->code->empty()) {
      text = *body->code;
    } else if (body->message) {
      text = *body->message;
    }
  }
  using Kind = PlatformError::Kind;
  switch (status) {
    case 400:
    case 422:
      return {Kind::Rejected, std::move(text), 0};
    case 401:
      // The body's text is not used for 401, so the error is the same whether or not a body was
      // read.
      return PlatformError::unauthorized();
    case 403:
      return {Kind::Forbidden, std::move(text), 0};
    case 429:
      return {Kind::TooManyRequests, std::move(text), 0};
    case 503:
      return {Kind::Unavailable, std::move(text), 0};
    default:
      return PlatformError::unexpected(status, std::move(text));
  }
}

Result<PlatformErrorBody> parse_platform_error_body(std::string_view bytes) {
  auto both = detail::read_record_text(bytes, kBoth);
  if (!both) return std::unexpected(both.error());
  // A nested error object replaces the top-level pair, even when it lacks them.
  const auto nested = both->find("error");
  // The reader leaves out an "error" member that is null, so {"error":null,"code":"x"} still takes
  // "x" from the top level.
  const nlohmann::json& from = nested != both->end() ? *nested : *both;
  return PlatformErrorBody{text_member(from, "code"), text_member(from, "message")};
}

std::optional<PlatformErrorBody> read_platform_error_body(const qel::net::Response& response) {
  auto body = parse_platform_error_body(response.body);
  if (!body) return std::nullopt;
  return std::move(*body);
}

bool is_answered(const qel::net::NetError& error) {
  using qel::net::NetErrorKind;
  // Without a final status, such as 0 or an interim 1xx, there is no answer to judge by.
  if (error.http_status < 200) return false;
  // The head reader only ever sees the final head: refusing it means it was enough (a 401's
  // body is never read). Otherwise a redirect's status may stand for a head still to come.
  if (error.kind == NetErrorKind::aborted) return true;
  if (error.http_status >= 300 && error.http_status < 400) return false;
  switch (error.kind) {
    case NetErrorKind::transfer:        // the body broke off
    case NetErrorKind::body_too_large:  // the body overran its limit
    case NetErrorKind::timeout:         // the body stalled past the time limit
      return true;
    default:
      return false;
  }
}

PlatformError platform_error_from_transport(const qel::net::NetError& error) {
  if (is_answered(error)) {
    const auto status = static_cast<std::uint16_t>(error.http_status);
    // A success status whose body failed must not pass as success, so it becomes Unexpected with
    // the transport's message. For example, 200 with a timeout gives Unexpected 200, 401 with
    // aborted gives Unauthorized, and 302 with transfer gives Network.
    if (status >= 200 && status <= 299) return PlatformError::unexpected(status, error.message);
    return platform_error_from_status(status, std::nullopt);
  }
  return PlatformError::network(error.message);
}

}  // namespace qel::platform
