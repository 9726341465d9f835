// The one error record of the OCR engine.
//
// Every fallible operation of glintocr returns std::expected<T, OcrError>. An error renders as its
// message alone (the cancellation error as a fixed text); boundaries prefix context with
// with_context, so the text reads outermost context first. The source error and the path are
// carried for callers and never rendered.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace glintocr {

enum class OcrErrorCategory : std::uint8_t {
  Cancelled,
  InvalidConfig,
  Asset,
  Runtime,
  InvalidInput,
  InputLimit,
};

// Codes are stable: callers and logs may compare the numbers.
enum class AssetErrorKind : std::uint8_t {
  NotFound = 0,
  Io = 1,
  ChecksumMismatch = 2,
  InvalidData = 3,
  Download = 4,
};

enum class RuntimeErrorKind : std::uint8_t {
  Initialization = 0,
  Session = 1,
  Inference = 2,
  RunOptions = 3,
};

enum class InputLimitKind : std::uint8_t {
  SideLength = 0,
  PixelCount = 1,
  BatchWidth = 2,
  BatchPixels = 3,
  Dimension = 4,
  Allocation = 6,
};

enum class InputLimitStage : std::uint8_t {
  ImagePreparation = 0,
  Detection = 1,
  Recognition = 3,
};

// The kind code every invalid-configuration error carries.
inline constexpr std::uint8_t kInvalidConfigKind = 3;

// Source errors of the layers below the engine.
struct HttpClientError {
  long curl_code = 0;    // CURLcode, 0 when the transfer itself succeeded
  long http_status = 0;  // 0 when no response was received
  std::string message;
};

struct ArrayShapeError {
  std::string message;
};

struct OrtApiError {
  int code = 0;  // OrtErrorCode
  std::string message;
};

struct FileSystemError {
  std::error_code code;
  std::string message;
};

using OcrErrorSource = std::variant<HttpClientError, ArrayShapeError, OrtApiError, FileSystemError>;

class OcrError {
 public:
  static OcrError cancelled();
  static OcrError invalid_config(std::string message);
  static OcrError asset(AssetErrorKind kind, std::string message,
                        std::optional<std::filesystem::path> path = std::nullopt);
  static OcrError runtime(RuntimeErrorKind kind, std::string message);
  static OcrError invalid_input(std::string message);
  static OcrError input_limit(InputLimitKind limit, InputLimitStage stage,
                              std::optional<std::uint64_t> requested,
                              std::optional<std::uint64_t> allowed, std::string message);

  OcrErrorCategory category() const noexcept { return category_; }
  bool is_cancelled() const noexcept { return category_ == OcrErrorCategory::Cancelled; }

  // Empty for the cancellation error.
  const std::string& message() const noexcept { return message_; }

  // The raw kind code: 3 for InvalidConfig, the AssetErrorKind or RuntimeErrorKind code, the
  // InputLimitKind code for InputLimit, 0 otherwise.
  std::uint8_t kind_code() const noexcept { return kind_; }

  // Typed views; nullopt when the category does not match.
  std::optional<AssetErrorKind> asset_kind() const noexcept;
  std::optional<RuntimeErrorKind> runtime_kind() const noexcept;
  std::optional<InputLimitKind> limit() const noexcept;
  std::optional<InputLimitStage> stage() const noexcept;
  std::optional<std::uint64_t> requested() const noexcept { return requested_; }
  std::optional<std::uint64_t> allowed() const noexcept { return allowed_; }

  // Only Asset errors carry a path.
  const std::optional<std::filesystem::path>& path() const noexcept { return path_; }

  // Null when absent (always for the cancellation error).
  const OcrErrorSource* source() const noexcept { return source_.get(); }

  // The error with its source replaced; the cancellation error is returned unchanged.
  OcrError with_source(HttpClientError source) &&;
  OcrError with_source(ArrayShapeError source) &&;
  OcrError with_source(OrtApiError source) &&;
  OcrError with_source(FileSystemError source) &&;
  OcrError with_source(std::error_code code) &&;
  template <class S>
  OcrError with_source(S&& source) const& {
    return OcrError(*this).with_source(std::forward<S>(source));
  }

  // The message becomes "{context}: {message}"; the cancellation error is returned unchanged.
  OcrError with_context(std::string_view context) &&;
  OcrError with_context(std::string_view context) const& {
    return OcrError(*this).with_context(context);
  }

  // Fills the path of an Asset error that has none; everything else is returned unchanged.
  OcrError with_path(const std::filesystem::path& path) &&;
  OcrError with_path(const std::filesystem::path& path) const& {
    return OcrError(*this).with_path(path);
  }

  // The display text: the message, or "OCR operation was cancelled".
  std::string to_string() const;

 private:
  OcrError() = default;
  OcrError with_any_source(OcrErrorSource source) &&;

  OcrErrorCategory category_ = OcrErrorCategory::Cancelled;
  std::uint8_t kind_ = 0;
  std::uint8_t stage_ = 0;
  std::string message_;
  std::optional<std::filesystem::path> path_;
  std::optional<std::uint64_t> requested_;
  std::optional<std::uint64_t> allowed_;
  std::shared_ptr<const OcrErrorSource> source_;
};

std::ostream& operator<<(std::ostream& out, const OcrError& error);

template <class T>
using OcrResult = std::expected<T, OcrError>;

// Result-level forms for boundaries: a success passes through, an error is enriched.
template <class T>
std::expected<T, OcrError> with_context(std::expected<T, OcrError> result,
                                        std::string_view context) {
  if (!result) return std::unexpected(std::move(result.error()).with_context(context));
  return result;
}

template <class T>
std::expected<T, OcrError> with_path(std::expected<T, OcrError> result,
                                     const std::filesystem::path& path) {
  if (!result) return std::unexpected(std::move(result.error()).with_path(path));
  return result;
}

}  // namespace glintocr
