// The XTest pointer: reading the position back after absolute moves, on an X server of its own.
#include <gtest/gtest.h>

#include <qel/os/input.hpp>
#include <string>
#include <vector>

#include "xvfb.hpp"

namespace qel::os {
namespace {

bool display_ready() {
  static testing::PrivateXvfb xvfb;  // 1280x800
  return xvfb.ok();
}

TEST(XTestPointer, ReadsBackWhereItWasMovedAndClampsToTheScreen) {
  ASSERT_TRUE(display_ready());
  auto injector = make_input()->create_injector();
  ASSERT_TRUE(injector.has_value()) << injector.error().message();
  struct Case {
    int x, y;
    PointerPosition expected;
  };
  const std::vector<Case> cases = {
      {640, 400, {640, 400}},    {0, 0, {0, 0}},       {1279, 799, {1279, 799}},
      {5000, 9000, {1279, 799}},  // the server keeps the pointer on the screen
      {-20, 30, {0, 30}},        {37, 611, {37, 611}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    ASSERT_TRUE((*injector)->move_pointer(c.x, c.y).has_value());
    auto at = (*injector)->pointer_position();
    ASSERT_TRUE(at.has_value()) << at.error().message();
    EXPECT_EQ(*at, c.expected);
  }
  // A second injector (its own connection) sees the same pointer.
  auto other = make_input()->create_injector();
  ASSERT_TRUE(other.has_value());
  auto at = (*other)->pointer_position();
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, (PointerPosition{37, 611}));
}

}  // namespace
}  // namespace qel::os
