/*
 * Answers the sign-in, session and dictation routes of a service from state in memory, for a
 * client under test. A sign-in goes from on_start, which stores a flow, through polls of
 * on_complete, which checks the verifier and creates a session whose credential the session,
 * revoke and dictation routes then ask for. Most departures from the expected request are noted as
 * problems for the test to read while the request is still answered normally. An answer set with
 * script() takes the place of the normal one. The handlers and the test's calls share their state
 * under mutex_.
 */
#include "qel/test_fakes/platform_fake.hpp"

#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

namespace qel::test_fakes {
namespace {

using nlohmann::json;

constexpr std::string_view kIdentity = "/api/gateway/core-authn";
constexpr std::string_view kDomain = "/api/gateway/domain-commerce";

HttpFake::Route json_route(int status, std::string body) {
  HttpFake::Route r;
  r.status = status;
  r.body = std::move(body);
  r.extra_headers = "Content-Type: application/json\r\n";
  return r;
}

// Keeps unread bits at the low end of `acc` and takes six at a time from the top. Older bits that
// shift out of the 32-bit value have already been written, and the mask hides the rest. No "=" is
// added: a 32-byte digest has 256 bits, which gives 42 full characters and a 43rd made from the
// last 4 bits.
std::string url_base64(const unsigned char* bytes, std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | bytes[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // The leftover 2 or 4 bits are moved up to fill a six-bit group, with zeros below them.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// The S256 transform of PKCE: on_complete applies it to the verifier and compares the result with
// the challenge that on_start stored.
std::string s256(const std::string& verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return url_base64(digest.data(), digest.size());
}

// Standard Base64 with padding; nothing when malformed.
std::optional<std::string> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Empty text passes this test and decodes to an empty string, which is not the same as nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      // "=" is accepted in the last two places of the last group, and nothing but "=" may follow
      // it: "QQ==" passes and "QQ=A" is refused.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = value(c)) < 0) {
        return std::nullopt;
      }
    }
    // Four six-bit values make 24 bits, and each "=" takes away one output byte. "QQ==" gives the
    // values 16, 16, 0, 0, so `n` is 0x410000 and the one byte written is 0x41, "A".
    const std::uint32_t n =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// An identifier as one path segment (the fake's own encoding, independent of the client's).
std::string segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The characters are taken as unsigned char because std::isalnum is undefined for negative
  // values and `c >> 4` has to stay a valid index. A "/" (0x2F) becomes "%2F", so it cannot split
  // the path.
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<json> parse(const std::string& body) {
  // The `false` turns off exceptions: malformed text comes back as a discarded value instead.
  json v = json::parse(body, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// A value that is not an object, a missing member and a member of another type all give nullopt.
// Since nullopt differs from every string, the handlers' `!=` checks report these cases like a
// wrong value.
std::optional<std::string> string_member(const json& v, const char* name) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string PlatformFake::error_body(ErrorLayout layout, std::string_view code,
                                     std::string_view message) {
  json flat{{"code", code}, {"message", message}};
  if (layout == ErrorLayout::Flat) return flat.dump();
  // The nested layout wraps the same object once more: {"error":{"code":...,"message":...}}.
  return json{{"error", flat}}.dump();
}

// There is no route for Revoke here, because its path contains a session id; add_session installs
// one for each session.
PlatformFake::PlatformFake() {
  server_.set(path(Endpoint::Start), [this](const RecordedRequest& r) { return on_start(r); });
  server_.set(path(Endpoint::Complete),
              [this](const RecordedRequest& r) { return on_complete(r); });
  server_.set(path(Endpoint::Sessions),
              [this](const RecordedRequest& r) { return on_sessions(r); });
  server_.set(path(Endpoint::Dictate), [this](const RecordedRequest& r) { return on_dictate(r); });
}

// The routes call back into this object, so the server is stopped before the members are
// destroyed.
PlatformFake::~PlatformFake() { server_.stop(); }

// `session_segment` matters for Revoke alone and is inserted as it stands, so the caller has to
// encode it first, as add_session does with segment().
std::string PlatformFake::path(Endpoint endpoint, std::string_view session_segment) const {
  switch (endpoint) {
    case Endpoint::Start:
      return std::string(kIdentity) + "/v1/identity/auth/native/start";
    case Endpoint::Complete:
      return std::string(kIdentity) + "/v1/identity/auth/native/complete";
    case Endpoint::Sessions:
      return std::string(kIdentity) + "/v1/identity/me/sessions";
    case Endpoint::Revoke:
      return std::string(kIdentity) + "/v1/identity/me/sessions/" + std::string(session_segment) +
             "/revoke";
    case Endpoint::Dictate:
      return std::string(kDomain) + "/v1/software/me/voice/dictate";
  }
  return {};
}

// The number is compared at each poll, so a change also affects flows that have already started.
void PlatformFake::set_pending_polls(int count) {
  std::lock_guard lock(mutex_);
  pending_polls_ = count;
}

void PlatformFake::set_issue(Issue issue) {
  std::lock_guard lock(mutex_);
  issue_ = std::move(issue);
}

// Replaces the body of a successful completion. The flow is still checked and used up, but no
// session is created for it.
void PlatformFake::set_completion_body(std::string body) {
  std::lock_guard lock(mutex_);
  completion_body_ = std::move(body);
}

void PlatformFake::clear_completion_body() {
  std::lock_guard lock(mutex_);
  completion_body_.reset();
}

// Replaces an earlier script for the same endpoint. A positive `times` is the number of requests
// it answers; with zero or less it stays until clear_script or another script.
void PlatformFake::script(Endpoint endpoint, Scripted answer, int times) {
  std::lock_guard lock(mutex_);
  scripts_[endpoint] = Script{std::move(answer), times};
}

void PlatformFake::clear_script(Endpoint endpoint) {
  std::lock_guard lock(mutex_);
  scripts_.erase(endpoint);
}

void PlatformFake::set_transcription(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  transcription_ = std::move(text);
}

void PlatformFake::add_session(Session session) {
  // The path and the id are copied out first because `session` is moved from below.
  const std::string revoke_path = path(Endpoint::Revoke, segment(session.id));
  const std::string id = session.id;
  {
    std::lock_guard lock(mutex_);
    sessions_.push_back(std::move(session));
  }
  // The route is set after the session is stored, so a revoke request that reaches it can find the
  // session.
  server_.set(revoke_path, [this, id](const RecordedRequest& r) { return on_revoke(r, id); });
}

std::vector<PlatformFake::StartSeen> PlatformFake::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

int PlatformFake::polls() const {
  std::lock_guard lock(mutex_);
  return polls_;
}

std::vector<std::string> PlatformFake::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

std::vector<std::string> PlatformFake::revoked_sessions() const {
  std::lock_guard lock(mutex_);
  return revoked_;
}

std::vector<PlatformFake::DictationSeen> PlatformFake::dictations() const {
  std::lock_guard lock(mutex_);
  return dictations_;
}

int PlatformFake::hits(Endpoint endpoint) const {
  // Revoke has one path per session, so its requests are counted by their common ending instead of
  // by one path.
  if (endpoint != Endpoint::Revoke) return server_.hits(path(endpoint));
  int n = 0;
  for (const auto& r : server_.requests()) {
    n += r.path.ends_with("/revoke") ? 1 : 0;
  }
  return n;
}

// Takes mutex_ itself, so code that already holds it, as in on_complete, adds to problems_
// directly.
void PlatformFake::problem(std::string text) {
  std::lock_guard lock(mutex_);
  problems_.push_back(std::move(text));
}

// Gives the scripted answer for an endpoint, if there is one, and uses up one of its turns.
// Handlers return it in place of their own answer.
std::optional<HttpFake::Route> PlatformFake::scripted(Endpoint endpoint) {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(endpoint);
  if (it == scripts_.end()) return std::nullopt;
  HttpFake::Route route = json_route(it->second.answer.status, it->second.answer.body);
  route.delay = it->second.answer.delay;
  route.body_stall = it->second.answer.body_stall;
  // The route is complete by now, because erasing invalidates `it`. With `times` 2 the first call
  // leaves 1, the second reaches 0 and erases the script, and the third finds none. A count that
  // starts at zero or below is never reduced.
  if (it->second.remaining > 0 && --it->second.remaining == 0) scripts_.erase(it);
  return route;
}

HttpFake::Route PlatformFake::on_start(const RecordedRequest& request) {
  // A scripted answer comes before the checks, so such a request leaves no entry in starts_, no
  // flow and no problem.
  if (auto answer = scripted(Endpoint::Start)) return *answer;
  auto body = parse(request.body);
  if (!body || !body->is_object()) {
    problem("start: the body is not a JSON object");
    return json_route(400, error_body(ErrorLayout::Flat, "bad_request", "not JSON"));
  }
  // From here on a wrong field is noted, but the flow is still created and the answer is still
  // 200.
  if (request.header("Authorization")) problem("start: carries an Authorization header");
  if (string_member(*body, "clientId") != "kestrune-qel") problem("start: clientId");
  if (string_member(*body, "redirectUri") != "http://127.0.0.1:53682/callback") {
    problem("start: redirectUri");
  }
  if (string_member(*body, "codeChallengeMethod") != "S256") problem("start: method");
  const auto challenge = string_member(*body, "codeChallenge").value_or("");
  // A SHA-256 digest of 32 bytes takes 43 characters in Base64 without padding.
  if (challenge.size() != 43) problem("start: challenge is not 43 characters");
  StartSeen seen;
  seen.state = string_member(*body, "state").value_or("");
  // The OAuth state: 24 random bytes in URL-safe Base64 without padding.
  if (seen.state.size() != 32 ||
      seen.state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij"
                                   "klmnopqrstuvwxyz0123456789-_") != std::string::npos) {
    problem("start: state is not 32 URL-safe Base64 characters");
  }
  seen.challenge = challenge;
  seen.locale = string_member(*body, "locale");
  seen.body = request.body;
  {
    // The flow number and the two records change under one lock, so simultaneous starts get
    // different ids. The challenge is kept with the flow for the check in on_complete.
    std::lock_guard lock(mutex_);
    seen.flow_id = "flow-" + std::to_string(next_flow_++);
    flows_[seen.flow_id] = Flow{challenge, 0};
    starts_.push_back(seen);
  }
  // The page a browser would show; "&" and "%" in it must reach the browser whole.
  const std::string page = base() + "/authorize?flow=" + seen.flow_id +
                           "&code_challenge=" + challenge + "&state=" + seen.state + "&x=%41";
  return json_route(200, json{{"flowId", seen.flow_id}, {"authorizationUrl", page}}.dump());
}

HttpFake::Route PlatformFake::on_complete(const RecordedRequest& request) {
  {
    // Counted before anything else, so polls() includes scripted, malformed and refused requests.
    std::lock_guard lock(mutex_);
    ++polls_;
  }
  if (auto answer = scripted(Endpoint::Complete)) return *answer;
  auto body = parse(request.body);
  if (!body || !body->is_object()) {
    problem("complete: the body is not a JSON object");
    return json_route(400, error_body(ErrorLayout::Flat, "bad_request", "not JSON"));
  }
  if (request.header("Authorization")) problem("complete: carries an Authorization header");
  if (string_member(*body, "clientId") != "kestrune-qel") problem("complete: clientId");
  if (string_member(*body, "redirectUri") != "http://127.0.0.1:53682/callback") {
    problem("complete: redirectUri");
  }
  // The platform knows a fixed list of device platforms, of which this program is "windows".
  const auto device = body->find("device");
  // A missing `device`, one that is not an object and one with another platform are all reported
  // here.
  if (device == body->end() || string_member(*device, "devicePlatform") != "windows") {
    problem("complete: device.devicePlatform is not \"windows\"");
  }
  const auto flow_id = string_member(*body, "flowId").value_or("");
  const auto verifier = string_member(*body, "codeVerifier").value_or("");

  Issue issue;
  std::optional<std::string> replaced;
  {
    std::lock_guard lock(mutex_);
    auto flow = flows_.find(flow_id);
    if (flow == flows_.end()) {
      return json_route(400, error_body(ErrorLayout::Nested, "unknown_flow", "no such flow"));
    }
    // The verifier is checked before the pending count, so a wrong one is refused on the first
    // poll and does not use up a pending turn.
    if (s256(verifier) != flow->second.challenge) {
      problems_.push_back("complete: the verifier does not match the challenge");
      return json_route(400, error_body(ErrorLayout::Nested, "invalid_grant", "PKCE mismatch"));
    }
    // The count is compared before it goes up: with pending_polls_ at 2, the polls that find 0 and
    // 1 are told "pending" and the third, finding 2, completes.
    if (flow->second.polls++ < pending_polls_) {
      return json_route(200, R"({"status":"pending"})");
    }
    // A flow completes once; a later request with the same id gets "unknown_flow".
    flows_.erase(flow);
    // These are copied out because the lock must be free before add_session, which takes it again.
    issue = issue_;
    replaced = completion_body_;
  }
  // Returning here skips add_session, so a credential in the replaced body is accepted later only
  // if a session with it exists already.
  if (replaced) return json_route(200, *replaced);
  add_session(Session{issue.session_id, issue.credential, true, false});
  json answer{
      {"status", "complete"},
      {"session",
       {{"sessionId", issue.session_id}, {"status", "active"}, {"expiresAt", issue.expires_at}}},
      {"deviceCredential",
       {{"value", issue.credential}, {"audience", "qel"}, {"expiresAt", issue.expires_at}}},
  };
  if (issue.email) answer["subject"] = {{"profile", {{"email", *issue.email}}}};
  return json_route(200, answer.dump());
}

// Tells whether the request carries the credential of a session that is not revoked, and copies it
// out unless `credential` is null. Sessions without a credential are passed over, so an empty
// bearer value cannot match one of them.
bool PlatformFake::live_credential(const RecordedRequest& request, std::string* credential) const {
  const auto auth = request.header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return false;
  // 7 is the length of "Bearer ", including the space.
  const std::string value = auth->substr(7);
  std::lock_guard lock(mutex_);
  for (const auto& s : sessions_) {
    if (!s.revoked && !s.credential.empty() && s.credential == value) {
      if (credential) *credential = value;
      return true;
    }
  }
  return false;
}

HttpFake::Route PlatformFake::on_sessions(const RecordedRequest& request) {
  if (auto answer = scripted(Endpoint::Sessions)) return *answer;
  std::string credential;
  if (!live_credential(request, &credential)) {
    return json_route(401, error_body(ErrorLayout::Flat, "unauthorized", "credential refused"));
  }
  json list = json::array();
  {
    std::lock_guard lock(mutex_);
    for (const auto& s : sessions_) {
      if (s.revoked) continue;
      // A session stored without a credential cannot be matched with the caller, so its own flag
      // decides; for the others, the caller's credential does.
      const bool current = s.credential.empty() ? s.current : s.credential == credential;
      list.push_back({{"sessionId", s.id}, {"current", current}, {"deviceName", "desk"}});
    }
  }
  return json_route(200, json{{"sessions", list}}.dump());
}

// A wrong reason is noted but the session is still revoked. Any live credential may revoke any
// session, including its own, after which that credential gets 401. A second revoke of the same
// session with another live credential gets 404.
HttpFake::Route PlatformFake::on_revoke(const RecordedRequest& request,
                                        const std::string& session_id) {
  if (auto answer = scripted(Endpoint::Revoke)) return *answer;
  std::string credential;
  if (!live_credential(request, &credential)) {
    return json_route(401, error_body(ErrorLayout::Flat, "unauthorized", "credential refused"));
  }
  auto body = parse(request.body);
  if (!body || string_member(*body, "reason") != "user_sign_out") problem("revoke: reason");
  // Taken after live_credential and problem, which both lock mutex_ themselves.
  std::lock_guard lock(mutex_);
  for (auto& s : sessions_) {
    if (s.id == session_id && !s.revoked) {
      s.revoked = true;
      revoked_.push_back(session_id);
      return json_route(200, R"({"revoked":true})");
    }
  }
  return json_route(404, error_body(ErrorLayout::Flat, "not_found", "no such session"));
}

// Unlike the other handlers, this one records the request before it looks for a script or checks
// the credential, so dictations() also shows requests that were answered by a script or refused.
HttpFake::Route PlatformFake::on_dictate(const RecordedRequest& request) {
  DictationSeen seen;
  seen.authorization = request.header("Authorization");
  seen.body = request.body;
  auto body = parse(request.body);
  if (body && body->is_object()) {
    if (auto audio = string_member(*body, "audioBase64")) {
      if (auto bytes = decode_base64(*audio)) {
        seen.audio = std::move(*bytes);
      } else {
        problem("dictate: audioBase64 is not standard Base64");
      }
    }
    seen.mime_type = string_member(*body, "mimeType").value_or("");
    seen.request_id = string_member(*body, "requestId").value_or("");
    seen.language = string_member(*body, "language");
    // The JSON parser marks whole numbers without a minus sign as unsigned, so a negative or
    // fractional duration is left unset and reported below.
    if (auto d = body->find("durationMs"); d != body->end() && d->is_number_unsigned()) {
      seen.duration_ms = d->get<std::uint64_t>();
    }
    if (seen.mime_type != "audio/wav") problem("dictate: mimeType");
    // The length is 4 for "qel-" plus 24 characters after it.
    if (!seen.request_id.starts_with("qel-") || seen.request_id.size() != 28) {
      problem("dictate: requestId");
    }
    if (!seen.duration_ms) problem("dictate: durationMs");
  } else {
    problem("dictate: the body is not a JSON object");
  }
  if (request.header("Content-Type") != "application/json") problem("dictate: content type");
  {
    std::lock_guard lock(mutex_);
    dictations_.push_back(seen);
  }
  if (auto answer = scripted(Endpoint::Dictate)) return *answer;
  if (!live_credential(request, nullptr)) {
    return json_route(401, error_body(ErrorLayout::Nested, "unauthorized", "credential refused"));
  }
  std::optional<std::string> text;
  {
    std::lock_guard lock(mutex_);
    text = transcription_;
  }
  json answer{{"detectedLanguage", "zh"}};
  // The member is present even without a text, as an explicit null.
  answer["transcription"] = text ? json(*text) : json(nullptr);
  return json_route(200, answer.dump());
}

}  // namespace qel::test_fakes
