#include "base/error.hpp"
#include "base/files.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

TEST(ReadBounded, ReadsUpToTheBoundAndRefusesPastIt) {
  TempDir dir;
  // Larger than one read buffer, so the bound is checked across several reads.
  std::string body(200000, 'x');
  body[123456] = 'y';
  write_file(dir.path() / "f", body);

  EXPECT_EQ(read_bounded(dir.path() / "f", body.size(), "too big"), body);
  try {
    read_bounded(dir.path() / "f", body.size() - 1, "that file is too big");
    FAIL() << "a file one byte over the bound was read";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "that file is too big");
  }
  write_file(dir.path() / "empty", "");
  EXPECT_EQ(read_bounded(dir.path() / "empty", 0, "too big"), "");
}

TEST(ReadBounded, MissingFilesAndLinksAsAsked) {
  TempDir dir;
  write_file(dir.path() / "real", "inside");
  fs::create_symlink(dir.path() / "real", dir.path() / "link");

  EXPECT_EQ(read_bounded(dir.path() / "link", 100, "too big"), "inside");
  try {
    read_bounded(dir.path() / "link", 100, "too big", false);
    FAIL() << "a link was followed";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ELOOP);
  }
  try {
    read_bounded(dir.path() / "absent", 100, "too big");
    FAIL() << "a missing file was read";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
}
