/*
 * Turns a recording into text with one HTTP request and sorts every failed outcome into a
 * DictationError. transcribe_recording picks the route; for the user's own key it builds the
 * multipart form and runs post_transcription on the blocking pool, with a cancel token shared
 * between the two sides. The status and body of the answer then go through
 * read_transcription_answer, which reads the transcript on 200 and otherwise derives the error
 * kind from the status and its text from the body. The JSON readers below it build just the
 * members they need.
 */
#include "app/dictation/transcription.hpp"

#include <boost/system/system_error.hpp>
#include <memory>

#include "app/dictation/cloud_transcription.hpp"
#include "app/dictation/text_rules.hpp"
#include "qel/core/strict_json.hpp"
#include "qel/shell/invoke.hpp"

namespace qel::app {

namespace {

using nlohmann::json;

// How a wrongly typed value reads in an error: "invalid type: integer `5`, expected a string".
std::string invalid_type_text(const json& value, std::string_view expected) {
  return "invalid type: " + qel::shell::describe_json(value) + ", expected " +
         std::string(expected);
}

// One value, nothing but white space after it; of the top level only `members` (by name, or by
// position in an array) are built, each once, and a container there only as an empty one of its
// kind; nothing below them is built.
Result<json> parse_answer(std::string_view body, std::initializer_list<std::string_view> members) {
  qel::StrictJsonOptions options;
  // Copying an initializer_list copies no elements. The names live in the caller's full
  // expression, which is enough because the options are used up before parse_answer returns.
  auto known = [members](std::string_view key) {
    for (auto m : members) {
      if (m == key) return true;
    }
    return false;
  };
  options.unique_member = [known](std::span<const qel::JsonPathStep> path, std::string_view key) {
    return path.empty() && known(key);
  };
  const std::size_t count = members.size();
  // With members {"code", "message"}, the body {"code":{"a":1},"usage":{"n":2}} keeps `code` as an
  // empty object and builds nothing for `usage`. The empty container is enough for the callers to
  // see the wrong type and report it.
  options.keep = [known, count](std::span<const qel::JsonPathStep> path, qel::JsonStart start) {
    if (path.empty()) return qel::JsonKeep::whole;
    const auto& step = path[0];
    if (path.size() == 1 && (step.is_index ? step.index < count : known(step.key))) {
      return start == qel::JsonStart::scalar ? qel::JsonKeep::whole : qel::JsonKeep::empty;
    }
    return qel::JsonKeep::none;
  };
  return qel::parse_strict_json(body, options);
}

// Kind and status pass through unchanged; only the text can quote the key. The qualified call
// selects the string version from text_rules.
DictationError without_secret(DictationError error, std::string_view secret) {
  error.text = qel::app::without_secret(std::move(error.text), secret);
  return error;
}

// A missing member and an explicit null both give an empty optional, which counts as success; any
// other non-string value is an error. The caller therefore has to test the Result before the
// optional inside it.
Result<std::optional<std::string>> optional_text(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(invalid_type_text(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<WhisperJson> parse_whisper_json(std::string_view body) {
  auto value = parse_answer(body, {"text"});
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail(invalid_type_text(*value, "struct WhisperJson"));
  auto it = value->find("text");
  if (it == value->end()) return fail("missing field `text`");
  // An empty string passes: {"text":""} is a successful, empty transcript.
  if (!it->is_string()) return fail(invalid_type_text(*it, "a string"));
  return WhisperJson{it->get<std::string>()};
}

Result<BffErrorBody> parse_bff_error_body(std::string_view body) {
  auto value = parse_answer(body, {"code", "message"});
  if (!value) return fail(value.error());
  BffErrorBody out;
  if (value->is_array()) {
    if (value->size() != 2) {
      return fail("invalid length " + std::to_string(value->size()) +
                  ", expected struct BffErrorBody with 2 elements");
    }
    // Position decides the member: [null,"busy"] leaves `code` empty and sets `message` to "busy".
    // A null is skipped just as the object form treats it.
    for (std::size_t i = 0; i < 2; ++i) {
      const json& element = (*value)[i];
      if (element.is_null()) continue;
      if (!element.is_string()) return fail(invalid_type_text(element, "a string"));
      (i == 0 ? out.code : out.message) = element.get<std::string>();
    }
    return out;
  }
  if (!value->is_object()) return fail(invalid_type_text(*value, "struct BffErrorBody"));
  auto code = optional_text(*value, "code");
  if (!code) return fail(code.error());
  auto message = optional_text(*value, "message");
  if (!message) return fail(message.error());
  out.code = std::move(*code);
  out.message = std::move(*message);
  return out;
}

std::optional<std::string> error_message_member(std::string_view body) {
  // With exceptions turned off, malformed input yields a discarded value, which is not an object
  // and so ends in nullopt on the next line. This separate parse is needed because
  // parse_bff_error_body does not keep `error`.
  json value = json::parse(body, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto error = value.find("error");
  if (error == value.end() || !error->is_object()) return std::nullopt;
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  return message->get<std::string>();
}

DictationError map_transcription_status(std::uint16_t status,
                                        const std::optional<BffErrorBody>& body) {
  std::string text;
  if (body) {
    // An empty code must not hide the message: {"code":"","message":"busy"} with status 503 gives
    // Unavailable with "busy".
    if (body->code && !body->code->empty()) {
      text = *body->code;
    } else if (body->message) {
      text = *body->message;
    }
  }
  switch (status) {
    case 401:
      // The body's text is dropped here, as Unauthorized carries none.
      return DictationError::unauthorized();
    case 403:
      return {DictationError::Kind::Forbidden, std::move(text), 0};
    case 422:
      return {DictationError::Kind::Rejected, std::move(text), 0};
    case 503:
      return {DictationError::Kind::Unavailable, std::move(text), 0};
    default:
      return DictationError::http(std::move(text), status);
  }
}

TranscriptResult read_transcription_answer(std::uint16_t status, std::string_view body) {
  // Only 200 counts as success; another 2xx status such as 204 falls through to the error path and
  // becomes Http.
  if (status == 200) {
    auto parsed = parse_whisper_json(body);
    if (!parsed) {
      return std::unexpected(
          DictationError::http("bad transcription body: " + parsed.error().message(), 200));
    }
    return std::move(parsed->text);
  }
  std::optional<BffErrorBody> bff;
  // A body that does not parse is no failure of its own: `bff` stays empty and the status alone
  // decides the kind.
  if (auto parsed = parse_bff_error_body(body)) bff = std::move(*parsed);
  DictationError error = map_transcription_status(status, bff);
  // For Http the nested message wins over the text chosen above: 429 with
  // {"code":"limit","error":{"message":"slow down"}} first gets "limit", then "slow down". The
  // other kinds keep their code or message.
  if (error.kind == DictationError::Kind::Http) {
    if (auto message = error_message_member(body)) error.text = std::move(*message);
  }
  return std::unexpected(std::move(error));
}

qel::net::MultipartBody transcription_form(const WhisperConfig& config,
                                           std::vector<std::uint8_t> wav,
                                           const std::optional<std::string>& language,
                                           const std::optional<std::string>& prompt) {
  qel::net::MultipartBody form;
  form.push_back(qel::net::FormPart::file("file", wav, "audio.wav", "audio/wav"));
  // clear alone keeps the capacity; shrink_to_fit asks for the recording's memory back before the
  // rest of the form is built.
  wav.clear();
  wav.shrink_to_fit();
  form.push_back(qel::net::FormPart::field("model", config.model));
  form.push_back(qel::net::FormPart::field("response_format", "json"));
  // Absent and blank values send no field at all; " zh " is sent as "zh".
  if (language && !is_blank(*language)) {
    form.push_back(qel::net::FormPart::field("language", std::string(trim_white_space(*language))));
  }
  if (prompt && !is_blank(*prompt)) {
    form.push_back(qel::net::FormPart::field("prompt", std::string(trim_white_space(*prompt))));
  }
  return form;
}

TranscriptResult post_transcription(const WhisperConfig& config, qel::net::MultipartBody form,
                                    const qel::net::CancelToken* cancel, long limit_ms) {
  qel::net::Request request;
  request.method = qel::net::Method::post;
  request.url = config.endpoint;
  request.headers.push_back({"Authorization", "Bearer " + config.key});
  request.body = std::move(form);
  request.total_timeout_ms = limit_ms;
  // A plain pointer: the token must stay alive until perform returns.
  request.cancel = cancel;

  const qel::net::HttpClient client;
  auto response = client.perform(request);
  TranscriptResult answer;
  if (response) {
    answer =
        read_transcription_answer(static_cast<std::uint16_t>(response->status), response->body);
  } else if (response.error().kind == qel::net::NetErrorKind::timeout) {
    // This fixed text cannot contain the key, so it may return ahead of the key removal below.
    return std::unexpected(DictationError::network(std::string(kTimedOutText)));
  } else if (response.error().kind == qel::net::NetErrorKind::body_too_large &&
             response.error().http_status > 0) {
    // An answer arrived but its body could not be read: an empty body.
    answer =
        read_transcription_answer(static_cast<std::uint16_t>(response.error().http_status), {});
  } else {
    answer = std::unexpected(DictationError::network(response.error().message));
  }
  // Every error text that came from the service or the network layer passes here, so a new branch
  // above should set `answer` rather than return. A successful transcript is returned unaltered.
  if (!answer) return std::unexpected(without_secret(std::move(answer.error()), config.key));
  return answer;
}

namespace {

// Raised when the awaiting task ends for any reason, so a dropped request stops its transfer.
struct CancelOnExit {
  // Do not copy this guard: each copy's destructor would raise the token as well, possibly while
  // the transfer is still running.
  std::shared_ptr<qel::net::CancelToken> token;
  ~CancelOnExit() { token->cancel(); }
};

}  // namespace

Task<TranscriptResult> transcribe_recording(AppHandle app, TranscriptionRequest request) {
  if (request.config) {
    auto token = std::make_shared<qel::net::CancelToken>();
    CancelOnExit stop{token};
    // The form must be built before the configuration is moved into the job, because it reads the
    // model from it.
    auto form = transcription_form(*request.config, std::move(request.wav), request.language,
                                   request.prompt);
    // The job owns all it uses, including a share of the token, because it can still be running on
    // its pool thread after this coroutine's frame is gone.
    auto job = [config = std::move(*request.config), form = std::move(form), token]() mutable {
      return post_transcription(config, std::move(form), token.get());
    };
    try {
      co_return co_await runtime().blocking(std::move(job));
    } catch (const boost::system::system_error& e) {
      // An abort has to travel on as an exception; turned into a Network error it would look like
      // a failed request. This handler must stay ahead of the std::exception one, which would
      // catch system_error too.
      if (e.code() == asio::error::operation_aborted) throw;
      co_return std::unexpected(DictationError::network(e.what()));
    } catch (const std::exception& e) {
      co_return std::unexpected(DictationError::network(e.what()));
    }
  }
  // Reached only without a configuration, so the own key wins when both are set. The prompt is not
  // passed to the cloud route.
  if (request.credential) {
    co_return co_await transcribe_in_cloud(std::move(app), std::move(*request.credential),
                                           std::move(request.wav), std::move(request.language),
                                           request.duration_ms);
  }
  co_return std::unexpected(DictationError::unauthorized());
}

}  // namespace qel::app
