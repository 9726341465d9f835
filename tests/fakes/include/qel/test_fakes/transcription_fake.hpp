// A loopback stand-in of the user's transcription service (the file endpoint): it checks every
// upload — the bearer key, the multipart parts in their order, the model and that the file is a
// 16 kHz mono 16-bit WAV — and answers with a scripted status and body, so every row of the
// service's failure table can be played.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qel/test_fakes/http_server.hpp"
#include "qel/test_fakes/multipart.hpp"

namespace qel::test_fakes {

class TranscriptionFake {
 public:
  struct Answer {
    int status = 200;
    std::string body = R"({"text":"hello from the fake"})";
    std::chrono::milliseconds delay{0};
  };

  // What one upload held, and what was wrong with it (empty when it was well formed).
  struct Upload {
    std::optional<std::string> authorization;
    std::vector<MultipartPart> parts;
    std::vector<std::string> problems;
    std::uint32_t wav_rate_hz = 0;
    std::uint16_t wav_channels = 0;
    std::uint16_t wav_bits = 0;
    std::size_t wav_samples = 0;
    std::optional<std::string> part(std::string_view name) const;
  };

  TranscriptionFake(std::string key, std::string model);
  ~TranscriptionFake();

  // "http://127.0.0.1:<port>": the base a user types into the settings.
  std::string base() const { return server_.base(); }
  std::string endpoint() const { return base() + "/v1/audio/transcriptions"; }

  // The answer to every well-formed upload from now on. A wrong key gets 401 and a malformed
  // upload 400, whatever is set here.
  void answer(Answer answer);
  void answer_text(const std::string& text);

  std::vector<Upload> uploads() const;
  int upload_count() const;
  void stop() { server_.stop(); }

  // Reads the canonical 44-byte header; false when `bytes` is no such WAV.
  static bool read_wav(std::string_view bytes, Upload& into);

 private:
  HttpFake::Route handle(const RecordedRequest& request);

  std::string key_;
  std::string model_;
  mutable std::mutex mutex_;
  Answer answer_;
  std::vector<Upload> uploads_;
  HttpFake server_;
};

}  // namespace qel::test_fakes
