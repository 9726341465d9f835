#include "app/core/diag.hpp"

#include <gtest/gtest.h>

namespace qel::app {
namespace {

TEST(DiagLine, FieldsArePaddedAndNeverCut) {
  const struct {
    std::uint64_t ms;
    const char* tag;
    const char* message;
    const char* line;
  } cases[] = {
      {0, "diag", "=== session start ===", "+     0ms diag     === session start ===\n"},
      {60001, "app", "alive", "+ 60001ms app      alive\n"},
      {999999, "platform", "x", "+999999ms platform x\n"},
      {1234567, "diag", "m", "+1234567ms diag     m\n"},
      {5, "longertag", "m", "+     5ms longertag m\n"},
      {7, "dict", "two\nlines", "+     7ms dict     two\nlines\n"},
      {8, "rt", "", "+     8ms rt       \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_diag_line(c.ms, c.tag, c.message), c.line);
  }
}

}  // namespace
}  // namespace qel::app
