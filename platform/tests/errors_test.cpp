/*
 * Checks how failures become a PlatformError and how that is worded. An answer's status and parsed
 * body go through platform_error_from_status, a failed transfer through
 * platform_error_from_transport, and the display text is tested on ready-made errors. The cases
 * sit in tables, and a failing one in the larger tables prints its input.
 */
#include "qel/platform/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/net/error.hpp"
#include "qel/net/http.hpp"

namespace qel::platform {
namespace {

using Kind = PlatformError::Kind;

// Drops the parse error, so that a test can compare the outcome with an expected body in one
// expression.
std::optional<PlatformErrorBody> body(std::string_view text) {
  auto parsed = parse_platform_error_body(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The kind gives the words in front and the text follows, so an empty text leaves "access denied:
// " with its colon and blank. Of these kinds only Unexpected shows a status.
TEST(PlatformErrors, DisplayTexts) {
  const std::vector<std::pair<PlatformError, std::string>> cases = {
      {PlatformError::unauthorized(), "authentication required"},
      {{Kind::Forbidden, "", 0}, "access denied: "},
      {{Kind::Forbidden, "plan_required", 0}, "access denied: plan_required"},
      {{Kind::TooManyRequests, "slow", 0}, "too many requests: slow"},
      {{Kind::Unavailable, "m", 0}, "service unavailable: m"},
      {{Kind::Rejected, "bad", 0}, "request rejected: bad"},
      {PlatformError::network("refused"), "network error: refused"},
      {PlatformError::incomplete("timed out — sign-in window expired"),
       "sign-in did not complete: timed out — sign-in window expired"},
      {PlatformError::unexpected(418, "teapot"), "unexpected response (418): teapot"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(platform_error_text(error), text);
}

// The status alone picks the kind: 400 and 422 are Rejected and 503 is Unavailable, while 404,
// 418, 500 and 502 are Unexpected. The body only picks the text, the code if it is not empty and
// the message otherwise.
TEST(PlatformErrors, StatusAndBodyChooseVariantAndText) {
  struct Case {
    int status;
    std::string body;
    Kind kind;
    std::string text;
  };
  // An error object replaces the top-level members even when it is empty, so "top" is lost with {}
  // but used with null. Arrays are read by position as error, code, message: [null,"pc","pm"]
  // gives "pc", and a nested pair in the first place wins with "nc". A body that cannot be read
  // leaves the text empty and the kind as it was.
  const std::vector<Case> cases = {
      {401, R"({"code":"token_expired"})", Kind::Unauthorized, ""},
      {403, "", Kind::Forbidden, ""},
      {403, R"({"code":"","message":"upgrade"})", Kind::Forbidden, "upgrade"},
      {403, R"({"code":"c","message":"m"})", Kind::Forbidden, "c"},
      {403, R"({"code":"top","error":{"message":"nested"}})", Kind::Forbidden, "nested"},
      {403, R"({"code":"top","error":{}})", Kind::Forbidden, ""},
      {403, R"({"code":"top","error":null})", Kind::Forbidden, "top"},
      {403, R"({"code":5})", Kind::Forbidden, ""},               // unreadable: no body
      {403, R"({"code":"a","code":"b"})", Kind::Forbidden, ""},  // unreadable: no body
      {403, "{\"code\":\"lf\"}\n", Kind::Forbidden, "lf"},
      {403, R"({"code":"x"} z)", Kind::Forbidden, ""},
      {403, R"({"code":"x","extra":[1,{"y":2}]})", Kind::Forbidden, "x"},
      {403, R"({"error":{"code":"a","code":"b"}})", Kind::Forbidden, ""},
      {403, R"({"error":"flat"})", Kind::Forbidden, ""},
      {403, R"([null,"pc","pm"])", Kind::Forbidden, "pc"},
      {403, R"([["nc","nm"],"pc","pm"])", Kind::Forbidden, "nc"},
      {403, R"([null,"pc"])", Kind::Forbidden, ""},  // positional form holds all three
      {403, R"("text")", Kind::Forbidden, ""},
      {418, R"({"message":"short and stout"})", Kind::Unexpected, "short and stout"},
      {400, R"({"code":"bad_request"})", Kind::Rejected, "bad_request"},
      {422, R"({"message":"invalid"})", Kind::Rejected, "invalid"},
      {429, R"({"code":"slow_down"})", Kind::TooManyRequests, "slow_down"},
      {503, R"({"code":"maint"})", Kind::Unavailable, "maint"},
      {500, R"({"code":"boom"})", Kind::Unexpected, "boom"},
      {502, "<html>", Kind::Unexpected, ""},
      {404, "", Kind::Unexpected, ""},
  };
  for (const auto& c : cases) {
    qel::net::Response response;
    response.status = c.status;
    response.body = c.body;
    const auto error = platform_error_from_status(static_cast<std::uint16_t>(c.status),
                                                  read_platform_error_body(response));
    EXPECT_EQ(error.kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(error.text, c.text) << c.status << " " << c.body;
    // The status is compared only for the kind whose display text shows it.
    if (c.kind == Kind::Unexpected) {
      EXPECT_EQ(error.status, c.status);
    }
  }
}

// A repeated member is refused even if both values agree, as with "a" twice.
TEST(PlatformErrors, ParseFailuresNameTheFault) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("x")", "invalid type: string, expected struct Both"},
      {R"({"error":7})", "invalid type: integer, expected struct Flat"},
      {R"({"message":true})", "invalid type: boolean, expected a string"},
      {R"({"code":"a","code":"a"})", "duplicate field `code`"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parse_platform_error_body(text);
    // Ends the test here, because asking a successful result for its error is undefined behaviour.
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), error) << text;
  }
  // Explicit nulls count as absent members, so the result equals a default body.
  EXPECT_EQ(body(R"({"code":null,"message":null})"), (PlatformErrorBody{}));
}

// The third value of a NetError is the HTTP status, and 0 stands for none. With none, the result
// is a network error that keeps the transport's message.
TEST(PlatformErrors, TransportFailures) {
  using qel::net::NetErrorKind;
  const qel::net::NetError refused{NetErrorKind::connect, 7, 0, "Couldn't connect to server"};
  EXPECT_EQ(platform_error_from_transport(refused),
            PlatformError::network("Couldn't connect to server"));
  // Once a final status has arrived the answer is that status, its body counted as empty.
  const std::vector<std::pair<qel::net::NetError, PlatformError>> cases = {
      {{NetErrorKind::timeout, 28, 0, "timed out"}, PlatformError::network("timed out")},
      {{NetErrorKind::timeout, 28, 200, "timed out"}, PlatformError::unexpected(200, "timed out")},
      {{NetErrorKind::timeout, 28, 401, "timed out"}, PlatformError::unauthorized()},
      {{NetErrorKind::transfer, 18, 200, "cut short"}, PlatformError::unexpected(200, "cut short")},
      {{NetErrorKind::transfer, 18, 503, "cut short"}, {Kind::Unavailable, "", 0}},
      {{NetErrorKind::body_too_large, 23, 204, "too large"},
       PlatformError::unexpected(204, "too large")},
      {{NetErrorKind::aborted, 23, 401, "refused"}, PlatformError::unauthorized()},
      {{NetErrorKind::aborted, 23, 302, "refused"}, PlatformError::unexpected(302, "")},
      // A redirect's status may stand for a head that never came; a 1xx always does.
      {{NetErrorKind::timeout, 28, 302, "timed out"}, PlatformError::network("timed out")},
      {{NetErrorKind::timeout, 28, 100, "timed out"}, PlatformError::network("timed out")},
      {{NetErrorKind::cancelled, 42, 200, "cancelled"}, PlatformError::network("cancelled")},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(platform_error_from_transport(error), expected)
        << error.http_status << " " << error.message;
  }
}

}  // namespace
}  // namespace qel::platform
