/*
 * Checks, by tables of inputs and exact expected answers, how a shell command is judged before it
 * runs and how its result is read afterwards. `precheck` takes the command, the workspace and
 * whether the network is allowed, and gives back one reason or none. The other tests cover the
 * parts around it: placing a given path inside the workspace, telling a refusal from an ordinary
 * failure, rendering an output, and comparing and folding paths. Two inputs are not arguments but
 * state of the whole process, the port and the HOME variable, so the tests that depend on a given
 * value set it before they call.
 */
#include "sandbox/precheck.hpp"
#include "sandbox/run.hpp"
#include "files/path_parts.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace tolvet::sandbox;
namespace fs = std::filesystem;

namespace {

// Sets the bridge's port for one case and puts it back.
struct Port {
  // The value found at construction, kept so that the destructor can restore it whatever the row
  // stored.
  std::uint16_t old;
  // The initializer loads the old value before the body stores the new one; the other way round,
  // the row's own port would be what gets restored.
  explicit Port(std::uint16_t p) : old(WENDLE_PORT.load()) { WENDLE_PORT.store(p); }
  ~Port() { WENDLE_PORT.store(old); }
};

}  // namespace

// Only the first reason that applies is given. `sudo curl ~/x` could be stopped for its rights,
// its network use or its path, and gives the rights; `curl ~/x` gives the network before the path.
// Program names count whole and in any case: `SUDO` is caught, `sudoku` is not, and `sudo-free;
// apt-get install x` is stopped for apt-get alone.
TEST(Precheck, ReasonsInTheirOrderWithTheirTexts) {
  struct Case {
    std::string command;
    // True allows the network, so `git push origin main` has a reason at false and none at true.
    // It does not lift the port check: `curl localhost:7777/ws` is stopped at true as well.
    bool net;
    // Zero leaves the port check with nothing to find: with the network allowed, `curl
    // localhost:7777/ws` has a reason at 7777 and none at 0.
    std::uint16_t port;
    // Empty means no reason was found. Otherwise the whole text must match, and the spelling
    // differs by reason: `/ETC/passwd` is shown as written, while `Git Push` comes back as `git
    // push`.
    std::optional<std::string> want;
  } cases[] = {
      {"ls; sudo rm x", false, 0, "asks for administrator rights"},
      {"sudoku", false, 0, std::nullopt},
      {"SUDO ls", false, 0, "asks for administrator rights"},
      {"(doas ls)", true, 0, "asks for administrator rights"},
      {"echo hi|su", false, 0, "asks for administrator rights"},
      {"sudo curl ~/x", false, 7777, "asks for administrator rights"},
      {"curl localhost:7777/ws", true, 7777, "connects to Wendle itself"},
      {"curl 127.0.0.1:7777", false, 7777, "connects to Wendle itself"},
      {"curl http://[::1]:7777/", true, 7777, "connects to Wendle itself"},
      {"python3 -m http.client 0.0.0.0:7777", true, 7777, "connects to Wendle itself"},
      {"curl localhost:7777/ws", true, 0, std::nullopt},
      {"curl localhost:7777/ws", false, 0, "uses the network (curl)"},
      {"git status", false, 0, std::nullopt},
      {"git push origin main", false, 0, "uses the network (git push)"},
      {"Git Push", false, 0, "uses the network (git push)"},
      {"git push origin main", true, 0, std::nullopt},
      {"pip install x", false, 0, "uses the network (pip)"},
      {"pip3 install x", false, 0, "uses the network (pip3)"},
      {"sudo-free; apt-get install x", false, 0, "uses the network (apt-get)"},
      {"curlew && npm test", false, 0, "uses the network (npm)"},
      {"cargo install ripgrep", false, 0, "uses the network (cargo install)"},
      {"curl ~/x", false, 0, "uses the network (curl)"},
      {"cat ~/notes.txt", false, 0, "touches ~/notes.txt, outside its workspace"},
      {"cat '~/notes.txt'", false, 0, "touches ~/notes.txt, outside its workspace"},
      {"cat \"~/notes.txt\"", false, 0, "touches ~/notes.txt, outside its workspace"},
      {"cat <~/notes.txt>", false, 0, "touches ~/notes.txt, outside its workspace"},
      {"echo $HOME/x", false, 0, "touches ~/x, outside its workspace"},
      {"echo ${home}", false, 0, std::nullopt},
      {"echo x$home", false, 0, "touches x$home, outside its workspace"},
      {"ls /tmp", false, 0, std::nullopt},
      {"ls /private/tmp/x", false, 0, std::nullopt},
      {"ls /private/tmp", false, 0, std::nullopt},
      {"ls /private/tm", false, 0, "touches /private/tm, outside its workspace"},
      {"ls /private/var/folders", false, 0, "touches /private/var/folders, outside its workspace"},
      {"ls /variable", false, 0, "touches /variable, outside its workspace"},
      {"cat /ETC/passwd", false, 0, "touches /ETC/passwd, outside its workspace"},
      {"cat /Users/me/ws/a.txt", false, 0, std::nullopt},
      {"cat /users/me/ws2/x", false, 0, std::nullopt},
      {"cat /Users/other/x", false, 0, "touches /Users/other/x, outside its workspace"},
      {"cd .. && ls", false, 0, "climbs out of its workspace"},
      {"cat ../../x", false, 0, "climbs out of its workspace"},
      {"cd ...", false, 0, "climbs out of its workspace"},
      {"ls ..", false, 0, std::nullopt},
      {"cd ./sub; ls", false, 0, std::nullopt},
      {"", false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // `precheck` takes no port argument, so the value has to be in place before the call. Declared
    // inside the loop, the guard ends with each row and no row inherits the port of the one
    // before.
    Port port(c.port);
    EXPECT_EQ(precheck(c.command, "/Users/me/ws", c.net), c.want) << c.command;
  }
}

// The person's home folder is guarded wherever it lies, like the folders under /home; the
// workspace inside it stays free.
TEST(Precheck, TheHomeFolderIsGuardedWhereverItLies) {
  // Set before the loop because `precheck` is not told the home folder. /data is not among the
  // places guarded by themselves, as `/data/other/x` shows, so the reasons here come from this
  // variable.
  tolvet::testing::ScopedEnv home("HOME", "/data/me");
  struct Case {
    std::string command;
    std::optional<std::string> want;
  } cases[] = {
      {"cat /data/me/diary.txt", "touches /data/me/diary.txt, outside its workspace"},
      {"ls /DATA/ME", "touches /DATA/ME, outside its workspace"},
      {"ls /data/me/", "touches /data/me/, outside its workspace"},
      {"cat /data/meadow/x", std::nullopt},
      {"cat /data/me/ws/a.txt", std::nullopt},
      {"cat /data/other/x", std::nullopt},
  };
  // The workspace lies inside the guarded folder, so both rules meet: /data/me/diary.txt is
  // stopped, /data/me/ws/a.txt is not. /data/meadow/x begins with the same letters as the home
  // folder but is another folder, and /DATA/ME counts as the home folder despite its case.
  for (const auto& c : cases) EXPECT_EQ(precheck(c.command, "/data/me/ws", false), c.want) << c.command;
}

// Folding comes before the comparison, so a path may step out of a subfolder as long as it ends
// inside. `./a/../b` ends at /w/ws/b and is accepted; `a/../../ws/../..` goes through /w/ws, /w,
// /w/ws and /w to the root and is refused.
TEST(Precheck, ResolveInFoldsAndStaysInside) {
  fs::path ws = "/w/ws";
  struct Case {
    // Blanks around the path are dropped, an empty one means the workspace itself, and an absolute
    // one is accepted if it ends inside.
    std::string given;
    std::optional<std::string> path;
    // Holds the path joined to the workspace but not yet folded, so `../x` is reported as
    // /w/ws/../x. It is compared only in rows without a path.
    std::string error;
  } cases[] = {
      {"a/b", "/w/ws/a/b", ""},
      {"./a/../b", "/w/ws/b", ""},
      {"  sub  ", "/w/ws/sub", ""},
      {"", "/w/ws", ""},
      {"/w/ws/c/.", "/w/ws/c", ""},
      {"../x", std::nullopt, "/w/ws/../x is outside the workspace"},
      {"/w/ws2", std::nullopt, "/w/ws2 is outside the workspace"},
      {"a/../../ws/../..", std::nullopt, "/w/ws/a/../../ws/../.. is outside the workspace"},
  };
  for (const auto& c : cases) {
    auto r = resolve_in(ws, c.given);
    if (c.path) {
      // Stops the test here on a missing path, since the next line dereferences it.
      ASSERT_TRUE(r.path) << c.given << ": " << r.error;
      EXPECT_EQ(r.path->native(), *c.path) << c.given;
    } else {
      EXPECT_FALSE(r.path) << c.given;
      EXPECT_EQ(r.error, c.error);
    }
  }
}

// Two things are needed together: an exit code other than zero and a known refusal text.
// "Read-only file system" with code 0 is not a block, and neither is code 1 with "No such file or
// directory".
TEST(Precheck, LooksBlockedOnlyForFailuresWithRefusalTexts) {
  struct Case {
    // A negative code counts as a failure too, as the row with -1 shows.
    int code;
    std::string err;
    bool want;
  } cases[] = {
      {1, "sh: 1: cannot create /etc/x: Read-only file system\n", true},
      {7, "curl: (6) Could not resolve host: example.com\n", true},
      {2, "wget: unable to resolve host address: Temporary failure in name resolution", true},
      {1, "connect: Network is unreachable", true},
      {1, "touch: x: Operation not permitted", true},
      {1, "Sandbox: deny(1) file-write-create", true},
      {0, "Read-only file system", false},
      {1, "ls: cannot access 'x': No such file or directory", false},
      {-1, "Network is unreachable", true},
  };
  // The standard output is left empty, so the texts have to be found in the error stream.
  for (const auto& c : cases) EXPECT_EQ(looks_blocked(Output{"", c.err, c.code, 0}), c.want) << c.err;
}

// Only the end of a stream is trimmed: "  hi  \n\n" keeps its two leading spaces. A stream of
// nothing but blanks is left out, and its [stderr] heading with it. The limits differ, 4000
// characters for the output and 1500 for the errors, and a cut stream ends in " …".
TEST(Output, RenderShowsTheExitThenTrimmedClippedStreams) {
  struct Case {
    // Filled in the order output, errors, exit code, then a last number that stays zero in all
    // rows.
    Output out;
    std::string want;
  } cases[] = {
      {{"", "", 0, 0}, "exit 0"},
      {{"", "boom\n", 1, 0}, "exit 1\n[stderr]\nboom"},
      {{"  hi  \n\n", "", 0, 0}, "exit 0\n  hi"},
      {{" \n\t", "  \n", 0, 0}, "exit 0"},
      {{"out\n", "err\n", 2, 0}, "exit 2\nout\n[stderr]\nerr"},
      {{"", "", -1, 0}, "exit -1"},
      {{std::string(5000, 'a'), "", 0, 0}, "exit 0\n" + std::string(4000, 'a') + " …"},
      {{"", std::string(2000, 'e'), 1, 0}, "exit 1\n[stderr]\n" + std::string(1500, 'e') + " …"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out.render(), c.want);
}

// The words are those the shell reads: a quoted text that mentions $HOME is no path, and the reason
// names the path the command writes to.
TEST(Precheck, TheReasonNamesTheWordTheShellReads) {
  // Quotes are taken off and joined pieces put together before a word is judged, so
  // `"/etc/pass"wd` is reported as /etc/passwd. Of several outside paths the earliest is named:
  // '~/c' comes before /var/mail/x, though only the second is written to.
  struct Case {
    std::string command;
    std::optional<std::string> want;
  } cases[] = {
      {"echo 'export PATH=\"$HOME/tools:$PATH\"' >> ~/.bashrc", "touches ~/.bashrc, outside its workspace"},
      {"echo \"a b\" '~/c' > /var/mail/x", "touches ~/c, outside its workspace"},
      {"printf '%s\\n' '$HOME is here' > notes.txt", std::nullopt},
      {"cat \"/etc/pass\"wd", "touches /etc/passwd, outside its workspace"},
  };
  for (const auto& c : cases) EXPECT_EQ(precheck(c.command, "/Users/me/ws", false), c.want) << c.command;
}

// This system's own places outside the workspace are guarded as the other system's are, however the
// command spells them: through a `cd` before a relative path, or a wildcard the shell matches.
TEST(Precheck, TheLinuxPlacesAreGuardedHoweverTheyAreSpelled) {
  // A real folder, because wildcards are matched against the file system: `*.txt` is looked up in
  // this empty workspace and gives no reason.
  tolvet::testing::TempDir dir;
  const fs::path ws = dir.path() / "ws";
  fs::create_directories(ws);
  struct Case {
    // A `cd` changes where later words lead, and is itself judged: in `cd /; cd var; cat mail/me`
    // the word `var` already leads to /var and is the one reported. After `cd "$D"` the folder is
    // unknown, so a relative path counts as climbing out, while a bare `ls` names no path and
    // passes.
    std::string command;
    // The word is named as typed, not as the place it leads to: var/mail/me after `cd /`, and
    // /v?r/mail/me with its wildcard. /[v]ar/mail/no-such-box is guarded even though its last part
    // is meant to match no entry.
    std::optional<std::string> want;
  } cases[] = {
      {"cat /var/mail/me", "touches /var/mail/me, outside its workspace"},
      {"cd / && cat var/mail/me", "touches var/mail/me, outside its workspace"},
      {"cd /; cd var; cat mail/me", "touches var, outside its workspace"},
      {"(cd / && cat ./var/mail/me)", "touches ./var/mail/me, outside its workspace"},
      {"cd -P / && ls mnt", "touches mnt, outside its workspace"},
      {"cat /v?r/mail/me", "touches /v?r/mail/me, outside its workspace"},
      {"cat /[v]ar/mail/no-such-box", "touches /[v]ar/mail/no-such-box, outside its workspace"},
      {"ls /*", "touches /*, outside its workspace"},
      {"cat /srv/site/db.sqlite", "touches /srv/site/db.sqlite, outside its workspace"},
      {"ls /opt/data", "touches /opt/data, outside its workspace"},
      {"ls /media/me/usb", "touches /media/me/usb, outside its workspace"},
      {"ls /run/media/me/usb", "touches /run/media/me/usb, outside its workspace"},
      {"ls /mnt/backup", "touches /mnt/backup, outside its workspace"},
      {"ls /run/screen/S-me", "touches /run/screen/S-me, outside its workspace"},
      {"cat /home/other/notes.txt", "touches /home/other/notes.txt, outside its workspace"},
      {"cp a --target-directory=/srv/x", "touches /srv/x, outside its workspace"},
      // A `cd` to a folder known only when it runs, then a relative path.
      {"cd \"$D\" && cat mail/me", "climbs out of its workspace"},
      {"cd - && cat x", "climbs out of its workspace"},
      {"cd \"$D\"; ls", std::nullopt},
      {"cd sub && cat a.txt", std::nullopt},
      {"ls /usr/share /tmp/x", std::nullopt},
      {"cat *.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(precheck(c.command, ws, false), c.want) << c.command;
}

// Only running a program of the network uses it: a word that names one (`which pip`, `man curl`) is
// no reason, while a program that runs another (`env`, `timeout`, `xargs`, `find -exec`) or a shell
// reading a text does count what it runs.
TEST(Precheck, OnlyAProgramThatRunsUsesTheNetwork) {
  struct Case {
    // To find the program, options with their values and assignments are stepped over: `env -u X
    // PIP_INDEX=y pip install x` comes down to pip. For git and cargo the subcommand decides, also
    // behind options, so `git -C repo pull` counts, while `git log` piped into `grep -c clone`
    // does not.
    std::string command;
    std::optional<std::string> want;
  } cases[] = {
      {"which python3 pip git cc", std::nullopt},
      {"type curl wget; command -v pip3", std::nullopt},
      {"echo npm install && man curl", std::nullopt},
      {"apt-cache show pip; dpkg -L curl", std::nullopt},
      {"git log --oneline | grep -c clone", std::nullopt},
      {"cat notes.txt > curl.txt; ls pip", std::nullopt},
      {"echo 'git clone' x", std::nullopt},
      {"pip install x", "uses the network (pip)"},
      {"/usr/bin/curl -s example.com", "uses the network (curl)"},
      {"\\curl x", "uses the network (curl)"},
      {"LANG=C wget x", "uses the network (wget)"},
      {"if true; then npm ci; fi", "uses the network (npm)"},
      {"ls | (yarn add x)", "uses the network (yarn)"},
      {"{ ssh host; }", "uses the network (ssh)"},
      {"ls > out && rsync a b", "uses the network (rsync)"},
      {"env -u X PIP_INDEX=y pip install x", "uses the network (pip)"},
      {"timeout 5 curl x", "uses the network (curl)"},
      {"nice -n 5 nohup wget x", "uses the network (wget)"},
      {"exec npx x", "uses the network (npx)"},
      {"command curl x", "uses the network (curl)"},
      {"cat urls | xargs -n1 curl -O", "uses the network (curl)"},
      {"find . -name '*.txt' -exec scp {} h: ';'", "uses the network (scp)"},
      {"time git -C repo pull", "uses the network (git pull)"},
      {"git -c x=y fetch origin", "uses the network (git fetch)"},
      {"cargo --locked install ripgrep", "uses the network (cargo install)"},
      // What a shell or `eval` reads, a substitution or a here-document's lines: any word counts.
      {"sh -c 'pip install x'", "uses the network (pip)"},
      {"bash -c \"curl x\"", "uses the network (curl)"},
      {"eval pip install x", "uses the network (pip)"},
      {"echo $(curl x)", "uses the network (curl)"},
      {"bash <<EOF\ncurl x\nEOF", "uses the network (curl)"},
  };
  for (const auto& c : cases) EXPECT_EQ(precheck(c.command, "/Users/me/ws", false), c.want) << c.command;
}

// "$HOME" starting a word is read as "~": the home folder, shown as "~"; elsewhere in a word it holds
// what the confined run sets it to, the folder it starts in, and names nothing outside.
TEST(Precheck, TheHomeFolderVariableIsReadAsTheTilde) {
  // The workspace used below lies inside this home folder, so a word that leads to the workspace
  // gives no reason while one that leads to the home folder itself does.
  tolvet::testing::ScopedEnv home("HOME", "/data/me");
  struct Case {
    // Position decides. `${HOME}/notes.txt` starts with the variable and is stopped; in
    // `PREFIX=$HOME/.local` it stands later, holds the workspace and passes. `$HOMEDIR` is a
    // different variable, unknown before the run, and is reported as written.
    std::string command;
    std::optional<std::string> want;
  } cases[] = {
      {"cp \"$HOME/x\" drafts/", "touches ~/x, outside its workspace"},
      {"cat ${HOME}/notes.txt", "touches ~/notes.txt, outside its workspace"},
      {"ls \"${HOME}\"", "touches ~, outside its workspace"},
      {"cd $HOME && ls", "touches ~, outside its workspace"},
      {"echo HOMEIS=$HOME", std::nullopt},
      {"echo \"home is $HOME\"", std::nullopt},
      {"make PREFIX=$HOME/.local install", std::nullopt},
      {"cat $HOMEDIR/x", "touches $HOMEDIR/x, outside its workspace"},
      // Set by the command itself, the home folder's variable is known only when it runs.
      {"HOME=/tmp; echo HOMEIS=$HOME", "touches HOMEIS=$HOME, outside its workspace"},
  };
  for (const auto& c : cases) EXPECT_EQ(precheck(c.command, "/data/me/ws", false), c.want) << c.command;
}

// A path lies within a folder part by part, however many separators stand between its parts; a
// folded path drops "." and takes ".." off the part before it, and a plain one comes back as it is.
TEST(Precheck, WithinComparesPartsAndFoldKeepsPlainPaths) {
  // `within` compares the parts as they stand and does not fold: /home/ann/./proj is not within
  // /home/ann/proj, so a path that may hold "." or ".." has to go through `fold` first. A folder
  // lies within itself, an empty folder holds any path here, and a relative path is never within
  // an absolute folder or the reverse.
  struct Within {
    std::string path, folder;
    bool within;
  } withins[] = {
      {"/home/ann/proj/a.txt", "/home/ann/proj", true},
      {"/home/ann/proj", "/home/ann/proj", true},
      {"/home/ann/project", "/home/ann/proj", false},
      {"/home/ann", "/home/ann/proj", false},
      {"/home//ann///proj/x", "/home/ann/proj", true},
      {"/home/ann/proj/x", "/home/ann/proj/", true},
      {"/home/ann/proj/", "/home/ann/proj/x", false},
      {"home/ann/proj", "/home/ann", false},
      {"/home/ann/proj", "home/ann", false},
      {"a/b/c", "a/b", true},
      {"/anything", "", true},
      {"/", "/", true},
      {"/x", "/", true},
      {"/home/ann/./proj", "/home/ann/proj", false},
  };
  for (const Within& c : withins) {
    EXPECT_EQ(within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
    // Between texts that spell their parts one way, the comparison of texts answers alike, below too.
    using tolvet::platform::lies_in, tolvet::platform::names_lie_in, tolvet::platform::names_only;
    // Both texts must qualify, as both are handed to the text comparison. Rows skipped here have
    // already had `within` checked above.
    if (!names_only(c.path) || !names_only(c.folder)) continue;
    EXPECT_EQ(names_lie_in(c.path, c.folder), c.within) << c.path << " in " << c.folder;
    // The table has no expected answer for the call with `true`, so `lies_in` serves as the
    // reference and the two are only held to agree.
    EXPECT_EQ(names_lie_in(c.path, c.folder, true), lies_in(c.path, c.folder, true)) << c.path << " below " << c.folder;
  }
  // A ".." with no part left to take off is dropped: "a/../../b" loses `a` to the first and ends
  // as "b", and "/.." stays at the root. Names that merely begin with dots, such as "..x", are
  // kept, and an empty path stays empty.
  struct Fold {
    std::string path, folded;
  } folds[] = {
      {"/home/ann/proj", "/home/ann/proj"},
      {"/home/ann/./proj", "/home/ann/proj"},
      {"/home/ann/../bob/x", "/home/bob/x"},
      {"/home/ann/proj/", "/home/ann/proj"},
      {"/home//ann", "/home/ann"},
      {"/..", "/"},
      {"a/../../b", "b"},
      {"/", "/"},
      {"", ""},
      {"/home/.ann/..x", "/home/.ann/..x"},
  };
  // Compares the native text, because path equality goes by parts and would accept "/home//ann"
  // for "/home/ann".
  for (const Fold& c : folds) EXPECT_EQ(fold(c.path).native(), c.folded) << c.path;
}
