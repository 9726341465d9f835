// The batch upload: its body readers, the status table, the multipart form, the request over
// the loopback service, its time limit and the abort that really ends the transfer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "app/dictation/cloud_transcription.hpp"
#include "app/dictation/session.hpp"
#include "app/dictation/transcription.hpp"
#include "dictation_fixture.hpp"
#include "qel/core/audio.hpp"

namespace qel::app {
namespace {

using Kind = DictationError::Kind;
using qel::test_fakes::TranscriptionFake;

TEST(WhisperBody, OnlyAnObjectWithOneStringTextIsATranscript) {
  struct Case {
    const char* body;
    std::optional<std::string> text;  // nothing: unreadable
  };
  // Unknown fields are ignored and an empty text is valid, but a second text field, a wrong type
  // or anything but white space after the object makes the whole body unreadable. Many JSON
  // readers would quietly keep one of two equal fields.
  const Case cases[] = {
      {R"({"text":"hi"})", "hi"},
      {R"({"text":"","duration":1.5})", ""},
      {R"( {"text":" a "} )"
       "\n",
       " a "},
      {R"({"lang":"en"})", std::nullopt},
      {R"({"text":5})", std::nullopt},
      {R"({"text":"a","text":"b"})", std::nullopt},
      {R"({"text":"a"} x)", std::nullopt},
      {R"(["hi"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_whisper_json(c.body);
    EXPECT_EQ(r.has_value(), c.text.has_value()) << c.body;
    if (r && c.text) {
      EXPECT_EQ(r->text, *c.text) << c.body;
    }
  }
  // The wording matters because a toast shows it after "bad transcription body: ".
  EXPECT_EQ(parse_whisper_json(R"({"text":5})").error().message(),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(parse_whisper_json(R"({"x":1})").error().message(), "missing field `text`");
  EXPECT_EQ(parse_whisper_json(R"({"text":"a","text":"b"})").error().message(),
            "duplicate field `text`");
}

TEST(ServiceErrorBody, ReadsCodeAndMessageAsObjectOrPair) {
  struct Case {
    const char* body;
    std::optional<BffErrorBody> parsed;
  };
  // A null or missing field is read as absent, and an object with neither field still counts as
  // read, with both empty. The array form needs both places, so ["c"] is refused. One field of the
  // wrong type spoils the whole body.
  const Case cases[] = {
      {R"({"code":"c","message":"m","extra":[1]})", BffErrorBody{"c", "m"}},
      {R"({"code":null,"message":"m"})", BffErrorBody{std::nullopt, "m"}},
      {R"({"error":{"message":"x"}})", BffErrorBody{}},
      {R"(["c", null])", BffErrorBody{"c", std::nullopt}},
      {R"(["c"])", std::nullopt},
      {R"({"code":1})", std::nullopt},
      {R"({"code":"a","code":"b"})", std::nullopt},
      {R"({"message":"m"} {})", std::nullopt},
      {"<html>", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_bff_error_body(c.body);
    EXPECT_EQ(r.has_value(), c.parsed.has_value()) << c.body;
    if (r && c.parsed) {
      EXPECT_EQ(*r, *c.parsed) << c.body;
    }
  }
}

TEST(ServiceAnswer, EveryStatusAndBodyOfTheFailureTable) {
  struct Case {
    std::uint16_t status;
    const char* body;
    TranscriptResult result;
  };
  // Only the Http kind carries a status here, so the others leave it at 0.
  auto err = [](Kind k, std::string text, std::uint16_t status = 0) {
    return TranscriptResult(std::unexpected(DictationError{k, std::move(text), status}));
  };
  // For 403, 422 and 503 the text is the code if it is not empty, else the message; an error
  // object is not looked at, so the 503 case has no text. For other statuses the message inside
  // error comes first, even when it is empty, and the code is used only without it. 401 ignores
  // its body, and 201 is a failure like any status but 200.
  const Case cases[] = {
      {200, R"({"text":"你好"})", TranscriptResult("你好")},
      {201, R"({"text":"hi"})", err(Kind::Http, "", 201)},
      {401, R"({"code":"c","message":"m"})", err(Kind::Unauthorized, "")},
      {403, R"({"code":"","message":"no quota"})", err(Kind::Forbidden, "no quota")},
      {403, R"({"code":"quota","message":"no quota"})", err(Kind::Forbidden, "quota")},
      {403, "not json", err(Kind::Forbidden, "")},
      {422, R"({"message":"too short"})", err(Kind::Rejected, "too short")},
      {503, R"({"error":{"message":"down"}})", err(Kind::Unavailable, "")},
      {500, R"({"code":"c","error":{"message":"boom"}})", err(Kind::Http, "boom", 500)},
      {500, R"({"code":"c","error":{"message":""}})", err(Kind::Http, "", 500)},
      {502, R"({"code":"bad_gateway"})", err(Kind::Http, "bad_gateway", 502)},
      {429, "", err(Kind::Http, "", 429)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_transcription_answer(c.status, c.body), c.result) << c.status << " " << c.body;
  }
  // Checked apart from the table because the parser's own message follows the prefix. The status
  // stays 200 although the answer counts as a failure.
  auto bad = read_transcription_answer(200, "not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::Http);
  EXPECT_EQ(bad.error().status, 200);
  EXPECT_TRUE(bad.error().text.starts_with("bad transcription body: ")) << bad.error().text;
}

TEST(UploadToast, WordsEachErrorAndCleansTheServiceText) {
  struct Case {
    DictationError error;
    std::string toast;
  };
  // Service text is cleaned before it is shown: in the last case the line break and the ESC go,
  // while the printable [2J stays.
  const Case cases[] = {
      {DictationError::unauthorized(),
       "未登录且未配置语音 key——请在账户里登录 Kestrune ID，或在设置里填入自己的 key"},
      {{Kind::Forbidden, "quota", 0}, "转写服务拒绝了请求（quota）"},
      {{Kind::Unavailable, "down", 0}, "转写服务暂不可用（down），请稍后重试"},
      {{Kind::Rejected, "short", 0}, "音频被拒绝（short）"},
      {DictationError::network("请求超时"), "网络不可达/超时：请求超时"},
      {DictationError::http("boom\r\n\x1b[2Jx", 500), "转写失败：boom[2Jx"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_error_text(c.error), c.toast);
  // Long service text is cut to 300 characters and marked with an ellipsis, so a large error page
  // cannot fill the toast.
  EXPECT_EQ(upload_error_text(DictationError::http(std::string(1000, 'e'), 500)),
            "转写失败：" + std::string(300, 'e') + "…");
}

// Part seconds are dropped before the sum: 74999 ms give 15 + 74 = 89. From 75000 ms on the cap of
// 90 holds, however long the recording is.
TEST(UploadTimeLimit, FifteenSecondsPlusOnePerSecondUpToNinety) {
  EXPECT_EQ(upload_time_limit(0).count(), 15);
  EXPECT_EQ(upload_time_limit(999).count(), 15);
  EXPECT_EQ(upload_time_limit(1000).count(), 16);
  EXPECT_EQ(upload_time_limit(74'999).count(), 89);
  EXPECT_EQ(upload_time_limit(75'000).count(), 90);
  EXPECT_EQ(upload_time_limit(3'600'000).count(), 90);
}

WhisperConfig config_for(const TranscriptionFake& fake, std::string key = testing::kTestKey) {
  return WhisperConfig{fake.endpoint(), std::move(key), testing::kTestModel};
}

// 48000 stereo frames of a constant level, which come out as 16000 mono samples.
std::vector<std::uint8_t> one_second_wav() {
  return *qel::core::encode_wav_16k(std::vector<float>(48000 * 2, 0.25f), 2, 48000);
}

TEST(UploadRequest, SendsTheFormInOrderWithTheKeyAndReadsTheAnswer) {
  struct Case {
    std::optional<std::string> language, prompt;
    std::vector<std::string> names;
    std::optional<std::string> sent_language, sent_prompt;
  };
  // Language and prompt are trimmed, and one that is blank after that is left out of the form
  // altogether instead of being sent empty.
  const Case cases[] = {
      {std::nullopt,
       std::nullopt,
       {"file", "model", "response_format"},
       std::nullopt,
       std::nullopt},
      {" zh ",
       "  术语表 ",
       {"file", "model", "response_format", "language", "prompt"},
       "zh",
       "术语表"},
      {"  ", "", {"file", "model", "response_format"}, std::nullopt, std::nullopt},
      {std::nullopt, "p", {"file", "model", "response_format", "prompt"}, std::nullopt, "p"},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so its list holds this one upload only.
    TranscriptionFake fake(testing::kTestKey, testing::kTestModel);
    fake.answer_text("transcribed");
    auto form = transcription_form(config_for(fake), one_second_wav(), c.language, c.prompt);
    auto r = post_transcription(config_for(fake), std::move(form), nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(*r, "transcribed");
    const auto uploads = fake.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const auto& u = uploads[0];
    EXPECT_TRUE(u.problems.empty()) << u.problems.front();
    // The names are compared as a list, which checks the order of the parts as well as their
    // presence.
    std::vector<std::string> names;
    for (const auto& p : u.parts) names.push_back(p.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(u.part("language"), c.sent_language);
    EXPECT_EQ(u.part("prompt"), c.sent_prompt);
    EXPECT_EQ(u.wav_samples, 16000u);
    EXPECT_EQ(u.authorization, std::string("Bearer ") + testing::kTestKey);
  }
}

TEST(UploadRequest, EachFailureOfTheServiceComesBackAsItsError) {
  TranscriptionFake fake(testing::kTestKey, testing::kTestModel);
  struct Case {
    int status;
    std::string body;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {403, R"({"code":"","message":"no quota"})", Kind::Forbidden, "no quota"},
      {422, R"({"code":"too_short"})", Kind::Rejected, "too_short"},
      {503, R"({"message":"maintenance"})", Kind::Unavailable, "maintenance"},
      {500, R"({"error":{"message":"boom"}})", Kind::Http, "boom"},
  };
  for (const auto& c : cases) {
    // The fake is shared by all cases, so the answer has to be set before each request.
    fake.answer({c.status, c.body, {}});
    auto r = post_transcription(
        config_for(fake), transcription_form(config_for(fake), one_second_wav(), {}, {}), nullptr);
    ASSERT_FALSE(r.has_value()) << c.status;
    EXPECT_EQ(r.error().kind, c.kind) << c.status;
    EXPECT_EQ(r.error().text, c.text) << c.status;
  }
  // The fake refuses a wrong key as a real service would.
  auto wrong =
      post_transcription(config_for(fake, "sk-wrong-key"),
                         transcription_form(config_for(fake), one_second_wav(), {}, {}), nullptr);
  // Only the config handed to the post has the wrong key; the form was built with the right one.
  // The refusal shows that the key sent is the one given to the post.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), DictationError::unauthorized());
}

TEST(UploadRequest, AServiceThatEchoesTheKeyDoesNotPutItInTheError) {
  TranscriptionFake fake(testing::kTestKey, testing::kTestModel);
  fake.answer(
      {500,
       std::string(R"({"error":{"message":"key )") + testing::kTestKey + R"( is over quota"}})",
       {}});
  auto r = post_transcription(
      config_for(fake), transcription_form(config_for(fake), one_second_wav(), {}, {}), nullptr);
  ASSERT_FALSE(r);
  // The error text ends up in a toast, so the key is masked here, before the error leaves the
  // request.
  EXPECT_EQ(r.error().text, "key *** is over quota");
}

TEST(UploadRequest, UnusableEndpointsFailAsNetworkErrorsWithoutSendingAnything) {
  TranscriptionFake fake(testing::kTestKey, testing::kTestModel);
  // One is no URL, one has no host, and the last is plain http to a host that is not the loopback,
  // unlike the address of the fake, which is accepted. Names under .invalid are reserved and do
  // not resolve, so no real host can be reached.
  for (std::string endpoint :
       {"not a url", "/v1/audio/transcriptions", "http://example.invalid/v1/x"}) {
    WhisperConfig config{endpoint, testing::kTestKey, testing::kTestModel};
    auto r =
        post_transcription(config, transcription_form(config, one_second_wav(), {}, {}), nullptr);
    ASSERT_FALSE(r) << endpoint;
    EXPECT_EQ(r.error().kind, Kind::Network) << endpoint;
    EXPECT_FALSE(r.error().text.empty()) << endpoint;
    EXPECT_EQ(r.error().text.find(testing::kTestKey), std::string::npos);
  }
  EXPECT_EQ(fake.upload_count(), 0);
}

TEST(UploadRequest, AServiceThatDoesNotAnswerInTimeIsATimeOut) {
  TranscriptionFake fake(testing::kTestKey, testing::kTestModel);
  // The answer is held back far beyond the limit given as the last argument, so the request can
  // only end by running out of time.
  fake.answer({200, R"({"text":"late"})", std::chrono::minutes(10)});
  auto r = post_transcription(config_for(fake),
                              transcription_form(config_for(fake), one_second_wav(), {}, {}),
                              nullptr, 300);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DictationError::network("请求超时"));
}

// Accepts one connection, never answers, and notes when the client closes it.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which lets the system pick a free one; getsockname
    // reads it back for endpoint.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is already listening and the port is known, so a client can
    // connect as soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentListener() {
    // The order counts: the flag ends the loops in serve, which look at it about every 50 ms, and
    // only after the join may the socket close, since the thread still polls it until then.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1/audio/transcriptions";
  }
  // May be called once only, because a promise hands out its future a single time and throws on a
  // second call.
  std::future<std::chrono::steady_clock::time_point> closed() { return closed_.get_future(); }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    // poll returns 0 when its 50 ms pass without a connection, so the loop wakes to look at stop_
    // and ends on a connection, an error or a stop.
    while (!stop_ && ::poll(&p, 1, 50) == 0) {
    }
    if (stop_) return;
    const int conn = ::accept(fd_, nullptr, nullptr);
    char buf[65536];
    for (;;) {
      pollfd c{conn, POLLIN, 0};
      if (stop_) break;
      if (::poll(&c, 1, 50) <= 0) continue;
      // Received bytes are thrown away and never answered. 0 means that the client closed the
      // connection and a negative value that it broke off; both count as the end. The loop is left
      // right after, so the promise is set only once.
      if (::recv(conn, buf, sizeof buf, 0) <= 0) {
        closed_.set_value(std::chrono::steady_clock::now());
        break;
      }
    }
    ::close(conn);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::promise<std::chrono::steady_clock::time_point> closed_;
  std::thread thread_;
};

TEST(UploadRequest, AWaiterThatGivesUpEndsTheTransferItself) {
  SilentListener listener;
  auto closed = listener.closed();
  TranscriptionRequest request;
  request.config = WhisperConfig{listener.endpoint(), testing::kTestKey, testing::kTestModel};
  request.wav = one_second_wav();
  // The optional tells two ends apart: empty if the limit ran out first, else the transfer's own
  // result or error.
  std::promise<std::optional<TranscriptResult>> outcome;
  // The request is passed by value, so it lives in the coroutine's frame after this call returns.
  // The promise is taken by reference and has to outlive the coroutine's use of it.
  auto upload = [](TranscriptionRequest r,
                   std::promise<std::optional<TranscriptResult>>& out) -> Task<void> {
    auto t = transcribe_recording(nullptr, std::move(r));
    out.set_value(co_await with_time_limit(std::move(t), std::chrono::milliseconds(300)));
  };
  runtime().spawn(upload(std::move(request), outcome));
  auto result = outcome.get_future().get();
  // Taken as soon as the waiter is back, to measure how long the connection outlives it.
  const auto gave_up = std::chrono::steady_clock::now();
  EXPECT_FALSE(result.has_value()) << "the limit ran out first";
  // Waited for with a limit first, since get alone would block for as long as the connection
  // stayed open.
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(2)), std::future_status::ready)
      << "the connection stayed open after the waiter left";
  // The limit of 300 ms stopped the waiting, and upload_time_limit gives 15 seconds at the least.
  // A close within a second therefore comes from the abort and not from the upload's own time
  // limit. If the close came before gave_up, the difference is negative and passes as well.
  EXPECT_LT(closed.get() - gave_up, std::chrono::milliseconds(1000));
}

TEST(UploadRoute, WithoutConfigurationTheCredentialGoesToTheCloudElseUnauthorized) {
  TranscriptionFake fake(testing::kTestKey, testing::kTestModel);
  // Runs the coroutine on the runtime and blocks until its result is there, which keeps the
  // promise alive while the coroutine needs it.
  auto run = [](TranscriptionRequest r) {
    std::promise<TranscriptResult> p;
    auto body = [](TranscriptionRequest r, std::promise<TranscriptResult>& p) -> Task<void> {
      p.set_value(co_await transcribe_recording(nullptr, std::move(r)));
    };
    runtime().spawn(body(std::move(r), p));
    return p.get_future().get();
  };
  // With neither a config nor a credential there is no route, so the answer is the same error as
  // for a refused key.
  TranscriptionRequest none;
  none.wav = one_second_wav();
  EXPECT_EQ(run(none), TranscriptResult(std::unexpected(DictationError::unauthorized())));

  TranscriptionRequest cloud = none;
  cloud.credential = "device-credential";
  ::setenv("QEL_PLATFORM_BASE", "http://127.0.0.1:9", 1);  // nothing listens there
  // The base address has to be in the environment before this call. A network error proves the
  // route, since without one the result would have been Unauthorized, and the fake has received
  // nothing.
  auto from_cloud = run(cloud);
  ASSERT_FALSE(from_cloud);
  EXPECT_EQ(from_cloud.error().kind, DictationError::Kind::Network) << "the cloud route was taken";
  EXPECT_EQ(fake.upload_count(), 0);

  // With both present the user's own config wins: the fake gets its first upload although the
  // cloud address is still set.
  TranscriptionRequest both = cloud;
  both.config = config_for(fake);
  EXPECT_EQ(run(both), TranscriptResult("hello from the fake"));
  EXPECT_EQ(fake.upload_count(), 1);
}

}  // namespace
}  // namespace qel::app
