// The project's one error model: results are values, std::expected<T, qel::Error>.
//
// An Error carries a message and the chain of causes under it. Shown plainly (message()) it reads
// as the message alone, which is what reaches a user; chain() joins the causes for the log.
// Packages with their own error enums (crop, OCR engine, platform) convert into Error at the
// point where their result crosses into the application.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace qel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // This error with `cause` recorded beneath it.
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }

  // "message: cause: cause's cause": the whole chain, for the log and for failure texts.
  std::string chain() const {
    std::string out = message_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
      out += ": ";
      out += c->message_;
    }
    return out;
  }

  // A new error whose message is `outer` and whose cause is this one.
  Error context(std::string outer) const& { return Error(std::move(outer), *this); }
  Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// Convenience for `return qel::fail("...")` in functions returning Result<T>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace qel
