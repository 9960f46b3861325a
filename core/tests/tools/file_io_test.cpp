#include "tools/file_io.hpp"

#include "base/error.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.text();
  }
  return "";
}

}  // namespace

// Work inside a folder never leaves it, whatever links were put there after the path was checked.
TEST(FileIo, WorkBeneathAFolderCannotFollowALinkOut) {
  TempDir box, outside;
  write_file(outside.path() / "secret", "SECRET");
  write_file(box.path() / "own.txt", "mine");
  fs::create_directory_symlink(outside.path(), box.path() / "out");
  fs::create_symlink("own.txt", box.path() / "inner");
  const std::string leads_out = "that path leads outside its folder through a link";

  tools::FileSpot through{box.path() / "out" / "secret", box.path()};
  EXPECT_EQ(error_of([&] { tools::read_text(through); }), leads_out);
  EXPECT_EQ(error_of([&] { tools::write_text(through, "overwritten"); }), leads_out);
  EXPECT_EQ(error_of([&] { tools::list_dir({box.path() / "out", box.path()}); }), leads_out);
  EXPECT_EQ(error_of([&] { tools::make_parents({box.path() / "out" / "new" / "x", box.path()}); }), leads_out);
  EXPECT_EQ(read_file(outside.path() / "secret"), "SECRET");
  EXPECT_FALSE(fs::exists(outside.path() / "new"));

  // A relative link that stays inside is followed.
  EXPECT_EQ(tools::read_text({box.path() / "inner", box.path()}), "mine");
  // Without a folder to stay in, a link at the end is refused and one before it is followed.
  EXPECT_EQ(error_of([&] { tools::read_text({box.path() / "inner", std::nullopt}); }),
            "Too many levels of symbolic links");
  EXPECT_EQ(tools::read_text({box.path() / "out" / "secret", std::nullopt}), "SECRET");
}

TEST(FileIo, AWriteReplacesTheFileWholeAndKeepsItsPermissions) {
  TempDir box;
  const fs::path file = box.path() / "script.sh";
  write_file(file, "old old old");
  ::chmod(file.c_str(), 0750);
  tools::write_text({file, box.path()}, "new");
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(file_mode(file), 0750u);
  // Nothing is left beside it.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(box.path())) entries += e.path().filename() != "" ? 1 : 0;
  EXPECT_EQ(entries, 1u);

  // A link in the file's place is replaced, never written through.
  TempDir other;
  write_file(other.path() / "target", "keep");
  fs::create_symlink(other.path() / "target", box.path() / "link");
  tools::write_text({box.path() / "link", box.path()}, "plain");
  EXPECT_EQ(read_file(other.path() / "target"), "keep");
  EXPECT_FALSE(fs::is_symlink(box.path() / "link"));
  EXPECT_EQ(read_file(box.path() / "link"), "plain");
}

TEST(FileIo, TheRealPathResolvesWhatExistsAndFoldsTheRest) {
  TempDir box;
  fs::create_directories(box.path() / "a");
  fs::create_directory_symlink(box.path() / "a", box.path() / "l");
  const fs::path real = fs::canonical(box.path());
  EXPECT_EQ(tools::real_path(box.path() / "l" / "missing" / ".." / "x.txt"), real / "a" / "x.txt");
  EXPECT_EQ(tools::real_path(box.path() / "l"), real / "a");
  EXPECT_EQ(tools::real_path("/no/such/./place/../here"), fs::path("/no/such/here"));
}

// In a home folder's folder that a rule allows, what is opened is what the path names: no link is
// followed, even one put there after the path was checked, and no hidden entry or launcher is opened,
// made or listed.
TEST(FileIo, APlainSpotFollowsNoLinkAndLeavesHiddenEntriesAlone) {
  TempDir box;
  write_file(box.path() / "own.txt", "mine");
  write_file(box.path() / ".env", "SECRET");
  write_file(box.path() / "sub" / "tool.desktop", "SECRET");
  fs::create_symlink("own.txt", box.path() / "inner");
  fs::create_symlink(".env", box.path() / "notes");
  fs::create_directory_symlink("sub", box.path() / "linked");
  const auto spot = [&](const fs::path& rel) { return tools::FileSpot{box.path() / rel, box.path(), true}; };
  const std::string hidden = "that is a hidden entry or a launcher of a home folder, which the file tools leave alone here";

  EXPECT_EQ(tools::read_text(spot("own.txt")), "mine");
  for (const char* rel : {".env", "sub/tool.desktop", ".git/config"}) {
    EXPECT_EQ(error_of([&] { tools::read_text(spot(rel)); }), hidden) << rel;
    EXPECT_EQ(error_of([&] { tools::write_text(spot(rel), "x"); }), hidden) << rel;
  }
  EXPECT_EQ(error_of([&] { tools::make_parents(spot(".git/hooks/post-checkout")); }), hidden);
  EXPECT_FALSE(fs::exists(box.path() / ".git"));
  // A link, to a hidden entry or not, at the end or on the way, is not followed.
  for (const char* rel : {"notes", "inner", "linked/tool.txt"})
    EXPECT_NE(error_of([&] { tools::read_text(spot(rel)); }), "") << rel;
  EXPECT_NE(error_of([&] { tools::write_text(spot("linked/new.txt"), "x"); }), "");
  EXPECT_FALSE(fs::exists(box.path() / "sub" / "new.txt"));
  EXPECT_EQ(read_file(box.path() / ".env"), "SECRET");
  EXPECT_EQ(tools::list_dir({box.path(), box.path(), true}), "inner\nlinked\nnotes\nown.txt\nsub/");
  // The same folder without the rule's limits lists and follows as before.
  EXPECT_EQ(tools::read_text({box.path() / "inner", box.path()}), "mine");
}
