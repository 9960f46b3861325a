#include "files/entries.hpp"

#include "../temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> names(std::vector<fs::path> paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(FolderEntries, ListsWhatIsPickedAndNothingBelowOrOfAMissingFolder) {
  TempFolder f("tolvet-entries");
  for (const char* name : {"a.part", "b.part", "c.keep"}) std::ofstream(f.dir / name) << name;
  fs::create_directories(f.dir / "d.part" / "e.part");
  std::ofstream(f.dir / "d.part" / "e.part" / "f.part") << "below";
  const auto part = [](const fs::directory_entry& e) { return e.path().extension() == ".part"; };
  const auto file = [](const fs::directory_entry& e) { return e.is_regular_file(); };

  EXPECT_EQ(names(tolvet::platform::entries(f.dir, part)), (std::vector<std::string>{"a.part", "b.part", "d.part"}));
  EXPECT_EQ(names(tolvet::platform::entries(f.dir, file)), (std::vector<std::string>{"a.part", "b.part", "c.keep"}));
  EXPECT_TRUE(tolvet::platform::entries(f.dir / "missing", part).empty());
  EXPECT_TRUE(tolvet::platform::entries(f.dir / "c.keep", part).empty());
}
