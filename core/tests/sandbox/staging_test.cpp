// Which named files a run gets through a staging folder, and how what the run left in them reaches
// their real places.
#include "sandbox/staging.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tolvet;
using namespace tolvet::testing;

namespace fs = std::filesystem;

namespace {

class StagingTest : public HomeTest {
 protected:
  fs::path human() const { return fs::canonical(root()) / "human"; }
  void SetUp() override { fs::create_directories(human()); }
  // The staged copy of `real`, found in the staging folder that stands in for its folder.
  static fs::path copy_of(const sandbox::Staging& s, const fs::path& real) {
    for (const auto& [staging, folder] : s.folders())
      if (folder == real.parent_path()) return staging / real.filename();
    return {};
  }
};

TEST_F(StagingTest, OnlySmallFilesOfAHomeFolderAreStaged) {
  const fs::path settings = human() / ".gitconfig", big = human() / "video.mkv", outside = root() / "elsewhere.txt";
  write_file(settings, "[user]\n");
  write_file(big, std::string((4u << 20) + 1, 'v'));
  write_file(outside, "x");
  std::vector<fs::path> writable = {settings, big, outside};
  sandbox::Staging s(writable, {}, {human()});
  // The settings file is taken out to be staged; the big one and the one outside the home stay bound
  // on their own.
  EXPECT_EQ(writable, (std::vector<fs::path>{big, outside}));
  ASSERT_EQ(s.folders().size(), 1u);
  EXPECT_EQ(s.folders()[0].second, human());
  EXPECT_EQ(read_file(copy_of(s, settings)), "[user]\n");
}

TEST_F(StagingTest, WhatTheRunLeftReplacesTheRealFileWholeWithItsMode) {
  const fs::path settings = human() / ".gitconfig", kept = human() / ".npmignore-like";
  write_file(settings, "[user]\n");
  write_file(kept, "same\n");
  ::chmod(settings.c_str(), 0640);
  struct stat before {};
  ASSERT_EQ(::stat(kept.c_str(), &before), 0);
  std::vector<fs::path> writable = {settings, kept};
  {
    sandbox::Staging s(writable, {}, {human()});
    // The run saves by a rename, as git does; the other file it leaves as it was.
    write_file(copy_of(s, settings).native() + ".lock", "[user]\n\tname = Ada\n");
    fs::rename(copy_of(s, settings).native() + ".lock", copy_of(s, settings));
    s.copy_back();
  }
  EXPECT_EQ(read_file(settings), "[user]\n\tname = Ada\n");
  EXPECT_EQ(fs::status(settings).permissions() & fs::perms::mask, fs::perms(0640));
  struct stat after {};
  ASSERT_EQ(::stat(kept.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // unchanged bytes are not written again
  // Nothing but the real files is left beside them.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(human())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST_F(StagingTest, ACopyTheRunTurnedIntoALinkIsNotFollowedBack) {
  const fs::path settings = human() / ".gitconfig", secret = root() / "secret.txt";
  write_file(settings, "[user]\n");
  write_file(secret, "SECRET");
  std::vector<fs::path> writable = {settings};
  sandbox::Staging s(writable, {}, {human()});
  fs::remove(copy_of(s, settings));
  fs::create_symlink(secret, copy_of(s, settings));
  s.copy_back();
  EXPECT_EQ(read_file(settings), "[user]\n");
}

}  // namespace
