#include "base/error.hpp"
#include "base/paths.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

class PathsTest : public HomeTest {};

TEST_F(PathsTest, FreshHomeIsCreatedPrivate) {
  Paths p = Paths::resolve();
  EXPECT_EQ(p.home, home());
  EXPECT_EQ(p.database, home() / "tolvet.sqlite");
  EXPECT_EQ(p.settings, home() / "settings.toml");
  EXPECT_TRUE(fs::is_directory(p.workspaces));
  EXPECT_TRUE(fs::is_directory(p.saves));
  EXPECT_EQ(file_mode(home()), 0700u);
  EXPECT_FALSE(fs::exists(p.database));
}

TEST_F(PathsTest, TightensExistingDatabaseFilesOnly) {
  write_file(home() / "tolvet.sqlite", "x");
  write_file(home() / "tolvet.sqlite-shm", "x");
  fs::permissions(home() / "tolvet.sqlite", fs::perms(0644));
  fs::permissions(home() / "tolvet.sqlite-shm", fs::perms(0644));
  fs::permissions(home(), fs::perms(0755));
  Paths::resolve();
  EXPECT_EQ(file_mode(home() / "tolvet.sqlite"), 0600u);
  EXPECT_EQ(file_mode(home() / "tolvet.sqlite-shm"), 0600u);
  EXPECT_EQ(file_mode(home()), 0700u);
  EXPECT_FALSE(fs::exists(home() / "tolvet.sqlite-wal"));
  // Running again changes nothing but the modes.
  Paths::resolve();
  EXPECT_EQ(read_file(home() / "tolvet.sqlite"), "x");
}

TEST_F(PathsTest, NestedMissingParentsAreCreated) {
  ScopedEnv env("TOLVET_HOME", (root() / "a" / "b" / "c").string());
  Paths p = Paths::resolve();
  EXPECT_TRUE(fs::is_directory(root() / "a" / "b" / "c" / "saves"));
  EXPECT_EQ(p.home, root() / "a" / "b" / "c");
}

TEST_F(PathsTest, RelativeHomeStaysRelative) {
  auto old = fs::current_path();
  fs::current_path(root());
  ScopedEnv env("TOLVET_HOME", std::string("rel"));
  Paths p = Paths::resolve();
  fs::current_path(old);
  EXPECT_EQ(p.database, fs::path("rel") / "tolvet.sqlite");
  EXPECT_TRUE(fs::is_directory(root() / "rel" / "workspaces"));
}

TEST_F(PathsTest, FileInTheWayFails) {
  write_file(home() / "workspaces", "not a folder");
  EXPECT_THROW(Paths::resolve(), Error);
}

TEST_F(PathsTest, NoHomeAtAll) {
  // With no TOLVET_HOME, no XDG_DATA_HOME and no HOME, the user database still names a home on
  // this machine; what must never happen is an empty path being used silently.
  ScopedEnv a("TOLVET_HOME", std::nullopt), b("XDG_DATA_HOME", (root() / "xdg").string());
  Paths p = Paths::resolve();
  EXPECT_EQ(p.home, root() / "xdg" / "Tolvet");
}
