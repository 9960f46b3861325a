// Where a command's paths lead, looked at to a bound: a wildcard's matches, the names read to match
// it and the entries of the folders it gives. A bound met is a line the human is shown, which keeps
// any standing rule from the command.
#include "sandbox/named_paths.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace tolvet;
using namespace tolvet::testing;

namespace fs = std::filesystem;

namespace {

class NamedPathsTest : public ::testing::Test {
 protected:
  NamedPathsTest() : home_env_("HOME", (dir_.path() / "human").native()) { fs::create_directories(ws()); }
  fs::path ws() const { return dir_.path() / "ws"; }
  fs::path dir_path() const { return dir_.path(); }

  // `count` empty files named "{stem}{i}" in `folder`.
  static void files(const fs::path& folder, const std::string& stem, std::size_t count) {
    fs::create_directories(folder);
    for (std::size_t i = 0; i < count; ++i) std::ofstream(folder / (stem + std::to_string(i)));
  }
  static bool holds(const std::vector<std::string>& v, const std::string& text) {
    return std::find(v.begin(), v.end(), text) != v.end();
  }

 private:
  TempDir dir_;
  ScopedEnv home_env_;
};

const std::string kMatchesCut = "drafts/* names more than 1000 paths: those past them were not looked at";

}  // namespace

TEST_F(NamedPathsTest, AWildcardNamesAtMostItsBoundOfPathsAndSaysWhenItHasMore) {
  struct Case {
    std::size_t files;
    bool cut;
  } cases[] = {{999, false}, {1000, false}, {1001, true}, {1500, true}};
  for (const Case& c : cases) {
    fs::remove_all(ws() / "drafts");
    files(ws() / "drafts", "f", c.files);
    const sandbox::Resolution r = sandbox::resolve("cp drafts/* /srv/out/", ws(), ws());
    const auto drafts = std::count_if(r.paths.begin(), r.paths.end(),
                                      [](const sandbox::NamedPath& n) { return n.given.starts_with("drafts/f"); });
    EXPECT_EQ(static_cast<std::size_t>(drafts), std::min<std::size_t>(c.files, 1000)) << c.files;
    EXPECT_EQ(holds(r.out, kMatchesCut), c.cut) << c.files;
    EXPECT_EQ(holds(r.shown, kMatchesCut), c.cut) << c.files;
    // What a petition keeps of it covers the line, so an approval holds only while it stands.
    EXPECT_EQ(sandbox::kept(r, "why").has_value(), c.cut) << c.files;
  }
}

// Matching a wildcard through crowded folders stops after its bound of names read: the word is
// passed on as it is written and a line says the rest was not looked at.
TEST_F(NamedPathsTest, AWildcardIsMatchedAgainstABoundOfNames) {
  for (int i = 0; i < 6; ++i) files(ws() / "cache" / ("d" + std::to_string(i)), "entry", 1000);
  const sandbox::Resolution crowded = sandbox::resolve("ls cache/*/z*", ws(), ws());
  const std::string line = "cache/*/z* was matched against 5000 names, and no more: the paths past them were not looked at";
  EXPECT_TRUE(holds(crowded.out, line)) << ::testing::PrintToString(crowded.out);
  EXPECT_TRUE(holds(crowded.shown, line));
  // "ls" and the wildcard.
  ASSERT_EQ(crowded.paths.size(), 2u);
  EXPECT_EQ(crowded.paths[1].given, "cache/*/z*");
  // Fewer names: matched whole, no line.
  fs::remove_all(ws() / "cache" / "d4");
  fs::remove_all(ws() / "cache" / "d5");
  std::ofstream(ws() / "cache" / "d0" / "zed");
  const sandbox::Resolution fewer = sandbox::resolve("ls cache/*/z*", ws(), ws());
  EXPECT_TRUE(fewer.out.empty()) << ::testing::PrintToString(fewer.out);
  ASSERT_EQ(fewer.paths.size(), 2u);
  EXPECT_EQ(fewer.paths[1].given, "cache/d0/zed");
}

// A folder given is looked through for links out to a bound of entries; past it, a line.
TEST_F(NamedPathsTest, AFolderLookedThroughToItsBoundSaysSo) {
  files(ws() / "drafts", "f", 5001);
  const std::string line =
      "drafts was looked through to 5000 entries in all, and no more: links past them were not looked for";
  const sandbox::Resolution big = sandbox::resolve("cp -r drafts /srv/out/", ws(), ws());
  EXPECT_TRUE(holds(big.out, line)) << ::testing::PrintToString(big.out);
  EXPECT_TRUE(holds(big.shown, line));
  fs::remove(ws() / "drafts" / "f0");
  const sandbox::Resolution within = sandbox::resolve("cp -r drafts /srv/out/", ws(), ws());
  EXPECT_TRUE(within.out.empty()) << ::testing::PrintToString(within.out);
}

// The paths the shell will open, however the command spells them: quoted, escaped, or joined to an
// option. A link planted at each is named, with the person's file it leads to.
TEST_F(NamedPathsTest, EverySpellingOfAPathIsLookedAt) {
  const fs::path notes = dir_path() / "human" / "Documents" / "notes.txt";
  fs::create_directories(notes.parent_path());
  std::ofstream(notes) << "NOTES";
  fs::create_directories(ws() / "drafts");
  for (const char* name : {"my post.md", "post.md", "out.md"}) fs::create_symlink(notes, ws() / "drafts" / name);
  fs::create_symlink(notes, ws() / "-n");
  fs::create_symlink(notes.parent_path().parent_path(), ws() / "~");
  struct Case {
    std::string command, shown;
  } cases[] = {
      {"cat 'drafts/my post.md'", "drafts/my post.md"},
      {"cat \"drafts/my post.md\"", "drafts/my post.md"},
      {"cat drafts/my\\ post.md", "drafts/my post.md"},
      {"cat drafts/po\\st.md", "drafts/post.md"},
      {"cat dr'af'ts/post.md", "drafts/post.md"},
      {"sort -odrafts/out.md a", "drafts/out.md"},
      {"sort -rodrafts/out.md a", "drafts/out.md"},
      {"sort -o drafts/out.md a", "drafts/out.md"},
      {"sort --output=drafts/out.md a", "drafts/out.md"},
      {"sort a>drafts/out.md", "drafts/out.md"},
      {"cat 'drafts/'*.md", "drafts/post.md"},
      {"cat -- -n", "-n"},
      // Past the start of a word a "~" is a name: here the workspace's own "~".
      {"sort -o~/Documents/notes.txt a", "~/Documents/notes.txt"},
  };
  for (const Case& c : cases) {
    const sandbox::Resolution r = sandbox::resolve(c.command, ws(), ws());
    EXPECT_TRUE(holds(r.out, c.shown + " is a link to ~/Documents/notes.txt"))
        << c.command << "\n" << ::testing::PrintToString(r.out);
    EXPECT_FALSE(r.unresolved) << c.command;
  }
  // A quoted wildcard is a name, not a pattern.
  const sandbox::Resolution named = sandbox::resolve("cat 'drafts/*.md'", ws(), ws());
  EXPECT_TRUE(named.out.empty()) << ::testing::PrintToString(named.out);
}

// The home folder as the shell expands it is a path; any other expansion, another user's home
// folder or a word the shell cannot be read for leaves the command's paths unknown, and says which
// word.
TEST_F(NamedPathsTest, AWordKnownOnlyWhenItRunsIsUnresolved) {
  const sandbox::Resolution home = sandbox::resolve("cat $HOME/a ${HOME}/b ~/c \"$HOME\" '$f' \\$g", ws(), ws());
  EXPECT_FALSE(home.unresolved) << *home.unresolved;
  std::vector<std::string> paths;
  for (const sandbox::NamedPath& n : home.paths) paths.push_back(n.path.native());
  const std::string h = (dir_path() / "human").native();
  EXPECT_EQ(paths, (std::vector<std::string>{(ws() / "cat").native(), h + "/a", h + "/b", h + "/c", h,
                                              (ws() / "$f").native(), (ws() / "$g").native()}));
  struct Case {
    std::string command, why;
  } cases[] = {
      {"cat $f", "$f is expanded only when it runs"},
      {"cat \"$DIR\"/x", "$DIR/x is expanded only when it runs"},
      {"cat $HOMEx", "$HOMEx is expanded only when it runs"},
      {"cp a --target-directory=$T", "--target-directory=$T is expanded only when it runs"},
      {"cat ~bob/x", "~bob/x is another user's home folder"},
      // The home folder where the command sets it itself.
      {"HOME=/tmp; cat $HOME/x", "$HOME/x names the home folder, which the command sets itself"},
      {"export HOME=~/.ssh; cat ~/id_rsa", "~/id_rsa names the home folder, which the command sets itself"},
      {"read HOME < f; cat x${HOME}", "x${HOME} names the home folder, which the command sets itself"},
      {"cat ~; : ${HOME:=/tmp}", "~ names the home folder, which the command sets itself"},
      {"cat $(pwd)/x", "$(pwd)/x is a command substitution"},
      {"cat $((1))", "$((1)) is arithmetic"},
      {"cat\v~/x", "cat\\x0b~/x holds a control character"},
  };
  for (const Case& c : cases) {
    const sandbox::Resolution r = sandbox::resolve(c.command, ws(), ws());
    ASSERT_TRUE(r.unresolved) << c.command;
    EXPECT_EQ(*r.unresolved, c.why) << c.command;
    const std::string line = c.why + ", so the paths it names can't be shown and it can't be approved";
    EXPECT_TRUE(holds(r.out, line)) << c.command << "\n" << ::testing::PrintToString(r.out);
    EXPECT_TRUE(holds(r.shown, line)) << c.command;
    // Its petition offers no approval, also when it was one that could be approved before.
    Json detail = {{"approvable", true}};
    sandbox::petition_paths(detail, r, "why", "why");
    EXPECT_EQ(detail["approvable"], false) << c.command;
  }
  // A command whose paths are all known leaves its petition approvable.
  Json detail = {{"approvable", false}};
  sandbox::petition_paths(detail, home, "why", "why");
  EXPECT_FALSE(detail.contains("approvable")) << detail.dump();
}

// A parameter of the shell's own ("$?", "$#", "$$", "$!", "$-", "$0", braced or not) holds no path a
// command could set: a command that names one stays approvable, and the word is shown as written (or,
// for "$0", as the shell it names). A positional parameter, which `set --` sets to any path, does not.
TEST_F(NamedPathsTest, TheShellsSpecialParametersLeaveACommandApprovable) {
  const std::string w = ws().native();
  struct Case {
    std::string command;
    std::vector<std::string> paths;
  } cases[] = {
      {"npm install ./pkg.tgz; echo rc=$?", {w + "/npm", w + "/install", w + "/pkg.tgz", w + "/echo", w + "/rc=$?", w + "/$?"}},
      {"echo $# ${?} $$ $! $- > out-$$.txt", {w + "/echo", w + "/$#", w + "/${?}", w + "/$$", w + "/$!", w + "/$-",
                                               w + "/out-$$.txt"}},
      {"echo \"$0\"", {w + "/echo", "/bin/sh"}},
  };
  for (const Case& c : cases) {
    const sandbox::Resolution r = sandbox::resolve(c.command, ws(), ws());
    EXPECT_FALSE(r.unresolved) << c.command << ": " << r.unresolved.value_or("");
    std::vector<std::string> paths;
    for (const sandbox::NamedPath& n : r.paths) paths.push_back(n.path.native());
    EXPECT_EQ(paths, c.paths) << c.command;
    Json detail = {{"approvable", false}};
    sandbox::petition_paths(detail, r, "why", "why");
    EXPECT_FALSE(detail.contains("approvable")) << c.command << ": " << detail.dump();
  }
  for (const std::string command : {"set -- ~/.ssh/id_rsa; cat $1", "cat $@", "cat ${1}", "cat $?x$f"}) {
    const sandbox::Resolution r = sandbox::resolve(command, ws(), ws());
    EXPECT_TRUE(r.unresolved) << command;
  }
  // A file of the folder whose name the parameter's number makes is among the paths named.
  std::ofstream(ws() / "out-41.txt") << "x";
  const sandbox::Resolution made = sandbox::resolve("cat out-$$.txt", ws(), ws());
  std::vector<std::string> paths;
  for (const sandbox::NamedPath& n : made.paths) paths.push_back(n.path.native());
  EXPECT_EQ(paths, (std::vector<std::string>{w + "/cat", w + "/out-41.txt"}));
}

// "$HOME" is the home folder wherever it stands in a word, as an approved run expands it: a command
// naming it is as known as one naming "~" and shows the same paths; "$HOMEDIR" is another variable.
// For the pre-check, one past the start of a word holds the folder the confined run starts in.
TEST_F(NamedPathsTest, TheHomeFolderVariableIsTheHomeFolderWhereverItStands) {
  const std::string h = (dir_path() / "human").native();
  const sandbox::Resolution r =
      sandbox::resolve("echo HOMEIS=$HOME x${HOME}/y --file=$HOME/w \"$HOME\"/v $HOME.bak > ~/Desktop/o", ws(), ws());
  EXPECT_FALSE(r.unresolved) << r.unresolved.value_or("");
  std::vector<std::string> paths;
  for (const sandbox::NamedPath& n : r.paths) paths.push_back(n.path.native());
  const std::string w = ws().native();
  // "HOMEIS=$HOME" gives a name the home folder: it names that folder, not one called "HOMEIS=" here.
  EXPECT_EQ(paths, (std::vector<std::string>{w + "/echo", h, w + "/x" + h + "/y",
                                              w + "/--file=" + h + "/w", h + "/w", h + "/v", h + ".bak",
                                              h + "/Desktop/o"}));
  Json detail = Json::object();
  sandbox::petition_paths(detail, r, "why", "why");
  EXPECT_FALSE(detail.contains("approvable")) << detail.dump();
  for (const std::string command : {"cat $HOMEDIR/x", "cat x$HOME_DIR", "cat $HOME$X"}) {
    const sandbox::Resolution other = sandbox::resolve(command, ws(), ws());
    EXPECT_TRUE(other.unresolved) << command;
  }
  sandbox::Words words = sandbox::read_words("cat $HOME/a HOMEIS=$HOME --file=${HOME}/b");
  std::vector<std::string> placed;
  for (const sandbox::PlacedWord& p : sandbox::placed_words(words, ws()))
    for (const fs::path& at : p.paths) placed.push_back(at.native());
  EXPECT_EQ(placed, (std::vector<std::string>{h + "/a", w, w + "/--file=" + w + "/b", w + "/b"}));
}

// A word that gives a name a path from the root or the home folder ("PREFIX=/opt/x") names that
// path alone, as the program it is given to reads it; any other word with an "=" names itself whole
// as well, and so does one whose whole spelling names an entry of the folder (a link "PREFIX=" in it).
TEST_F(NamedPathsTest, AWordGivingANameAPathNamesThatPath) {
  const std::string h = (dir_path() / "human").native();
  const std::string w = ws().native();
  struct Case {
    std::string word;
    std::vector<std::string> named;  // by `resolve`, and by `placed_words` from the folder
  } cases[] = {
      {"PREFIX=/opt/x", {"/opt/x"}},
      {"DESTDIR=~/out", {h + "/out"}},
      {"prefix_2=$HOME/.local", {h + "/.local"}},
      {"'PREFIX'=/opt/x", {"/opt/x"}},
      {"PREFIX=~other/x", {}},
      {"PREFIX=rel/x", {w + "/PREFIX=rel/x", w + "/rel/x"}},
      {"2X=/opt/x", {w + "/2X=/opt/x", "/opt/x"}},
      {"A-B=/opt/x", {w + "/A-B=/opt/x", "/opt/x"}},
      {"--prefix=/opt/x", {w + "/--prefix=/opt/x", "/opt/x"}},
      {"LINKED=/opt/x", {w + "/LINKED=/opt/x", "/opt/x"}},
      {"LINKEDHOME=~/x", {w + "/LINKEDHOME=~/x", w + "/~/x"}},
  };
  fs::create_directory_symlink(dir_path() / "human", ws() / "LINKED=");
  fs::create_directory_symlink(dir_path() / "human", ws() / "LINKEDHOME=~");
  for (const Case& c : cases) {
    const sandbox::Resolution r = sandbox::resolve("make install " + c.word, ws(), ws());
    std::vector<std::string> named;
    for (const sandbox::NamedPath& n : r.paths)
      if (n.given != "make" && n.given != "install") named.push_back(n.path.native());
    EXPECT_EQ(named, c.named) << c.word;
    EXPECT_EQ(r.unresolved.has_value(), c.named.empty()) << c.word;
  }
  // Before the program it sets the shell's own variable, and where the command sets the home folder
  // the paths are its: read as they stand, whole too.
  for (const std::string command : {"PREFIX=/opt/x make install", "h=~ X=1 PREFIX=/opt/x make", "HOME=/h; make PREFIX=/opt/x"}) {
    const sandbox::Resolution r = sandbox::resolve(command, ws(), ws());
    EXPECT_TRUE(std::any_of(r.paths.begin(), r.paths.end(), [&](const sandbox::NamedPath& n) {
      return n.path == ws() / "PREFIX=/opt/x";
    })) << command;
  }
  // A `cd` to where only the run knows leaves the folder unknown: the word names itself whole too.
  std::vector<std::string> placed;
  for (const sandbox::PlacedWord& p : sandbox::placed_words(sandbox::read_words("make PREFIX=/opt/x; cd $D; make PREFIX=/opt/y"), ws()))
    for (const fs::path& at : p.paths) placed.push_back(at.native());
  EXPECT_EQ(placed, (std::vector<std::string>{"/opt/x", w + "/PREFIX=/opt/y", "/opt/y"}));
}

// A name the shell puts where a word starting with a wildcard stood, that starts with "-", is read as
// an option ("--engine=x.so", "-l"): the human is shown it, and no standing rule applies.
TEST_F(NamedPathsTest, AWildcardsMatchThatReadsAsAnOptionIsShown) {
  std::ofstream(ws() / "-l");
  std::ofstream(ws() / "a.txt");
  struct Case {
    std::string command;
    bool shown;
  } cases[] = {
      {"cp * ~/Desktop/", true},
      {"cat ?l", true},
      {"cat *.txt", false},
      {"cat ./*", false},
      {"cat '*'", false},
  };
  const std::string line = " matches -l, which the program reads as an option";
  for (const Case& c : cases) {
    const sandbox::Resolution r = sandbox::resolve(c.command, ws(), ws());
    const bool found = std::any_of(r.out.begin(), r.out.end(), [&](const std::string& o) { return o.ends_with(line); });
    EXPECT_EQ(found, c.shown) << c.command;
    EXPECT_EQ(std::any_of(r.shown.begin(), r.shown.end(), [&](const std::string& o) { return o.ends_with(line); }), c.shown)
        << c.command;
  }
}

// The places a word may name for the pre-check: through each `cd` before it, its wildcards matched.
TEST_F(NamedPathsTest, PlacedWordsFollowEachCdBeforeThem) {
  const sandbox::Words w = sandbox::read_words("cd / && cat var/x; cd \"$D\"; ls y");
  const std::vector<sandbox::PlacedWord> placed = sandbox::placed_words(w, ws());
  auto find = [&](const std::string& given) {
    return std::find_if(placed.begin(), placed.end(), [&](const sandbox::PlacedWord& p) { return p.given == given; });
  };
  auto var = find("var/x");
  ASSERT_NE(var, placed.end());
  EXPECT_EQ(var->paths, (std::vector<fs::path>{ws() / "var/x", "/var/x"}));
  EXPECT_EQ(var->from_folder, 1u);
  EXPECT_FALSE(var->after_unknown_cd);
  auto y = find("y");
  ASSERT_NE(y, placed.end());
  EXPECT_TRUE(y->after_unknown_cd);
}
