/*
 * Builds errors through the factory functions and checks what they keep and how they print. Text
 * is made of the contexts, outermost first, and the message; the source and the path are stored
 * but not printed. Cancellation is the exception: it prints a fixed text and takes on neither
 * context nor source. The helpers for std::expected apply the same additions to the error and pass
 * a value through.
 */
#include <gtest/gtest.h>

#include <glintocr/error.hpp>
#include <sstream>
#include <vector>

namespace glintocr {
namespace {

// One error from each factory function. The rendering test matches them to its expected texts by
// index, so a new entry needs a text at the same position.
std::vector<OcrError> one_of_each() {
  return {
      OcrError::cancelled(),
      OcrError::invalid_config("bad setting"),
      OcrError::asset(AssetErrorKind::Io, "disk trouble"),
      OcrError::runtime(RuntimeErrorKind::Inference, "run failed"),
      OcrError::invalid_input("bad image"),
      OcrError::input_limit(InputLimitKind::PixelCount, InputLimitStage::Detection, 10, 5,
                            "too many pixels"),
  };
}

TEST(OcrError, RendersMessageAloneAndCancellationAsFixedText) {
  const std::vector<std::string> expected = {"OCR operation was cancelled",
                                             "bad setting",
                                             "disk trouble",
                                             "run failed",
                                             "bad image",
                                             "too many pixels"};
  const auto errors = one_of_each();
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i].to_string(), expected[i]) << i;
    // Streaming must give the same text as to_string, since test failures print errors this way.
    std::ostringstream out;
    out << errors[i];
    EXPECT_EQ(out.str(), expected[i]) << i;
  }
}

TEST(OcrError, CategoryFieldsAndCodes) {
  const auto config = OcrError::invalid_config("x");
  EXPECT_EQ(config.category(), OcrErrorCategory::InvalidConfig);
  EXPECT_EQ(config.kind_code(), 3);

  const auto asset =
      OcrError::asset(AssetErrorKind::Download, "x", std::filesystem::path("/m/det.onnx"));
  EXPECT_EQ(asset.asset_kind(), AssetErrorKind::Download);
  EXPECT_EQ(asset.kind_code(), 4);
  EXPECT_EQ(asset.path(), std::filesystem::path("/m/det.onnx"));
  EXPECT_EQ(asset.source(), nullptr);
  // Asking for the kind of another category gives an empty result, not a default kind.
  EXPECT_FALSE(asset.runtime_kind());

  const auto run = OcrError::runtime(RuntimeErrorKind::RunOptions, "x");
  EXPECT_EQ(run.runtime_kind(), RuntimeErrorKind::RunOptions);
  // The same number as for the invalid configuration above, so a code identifies an error only
  // together with its category.
  EXPECT_EQ(run.kind_code(), 3);
  EXPECT_FALSE(run.asset_kind());

  const auto limit = OcrError::input_limit(InputLimitKind::Allocation, InputLimitStage::Recognition,
                                           std::nullopt, 99, "x");
  EXPECT_EQ(limit.limit(), InputLimitKind::Allocation);
  EXPECT_EQ(limit.kind_code(), 6);
  EXPECT_EQ(limit.stage(), InputLimitStage::Recognition);
  // The requested amount may be unknown, as here, and then stays empty instead of reading as 0.
  EXPECT_FALSE(limit.requested());
  EXPECT_EQ(limit.allowed(), 99u);

  EXPECT_TRUE(OcrError::cancelled().is_cancelled());
  // The fixed cancellation text comes from rendering and is not stored as the message.
  EXPECT_TRUE(OcrError::cancelled().message().empty());
}

TEST(OcrError, ContextsReadOutermostFirstAndSkipCancellation) {
  // Each call puts its text in front of the earlier ones, so code adds context from the inside out
  // as an error travels up.
  const auto e =
      OcrError::asset(AssetErrorKind::NotFound, "m").with_context("inner").with_context("outer");
  EXPECT_EQ(e.to_string(), "outer: inner: m");
  EXPECT_EQ(e.asset_kind(), AssetErrorKind::NotFound);

  const auto c = OcrError::cancelled().with_context("inner").with_context("outer");
  EXPECT_EQ(c.to_string(), "OCR operation was cancelled");

  const std::expected<int, OcrError> ok = 7;
  // A successful result goes through unchanged, so callers can wrap a result without testing it
  // first.
  EXPECT_EQ(with_context(ok, "ctx").value(), 7);
  const std::expected<int, OcrError> bad = std::unexpected(OcrError::invalid_input("m"));
  EXPECT_EQ(with_context(bad, "ctx").error().to_string(), "ctx: m");
}

TEST(OcrError, SourceIsReplacedNeverRenderedAndDroppedOnCancellation) {
  // Only one source is kept: the second call replaces the first, and neither text shows in the
  // rendered message.
  auto e =
      OcrError::asset(AssetErrorKind::Download, "download failed", std::filesystem::path("/m/x"))
          .with_source(HttpClientError{7, 0, "first"})
          .with_source(OrtApiError{3, "second"});
  ASSERT_NE(e.source(), nullptr);
  ASSERT_TRUE(std::holds_alternative<OrtApiError>(*e.source()));
  EXPECT_EQ(std::get<OrtApiError>(*e.source()).message, "second");
  EXPECT_EQ(e.to_string(), "download failed");

  const auto fs = OcrError::asset(AssetErrorKind::Io, "m")
                      .with_source(std::make_error_code(std::errc::io_error));
  // The standard error code is wrapped in FileSystemError, so readers look for that type and not
  // for std::error_code.
  ASSERT_NE(fs.source(), nullptr);
  EXPECT_EQ(std::get<FileSystemError>(*fs.source()).code,
            std::make_error_code(std::errc::io_error));

  EXPECT_EQ(OcrError::cancelled().with_source(ArrayShapeError{"shape"}).source(), nullptr);

  // A copy keeps the source; the const& form leaves the original alone.
  const auto base = OcrError::runtime(RuntimeErrorKind::Session, "m");
  // The call is made on a named constant and must return a changed copy, leaving that constant
  // without a source.
  const auto with = base.with_source(ArrayShapeError{"s"});
  EXPECT_EQ(base.source(), nullptr);
  const OcrError copy = with;
  ASSERT_NE(copy.source(), nullptr);
}

TEST(OcrError, WithPathFillsOnlyAnAssetErrorWithoutPath) {
  const std::filesystem::path p("/models/rec.onnx");
  // An existing path wins over a later one, so the place closest to the failure decides and outer
  // callers can add theirs freely.
  EXPECT_EQ(OcrError::asset(AssetErrorKind::Io, "m").with_path(p).path(), p);
  EXPECT_EQ(
      OcrError::asset(AssetErrorKind::Io, "m", std::filesystem::path("/old")).with_path(p).path(),
      std::filesystem::path("/old"));
  // The loop keeps the returned vector alive until it ends, so the references stay valid.
  for (const OcrError& e : one_of_each()) {
    if (e.category() == OcrErrorCategory::Asset) continue;
    const auto out = e.with_path(p);
    EXPECT_FALSE(out.path()) << e.to_string();
    EXPECT_EQ(out.to_string(), e.to_string());
  }
  // A result without a value type checks that the helper also works where there is nothing to pass
  // through.
  const std::expected<void, OcrError> bad =
      std::unexpected(OcrError::asset(AssetErrorKind::NotFound, "m"));
  EXPECT_EQ(with_path(bad, p).error().path(), p);
}

}  // namespace
}  // namespace glintocr
