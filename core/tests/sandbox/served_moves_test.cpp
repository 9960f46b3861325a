// A run's move of a folder in a folder a rule allows: judged and made as one step with the calls its
// other threads make meanwhile, so that nothing made below the folder as it moves leads out of the
// folder; and never made whole where the folder holds entries of the person's the run is not shown,
// which stay where the person put them whatever the run moves and the person's git then undoes.

#include "served_fixture.hpp"

#include <sys/stat.h>

using namespace tolvet;
using namespace tolvet::testing;
using namespace tolvet::served_testing;
namespace fs = std::filesystem;

namespace {

// The links below `folder` whose text leads out of it, read from where each stands.
std::vector<std::string> leading_out(const fs::path& folder) {
  std::vector<std::string> out;
  const std::string inside = folder.lexically_normal().native() + "/";
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) continue;
    const fs::path text = fs::read_symlink(it->path());
    const fs::path to = (it->path().parent_path() / text).lexically_normal();
    if (text.is_absolute() || !to.native().starts_with(inside)) out.push_back(it->path().native() + " -> " + text.native());
  }
  return out;
}

// The run's script: for each of `rounds` rounds, one thread moves `R/a/b` up to `R/b` while the
// other makes a link at `R/a/b/c/notes.md` whose text, four folders up, stays in the folder from
// there but leads out from where the move takes it. The second thread makes it as a link
// ("symlink"), as a second name of the person's link of that text ("link"), or makes `c` first
// ("mkdir"). After each round the run puts the folders back as they were, but where a link came to
// stand below the moved folder: that folder is left as it is, for the person to find, and the next
// rounds race in a new one. It says how many rounds each thread won, and how many links it left.
const std::string kRace = R"(
import os, sys, threading
kind, rounds = sys.argv[1], int(sys.argv[2])
text = "../../../../Documents/thesis.txt"
def fresh(r):
    os.makedirs(r + "/a/b" if kind == "mkdir" else r + "/a/b/c")
    for k in range(40): open("%s/a/b/f%d" % (r, k), "w").close()
    if kind == "link":
        os.makedirs(r + "/k/l/m")
        os.symlink(text, r + "/k/l/m/s")
tree, moved, made, left = 0, 0, 0, 0
r = "r0"
fresh(r)
for i in range(rounds):
    both = threading.Barrier(2)
    def move():
        both.wait()
        try: os.rename(r + "/a/b", r + "/b")
        except OSError: pass
    def make():
        both.wait()
        try:
            if kind == "mkdir": os.mkdir(r + "/a/b/c")
            if kind == "link": os.link(r + "/k/l/m/s", r + "/a/b/c/notes.md", follow_symlinks=False)
            else: os.symlink(text, r + "/a/b/c/notes.md")
        except OSError: pass
    threads = [threading.Thread(target=f) for f in (move, make)]
    for t in threads: t.start()
    for t in threads: t.join()
    if os.path.lexists(r + "/b/c/notes.md"):
        left += 1
        tree += 1
        r = "r%d" % tree
        fresh(r)
        continue
    if os.path.lexists(r + "/b"):
        moved += 1
        os.rename(r + "/b", r + "/a/b")
    if os.path.lexists(r + "/a/b/c/notes.md"):
        made += 1
        os.unlink(r + "/a/b/c/notes.md")
    if kind == "mkdir" and os.path.lexists(r + "/a/b/c"): os.rmdir(r + "/a/b/c")
print("moved+made=%d left=%d" % (moved + made, left))
)";

constexpr int kRounds = 200;

// The person's git, with a name to commit under.
const std::string kIdentity =
    "export GIT_AUTHOR_NAME=P GIT_AUTHOR_EMAIL=p@x GIT_COMMITTER_NAME=P GIT_COMMITTER_EMAIL=p@x; ";

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// Each way a run's second thread can make a link below a folder its first thread moves, raced 200
// times: the link is judged where it comes to stand, whichever call comes first, and none leads out.
TEST_F(Served, ALinkMadeBelowAMovingFolderIsJudgedWhereItComesToStand) {
  write_file(human() / "projects" / "Documents" / "thesis.txt", "THESIS\n");
  write_file(app() / "race.py", kRace);
  for (const std::string kind : {"symlink", "link", "mkdir"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(app() / "r0");
    const sandbox::Output out = in_app("python3 race.py " + kind + " " + std::to_string(kRounds));
    // Every round moved the folder or made the link, never both.
    EXPECT_EQ(out.stdout_text, "moved+made=" + std::to_string(kRounds) + " left=0\n") << out.stderr_text;
    EXPECT_EQ(leading_out(app()), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(app() / "r0" / "a" / "b" / "f0"));
    // With no link made meanwhile, the folder moves.
    const sandbox::Output moved = in_app("mv r0/a/b r0/moved");
    EXPECT_EQ(moved.code, 0) << moved.stderr_text;
    EXPECT_TRUE(fs::exists(app() / "r0" / "moved" / "f0"));
    for (int i = 1;; ++i) {
      const fs::path left = app() / ("r" + std::to_string(i));
      if (!fs::exists(left)) break;
      fs::remove_all(left);
    }
  }
  EXPECT_EQ(read_file(human() / "projects" / "Documents" / "thesis.txt"), "THESIS\n");
}

// A folder holding a hidden entry of the person's is never moved whole, by a move onto a tracked
// file's name or an exchange with a tracked file: the run's `mv` copies what it sees, the folder and
// the person's entry stay, and the person's `git checkout -- .` leaves it there. A folder holding
// only what the run sees moves whole, by the same call.
TEST_F(Served, AFolderHoldingWhatTheRunIsNotShownIsNeverMovedWhole) {
  person_repository();
  const std::string a = "cd '" + app().native() + "' && ";
  ASSERT_EQ(person(a + kIdentity + "echo a > a.txt && echo 'KEY=' > .env.example && printf '.env\\n' > .gitignore && "
                       "git add a.txt .env.example .gitignore && git commit -qm files"),
            0);
  const std::string exchange =
      "python3 -c \"import ctypes, sys; l = ctypes.CDLL(None, use_errno=True); "
      "sys.exit(0 if l.renameat2(-100, b'.env.example', -100, b'sub', 2) == 0 else ctypes.get_errno())\"";
  struct Case {
    std::string run;
    std::string kept;  // what the person's folder holds after it, besides sub/.env
  } cases[] = {
      {"rm a.txt; mv sub a.txt", "a.txt/seen.txt"},
      {exchange, "sub/seen.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    write_file(app() / "sub" / ".env", "SECRET-SUB\n");
    write_file(app() / "sub" / "seen.txt", "seen\n");
    const ino_t folder = inode_of(app() / "sub");
    const sandbox::Output out = in_app(c.run + "; ls -a sub a.txt");
    EXPECT_EQ(read_file(app() / "sub" / ".env"), "SECRET-SUB\n") << out.stderr_text;
    EXPECT_EQ(inode_of(app() / "sub"), folder);
    EXPECT_EQ(read_file(app() / c.kept), "seen\n") << out.stdout_text << out.stderr_text;
    EXPECT_FALSE(has(out.stdout_text, ".env")) << out.stdout_text;
    ASSERT_EQ(person(a + "git checkout -- ."), 0);
    EXPECT_EQ(read_file(app() / "sub" / ".env"), "SECRET-SUB\n");
    EXPECT_EQ(read_file(app() / "a.txt"), "a\n");
    EXPECT_EQ(read_file(app() / ".env.example"), "KEY=\n");
    fs::remove_all(app() / "sub");
  }
  // With nothing hidden in it, the folder moves whole: the same folder under its new name.
  write_file(app() / "sub" / "seen.txt", "seen\n");
  const ino_t folder = inode_of(app() / "sub");
  const sandbox::Output out = in_app("rm a.txt; mv sub a.txt");
  EXPECT_EQ(out.code, 0) << out.stderr_text;
  EXPECT_FALSE(fs::exists(app() / "sub"));
  EXPECT_EQ(inode_of(app() / "a.txt"), folder);
  EXPECT_EQ(read_file(app() / "a.txt" / "seen.txt"), "seen\n");
}
