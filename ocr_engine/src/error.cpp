/*
 * Builds, enriches and reads the error values that the OCR code returns. A factory fixes the
 * category and fills the fields that go with it; the chaining calls then consume the error as an
 * rvalue, add to it and hand it back. One kind_ byte serves several categories, so its meaning
 * rests on category_, and the typed getters check that before casting. A cancelled error passes
 * through the chaining calls unchanged.
 */
#include <glintocr/error.hpp>

namespace glintocr {

// The default-constructed value is the cancelled error, which is why the other factories start
// from it and must overwrite category_.
OcrError OcrError::cancelled() { return OcrError(); }

OcrError OcrError::invalid_config(std::string message) {
  OcrError e;
  e.category_ = OcrErrorCategory::InvalidConfig;
  e.kind_ = kInvalidConfigKind;
  e.message_ = std::move(message);
  return e;
}

OcrError OcrError::asset(AssetErrorKind kind, std::string message,
                         std::optional<std::filesystem::path> path) {
  OcrError e;
  e.category_ = OcrErrorCategory::Asset;
  e.kind_ = static_cast<std::uint8_t>(kind);
  e.message_ = std::move(message);
  e.path_ = std::move(path);
  return e;
}

OcrError OcrError::runtime(RuntimeErrorKind kind, std::string message) {
  OcrError e;
  e.category_ = OcrErrorCategory::Runtime;
  e.kind_ = static_cast<std::uint8_t>(kind);
  e.message_ = std::move(message);
  return e;
}

OcrError OcrError::invalid_input(std::string message) {
  OcrError e;
  e.category_ = OcrErrorCategory::InvalidInput;
  e.message_ = std::move(message);
  return e;
}

// The requested and allowed amounts are optional, so a caller can report a limit without knowing
// the size that broke it.
OcrError OcrError::input_limit(InputLimitKind limit, InputLimitStage stage,
                               std::optional<std::uint64_t> requested,
                               std::optional<std::uint64_t> allowed, std::string message) {
  OcrError e;
  e.category_ = OcrErrorCategory::InputLimit;
  e.kind_ = static_cast<std::uint8_t>(limit);
  e.stage_ = static_cast<std::uint8_t>(stage);
  e.requested_ = requested;
  e.allowed_ = allowed;
  e.message_ = std::move(message);
  return e;
}

// Without the category test, a runtime or limit kind stored in the same byte would be read as an
// asset kind.
std::optional<AssetErrorKind> OcrError::asset_kind() const noexcept {
  if (category_ != OcrErrorCategory::Asset) return std::nullopt;
  return static_cast<AssetErrorKind>(kind_);
}

std::optional<RuntimeErrorKind> OcrError::runtime_kind() const noexcept {
  if (category_ != OcrErrorCategory::Runtime) return std::nullopt;
  return static_cast<RuntimeErrorKind>(kind_);
}

std::optional<InputLimitKind> OcrError::limit() const noexcept {
  if (category_ != OcrErrorCategory::InputLimit) return std::nullopt;
  return static_cast<InputLimitKind>(kind_);
}

std::optional<InputLimitStage> OcrError::stage() const noexcept {
  if (category_ != OcrErrorCategory::InputLimit) return std::nullopt;
  return static_cast<InputLimitStage>(stage_);
}

// The with_source overloads end here. A second call replaces the earlier source instead of
// chaining to it.
OcrError OcrError::with_any_source(OcrErrorSource source) && {
  if (category_ != OcrErrorCategory::Cancelled) {
    source_ = std::make_shared<const OcrErrorSource>(std::move(source));
  }
  return std::move(*this);
}

OcrError OcrError::with_source(HttpClientError source) && {
  return std::move(*this).with_any_source(std::move(source));
}
OcrError OcrError::with_source(ArrayShapeError source) && {
  return std::move(*this).with_any_source(std::move(source));
}
OcrError OcrError::with_source(OrtApiError source) && {
  return std::move(*this).with_any_source(std::move(source));
}
OcrError OcrError::with_source(FileSystemError source) && {
  return std::move(*this).with_any_source(std::move(source));
}
OcrError OcrError::with_source(std::error_code code) && {
  return std::move(*this).with_any_source(FileSystemError{code, code.message()});
}

// The newest context goes in front: "missing" with context "load" becomes "load: missing", and a
// further "init" gives "init: load: missing".
OcrError OcrError::with_context(std::string_view context) && {
  if (category_ != OcrErrorCategory::Cancelled) {
    std::string joined;
    joined.reserve(context.size() + 2 + message_.size());
    joined.append(context).append(": ").append(message_);
    message_ = std::move(joined);
  }
  return std::move(*this);
}

// The first path wins, so an outer caller cannot replace the more exact path set nearer the
// failure.
OcrError OcrError::with_path(const std::filesystem::path& path) && {
  if (category_ == OcrErrorCategory::Asset && !path_) path_ = path;
  return std::move(*this);
}

std::string OcrError::to_string() const {
  if (category_ == OcrErrorCategory::Cancelled) return "OCR operation was cancelled";
  return message_;
}

std::ostream& operator<<(std::ostream& out, const OcrError& error) {
  return out << error.to_string();
}

}  // namespace glintocr
