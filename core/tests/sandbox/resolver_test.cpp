// Many paths resolved at once to the places std::filesystem::weakly_canonical gives each.
#include "files/resolver.hpp"

#include "../../../platform/tests/as_nobody.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace tolvet;
using namespace tolvet::testing;

namespace fs = std::filesystem;

// Links absolute and relative, through "..", in chains, dangling and in loops; missing parts after
// them; the same folders met again: each path resolves as weakly_canonical resolves it (and as
// canonical, strictly), or fails where it fails.
TEST(PathResolver, GivesWhatWeaklyCanonicalGivesForEachPath) {
  TempDir dir;
  const fs::path t = fs::canonical(dir.path());
  fs::create_directories(t / "home" / "dotfiles" / "ssh");
  fs::create_directories(t / "data" / "Tolvet");
  write_file(t / "home" / "dotfiles" / "ssh" / "id", "k");
  fs::create_symlink(t / "home" / "dotfiles" / "ssh", t / "home" / ".ssh");         // absolute
  fs::create_symlink("dotfiles/ssh", t / "home" / ".ssh-rel");                       // relative
  fs::create_symlink("../data", t / "home" / "data");                                 // through ".."
  fs::create_symlink("data", t / "home" / "chain");                                   // a chain
  fs::create_symlink(t / "nowhere", t / "home" / "dangling");                         // dangling
  fs::create_symlink("loop-b", t / "home" / "loop-a");                                // a loop
  fs::create_symlink("loop-a", t / "home" / "loop-b");
  fs::create_symlink("dotfiles/ssh/../../data/./Tolvet", t / "home" / "winding");    // "." and ".." in it
  fs::create_symlink("dotfiles//ssh/", t / "home" / "doubled");                       // doubled separators
  fs::create_symlink("/", t / "home" / "to-root");                                    // the root
  fs::create_symlink("../../../../../../../../../..", t / "home" / "up-past-root");   // ".." past the root
  const fs::path cases[] = {
      t / "home",
      t / "home" / ".ssh",
      t / "home" / ".ssh" / "id",
      t / "home" / ".ssh" / "missing" / "deeper",
      t / "home" / ".ssh-rel" / "id",
      t / "home" / "data" / "Tolvet",
      t / "home" / "chain" / "Tolvet" / "new",
      t / "home" / "dangling",
      t / "home" / "dangling" / "below",
      t / "home" / "loop-a",
      t / "home" / "loop-a" / "below",
      t / "home" / "winding",
      t / "home" / "winding" / "x",
      t / "home" / ".ssh" / "id" / "not-a-folder",
      t / "missing" / "a" / "b",
      "/",
      t / "home" / ".." / "data",  // not plain: resolved as weakly_canonical does it
      fs::path(t.native() + "/home//.ssh/id"),
      fs::path(t.native() + "/home/.ssh/"),
      fs::path(t.native() + "/home/doubled/x"),
      fs::path(t.native() + "/home/to-root/etc"),
      fs::path(t.native() + "/home/up-past-root/x"),
  };
  platform::Resolver resolver;
  // Weakly, and strictly as canonical gives it (none where a part is missing).
  using Library = fs::path (*)(const fs::path&, std::error_code&);
  using Ours = std::optional<fs::path> (platform::Resolver::*)(const fs::path&);
  const std::pair<Library, Ours> ways[] = {{fs::weakly_canonical, &platform::Resolver::weakly},
                                           {fs::canonical, &platform::Resolver::strictly}};
  for (int round = 0; round < 2; ++round) {  // the second time from what the first found
    for (const fs::path& p : cases) {
      for (const auto& [library, ours] : ways) {
        std::error_code ec;
        const fs::path want = library(p, ec);
        const std::optional<fs::path> got = (resolver.*ours)(p);
        if (ec) {
          EXPECT_FALSE(got) << p << " gave " << got.value_or("");
        } else {
          EXPECT_EQ(got, std::optional<fs::path>(want)) << p;
        }
      }
    }
  }
}

// A folder that cannot be searched fails the paths in it, as weakly_canonical fails them: as an
// ordinary user (nobody, when this runs as root, who searches every folder).
TEST(PathResolver, FailsWhereAFolderCannotBeSearched) {
  TempDir dir;
  const fs::path closed = fs::canonical(dir.path()) / "closed";
  fs::create_directories(closed / "inner");
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(closed, fs::perms::none);
  const auto both = [&] {
    std::error_code ec;
    const fs::path want = fs::weakly_canonical(closed / "inner", ec);
    platform::Resolver resolver;
    const std::optional<fs::path> got = resolver.weakly(closed / "inner");
    return std::string(ec ? "fails" : want.c_str()) + " / " + (got ? got->native() : "fails");
  };
  const std::string got = ::geteuid() == 0 ? as_nobody(both) : both();
  EXPECT_EQ(got, "fails / fails");
  fs::permissions(closed, fs::perms::owner_all);
}
