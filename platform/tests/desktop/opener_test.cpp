#include "desktop/opener.hpp"

#include "../env_guard.hpp"

#include <gtest/gtest.h>

using namespace tolvet::platform;

// Without a display nothing is started: the sign-in still answers its address.
TEST(OpenAddress, NothingOpensWithoutADisplay) {
  Env no_x("DISPLAY", nullptr);
  Env no_wayland("WAYLAND_DISPLAY", nullptr);
  EXPECT_FALSE(open_address("https://accounts.google.com/o/oauth2/v2/auth?client_id=x"));
  Env empty_x("DISPLAY", "");
  EXPECT_FALSE(open_address("https://accounts.google.com/"));
}

// What could be read as an option of the helper is never passed on.
TEST(OpenAddress, RefusesWhatIsNotAnAddress) {
  Env x("DISPLAY", ":99");
  EXPECT_FALSE(open_address("--help"));
  EXPECT_FALSE(open_address(""));
}
