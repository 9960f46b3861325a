/*
 * Runs two ways of opening a path beneath a folder descriptor, openat2 and a walk part by part,
 * through the same cases, so that both must agree on the result and on errno. A link anywhere in
 * the path gives ELOOP even if its target lies inside the folder, and a path leading out gives
 * EXDEV.
 */
#include "base/beneath.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

TEST(OpenBeneath, NoPartOfThePathMayBeALinkNorLeaveTheFolder) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  write_file(root / "a" / "b.txt", "b");
  write_file(dir.path() / "outside.txt", "outside");
  fs::create_directory_symlink(root / "a", root / "to-a");
  fs::create_symlink(root / "a" / "b.txt", root / "to-b");
  fs::create_symlink("b.txt", root / "a" / "rel-b");
  UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);

  struct Case {
    std::string rel;
    int err;  // 0: opens b.txt
  };
  const Case cases[] = {
      {"a/b.txt", 0},          {"./a/b.txt", 0},  {"to-a/b.txt", ELOOP}, {"to-b", ELOOP},
      {"a/rel-b", ELOOP},      {"a/none", ENOENT}, {"a/b.txt/x", ENOTDIR},
      {(dir.path() / "outside.txt").string(), EXDEV},
  };
  using Open = int (*)(int, const fs::path&, int);
  for (Open open : {Open(open_beneath_no_links), Open(open_beneath_part_by_part)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.rel + (open == Open(open_beneath_no_links) ? " (openat2)" : " (part by part)"));
      // Cleared so that a value left by an earlier case cannot pass for this one's.
      errno = 0;
      UniqueFd fd(open(folder.get(), c.rel, O_RDONLY));
      if (c.err == 0) {
        ASSERT_TRUE(fd);
        char buf[4] = {};
        EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 1);
        EXPECT_EQ(buf[0], 'b');
        // The flags passed in are only O_RDONLY, so the opener itself must add close-on-exec.
        EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
      } else {
        EXPECT_FALSE(fd);
        EXPECT_EQ(errno, c.err);
      }
    }
    // ".." above the folder leads out of it.
    errno = 0;
    EXPECT_FALSE(UniqueFd(open(folder.get(), "../outside.txt", O_RDONLY)));
    EXPECT_EQ(errno, EXDEV);
  }
}
