/*
 * Plays the server side of an audio transcription endpoint for tests. The constructor registers
 * handle as the route; each request it receives is parsed, checked against the expected form
 * layout and WAV format, recorded, and then answered. Tests set the reply through answer or
 * answer_text and inspect what arrived through uploads. mutex_ guards the stored answer and the
 * recorded uploads, which both sides touch.
 */
#include "qel/test_fakes/transcription_fake.hpp"

#include <cstring>

namespace qel::test_fakes {

namespace {

// Reads from the highest byte down, so 80 3E 00 00 yields 16000. The unsigned cast prevents sign
// extension of bytes above 0x7F. The caller must ensure that four bytes exist at the offset.
std::uint32_t le32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

std::string error_body(const std::string& code, const std::string& message) {
  return "{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}";
}

}  // namespace

// With duplicate names the first part wins. nullopt means the part is absent, which differs from a
// part with empty data.
std::optional<std::string> TranscriptionFake::Upload::part(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name) return p.data;
  }
  return std::nullopt;
}

TranscriptionFake::TranscriptionFake(std::string key, std::string model)
    : key_(std::move(key)), model_(std::move(model)) {
  server_.set("/v1/audio/transcriptions",
              [this](const RecordedRequest& request) { return handle(request); });
}

// The route handler captures this, so the server is stopped before the members it uses are
// destroyed.
TranscriptionFake::~TranscriptionFake() { server_.stop(); }

void TranscriptionFake::answer(Answer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

// Starts from a new Answer, so a status or delay set earlier falls back to its default.
void TranscriptionFake::answer_text(const std::string& text) {
  Answer a;
  a.body = "{\"text\":\"" + text + "\"}";
  answer(std::move(a));
}

std::vector<TranscriptionFake::Upload> TranscriptionFake::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

int TranscriptionFake::upload_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(uploads_.size());
}

// Accepts just the plain layout with a 44-byte header and samples directly after it. The length
// test comes first because the later reads rely on it. On failure the upload's WAV fields stay
// untouched.
bool TranscriptionFake::read_wav(std::string_view b, Upload& into) {
  if (b.size() < 44 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE" ||
      b.substr(12, 4) != "fmt " || b.substr(36, 4) != "data") {
    return false;
  }
  // The RIFF size excludes the first 8 bytes and the data size excludes the whole header: a
  // 32044-byte file must declare 32036 and 32000. Format 1 is uncompressed PCM.
  if (le32(b, 4) != b.size() - 8 || le32(b, 40) != b.size() - 44 || le16(b, 20) != 1) return false;
  into.wav_channels = le16(b, 22);
  into.wav_rate_hz = le32(b, 24);
  into.wav_bits = le16(b, 34);
  // Counts two-byte units, so 32000 data bytes give 16000 samples. That matches real samples for
  // the mono 16-bit format handle requires.
  into.wav_samples = (b.size() - 44) / 2;
  return true;
}

HttpFake::Route TranscriptionFake::handle(const RecordedRequest& request) {
  Upload upload;
  upload.authorization = request.header("Authorization");
  const auto content_type = request.header("Content-Type").value_or("");
  if (auto parts = parse_multipart(content_type, request.body)) {
    upload.parts = std::move(*parts);
  } else {
    upload.problems.push_back("the body is not multipart/form-data");
  }
  const bool key_ok = upload.authorization == "Bearer " + key_;

  // file, model, response_format, then language and prompt when sent, nothing else.
  static const char* const kOrder[] = {"file", "model", "response_format", "language", "prompt"};
  // next is the earliest position in kOrder the coming part may take, and it never moves back. For
  // file then response_format, model is reported as skipped and matching continues after it.
  std::size_t next = 0;
  for (const auto& p : upload.parts) {
    while (next < std::size(kOrder) && p.name != kOrder[next]) {
      // The first three names are required; language and prompt may be skipped silently.
      if (next < 3)
        upload.problems.push_back(std::string("part `") + kOrder[next] +
                                  "` missing or out of order");
      ++next;
    }
    // Unknown, repeated and late parts all end up here, since the scan has run past every
    // remaining name.
    if (next == std::size(kOrder)) {
      upload.problems.push_back("unexpected part `" + p.name + "`");
      break;
    }
    ++next;
  }
  if (!upload.parts.empty()) {
    const auto& file = upload.parts.front();
    if (file.name == "file") {
      if (file.filename != "audio.wav") upload.problems.push_back("file name is not audio.wav");
      if (file.content_type != "audio/wav") upload.problems.push_back("file type is not audio/wav");
      if (!read_wav(file.data, upload)) {
        upload.problems.push_back("file is not a WAV");
      } else if (upload.wav_rate_hz != 16000 || upload.wav_channels != 1 || upload.wav_bits != 16) {
        upload.problems.push_back("WAV is not 16 kHz mono 16-bit");
      }
    }
  }
  // A missing part compares unequal too, so this also catches a form that ends before model, which
  // the order loop does not report.
  if (upload.part("model") != model_) upload.problems.push_back("model is not " + model_);
  if (upload.part("response_format") != "json")
    upload.problems.push_back("response_format is not json");

  Answer answer;
  {
    // Rejected requests are recorded as well, with their problems. The answer is copied under the
    // lock so the reply can be built without holding it.
    std::lock_guard lock(mutex_);
    uploads_.push_back(upload);
    answer = answer_;
  }
  HttpFake::Route route;
  route.extra_headers = "Content-Type: application/json\r\n";
  // A bad key takes precedence over form problems, and the configured answer, including its delay,
  // applies only when both checks pass.
  if (!key_ok) {
    route.status = 401;
    route.body = error_body("invalid_api_key", "bad key");
  } else if (!upload.problems.empty()) {
    route.status = 400;
    // The reply carries just the first problem; the full list is kept in the recorded upload.
    route.body = error_body("bad_request", upload.problems.front());
  } else {
    route.status = answer.status;
    route.body = answer.body;
    route.delay = answer.delay;
  }
  return route;
}

}  // namespace qel::test_fakes
