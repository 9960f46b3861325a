/*
 * Checks the account given of what a command left on disk. written_since walks a folder for files
 * changed since a given time and totals them, and written_text turns that result into the sentence
 * shown, or into nothing when no file counts.
 */
#include "tools/disk_left.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

TEST(DiskLeft, TheFilesWrittenSinceTheStartWithTheLargestFirst) {
  TempDir dir;
  const fs::path f = dir.path();
  write_file(f / "old.txt", std::string(9000, 'o'));
  // At 9000 bytes this file would lead the list, so its being missing shows that the time is
  // checked.
  fs::last_write_time(f / "old.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto since = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  write_file(f / "a.bin", std::string(3000, 'a'));
  write_file(f / "deep" / "b.bin", std::string(5000, 'b'));
  write_file(f / "c.bin", std::string(1000, 'c'));
  write_file(f / "d.bin", std::string(500, 'd'));
  write_file(dir.path() / ".." / (f.filename().string() + "-outside.bin"), std::string(100000, 'x'));
  // The link leads to the parent folder, where the 100000-byte file lies; following it would spoil
  // the totals.
  fs::create_directory_symlink(f.parent_path(), f / "up");

  const tools::Written w = tools::written_since(f, since);
  EXPECT_EQ(w.files, 4u);
  EXPECT_EQ(w.bytes, 9500u);
  EXPECT_FALSE(w.cut);
  // Only three files are named, by paths relative to the folder; d.bin counts in the totals alone.
  EXPECT_EQ(w.largest, (std::vector<std::pair<fs::path, std::uint64_t>>{
                           {fs::path("deep") / "b.bin", 5000}, {"a.bin", 3000}, {"c.bin", 1000}}));
  // Sizes are rounded in thousands: 9500 bytes read as 10 KB.
  EXPECT_EQ(tools::written_text(w),
            "what it wrote is still there: 4 files, 10 KB in all, the largest deep/b.bin (5 KB), a.bin (3 KB) and "
            "c.bin (1 KB)");

  // The walk's bound: what it saw, said to be at least that.
  const tools::Written cut = tools::written_since(f, since, 1, 2);
  EXPECT_TRUE(cut.cut);
  EXPECT_LE(cut.files, 2u);
  // A walk cut short may have met no new file yet, so an empty text is accepted too.
  EXPECT_TRUE(tools::written_text(cut).empty() || tools::written_text(cut).starts_with("what it wrote is still there: at least "));
  fs::remove(dir.path() / ".." / (f.filename().string() + "-outside.bin"));
}

TEST(DiskLeft, NothingWrittenSaysNothingAndOneFileIsNamedAlone) {
  TempDir dir;
  const auto since = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  EXPECT_EQ(tools::written_text(tools::written_since(dir.path(), since)), "");
  // A folder that does not exist counts as nothing written, not as an error.
  EXPECT_EQ(tools::written_text(tools::written_since(dir.path() / "missing", since)), "");
  write_file(dir.path() / "one.txt", std::string(2600, '1'));
  EXPECT_EQ(tools::written_text(tools::written_since(dir.path(), since)),
            "what it wrote is still there: 1 file, 3 KB: one.txt");
}
