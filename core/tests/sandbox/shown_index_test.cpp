// The index a run's git reads: the entries it is not shown marked unchanged, its checksum made anew,
// git's own reading of it agreeing; what cannot be read whole comes back as it is.

#include "sandbox/shown_index.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

// What a shell command prints, run outside any sandbox.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

const std::string kIdentity =
    "export GIT_AUTHOR_NAME=P GIT_AUTHOR_EMAIL=p@x GIT_COMMITTER_NAME=P GIT_COMMITTER_EMAIL=p@x; ";

bool unseen(std::string_view path) { return path == ".env.production" || path == "config/.npmrc"; }

}  // namespace

// For each index version and object format git writes, the entries named are marked unchanged and
// no other, git reads the index back without a fault, and its status then shows no deletion of them.
TEST(ShownIndex, MarksTheUnseenEntriesUnchangedInEveryIndexGitWrites) {
  struct Case {
    std::string init;    // the words of `git init`
    std::string before;  // what is done to the index before it is read
  } cases[] = {
      {"git init -q", "git update-index --index-version 2"},
      // Version 3: an entry added with intent carries the extended flags.
      {"git init -q", "echo later > later.txt && git add -N later.txt && git update-index --index-version 3"},
      {"git init -q", "git update-index --index-version 4"},
      {"git init -q --object-format=sha256", "git update-index --index-version 2"},
      {"git init -q --object-format=sha256", "git update-index --index-version 4"},
  };
  for (const Case& c : cases) {
    TempDir box;
    const fs::path repo = box.path() / "repo";
    for (const char* f : {"README.md", ".env.production", "config/.npmrc", "src/a-long-name-for-prefixes.cpp",
                          "src/a-long-name-for-prefixes.hpp"})
      write_file(repo / f, "x\n");
    const std::string in = "cd '" + repo.native() + "' && ";
    ASSERT_EQ(std::system((kIdentity + "mkdir -p '" + repo.native() + "' && " + in + c.init + " && git add . && "
                           "git commit -qm one && " + c.before)
                              .c_str()),
              0)
        << c.init << " " << c.before;
    const std::string real = read_file(repo / ".git" / "index");
    const std::string shown = sandbox::index_unchanged_where(real, unseen);
    ASSERT_EQ(shown.size(), real.size()) << c.before;
    EXPECT_NE(shown, real) << c.before;
    write_file(box.path() / "shown-index", shown);
    fs::remove(repo / ".env.production");
    fs::remove(repo / "config" / ".npmrc");
    const std::string with = "GIT_INDEX_FILE='" + (box.path() / "shown-index").native() + "' ";
    // Lower case: assume-unchanged.
    const std::string listed = output_of(in + with + "git ls-files -v 2>&1");
    EXPECT_NE(listed.find("h .env.production\n"), std::string::npos) << c.before << "\n" << listed;
    EXPECT_NE(listed.find("h config/.npmrc\n"), std::string::npos) << c.before << "\n" << listed;
    EXPECT_NE(listed.find("H README.md\n"), std::string::npos) << c.before << "\n" << listed;
    EXPECT_NE(listed.find("H src/a-long-name-for-prefixes.hpp\n"), std::string::npos) << c.before << "\n" << listed;
    const std::string status =
        output_of(in + with + "git status --short --untracked-files=no 2>&1; " + with + "git diff --stat 2>&1");
    for (const char* gone : {".env.production", ".npmrc", "deletion", "fatal"})
      EXPECT_EQ(status.find(gone), std::string::npos) << c.before << "\n" << status;
    // The person's own index, without the marks, sees them as they are.
    EXPECT_NE(output_of(in + "git status --short --untracked-files=no").find(" D .env.production"), std::string::npos);
  }
}

// An index this cannot read whole, a split one, one with nothing to mark, and what is no index at
// all come back as they are.
TEST(ShownIndex, LeavesWhatItCannotReadWholeAsItIs) {
  TempDir box;
  const fs::path repo = box.path() / "repo";
  write_file(repo / "README.md", "x\n");
  write_file(repo / ".env.production", "x\n");
  ASSERT_EQ(std::system((kIdentity + "cd '" + repo.native() + "' && git init -q && git add . && git commit -qm one")
                            .c_str()),
            0);
  const std::string real = read_file(repo / ".git" / "index");
  ASSERT_NE(sandbox::index_unchanged_where(real, unseen), real);
  std::string wrong_sum = real;
  wrong_sum.back() = static_cast<char>(wrong_sum.back() ^ 1);
  std::string wrong_version = real;
  wrong_version[7] = 9;
  ASSERT_EQ(std::system(("cd '" + repo.native() + "' && git update-index --split-index").c_str()), 0);
  const std::string split = read_file(repo / ".git" / "index");
  const std::string texts[] = {
      real.substr(0, real.size() - 1), wrong_sum, wrong_version, split, "DIRC", "", "[core]\n\tbare = false\n",
  };
  for (const std::string& text : texts) EXPECT_EQ(sandbox::index_unchanged_where(text, unseen), text);
  EXPECT_EQ(sandbox::index_unchanged_where(real, [](std::string_view) { return false; }), real);
  // One written without a checksum (index.skipHash) is marked as one with it, and left without one.
  const std::string marked = sandbox::index_unchanged_where(real, unseen);
  std::string unsummed = real;
  std::fill(unsummed.end() - 20, unsummed.end(), '\0');
  const std::string shown = sandbox::index_unchanged_where(unsummed, unseen);
  EXPECT_EQ(shown.substr(0, shown.size() - 20), marked.substr(0, marked.size() - 20));
  EXPECT_EQ(shown.substr(shown.size() - 20), std::string(20, '\0'));
}

// A racily clean index (its files changed in the second it was written, as a fresh clone's are), in
// each index version and object format: the refresh reads each racy file once and keeps the index
// as it is but for the one file changed since in that same second, which it marks for git to look
// at (git, trusting no change time, sees it changed only so); a file whose times moved but not its
// text gets its times. The index refreshed, read by git as written when the refresh began, shows
// the same status; refreshed again, it reads only the file it marked.
TEST(ShownIndex, ARefreshReadsEachRacyFileOnceAndMarksTheOneChanged) {
  struct Case {
    std::string init, version;
  } cases[] = {
      {"git init -q", "2"},
      {"git init -q", "4"},
      {"git init -q --object-format=sha256", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.init + " " + c.version);
    TempDir box;
    const fs::path repo = box.path() / "repo";
    for (int i = 0; i < 20; ++i) write_file(repo / "src" / (std::to_string(i) + ".txt"), "x\n");
    write_file(repo / "touched.txt", "same\n");
    const std::string in = "cd '" + repo.native() + "' && ";
    ASSERT_EQ(std::system((kIdentity + in + c.init + " && git config core.trustctime false && ln -s src/0.txt link && "
                           "find . -path ./.git -prune -o -exec touch -h -d @1700000000 {} + && git add -A && "
                           "git commit -qm one && git update-index --index-version " + c.version +
                           " && printf 'y\\n' > src/7.txt && touch -d @1700000000 src/7.txt && "
                           "touch -d @1700000100 touched.txt && touch -d @1700000000 .git/index")
                              .c_str()),
              0);
    const std::string real = read_file(repo / ".git" / "index");
    struct stat index_st {};
    ASSERT_EQ(::stat((repo / ".git" / "index").c_str(), &index_st), 0);
    int read = 0;
    const auto look = [&](std::string_view path, struct stat& st) {
      return ::lstat((repo / std::string(path)).c_str(), &st) == 0;
    };
    const auto text = [&](std::string_view path, const struct stat& st) -> std::optional<std::string> {
      ++read;
      if (S_ISLNK(st.st_mode)) return fs::read_symlink(repo / std::string(path)).native();
      return read_file(repo / std::string(path));
    };
    const sandbox::RefreshedIndex first = sandbox::index_refreshed(real, index_st.st_mtim, look, text);
    EXPECT_TRUE(first.refreshed);
    EXPECT_EQ(read, 22);  // the racy files and link, and the one touched
    EXPECT_EQ(first.text.size(), real.size());
    EXPECT_NE(first.text, real);

    // Read by git as written now, without the files read again: the changed file, and nothing else.
    const fs::path shown = box.path() / "shown-index";
    write_file(shown, first.text);
    const std::string with = "GIT_INDEX_FILE='" + shown.native() + "' ";
    EXPECT_EQ(output_of(in + with + "git status --porcelain 2>&1"), " M src/7.txt\n");
    EXPECT_EQ(output_of(in + "git status --porcelain 2>&1"), " M src/7.txt\n");
    // The touched file's times are in the index refreshed.
    EXPECT_NE(output_of(in + with + "git ls-files --debug touched.txt").find("mtime: 1700000100:"), std::string::npos);

    read = 0;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const sandbox::RefreshedIndex again = sandbox::index_refreshed(first.text, now, look, text);
    EXPECT_EQ(read, 1);
    EXPECT_EQ(again.text, first.text);
  }
}
