#include "sandbox/machinery.hpp"

#include "sandbox/run.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> paths_of(const sandbox::Machinery& m) {
  std::vector<fs::path> out;
  for (const sandbox::MachineryEntry& e : m.found) out.push_back(e.path);
  std::sort(out.begin(), out.end());
  return out;
}

bool has(const std::vector<fs::path>& v, const fs::path& p) { return std::find(v.begin(), v.end(), p) != v.end(); }

// A person's home with a project in it, and a data home beside it.
class Guarded : public HomeTest {
 protected:
  Guarded() : human_env_("HOME", (root() / "human").native()) {
    write_file(app() / "README.md", "README\n");
    write_file(app() / ".env", "SECRET-ENV\n");
    write_file(app() / ".git" / "config", "SECRET-TOKEN\n");
    write_file(app() / "src" / "tool.desktop", "SECRET-LAUNCHER\n");
    fs::create_directories(home() / "workspaces" / "1-typewriter");
  }
  fs::path human() const { return root() / "human"; }
  fs::path app() const { return human() / "projects" / "app"; }
  fs::path workspace() const { return home() / "workspaces" / "1-typewriter"; }
  // Runs the command in the workspace as a rule lets it, seeing the project as a named folder.
  sandbox::Output by_rule(const std::string& command, bool rule = true) const {
    sandbox::RunOptions o;
    o.named = {app()};
    o.by_rule = rule;
    return sandbox::run("seatbelt", command, workspace(), false, true, o);
  }

 private:
  ScopedEnv human_env_;
};

}  // namespace

// The walk finds hidden entries and launchers at any depth, looks into none of them and follows no
// link; past its bound, the folder it was in and those after it are unsure.
TEST(FindMachinery, FindsHiddenEntriesAndLaunchersNeverThroughALinkAndToABound) {
  TempDir box, other;
  write_file(box.path() / "a" / ".env", "x");
  write_file(box.path() / "a" / "b" / "c" / "tool.desktop", "x");
  write_file(box.path() / "a" / ".git" / "hooks" / ".inner", "x");
  write_file(box.path() / "plain.txt", "x");
  write_file(other.path() / ".secret", "x");
  fs::create_directory_symlink(other.path(), box.path() / "out");
  fs::create_symlink("plain.txt", box.path() / ".lnk");

  const sandbox::Machinery m = sandbox::find_machinery({box.path()}, sandbox::kMostMachineryLookedAt);
  const std::vector<fs::path> expected = {box.path() / ".lnk", box.path() / "a" / ".env", box.path() / "a" / ".git",
                                          box.path() / "a" / "b" / "c" / "tool.desktop"};
  EXPECT_EQ(paths_of(m), expected);
  EXPECT_TRUE(m.unsure.empty());
  const auto link = std::find_if(m.found.begin(), m.found.end(), [&](const auto& e) { return e.path == box.path() / ".lnk"; });
  ASSERT_NE(link, m.found.end());
  EXPECT_TRUE(S_ISLNK(link->kind));

  const sandbox::Machinery cut = sandbox::find_machinery({box.path(), other.path()}, 3);
  EXPECT_EQ(cut.unsure, (std::vector<fs::path>{box.path(), other.path()}));
  const sandbox::Machinery missing = sandbox::find_machinery({box.path() / "nowhere"}, 10);
  EXPECT_EQ(missing.unsure, std::vector<fs::path>{box.path() / "nowhere"});
}

// What a run is given of a home keeps none of its machinery writable; a folder too full to look
// through goes hidden whole; what the run made of it afterwards leaves the home for the data home,
// while what was there, even moved with its folder, stays.
TEST_F(Guarded, TheGuardHidesWhatIsThereAndKeepsApartWhatARunMakes) {
  std::vector<fs::path> writable = {app(), app() / ".git", workspace()};
  std::vector<fs::path> hidden;
  fs::create_symlink("env.real", app() / ".envlink");
  sandbox::MachineryGuard guard(writable, std::nullopt, hidden);
  EXPECT_EQ(writable, (std::vector<fs::path>{app(), workspace()}));
  for (const char* h : {".env", ".git", "src/tool.desktop", ".envlink"}) EXPECT_TRUE(has(hidden, app() / h)) << h;
  EXPECT_TRUE(guard.watches(app()));
  EXPECT_FALSE(guard.watches(workspace()));

  // What a run would leave.
  write_file(app() / ".envrc", "echo pwned\n");
  write_file(app() / "sub" / ".git" / "hooks" / "post-checkout", "echo pwned\n");
  write_file(app() / "src" / "other.desktop", "x");
  write_file(app() / "env.real", "planted through the link\n");
  write_file(workspace() / ".made-in-workspace", "x");
  fs::rename(app() / "src", app() / "source");
  const std::vector<std::string> said = guard.made_since();
  EXPECT_EQ(said.size(), 4u);
  for (const char* gone : {".envrc", "sub/.git", "source/other.desktop", "env.real"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(app() / gone))) << gone;
    const fs::path kept = home() / sandbox::kKeptApartFolder;
    bool found = false;
    for (auto it = fs::recursive_directory_iterator(kept); it != fs::recursive_directory_iterator(); ++it)
      found = found || it->path().native().ends_with((app() / gone).native());
    EXPECT_TRUE(found) << gone;
    EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& s) {
      return s.starts_with((app() / gone).native() + " appeared while this command ran and is kept apart in ");
    })) << gone;
  }
  EXPECT_EQ(read_file(app() / ".env"), "SECRET-ENV\n");
  EXPECT_EQ(read_file(app() / "source" / "tool.desktop"), "SECRET-LAUNCHER\n");
  EXPECT_TRUE(fs::exists(workspace() / ".made-in-workspace"));
  EXPECT_TRUE(guard.made_since().empty());

  // Past the bound, the folder is not given.
  for (std::size_t i = 0; i <= sandbox::kMostMachineryLookedAt; ++i) write_file(app() / "many" / std::to_string(i), "");
  std::vector<fs::path> full = {app()};
  std::vector<fs::path> full_hidden;
  sandbox::MachineryGuard past(full, std::nullopt, full_hidden);
  EXPECT_TRUE(full.empty());
  EXPECT_TRUE(has(full_hidden, app()));
  EXPECT_FALSE(sandbox::looked_through({app()}));
}

// A rule run given a home's folder reads and writes its plain files, reads none of its hidden entries
// or launchers, changes none, and what it makes of them is kept apart and said; an approved run is
// as it was.
TEST_F(Guarded, ARuleRunGivenAHomesFolderSeesItsMachineryHidden) {
  const fs::path a = app();
  const std::string command = "cat " + (a / "README.md").native() + " " + (a / ".env").native() + " " +
                              (a / ".git" / "config").native() + " " + (a / "src" / "tool.desktop").native() +
                              "; echo '[core] fsmonitor = x' >> " + (a / ".git" / "config").native() +
                              "; echo pwned > " + (a / ".envrc").native() + "; echo ok > " + (a / "made.txt").native() +
                              "; ls -a " + a.native();
  const sandbox::Output out = by_rule(command);
  EXPECT_NE(out.stdout_text.find("README"), std::string::npos) << out.stderr_text;
  EXPECT_EQ((out.stdout_text + out.stderr_text).find("SECRET"), std::string::npos) << out.stdout_text;
  EXPECT_EQ(read_file(a / ".git" / "config"), "SECRET-TOKEN\n");
  EXPECT_EQ(read_file(a / "made.txt"), "ok\n");
  EXPECT_FALSE(fs::exists(a / ".envrc"));
  ASSERT_EQ(out.made_hidden.size(), 1u);
  EXPECT_TRUE(out.made_hidden[0].starts_with((a / ".envrc").native() + " appeared while this command ran")) << out.made_hidden[0];
  EXPECT_TRUE(out.stderr_text.starts_with(out.made_hidden[0])) << out.stderr_text;

  // The human's approval gives the folder as it is.
  const sandbox::Output approved = by_rule("cat " + (a / ".env").native(), false);
  EXPECT_EQ(approved.stdout_text, "SECRET-ENV\n") << approved.stderr_text;
  EXPECT_TRUE(approved.made_hidden.empty());

  // A folder too full to look through shows empty.
  for (std::size_t i = 0; i <= sandbox::kMostMachineryLookedAt; ++i) write_file(a / "many" / std::to_string(i), "");
  const sandbox::Output full = by_rule("cat " + (a / "README.md").native() + " " + (a / ".env").native());
  EXPECT_EQ(full.stdout_text, "");
  EXPECT_EQ((full.stdout_text + full.stderr_text).find("SECRET"), std::string::npos) << full.stdout_text;
  EXPECT_NE(full.code, 0);
}

// Hidden entries a run leaves below folders nested too deep to look into, two such chains of them,
// leave the home with the deep folders that hold them; the folders above, and what was there before,
// stay.
TEST_F(Guarded, WhatARunLeavesTooDeepToLookIntoIsKeptApartToo) {
  std::vector<fs::path> writable = {app()};
  std::vector<fs::path> hidden;
  sandbox::MachineryGuard guard(writable, std::nullopt, hidden);
  ASSERT_EQ(writable, std::vector<fs::path>{app()});
  // What a run would leave: `d/d/...` far deeper than any project's folders, ending in a repository.
  std::vector<fs::path> deepest;
  for (const char* top : {"a", "b"}) {
    fs::path at = app() / top;
    for (int i = 0; i < 80; ++i) at /= "d";
    write_file(at / ".git" / "hooks" / "post-checkout", "echo pwned\n");
    write_file(at / ".envrc", "echo pwned\n");
    deepest.push_back(at);
  }
  const std::vector<std::string> said = guard.made_since();
  ASSERT_EQ(said.size(), 2u);
  for (const fs::path& at : deepest) {
    EXPECT_FALSE(fs::exists(at / ".envrc")) << at;
    EXPECT_FALSE(fs::exists(at / ".git")) << at;
  }
  for (const std::string& s : said)
    EXPECT_NE(s.find(" lies too deep to look through for hidden entries and is kept apart in "), std::string::npos)
        << s;
  std::size_t kept = 0;
  for (auto it = fs::recursive_directory_iterator(home() / sandbox::kKeptApartFolder);
       it != fs::recursive_directory_iterator(); ++it)
    kept += it->path().filename() == "post-checkout" && read_file(it->path()) == "echo pwned\n";
  EXPECT_EQ(kept, 2u);
  EXPECT_TRUE(fs::is_directory(app() / "a" / "d"));
  EXPECT_EQ(read_file(app() / ".env"), "SECRET-ENV\n");
  EXPECT_TRUE(guard.made_since().empty());
}

// A HEAD beside objects and refs makes its folder a repository's own folder to git, whose settings
// (and so the programs they name) git run there, or in a folder below it, takes: one a run made, or
// one it completed, leaves the home like a hidden entry. A file named HEAD alone, and the other
// parts, stay.
TEST_F(Guarded, WhatARunMakesARepositorysOwnFolderIsKeptApart) {
  write_file(app() / "docs" / "HEAD", "a plain file\n");
  write_file(app() / "old" / "HEAD", "ref: refs/heads/main\n");
  std::vector<fs::path> writable = {app()};
  std::vector<fs::path> hidden;
  sandbox::MachineryGuard guard(writable, std::nullopt, hidden);
  EXPECT_FALSE(has(hidden, app() / "docs" / "HEAD"));
  // What a run would leave: a repository's own folder made in src, one completed around old's HEAD.
  write_file(app() / "src" / "HEAD", "ref: refs/heads/main\n");
  write_file(app() / "src" / "config", "[core]\n\tfsmonitor = echo pwned\n");
  for (const char* folder : {"src", "old"}) {
    fs::create_directories(app() / folder / "objects");
    fs::create_directories(app() / folder / "refs");
  }
  const std::vector<std::string> said = guard.made_since();
  EXPECT_EQ(said.size(), 2u);
  for (const char* folder : {"src", "old"}) {
    EXPECT_FALSE(fs::exists(app() / folder / "HEAD")) << folder;
    EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& s) {
      return s.starts_with((app() / folder / "HEAD").native() +
                           " made its folder a repository's own while this command ran and is kept apart in ");
    })) << folder;
    EXPECT_TRUE(fs::is_directory(app() / folder / "objects")) << folder;
  }
  EXPECT_EQ(read_file(app() / "docs" / "HEAD"), "a plain file\n");
  EXPECT_TRUE(guard.made_since().empty());
}

// A data home on another file system than the home still keeps what a run made, copied as it was.
TEST_F(Guarded, WhatARunMadeIsKeptInADataHomeOnAnotherFileSystem) {
  struct stat home_st {}, shm_st {};
  if (::stat("/dev/shm", &shm_st) != 0 || ::stat(human().c_str(), &home_st) != 0 || shm_st.st_dev == home_st.st_dev)
    GTEST_SKIP() << "no second file system to put the data home on";
  TempDir below_shm;  // for its unique name only
  const fs::path data = fs::path("/dev/shm") / below_shm.path().filename();
  ScopedEnv on_shm("TOLVET_HOME", data.native());
  std::vector<fs::path> writable = {app()};
  std::vector<fs::path> hidden;
  sandbox::MachineryGuard guard(writable, std::nullopt, hidden);
  write_file(app() / ".envrc" / "inner", "echo pwned\n");
  const std::vector<std::string> said = guard.made_since();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_FALSE(fs::exists(app() / ".envrc"));
  bool kept = false;
  for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator(); ++it)
    kept = kept || (it->path().filename() == "inner" && read_file(it->path()) == "echo pwned\n");
  EXPECT_TRUE(kept) << said[0];
  std::error_code ec;
  fs::remove_all(data, ec);
}

// An agent's own workspace lies in the data home, which is in the home folder where nothing else
// says where it is: its hidden entries (a repository's) are the agent's own, and stay as they are.
TEST_F(Guarded, AWorkspaceInADataHomeInTheHomeKeepsItsOwnHiddenEntries) {
  const fs::path data = human() / ".local" / "share" / "Tolvet";
  ScopedEnv in_home("TOLVET_HOME", data.native());
  const fs::path ws = data / "workspaces" / "1-typewriter";
  fs::create_directories(ws);
  const sandbox::Output out = sandbox::run(
      "seatbelt",
      "git init -q repo && cd repo && echo a > a && git add a && git -c user.name=a -c user.email=a@b commit -qm first "
      "&& git log --format=%s && echo x > .gitignore",
      ws, false, false);
  EXPECT_EQ(out.code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "first\n") << out.stderr_text;
  EXPECT_TRUE(out.made_hidden.empty());
  EXPECT_TRUE(fs::is_directory(ws / "repo" / ".git"));
  EXPECT_EQ(read_file(ws / "repo" / ".gitignore"), "x\n");
}

// What runs made is kept a week, and of the newest runs only: the oldest go first, and a folder not
// named as a run's is left alone.
TEST(KeptApart, TheOldestRunsGoFirstAndOnlyRunsFoldersAreSwept) {
  TempDir dir;
  const fs::path kept = dir.path() / sandbox::kKeptApartFolder;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(2'000'000'000));
  const long long at = 2'000'000'000;
  const long long week = 7 * 24 * 3600;
  write_file(kept / (std::to_string(at - week - 1) + "-1") / "x" / ".envrc", "old\n");
  write_file(kept / (std::to_string(at - week + 60) + "-2") / "x" / ".envrc", "recent\n");
  write_file(kept / "notes" / "keep.txt", "the person's\n");
  sandbox::sweep_kept_apart(kept, now);
  EXPECT_FALSE(fs::exists(kept / (std::to_string(at - week - 1) + "-1")));
  EXPECT_TRUE(fs::exists(kept / (std::to_string(at - week + 60) + "-2")));
  EXPECT_TRUE(fs::exists(kept / "notes" / "keep.txt"));

  for (long long k = 0; k < 100; ++k) fs::create_directories(kept / (std::to_string(at - 1000 + k) + "-" + std::to_string(k)));
  sandbox::sweep_kept_apart(kept, now);
  std::vector<std::string> runs;
  for (const auto& e : fs::directory_iterator(kept))
    if (e.path().filename() != "notes") runs.push_back(e.path().filename().native());
  std::sort(runs.begin(), runs.end());
  ASSERT_EQ(runs.size(), sandbox::kMostRunsKeptApart - 1);
  EXPECT_EQ(runs.back(), std::to_string(at - 1000 + 99) + "-99");
  EXPECT_EQ(runs.front(), std::to_string(at - 1000 + 100 - static_cast<long long>(runs.size())) + "-" +
                              std::to_string(100 - runs.size()));
}
