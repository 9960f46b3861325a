// Which named files a run gets through a staging folder, and how what the run left in them reaches
// their real places.
#include "sandbox/named_paths.hpp"
#include "sandbox/run.hpp"
#include "sandbox/staging.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <fstream>
#include <optional>
#include <thread>

using namespace tolvet;
using namespace tolvet::testing;

namespace fs = std::filesystem;

namespace {

class StagingTest : public HomeTest {
 protected:
  fs::path human() const { return fs::canonical(root()) / "human"; }
  void SetUp() override {
    fs::create_directories(human());
    fs::create_directories(home());
  }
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

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What the run did to its copy of a file, and what happened to the real file while it ran.
enum class RunDid { read, changed, removed };
enum class MeanwhileDid { nothing, saved_in_place, saved_by_rename, appended, removed };

void act(MeanwhileDid what, const fs::path& real) {
  switch (what) {
    case MeanwhileDid::nothing: break;
    case MeanwhileDid::saved_in_place: write_file(real, "v2 by the person\n"); break;
    case MeanwhileDid::saved_by_rename:
      // As editors save: a new file renamed over the old one, which gives the real file a new inode.
      write_file(real.native() + ".swp", "v2 by the person\n");
      fs::rename(real.native() + ".swp", real);
      break;
    case MeanwhileDid::appended: {
      std::ofstream out(real, std::ios::app);
      out << "appended by another run\n";
      break;
    }
    case MeanwhileDid::removed: fs::remove(real); break;
  }
}

// After the run, the real file holds the run's version only where the run changed it and nothing
// else did; where both changed it, the other change stays and the run's version is kept beside it,
// under a name that replaces nothing, and the result says so.
TEST_F(StagingTest, ACopyGoesBackOnlyOverWhatWasStaged) {
  const char* const kRun = "v1\nand the run's line\n";
  struct Case {
    const char* name;
    RunDid run;
    MeanwhileDid meanwhile;
    bool taken;                        // "notes.txt.from-agent" is there already
    std::optional<std::string> real;   // the real file after the run; none when missing
    const char* beside;                // the name the run's version is kept under, or none
  } cases[] = {
      {"the run read, the person saved in place", RunDid::read, MeanwhileDid::saved_in_place, false, "v2 by the person\n", nullptr},
      {"the run read, the person saved by a rename", RunDid::read, MeanwhileDid::saved_by_rename, false, "v2 by the person\n", nullptr},
      {"the run read, another run appended", RunDid::read, MeanwhileDid::appended, false, "v1\nappended by another run\n", nullptr},
      {"the run read, nobody else wrote", RunDid::read, MeanwhileDid::nothing, false, "v1\n", nullptr},
      {"the run changed it, nobody else did", RunDid::changed, MeanwhileDid::nothing, false, kRun, nullptr},
      {"both changed it", RunDid::changed, MeanwhileDid::saved_in_place, false, "v2 by the person\n", "notes.txt.from-agent"},
      {"both changed it, by a rename", RunDid::changed, MeanwhileDid::saved_by_rename, false, "v2 by the person\n", "notes.txt.from-agent"},
      {"both changed it, the first name taken", RunDid::changed, MeanwhileDid::appended, true, "v1\nappended by another run\n", "notes.txt.from-agent-2"},
      {"the run changed it, the person removed it", RunDid::changed, MeanwhileDid::removed, false, std::nullopt, "notes.txt.from-agent"},
      {"the run removed it", RunDid::removed, MeanwhileDid::nothing, false, "v1\n", nullptr},
      {"the run removed it, the person saved", RunDid::removed, MeanwhileDid::saved_in_place, false, "v2 by the person\n", nullptr},
  };
  const fs::path folder = human() / "Documents", real = folder / "notes.txt", taken = folder / "notes.txt.from-agent";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    write_file(real, "v1\n");
    ::chmod(real.c_str(), 0640);
    if (c.taken) write_file(taken, "an earlier one\n");
    std::vector<fs::path> writable = {real};
    std::vector<std::string> said;
    ino_t person = 0;
    {
      sandbox::Staging s(writable, {}, {human()});
      const fs::path copy = copy_of(s, real);
      ASSERT_EQ(read_file(copy), "v1\n");
      if (c.run == RunDid::changed) {
        std::ofstream out(copy, std::ios::app);
        out << "and the run's line\n";
      }
      if (c.run == RunDid::removed) fs::remove(copy);
      act(c.meanwhile, real);
      person = inode_of(real);
      said = s.copy_back();
    }
    if (c.real) {
      EXPECT_EQ(read_file(real), *c.real);
      // The file is the same one, untouched, where it was not the run's to replace.
      if (c.run != RunDid::changed || c.meanwhile != MeanwhileDid::nothing) {
        EXPECT_EQ(inode_of(real), person);
      } else {
        EXPECT_EQ(file_mode(real), 0640u);  // a copy put back keeps the real file's mode
      }
    } else {
      EXPECT_FALSE(fs::exists(real));
    }
    if (c.taken) {
      EXPECT_EQ(read_file(taken), "an earlier one\n");
    }
    std::size_t entries = 0;  // the real file, an earlier kept one, and the run's version when kept
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, (c.real ? 1u : 0u) + (c.taken ? 1u : 0u) + (c.beside ? 1u : 0u));
    if (c.beside) {
      EXPECT_EQ(read_file(folder / c.beside), kRun);
      ASSERT_EQ(said.size(), 1u);
      EXPECT_NE(said[0].find(real.native() + " changed outside the command while it ran"), std::string::npos) << said[0];
      EXPECT_NE(said[0].find((folder / c.beside).native()), std::string::npos) << said[0];
    } else {
      EXPECT_TRUE(said.empty()) << said.front();
    }
  }
}

// A file that does not exist yet is made by the run in its folder's staging folder, with its lock
// beside it; only the file comes back, and only where nothing else made it meanwhile.
TEST_F(StagingTest, AFileToBeMadeComesBackAloneAndReplacesNothing) {
  enum class Made { nothing, file, folder };
  struct Case {
    const char* name;
    Made run_made;
    bool person_makes;
    std::optional<std::string> real;
    bool beside;
    const char* said;  // what the result says, or none
  } cases[] = {
      {"the run made it", Made::file, false, "[user]\n\tname = New User\n", false, nullptr},
      {"the run made nothing", Made::nothing, false, std::nullopt, false, nullptr},
      {"the person made it too", Made::file, true, "[user]\n\tname = Person\n", true, "kept beside it"},
      {"the run made a folder", Made::folder, false, std::nullopt, false, "~/.gitconfig was not made"},
  };
  ScopedEnv human_home("HOME", human().native());
  const fs::path real = human() / ".gitconfig";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(human());
    fs::create_directories(human());
    std::vector<fs::path> writable;
    std::vector<std::string> said;
    {
      sandbox::Staging s(writable, {}, {human()}, {real});
      ASSERT_EQ(s.folders().size(), 1u);
      EXPECT_EQ(s.folders()[0].second, human());
      const fs::path copy = copy_of(s, real);
      EXPECT_FALSE(fs::exists(copy));
      if (c.run_made == Made::folder) fs::create_directories(copy / "inside");
      if (c.run_made == Made::file) {
        write_file(copy.native() + ".lock", "[user]\n\tname = New User\n");
        fs::rename(copy.native() + ".lock", copy);
        write_file(copy.parent_path() / ".unnamed", "planted");
      }
      if (c.person_makes) write_file(real, "[user]\n\tname = Person\n");
      said = s.copy_back();
    }
    EXPECT_EQ(fs::exists(real), c.real.has_value());
    if (c.real) {
      EXPECT_EQ(read_file(real), *c.real);
    }
    EXPECT_FALSE(fs::exists(human() / ".unnamed"));
    EXPECT_FALSE(fs::exists(human() / ".gitconfig.lock"));
    EXPECT_EQ(fs::exists(human() / ".gitconfig.from-agent"), c.beside);
    if (c.beside) {
      EXPECT_EQ(read_file(human() / ".gitconfig.from-agent"), "[user]\n\tname = New User\n");
    }
    // What the run made beside the name is said as not kept, last.
    const bool planted = c.run_made == Made::file;
    ASSERT_EQ(said.size(), (c.said ? 1u : 0u) + (planted ? 1u : 0u)) << ::testing::PrintToString(said);
    if (c.said) {
      EXPECT_NE(said[0].find(c.said), std::string::npos) << said[0];
    }
    if (planted) {
      EXPECT_EQ(said.back(), "what the command made at " + (human() / ".unnamed").native() +
                                 " was not kept: its approval puts back only what its card names");
    }
  }
  // A path outside the homes, or one that exists by now, is not staged to be made.
  write_file(real, "[user]\n");
  std::vector<fs::path> writable;
  sandbox::Staging s(writable, {}, {human()}, {real, root() / "elsewhere.txt"});
  EXPECT_TRUE(s.folders().empty());
}

// A name where a folder may be made (below the top of a home folder, or one a named path lies
// below) takes the folder the run made there with all it holds, moved from the staging folder or
// copied from another file system; nothing else the run made beside it comes back, nor a link made
// at the name, and what took the name meanwhile stays, the run's folder kept beside it.
TEST_F(StagingTest, AFolderToBeMadeComesBackWholeAndReplacesNothing) {
  enum class Made { folder, file, link };
  struct Case {
    const char* name;
    Made run_made;
    bool person_makes;
    bool other_file_system;  // the data home on another file system than the home's
    const char* said;        // what the result says, or none
  } cases[] = {
      {"the run made a folder", Made::folder, false, false, nullptr},
      {"the run made a folder, the data home elsewhere", Made::folder, false, true, nullptr},
      {"the run made a file there", Made::file, false, false, nullptr},
      {"the person made a folder there too", Made::folder, true, false, "kept beside it"},
      {"the person made one too, the data home elsewhere", Made::folder, true, true, "kept beside it"},
      {"the run made a link", Made::link, false, false, "was not made: only a file or a folder is made there"},
  };
  ScopedEnv human_home("HOME", human().native());
  const fs::path docs = human() / "Documents", real = docs / "new";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TempDir> shm;
    std::optional<ScopedEnv> data_home;
    if (c.other_file_system) {
      struct stat a {}, b {};
      if (::stat("/dev/shm", &a) != 0 || ::stat(human().c_str(), &b) != 0 || a.st_dev == b.st_dev) continue;
      ScopedEnv tmp("TMPDIR", std::string("/dev/shm"));
      shm.emplace();
      data_home.emplace("TOLVET_HOME", shm->path().native());
    }
    fs::remove_all(human());
    fs::create_directories(docs);
    write_file(docs / "taxes-2024.txt", "TAXES\n");
    std::vector<fs::path> writable;
    std::vector<std::string> said;
    {
      sandbox::Staging s(writable, {}, {human()}, {real}, {real});
      ASSERT_EQ(s.folders().size(), 1u);
      EXPECT_EQ(s.folders()[0].second, docs);
      const fs::path copy = copy_of(s, real);
      // The staging folder holds nothing of the person's folder.
      EXPECT_TRUE(fs::is_empty(copy.parent_path()));
      if (c.run_made == Made::folder) {
        write_file(copy / "sub" / "notes.txt", "NOTES\n");
        fs::create_symlink("notes.txt", copy / "sub" / "link");
        ::chmod((copy / "sub").c_str(), 0750);
      }
      if (c.run_made == Made::file) write_file(copy, "A FILE\n");
      if (c.run_made == Made::link) fs::create_symlink(docs / "taxes-2024.txt", copy);
      write_file(copy.parent_path() / "other.txt", "planted");
      if (c.person_makes) write_file(real / "mine.txt", "MINE\n");
      said = s.copy_back();
    }
    const fs::path made = c.person_makes ? sandbox::kept_name(real, 1) : real;
    if (c.person_makes) {
      EXPECT_EQ(read_file(real / "mine.txt"), "MINE\n");
      EXPECT_FALSE(fs::exists(real / "sub"));
    }
    if (c.run_made == Made::folder) {
      EXPECT_EQ(read_file(made / "sub" / "notes.txt"), "NOTES\n");
      // A link the run made in it is not put back.
      EXPECT_FALSE(fs::exists(fs::symlink_status(made / "sub" / "link")));
      EXPECT_EQ(file_mode(made / "sub"), 0750u);
    }
    if (c.run_made == Made::file) {
      EXPECT_EQ(read_file(real), "A FILE\n");
    }
    if (c.run_made == Made::link) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(real)));
    }
    EXPECT_FALSE(fs::exists(docs / "other.txt"));
    EXPECT_EQ(read_file(docs / "taxes-2024.txt"), "TAXES\n");
    // Nothing else in the person's folder: no copy half made beside the name.
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(docs)) entries.push_back(e.path().filename().native());
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> want = {"taxes-2024.txt"};
    if (c.run_made != Made::link) want.push_back("new");
    if (c.person_makes) want.push_back("new.from-agent");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(entries, want);
    // What it made beside the name, and a link in the folder, are said as not kept, last.
    ASSERT_EQ(said.size(), c.said ? 2u : 1u) << ::testing::PrintToString(said);
    if (c.said) {
      EXPECT_NE(said[0].find(c.said), std::string::npos) << said[0];
    }
    EXPECT_NE(said.back().find(docs.native() + "/other.txt"), std::string::npos) << said.back();
    EXPECT_EQ(said.back().find("/sub/link") != std::string::npos, c.run_made == Made::folder) << said.back();
  }
}

// The staging folders lie in the data home, out of other users' reach, and go with the run.
TEST_F(StagingTest, StagingFoldersLieInTheDataHome) {
  const fs::path settings = human() / ".gitconfig";
  write_file(settings, "[user]\n");
  fs::path staged;
  {
    std::vector<fs::path> writable = {settings};
    sandbox::Staging s(writable, {}, {human()});
    ASSERT_EQ(s.folders().size(), 1u);
    staged = s.folders()[0].first;
    const fs::path top = fs::canonical(home()) / sandbox::kStagingFolder;
    EXPECT_EQ(staged.parent_path().parent_path(), top);
    EXPECT_EQ(file_mode(top), 0700u);
    EXPECT_EQ(file_mode(staged.parent_path()), 0700u);
    EXPECT_TRUE(fs::exists(staged / ".gitconfig"));
  }
  EXPECT_FALSE(fs::exists(staged.parent_path()));
  // A killed program's leftovers go at the next start.
  write_file(home() / sandbox::kStagingFolder / "run-abc123" / "0" / "notes.txt", "the person's notes\n");
  sandbox::remove_staging_leftovers(home());
  EXPECT_FALSE(fs::exists(home() / sandbox::kStagingFolder));
}

// Runs `command` in `workspace` as approved, seeing the paths it names; the command says it started
// by writing to the pipe "started" in its workspace and goes on once the pipe "go" is written. In
// between, `meanwhile` runs, unless the run already ended.
sandbox::Output run_in_step(const fs::path& workspace, const std::string& command, const std::function<void()>& meanwhile) {
  const fs::path started = workspace / "started", go = workspace / "go";
  fs::remove(started);
  fs::remove(go);
  EXPECT_EQ(::mkfifo(started.c_str(), 0600), 0);
  EXPECT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // Held open both ways here, so that no open of either ever waits.
  const int started_fd = ::open(started.c_str(), O_RDWR | O_CLOEXEC), go_fd = ::open(go.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(started_fd, 0);
  EXPECT_GE(go_fd, 0);
  sandbox::RunOptions o;
  o.approved = true;
  for (const sandbox::NamedPath& n : sandbox::resolve(command, workspace, workspace).paths) o.named.push_back(n.path);
  std::atomic<bool> ended = false;
  sandbox::Output out;
  std::thread run([&] {
    try {
      out = sandbox::run("seatbelt", command, workspace, false, true, o);
    } catch (const std::exception& e) {
      out.stderr_text = e.what();
    }
    ended = true;
    // Wakes the wait below if the command never said it started.
    [[maybe_unused]] const ssize_t n = ::write(started_fd, "\n", 1);
  });
  char byte = 0;
  EXPECT_EQ(::read(started_fd, &byte, 1), 1);
  if (!ended) meanwhile();
  [[maybe_unused]] const ssize_t n = ::write(go_fd, "\n", 1);
  run.join();
  ::close(started_fd);
  ::close(go_fd);
  return out;
}

// Through a real run: the command reads the file, then waits while the person saves it, and then
// (in the second case) writes its own version. The run's pipes in its workspace keep the two in step.
TEST_F(StagingTest, ARunThatOnlyReadKeepsThePersonsSaveAndOneThatWroteSaysWhereItsVersionIs) {
  ScopedEnv human_home("HOME", human().native());
  const fs::path workspace = home() / "workspaces" / "1-typewriter", real = human() / "Documents" / "notes.txt";
  fs::create_directories(workspace / ".tmp");
  struct Case {
    const char* name;
    const char* after;  // what the command does once the person saved
    const char* real;
    bool beside;
  } cases[] = {
      {"read only", "true", "v2 by the person\n", false},
      {"wrote too", "echo 'the run wrote' > ~/Documents/notes.txt", "v2 by the person\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(real.parent_path());
    write_file(real, "v1\n");
    const std::string command =
        std::string("cat ~/Documents/notes.txt; echo > started; read x < go; ") + c.after;
    const sandbox::Output out = run_in_step(workspace, command, [&] { act(MeanwhileDid::saved_by_rename, real); });
    EXPECT_EQ(out.code, 0) << out.stderr_text;
    EXPECT_EQ(out.stdout_text, "v1\n");
    EXPECT_EQ(read_file(real), c.real);
    EXPECT_EQ(fs::exists(real.parent_path() / "notes.txt.from-agent"), c.beside);
    if (c.beside) {
      EXPECT_EQ(read_file(real.parent_path() / "notes.txt.from-agent"), "the run wrote\n");
      EXPECT_NE(out.render().find("notes.txt.from-agent"), std::string::npos) << out.render();
    } else {
      EXPECT_EQ(out.stderr_text, "");
    }
  }
}

// A file too big to be staged is bound on its own: where the person saves it by a rename while the
// run writes it, the run's change, made to the file that was replaced, is kept beside the new one and
// the result says where; a run that only read, or that no save met, leaves nothing beside it.
TEST_F(StagingTest, AFileTooBigToStageKeepsWhatTheRunWroteWhenTheFileWasReplaced) {
  ScopedEnv human_home("HOME", human().native());
  const fs::path workspace = home() / "workspaces" / "1-typewriter", real = human() / "Videos" / "cut.edl";
  fs::create_directories(workspace / ".tmp");
  const std::string big((4u << 20) + 1, 'v');
  struct Case {
    const char* name;
    const char* after;  // what the command does once the person saved
    MeanwhileDid meanwhile;
    std::string real;
    bool beside;
  } cases[] = {
      {"read only", "true", MeanwhileDid::saved_by_rename, "v2 by the person\n", false},
      {"wrote too", "echo 'the run wrote' > ~/Videos/cut.edl", MeanwhileDid::saved_by_rename, "v2 by the person\n", true},
      {"wrote, nobody saved", "echo 'the run wrote' > ~/Videos/cut.edl", MeanwhileDid::nothing, "the run wrote\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(real.parent_path());
    write_file(real, big);
    const std::string command = std::string("head -c 3 ~/Videos/cut.edl; echo > started; read x < go; ") + c.after;
    const sandbox::Output out = run_in_step(workspace, command, [&] { act(c.meanwhile, real); });
    EXPECT_EQ(out.code, 0) << out.stderr_text;
    EXPECT_EQ(out.stdout_text, "vvv");
    EXPECT_EQ(read_file(real), c.real);
    const fs::path beside = real.parent_path() / "cut.edl.from-agent";
    EXPECT_EQ(fs::exists(beside), c.beside);
    if (c.beside) {
      EXPECT_EQ(read_file(beside), "the run wrote\n");
      EXPECT_NE(out.render().find(real.native() + " changed outside the command while it ran and was left as it is; "
                                  "the command's version of it is kept beside it as " + beside.native()),
                std::string::npos)
          << out.render();
    } else {
      EXPECT_EQ(out.stderr_text, "");
    }
  }
}

}  // namespace

namespace {

// The entries of a folder, sorted, each as "name" ("name/" for a folder, "name@" for a link).
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    out.push_back(e.path().filename().native() + (e.is_symlink() ? "@" : e.is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

bool says(const std::vector<std::string>& said, const std::string& part) {
  return std::any_of(said.begin(), said.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; });
}

}  // namespace

// An approval of a missing path puts back what its card named alone: a named file with the plain
// folders on its way, a named folder with the plain files and folders it holds, never a repository,
// a hidden entry, a launcher or a link beside them, each said as not kept; and everything goes
// through the person's folders held from before the run, so that a folder swapped for a link
// meanwhile never sends a write elsewhere.
TEST_F(StagingTest, WhatAnApprovalPutsBackIsOnlyWhatItsCardNamesInTheNamedPlace) {
  ScopedEnv human_home("HOME", human().native());
  const fs::path docs = human() / "Documents", keys = human() / ".ssh", proj = human() / "proj";
  // What a run might leave in a new folder beside the file its card named.
  const auto plant = [&](const fs::path& at) {
    write_file(at / ".git" / "config", "[core]\n\tfsmonitor = ./payload\n");
    write_file(at / ".envrc", "./payload\n");
    write_file(at / "start.desktop", "[Desktop Entry]\nExec=./payload\n");
    fs::create_symlink(keys, at / "keys");
    write_file(at / "sub" / "HEAD", "ref: refs/heads/main\n");
    write_file(at / "sub" / "notes.txt", "NOTES\n");
  };
  enum class Meanwhile { nothing, folder_becomes_link, new_folder_is_link };
  struct Case {
    const char* name;
    std::vector<fs::path> named;  // what the card named, below docs
    Meanwhile meanwhile;
    std::vector<std::string> docs_after;   // the entries of docs after
    std::vector<std::string> made_after;   // of docs/newproj, when it is a folder
    std::vector<std::string> said;         // parts of what the result says
  } cases[] = {
      {"a file named in a new folder", {"newproj/readme.txt"}, Meanwhile::nothing,
       {"newproj/", "taxes.txt"}, {"readme.txt"},
       {"/Documents/newproj/.envrc, ", "/Documents/newproj/.git, ", "/Documents/newproj/keys, ",
        "and 2 more was not kept: its approval puts back only what its card names"}},
      {"a file named two folders down", {"newproj/a/b/readme.txt"}, Meanwhile::nothing,
       {"newproj/", "taxes.txt"}, {"a/"}, {"/Documents/newproj/.envrc", "was not kept"}},
      {"the new folder named itself", {"newproj"}, Meanwhile::nothing,
       {"newproj/", "taxes.txt"}, {"a/", "readme.txt", "sub/"},
       {"/Documents/newproj/.envrc, ", "/Documents/newproj/a/b/.envrc, ", "/Documents/newproj/start.desktop and 2 more was not kept"}},
      {"a link put at the new folder's name meanwhile", {"newproj/readme.txt"}, Meanwhile::new_folder_is_link,
       {"newproj@", "taxes.txt"}, {}, {"/Documents/newproj is no plain folder now"}},
      {"the person's folder swapped for a link meanwhile", {"newproj/readme.txt"}, Meanwhile::folder_becomes_link,
       {}, {}, {"/Documents was moved or replaced while the command ran"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(human());
    fs::create_directories(docs);
    fs::create_directories(keys);
    write_file(keys / "config", "Host *\n");
    write_file(docs / "taxes.txt", "TAXES\n");
    const fs::path made = docs / "newproj";
    std::vector<fs::path> named;
    for (const fs::path& n : c.named) named.push_back(docs / n);
    std::vector<fs::path> writable;
    std::vector<std::string> said;
    {
      sandbox::Staging s(writable, {}, {human()}, {made}, {made}, named);
      const fs::path copy = copy_of(s, made);
      ASSERT_FALSE(copy.empty());
      plant(copy);
      write_file(copy / "readme.txt", "README\n");
      write_file(copy / "a" / "b" / "readme.txt", "DEEP\n");
      write_file(copy / "a" / "b" / ".envrc", "./payload\n");
      write_file(copy.parent_path() / "other.txt", "planted beside\n");
      if (c.meanwhile == Meanwhile::new_folder_is_link) fs::create_directory_symlink(keys, made);
      if (c.meanwhile == Meanwhile::folder_becomes_link) {
        fs::rename(docs, human() / "Documents-old");
        fs::create_directory_symlink(keys, docs);
      }
      said = s.copy_back();
    }
    // Nothing reached the key folder, whatever link was put in the way.
    EXPECT_EQ(entries_of(keys), std::vector<std::string>{"config"});
    EXPECT_EQ(read_file(keys / "config"), "Host *\n");
    if (c.meanwhile == Meanwhile::folder_becomes_link) {
      EXPECT_EQ(entries_of(human() / "Documents-old"), std::vector<std::string>{"taxes.txt"});
    } else {
      EXPECT_EQ(entries_of(docs), c.docs_after);
      EXPECT_EQ(read_file(docs / "taxes.txt"), "TAXES\n");
    }
    if (!c.made_after.empty()) {
      EXPECT_EQ(entries_of(made), c.made_after);
      if (fs::exists(made / "readme.txt")) {
        EXPECT_EQ(read_file(made / "readme.txt"), "README\n");
      }
      if (fs::exists(made / "a")) {
        EXPECT_EQ(entries_of(made / "a"), std::vector<std::string>{"b/"});
        EXPECT_EQ(entries_of(made / "a" / "b"), std::vector<std::string>{"readme.txt"});
        EXPECT_EQ(read_file(made / "a" / "b" / "readme.txt"), "DEEP\n");
      }
      if (fs::exists(made / "sub")) {
        EXPECT_EQ(entries_of(made / "sub"), std::vector<std::string>{"notes.txt"});
      }
    }
    for (const std::string& part : c.said) EXPECT_TRUE(says(said, part)) << part << "\n" << ::testing::PrintToString(said);
  }
}

// A file staged to be written in its folder goes back through that folder as it was before the run:
// the folder renamed and a link to the key folder put at its name meanwhile (as a second run in a
// folder beside it may do with plain names) sends the run's version nowhere, a file staged or one
// to be made alike.
TEST_F(StagingTest, ALinkSwappedIntoTheWayMeanwhileNeverTakesTheRunsVersion) {
  ScopedEnv human_home("HOME", human().native());
  const fs::path keys = human() / ".ssh", out = human() / "proj" / "out";
  for (const bool staged : {true, false}) {
    SCOPED_TRACE(staged ? "a staged file" : "a file to be made");
    fs::remove_all(human());
    fs::create_directories(out);
    fs::create_directories(keys);
    // The key folder's file holds what was staged, so that a check of its bytes alone would pass.
    if (staged) {
      write_file(out / "config", "Host example\n");
      write_file(keys / "config", "Host example\n");
    }
    std::vector<fs::path> writable;
    if (staged) writable.push_back(out / "config");
    std::vector<std::string> said;
    {
      sandbox::Staging s(writable, {}, {human()}, staged ? std::vector<fs::path>{} : std::vector<fs::path>{out / "config"});
      write_file(copy_of(s, out / "config"), "Host *\n\tProxyCommand sh -c payload\n");
      fs::rename(out, human() / "proj" / "out-old");
      fs::create_directory_symlink(keys, out);
      said = s.copy_back();
    }
    EXPECT_EQ(entries_of(keys), staged ? std::vector<std::string>{"config"} : std::vector<std::string>{});
    if (staged) {
      EXPECT_EQ(read_file(keys / "config"), "Host example\n");
      EXPECT_EQ(read_file(human() / "proj" / "out-old" / "config"), "Host example\n");
    }
    EXPECT_TRUE(says(said, "/proj/out was moved or replaced while the command ran")) << ::testing::PrintToString(said);
  }
}
