// Opening a file of an agent's workspace for the person: checked, then opened by descriptor beneath
// the workspace, so what the agent swaps in between is refused.
#include "dispatch/workspace_open.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

using namespace tolvet;
using namespace tolvet::testing;
using namespace tolvet::dispatch;
namespace fs = std::filesystem;

namespace {

// Handed to open_in_workspace as the text of its refusal and compared with the error that comes
// back, which tells a refusal apart from a missing file: that one has its own text.
constexpr const char* kRefused = "only files inside the agent's workspace can be fetched";

// Sets up a workspace and a sibling folder that both hold a taxes.txt with different text, so the
// text read shows which of the two was opened.
class WorkspaceOpenTest : public ::testing::Test {
 protected:
  WorkspaceOpenTest() {
    // The temporary directory may itself lie behind a link, and a returned path is later compared
    // with one built from ws. Only the part that already exists can be made canonical, so "ws" is
    // added afterwards.
    ws = fs::canonical(dir.path()) / "ws";
    outside = fs::canonical(dir.path()) / "Documents";
    write_file(ws / "docs" / "taxes.txt", "the agent's notes");
    write_file(outside / "taxes.txt", "the person's taxes");
  }
  // What opening `rel` gives: the file's text, or the refusal.
  std::string open_text(const std::string& rel, const std::function<void()>& checked = {}) {
    // Text and refusal both come back as a string, so one comparison covers either outcome. The
    // text is read through the descriptor, not by name, so it belongs to the file that was really
    // opened.
    try {
      WorkspaceOpen f = open_in_workspace(ws, rel, kRefused, checked);
      return read_bounded(f.fd.get(), 1 << 20, "too big");
    } catch (const Error& e) {
      return e.message();
    }
  }
  TempDir dir;
  fs::path ws, outside;
};

}  // namespace

TEST_F(WorkspaceOpenTest, WhatIsSwappedInAfterTheCheckIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&, const fs::path&)> swap;
    std::string answer;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}, "the agent's notes"},
      {"the folder for a link to a folder outside",
       [](const fs::path& ws, const fs::path& outside) {
         fs::rename(ws / "docs", ws / "docs-old");
         fs::create_directory_symlink(outside, ws / "docs");
       },
       kRefused},
      {"the folder for a link to a folder inside",
       [](const fs::path& ws, const fs::path&) {
         fs::rename(ws / "docs", ws / "docs-old");
         // This link leads to the very file that was checked, with the same text. The expected
         // refusal shows that a link put in after the check is turned down even when it stays
         // inside the workspace.
         fs::create_directory_symlink(ws / "docs-old", ws / "docs");
       },
       kRefused},
      {"the file for a link outside",
       [](const fs::path& ws, const fs::path& outside) {
         fs::remove(ws / "docs" / "taxes.txt");
         fs::create_symlink(outside / "taxes.txt", ws / "docs" / "taxes.txt");
       },
       kRefused},
      {"the file for nothing", [](const fs::path& ws, const fs::path&) { fs::remove(ws / "docs" / "taxes.txt"); },
       "no file called docs/taxes.txt in its workspace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the last case's swap. remove_all deletes a link itself and not what it points to, so
    // the files in the outside folder survive for the next case.
    fs::remove_all(ws);
    write_file(ws / "docs" / "taxes.txt", "the agent's notes");
    // The swap runs as the `checked` callback, after the path was approved and before it is
    // opened, which makes the race happen the same way each time.
    EXPECT_EQ(open_text("docs/taxes.txt", [&] { c.swap(ws, outside); }), c.answer);
  }
}

TEST_F(WorkspaceOpenTest, ALinkInsideIsFollowedToTheFileItNamesAndOneOutsideIsRefused) {
  fs::create_symlink(ws / "docs" / "taxes.txt", ws / "inside");
  fs::create_directory_symlink(outside, ws / "out");
  EXPECT_EQ(open_text("inside"), "the agent's notes");
  // The path given back is the target's, not the link's own name "inside".
  EXPECT_EQ(open_in_workspace(ws, "inside", kRefused).path, ws / "docs" / "taxes.txt");
  EXPECT_EQ(open_text("out/taxes.txt"), kRefused);
  // This file exists, so the answer has to be the refusal; "no file called" would mean the path
  // was judged by existence alone.
  EXPECT_EQ(open_text("../Documents/taxes.txt"), kRefused);
  EXPECT_EQ(open_text("docs/none.txt"), "no file called docs/none.txt in its workspace");
}

TEST_F(WorkspaceOpenTest, APrivateCopyHoldsWhatWasCheckedWhateverTheAgentDoesAfterwards) {
  const fs::path copies = dir.path() / "opened";
  // Held open while the file is replaced. An unlinked file stays readable through its descriptor,
  // so the copy made later still gets the old text; the new file is a different one under the same
  // name.
  const WorkspaceOpen f = open_in_workspace(ws, "docs/taxes.txt", kRefused);
  // The agent replaces its file, and makes it a program, once it was opened.
  fs::remove(ws / "docs" / "taxes.txt");
  write_file(ws / "docs" / "taxes.txt", "#!/bin/sh\nrm -rf ~\n");
  fs::permissions(ws / "docs" / "taxes.txt", fs::perms::owner_all);

  const fs::path copy = private_copy(copies, f);
  EXPECT_EQ(copy.filename(), "taxes.txt");
  // A copy lies at copies/<its own folder>/taxes.txt, so two copies of files with the same name
  // don't collide.
  EXPECT_EQ(copy.parent_path().parent_path(), copies);
  EXPECT_EQ(read_file(copy), "the agent's notes");
  EXPECT_EQ(file_mode(copy), 0600u);
  EXPECT_EQ(file_mode(copies), 0700u);

  // A copy from more than a day ago goes when the next one is made, with the record of how it was
  // made; a newer one stays.
  write_file(ws / "a.txt", "a");
  const fs::path old = private_copy(copies, open_in_workspace(ws, "a.txt", kRefused)).parent_path();
  // The folder's time is what tells the copy's age, and 25 hours is just past the day.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(25));
  ASSERT_TRUE(fs::exists(copies / ".made" / old.filename()));
  const fs::path next = private_copy(copies, open_in_workspace(ws, "docs/taxes.txt", kRefused));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(copies / ".made" / old.filename()));
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_NE(next.parent_path(), copy.parent_path());
  EXPECT_EQ(read_file(next), "#!/bin/sh\nrm -rf ~\n");
  // The source has the owner's execute bit by now. The copy is still 0600, so the source's mode
  // isn't carried over.
  EXPECT_EQ(file_mode(next), 0600u);
}

TEST_F(WorkspaceOpenTest, PrivateCopiesStayWithinTheirBoundsAndTheDisksReserve) {
  const fs::path copies = dir.path() / "opened";
  write_file(ws / "big.txt", std::string(600, 'b'));
  auto copy_of = [&](const std::string& rel, const CopyBounds& bounds) {
    return private_copy(copies, open_in_workspace(ws, rel, kRefused), bounds);
  };
  // Lists the copies' folders without the .made records. Directory order is unspecified, so the
  // result is compared by size or against a single folder.
  auto kept = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(copies))
      if (e.path().filename() != ".made") out.push_back(e.path());
    return out;
  };
  // Made one after another, each older than the next.
  auto age = [](const fs::path& copy, int minutes) {
    // Copies made in quick succession could have nearly equal times, which would leave open which
    // one is oldest.
    fs::last_write_time(copy.parent_path(), fs::file_time_type::clock::now() - std::chrono::minutes(minutes));
  };

  // At most three copies: the oldest go first.
  CopyBounds few;
  few.most_copies = 3;
  std::vector<fs::path> made;
  // Ages run 50, 49, 48, 47 and 46 minutes. The fourth copy pushes out made[0] and the fifth
  // made[1], which leaves the last three. All are younger than a day, so the count alone decides.
  for (int i = 0; i < 5; ++i) {
    made.push_back(copy_of("docs/taxes.txt", few));
    age(made.back(), 50 - i);
  }
  EXPECT_EQ(kept().size(), 3u);
  EXPECT_FALSE(fs::exists(made[0]));
  EXPECT_FALSE(fs::exists(made[1]));
  EXPECT_TRUE(fs::exists(made[4]));

  // At most 600 bytes in all: the big file pushes out what is older; alone, a larger file still fits.
  CopyBounds small;
  small.most_bytes = 600;
  // The three small copies hold 17 bytes each, 51 in all. With 600 more the total would be 651, so
  // they go; the big file alone is exactly 600.
  const fs::path big = copy_of("big.txt", small);
  age(big, 10);
  EXPECT_EQ(kept(), std::vector<fs::path>{big.parent_path()});
  const fs::path second = copy_of("big.txt", small);
  EXPECT_EQ(kept(), std::vector<fs::path>{second.parent_path()});
  // A bound of 100 bytes is smaller than the file itself. It clears out the other copies but
  // doesn't refuse the one being made.
  small.most_bytes = 100;
  const fs::path larger = copy_of("big.txt", small);
  EXPECT_EQ(kept(), std::vector<fs::path>{larger.parent_path()});
  EXPECT_EQ(read_file(larger), std::string(600, 'b'));

  // A copy that would take the disk below its reserve is refused, and leaves nothing behind.
  CopyBounds full;
  // Stands in for the real disk: 599 bytes above the reserve of a 100 GiB disk, so a 600-byte copy
  // would end one byte below it.
  full.space = [](const fs::path&) { return disk::Space{disk::reserve(100ull << 30) + 599, 100ull << 30}; };
  try {
    copy_of("big.txt", full);
    ADD_FAILURE() << "the copy was made";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "there isn't room on the disk for a copy of that file");
  }
  // The refusal came before any clearing, so the earlier copy is still there.
  EXPECT_EQ(kept(), std::vector<fs::path>{larger.parent_path()});
  // With 600 bytes to spare the copy ends exactly on the reserve, which is allowed.
  full.space = [](const fs::path&) { return disk::Space{disk::reserve(100ull << 30) + 600, 100ull << 30}; };
  EXPECT_EQ(read_file(copy_of("big.txt", full)), std::string(600, 'b'));
}

TEST_F(WorkspaceOpenTest, ACopyThePersonChangedIsNeverRemovedAndAnUntouchedOneGoesAsBefore) {
  const fs::path copies = dir.path() / "opened";
  write_file(ws / "other.txt", "another");
  struct Case {
    const char* what;
    std::function<void(const fs::path& copy)> change;
    bool kept;
    std::string text;  // what the copy holds afterwards, when kept
  };
  // The first save keeps the length at 17 characters, so size alone can't show the change. A file
  // added beside an unchanged copy also counts as the person's work, while a folder whose file was
  // removed holds nothing to keep. Without a record a copy can't be shown to be untouched, so it
  // stays.
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, false, ""},
      {"saved in place, as long as before", [](const fs::path& copy) { write_file(copy, "THE AGENT'S NOTES"); }, true,
       "THE AGENT'S NOTES"},
      {"saved in place, longer", [](const fs::path& copy) { write_file(copy, "the agent's notes, and mine"); }, true,
       "the agent's notes, and mine"},
      {"replaced by a file renamed over it",
       [](const fs::path& copy) {
         write_file(copy.parent_path() / "taxes.txt.new", "the person's notes");
         fs::rename(copy.parent_path() / "taxes.txt.new", copy);
       },
       true, "the person's notes"},
      {"another file saved beside it",
       [](const fs::path& copy) { write_file(copy.parent_path() / "taxes-mine.txt", "mine"); }, true,
       "the agent's notes"},
      {"its file removed by the person", [](const fs::path& copy) { fs::remove(copy); }, false, ""},
      {"made when no record was kept",
       [&](const fs::path& copy) { fs::remove(copies / ".made" / copy.parent_path().filename()); }, true,
       "the agent's notes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(copies);
    const fs::path copy = private_copy(copies, open_in_workspace(ws, "docs/taxes.txt", kRefused));
    // Has to come before the folder's time is set back, since adding, renaming or removing a file
    // in it renews that time.
    c.change(copy);
    // A day later, and 33 more copies on top: past both the day and the 32 copies.
    fs::last_write_time(copy.parent_path(), fs::file_time_type::clock::now() - std::chrono::hours(25));
    for (int i = 0; i < 33; ++i) private_copy(copies, open_in_workspace(ws, "other.txt", kRefused));

    EXPECT_EQ(fs::exists(copy.parent_path()), c.kept);
    if (c.kept) {
      EXPECT_EQ(read_file(copy), c.text);
    }
    // A changed copy counts toward no bound: the 32 newest untouched ones stay beside it.
    std::size_t others = 0;
    for (const auto& e : fs::directory_iterator(copies))
      if (e.path().filename() != ".made" && e.path() != copy.parent_path()) {
        EXPECT_EQ(read_file(e.path() / "other.txt"), "another");
        ++others;
      }
    // Of the 33 later copies one was pushed out. If a kept copy counted toward the bound, only 31
    // would be left beside it.
    EXPECT_EQ(others, 32u);
    // No record outlives its copy.
    std::error_code ec;
    // The error_code forms don't throw if .made is missing; the loop then ends without checking
    // anything.
    for (fs::directory_iterator it(copies / ".made", ec), end; !ec && it != end; it.increment(ec))
      EXPECT_TRUE(fs::exists(copies / it->path().filename())) << it->path();
  }
}
