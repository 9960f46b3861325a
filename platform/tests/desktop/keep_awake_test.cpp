#include "desktop/keep_awake.hpp"

#include <gtest/gtest.h>

namespace tolvet::platform {
namespace {

TEST(KeepAwake, AnIdleInhibitorHeldForAsLongAsTheProcessLives) {
  const auto cmd = keep_awake_command(4321);
  ASSERT_GE(cmd.size(), 4u);
  EXPECT_EQ(cmd.front(), "/usr/bin/systemd-inhibit");
  EXPECT_NE(std::find(cmd.begin(), cmd.end(), "--what=idle"), cmd.end());
  // The held command ends by itself when process 4321 ends.
  auto tail = std::find(cmd.begin(), cmd.end(), "/usr/bin/tail");
  ASSERT_NE(tail, cmd.end());
  EXPECT_NE(std::find(tail, cmd.end(), "--pid=4321"), cmd.end());
}

}  // namespace
}  // namespace tolvet::platform
