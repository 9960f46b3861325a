// Copying an agent's files into another tree never follows a link the agent put in either tree,
// even one swapped in while the copy runs.
#include "engine/copy_into.hpp"

#include "base/error.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

// Every file below `folder` with its text.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (fs::is_regular_file(e.symlink_status()))
      out[e.path().lexically_relative(folder).string()] = read_file(e.path());
  return out;
}

}  // namespace

TEST(CopyInto, WhatIsSwappedForALinkWhileTheCopyRunsIsPassedOver) {
  TempDir dir;
  const fs::path src = dir.path() / "src", dst = dir.path() / "dst", outside = dir.path() / "Documents";
  write_file(src / "a.txt", "a");
  write_file(src / "keep.txt", "keep");
  write_file(src / "sub" / "b.txt", "b");
  write_file(src / "gone.txt", "gone");
  write_file(outside / "b.txt", "the person's b");
  write_file(outside / "secret.txt", "the person's secret");

  // Each entry is swapped between the look at it and its copy.
  const auto swap = [&](const fs::path& entry) {
    if (entry == src / "a.txt") {
      fs::remove(entry);
      fs::create_symlink(outside / "secret.txt", entry);
    } else if (entry == src / "sub") {
      fs::rename(entry, src / "sub-old");
      fs::create_directory_symlink(outside, entry);
    } else if (entry == src / "gone.txt") {
      fs::remove(entry);
    }
  };
  EXPECT_EQ(merge::copy_into(src, dst, swap), 1);
  EXPECT_EQ(tree(dst), (std::map<std::string, std::string>{{"keep.txt", "keep"}}));
}

TEST(CopyInto, AFolderOfTheDestinationThatIsALinkFailsTheCopyAndNothingIsWrittenThrough) {
  TempDir dir;
  const fs::path src = dir.path() / "src", outside = dir.path() / "Documents";
  write_file(src / "sub" / "b.txt", "b");
  fs::create_directories(outside);
  struct Case {
    const char* what;
    fs::path dst, link, failed;
  };
  const Case cases[] = {
      {"a folder inside", dir.path() / "dst1", dir.path() / "dst1" / "sub", dir.path() / "dst1" / "sub"},
      {"the destination itself", dir.path() / "dst2", dir.path() / "dst2", dir.path() / "dst2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(outside, c.link);
    try {
      merge::copy_into(src, c.dst);
      ADD_FAILURE() << "copied through a link";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "couldn't make the folder " + c.failed.string());
    }
    EXPECT_TRUE(fs::is_empty(outside));
  }
}
