// An export reads each file of the data home through a descriptor opened without following links:
// what an agent's command swaps in between the listing and the reading never reaches the archive.
#include "backup/backup.hpp"
#include "backup_home.hpp"
#include "base/json.hpp"
#include "zip_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

class ExportSwapTest : public BackupHomeTest {};

// The archive's entries, in order, with their contents.
std::vector<std::pair<std::string, std::string>> entries(const fs::path& archive) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr);
  std::vector<std::pair<std::string, std::string>> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(f, nullptr);
    if (f) {
      EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
      zip_fclose(f);
    }
    out.emplace_back(st.name, std::move(data));
  }
  zip_close(za);
  return out;
}

}  // namespace

TEST_F(ExportSwapTest, FilesSwappedAfterTheListingAreLeftOutAndNamedAndTheRestIsArchived) {
  const fs::path ws = home() / "workspaces" / "1-ada";
  write_file(ws / "keep.txt", "kept");
  write_file(ws / "p.tmp", "to be a link");
  write_file(ws / "gone.txt", "removed");
  write_file(ws / "pipe.txt", "to be a pipe");
  write_file(ws / "folder" / "taxes.txt", "the agent's own");
  write_file(root() / "Documents" / "taxes.txt", "the person's taxes");

  // Between the listing and the reading an agent's command puts links (to a file and to a folder
  // outside), a named pipe and nothing in the place of files it listed.
  after_listing = [&] {
    fs::remove(ws / "p.tmp");
    fs::create_symlink(root() / "Documents" / "taxes.txt", ws / "p.tmp");
    fs::rename(ws / "folder", ws / "folder-old");
    fs::create_directory_symlink(root() / "Documents", ws / "folder");
    fs::remove(ws / "gone.txt");
    fs::remove(ws / "pipe.txt");
    ASSERT_EQ(::mkfifo((ws / "pipe.txt").c_str(), 0600), 0);
  };
  const fs::path dest = root() / "out.wendle";
  const BackupInfo info = export_to(dest);

  const auto all = entries(dest);
  std::vector<std::string> files;
  for (const auto& [name, data] : all) {
    EXPECT_EQ(data.find("the person's taxes"), std::string::npos) << name;
    if (name.starts_with("files/")) files.push_back(name);
  }
  EXPECT_EQ(files, std::vector<std::string>{"files/workspaces/1-ada/keep.txt"});
  EXPECT_EQ(all.back().second, "kept");
  EXPECT_EQ(info.files, 1u);
  // The manifest counts what the archive holds, and never carries the lines.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().first, "manifest.json");
  EXPECT_EQ(backup::read_manifest(dest).files, 1u);
  EXPECT_EQ(all.front().second.find("left out"), std::string::npos);
  EXPECT_EQ(file_mode(dest), 0600u);

  std::vector<std::string> skipped = info.skipped;
  std::sort(skipped.begin(), skipped.end());
  const std::string why = ": it was removed or replaced while the backup was written";
  EXPECT_EQ(skipped, (std::vector<std::string>{"left out workspaces/1-ada/folder/taxes.txt" + why,
                                               "left out workspaces/1-ada/gone.txt" + why,
                                               "left out workspaces/1-ada/p.tmp" + why,
                                               "left out workspaces/1-ada/pipe.txt" + why}));
  EXPECT_EQ(backup::info_json(info)["skipped"].size(), 4u);
}

TEST_F(ExportSwapTest, AnExportWithNothingSwappedNamesNothingLeftOut) {
  write_file(home() / "workspaces" / "1-ada" / "plan.txt", "plan");
  const BackupInfo info = export_to(root() / "out.wendle");
  EXPECT_EQ(info.files, 1u);
  EXPECT_TRUE(info.skipped.empty());
  EXPECT_FALSE(backup::info_json(info).contains("skipped"));
  EXPECT_EQ(entries(root() / "out.wendle").back(), (std::pair<std::string, std::string>{"files/workspaces/1-ada/plan.txt", "plan"}));
}
