// A loopback stand-in of the account platform's two gateways: the native sign-in (start, then
// completion polls answered "pending" a set number of times before the credential is issued,
// with the PKCE verifier checked against the start's challenge), the device sessions and their
// revocation, and the cloud transcription under the issued credential. Every answer can be
// replaced by a scripted status and body (error bodies in both layouts the gateways use), and
// every request is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/test_fakes/http_server.hpp"

namespace qel::test_fakes {

class PlatformFake {
 public:
  enum class Endpoint { Start, Complete, Sessions, Revoke, Dictate };

  // How a gateway words its error body.
  enum class ErrorLayout { Flat, Nested };
  static std::string error_body(ErrorLayout layout, std::string_view code,
                                std::string_view message);

  struct Scripted {
    int status = 500;
    std::string body;
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds body_stall{0};  // the head goes out, then nothing for this long
  };

  // What the next completed sign-in issues.
  struct Issue {
    std::string credential = "dc_fake_credential_0001";
    std::string expires_at = "2031-01-01T00:00:00Z";
    std::optional<std::string> email = std::string("user@example.com");
    std::string session_id = "ses_01";
  };

  struct StartSeen {
    std::string flow_id;
    std::string state;
    std::string challenge;
    std::optional<std::string> locale;
    std::string body;
  };

  struct DictationSeen {
    std::optional<std::string> authorization;
    std::string audio;  // decoded from audioBase64
    std::string mime_type;
    std::string request_id;
    std::optional<std::string> language;
    std::optional<std::uint64_t> duration_ms;
    std::string body;
  };

  struct Session {
    std::string id;
    std::string credential;
    bool current = true;
    bool revoked = false;
  };

  PlatformFake();
  ~PlatformFake();
  PlatformFake(const PlatformFake&) = delete;
  PlatformFake& operator=(const PlatformFake&) = delete;

  // "http://127.0.0.1:<port>": the value of QEL_PLATFORM_BASE.
  std::string base() const { return server_.base(); }
  std::string path(Endpoint endpoint, std::string_view session_segment = {}) const;

  // Completion polls answered "pending" before the credential comes (default 2).
  void set_pending_polls(int count);
  void set_issue(Issue issue);
  // The completion's answer body, replacing the record it would build (e.g. a "PENDING" status).
  void set_completion_body(std::string body);
  void clear_completion_body();
  // Every later request to `endpoint` gets this answer (`times` < 0: for good).
  void script(Endpoint endpoint, Scripted answer, int times = -1);
  void clear_script(Endpoint endpoint);
  // The transcription of a cloud request under a live credential.
  void set_transcription(std::optional<std::string> text);
  // A session of another credential or device, listed before the issued ones.
  void add_session(Session session);

  std::vector<StartSeen> starts() const;
  int polls() const;
  // Problems found in the requests (wrong client id, redirect, verifier, ...); empty when none.
  std::vector<std::string> problems() const;
  std::vector<std::string> revoked_sessions() const;
  std::vector<DictationSeen> dictations() const;
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  int hits(Endpoint endpoint) const;
  void stop() { server_.stop(); }

 private:
  struct Flow {
    std::string challenge;
    int polls = 0;
  };
  struct Script {
    Scripted answer;
    int remaining = -1;
  };

  std::optional<HttpFake::Route> scripted(Endpoint endpoint);
  HttpFake::Route on_start(const RecordedRequest& request);
  HttpFake::Route on_complete(const RecordedRequest& request);
  HttpFake::Route on_sessions(const RecordedRequest& request);
  HttpFake::Route on_revoke(const RecordedRequest& request, const std::string& session_id);
  HttpFake::Route on_dictate(const RecordedRequest& request);
  // The credential of a live session from "Bearer <credential>", if any.
  bool live_credential(const RecordedRequest& request, std::string* credential) const;
  void problem(std::string text);

  mutable std::mutex mutex_;
  int pending_polls_ = 2;
  Issue issue_;
  std::optional<std::string> completion_body_;
  std::optional<std::string> transcription_ = std::string("cloud transcript from the fake");
  std::map<Endpoint, Script> scripts_;
  std::map<std::string, Flow> flows_;
  std::vector<StartSeen> starts_;
  int polls_ = 0;
  std::vector<std::string> problems_;
  std::vector<Session> sessions_;
  std::vector<std::string> revoked_;
  std::vector<DictationSeen> dictations_;
  int next_flow_ = 1;
  HttpFake server_;
};

}  // namespace qel::test_fakes
