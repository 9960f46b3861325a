// Which operations count as slow for the threads that run requests.
#include "dispatch/pace.hpp"

#include <gtest/gtest.h>

namespace tolvet {
namespace {

using dispatch::Pace;

TEST(Pace, WaitsOnTheWorldAreSlowAndStoreWorkIsQuick) {
  struct Case {
    const char* op;
    Pace pace;
  } cases[] = {
      // The network, programs and converters, the person, whole files.
      {"set_key", Pace::slow},
      {"agent_key", Pace::slow},
      {"trade_offer", Pace::slow},
      {"cloud_backup_now", Pace::slow},
      {"push_test", Pace::slow},
      {"attach", Pace::slow},
      {"terminal_run", Pace::slow},
      {"choose_backup_file", Pace::slow},
      {"workspace_file", Pace::slow},
      {"export_backup", Pace::slow},
      // The store, and the work started in the background.
      {"snapshot", Pace::quick},
      {"devices", Pace::quick},
      {"say", Pace::quick},
      {"save_settings", Pace::quick},
      {"cloud_backup_status", Pace::quick},
      {"revoke_device", Pace::quick},
      // No operation of the dispatch: the bridge's own, or none at all.
      {"whoami", Pace::quick},
      {"unpair_self", Pace::quick},
      {"", Pace::quick},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch::pace(std::string_view(c.op)), c.pace) << c.op;
}

}  // namespace
}  // namespace tolvet
