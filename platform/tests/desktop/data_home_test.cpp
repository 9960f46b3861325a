#include "desktop/data_home.hpp"

#include "../env_guard.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

TEST(DataHome, ChoosesTolvetHomeThenXdgThenHome) {
  struct Case {
    const char* tolvet_home;
    const char* xdg;
    const char* home;
    std::string want;
  } cases[] = {
      {"/x/y", "/data", "/home/u", "/x/y"},
      {"rel/dir", nullptr, "/home/u", "rel/dir"},
      {"", nullptr, "/home/u", ""},
      {nullptr, "/data", "/home/u", "/data/Tolvet"},
      {nullptr, "relative", "/home/u", "/home/u/.local/share/Tolvet"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/share/Tolvet"},
  };
  for (const auto& c : cases) {
    Env a("TOLVET_HOME", c.tolvet_home), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    auto got = tolvet::platform::data_home();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->string(), c.want);
  }
}

TEST(DataHome, FallsBackToUserDatabase) {
  Env a("TOLVET_HOME", nullptr), b("XDG_DATA_HOME", nullptr), h("HOME", nullptr);
  auto home = tolvet::platform::user_home();
  // Every account on this machine has an entry in the user database.
  ASSERT_TRUE(home.has_value());
  EXPECT_FALSE(home->empty());
  EXPECT_EQ(tolvet::platform::data_home()->string(), (*home / ".local/share/Tolvet").string());
}

// Both the home folder `HOME` names and the account's own one are this user's, each once, `HOME`
// first; a `HOME` that names no usable folder leaves only the account's.
TEST(DataHome, HomeFoldersAreHomeAndTheAccountsOwn) {
  std::filesystem::path account;
  {
    Env h("HOME", nullptr);
    account = tolvet::platform::user_home().value();
  }
  ASSERT_NE(account, account.root_path());
  using Paths = std::vector<std::filesystem::path>;
  const std::string own = account.native(), own_slash = own + "/";
  struct Case {
    const char* home;
    Paths want;
  } cases[] = {
      {nullptr, {account}},
      {own.c_str(), {account}},
      {own_slash.c_str(), {account}},
      {"/srv/elsewhere", {"/srv/elsewhere", account}},
      {"/srv/elsewhere/../other/", {"/srv/other", account}},
      {"relative/home", {account}},
      {"/", {account}},
  };
  for (const auto& c : cases) {
    Env h("HOME", c.home);
    EXPECT_EQ(tolvet::platform::home_folders(), c.want) << (c.home ? c.home : "(unset)");
  }
}

// A relative data home is made absolute once, at start-up, for every later reader and child.
TEST(DataHome, ARelativeDataHomeIsSettledAbsoluteAndTheRestIsLeftAlone) {
  const std::string here = std::filesystem::current_path().native();
  struct Case {
    const char* given;
    std::optional<std::string> want;  // none: still unset
  } cases[] = {
      {"rel/data", here + "/rel/data"},
      {"./a/../data", here + "/data"},
      {"/srv/tolvet", "/srv/tolvet"},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    Env a("TOLVET_HOME", c.given);
    tolvet::platform::settle_data_home();
    const char* now = std::getenv("TOLVET_HOME");
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.want) << (c.given ? c.given : "(unset)");
    if (c.want) {
      EXPECT_EQ(tolvet::platform::data_home()->string(), *c.want);
    }
  }
}
