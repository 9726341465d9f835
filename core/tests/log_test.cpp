/*
 * Checks how errors carry a message and a chain of causes, and how a filter string decides the log
 * level of each target.
 */
#include "qel/core/log.hpp"

#include <gtest/gtest.h>

#include "qel/core/error.hpp"

namespace {

TEST(Error, ShowsMessageAndChainsCauses) {
  qel::Error inner("connection refused");
  qel::Error outer = inner.context("model download failed");
  EXPECT_EQ(outer.message(), "model download failed");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.chain(), "model download failed: connection refused");
  qel::Result<int> r = qel::fail("bad input");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "bad input");
}

// A directive covers its own target and those below it at a "::" boundary, and the longest match
// wins: qel_lib::ocr covers qel_lib::ocr::engine but not qel_lib::ocrx. Unmatched targets and
// unreadable levels fall back to err.
TEST(LogFilter, DirectivesPickMostSpecificTarget) {
  struct Case {
    const char* filter;
    const char* target;
    spdlog::level::level_enum expected;
  };
  const Case cases[] = {
      {"", "qel_lib::ocr", spdlog::level::err},
      {"info", "qel_lib::ocr", spdlog::level::info},
      {"qel_lib=debug", "qel_lib::ocr", spdlog::level::debug},
      {"qel_lib=debug,qel_lib::ocr=warn", "qel_lib::ocr::engine", spdlog::level::warn},
      {"qel_lib::ocr=warn", "qel_lib::ocrx", spdlog::level::err},
      {"warn, qel_lib::diag = info", "qel_lib::diag", spdlog::level::info},
      {"nonsense=loud", "qel_lib", spdlog::level::err},
  };
  for (const auto& c : cases) {
    qel::log::init(c.filter[0] ? c.filter : "error");
    EXPECT_EQ(qel::log::level_for(c.target), c.expected) << c.filter << " / " << c.target;
  }
  // The filter is process-wide state, so a later init replaces the earlier one, and loggers
  // fetched afterwards carry the new level.
  qel::log::init("qel_lib=info");
  EXPECT_EQ(qel::log::target("qel_lib::commands")->level(), spdlog::level::info);
  qel::log::init("error");
  EXPECT_EQ(qel::log::target("qel_lib::commands")->level(), spdlog::level::err);
}

}  // namespace
