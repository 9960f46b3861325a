// A run's working folder in a served folder stays its own whatever changes the folder's attributes or
// the mount lets go of folders it holds, and a watcher in a run hears what the kernel lets it of the
// person's changes to the folder.
#include "served_fixture.hpp"
#include "../../../platform/tests/served/open_file_limit.hpp"

#include <sys/resource.h>

#include <future>

namespace tolvet::served_testing {
namespace {

// The run's looks at its working folder, many times over: each says where it is and what git sees.
const std::string kLooks =
    "for i in 1 2 3 4 5 6 7 8 9 10; do /bin/pwd >/dev/null || exit 71; git status --porcelain >/dev/null || exit 72; "
    "done; /bin/pwd";

}  // namespace

// The run's `chmod .`, its `tar -xf` of an archive holding `.`, the person's `touch` of the run's
// folder, and a trim of the mount's folders (a listing of more folders than it may hold): `getcwd` and
// `git status` go on working in it.
TEST_F(Served, TheRunsWorkingFolderStaysWhateverChangesItsAttributesOrTrimsTheMount) {
  person_repository();
  fs::create_directories(app() / "w");
  for (int i = 0; i < 400; ++i) fs::create_directories(app() / "many" / std::to_string(i));
  const std::string w = (app() / "w").native();
  struct Case {
    const char* name;
    std::string before;  // the run's, in its folder, before the person's turn
    bool person_touches;
  };
  const std::vector<Case> cases = {
      {"the run's chmod", "chmod 750 . && chmod 755 .", false},
      {"the run's tar", "mkdir -p /tmp/src && touch /tmp/src/f && tar -cf /tmp/a.tar -C /tmp/src . && tar -xf /tmp/a.tar", false},
      {"the person's touch", "", true},
      {"a trim", "ls -l ../many >/dev/null && ls -l ../many >/dev/null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case in a mount of its own, made at a limit of 4,096 open files: past a few hundred
    // folders it trims.
    platform::settle_served();
    OpenFileLimit limit(4096);
    sandbox::Output out;
    if (c.person_touches) {
      Turns turns(workspace());
      const std::string ws = workspace().native();
      auto run = std::async(std::launch::async, [&] {
        return by_rule("cd " + w + " && /bin/pwd && echo started > " + ws + "/ready && read x < " + ws +
                       "/go && until [ \"$(stat -c %Y .)\" = 1600000000 ]; do :; done && " + kLooks);
      });
      ASSERT_TRUE(turns.started());
      ASSERT_EQ(person("touch -d @1600000000 '" + w + "'"), 0);
      turns.let_go();
      out = run.get();
    } else {
      out = by_rule("cd " + w + " && /bin/pwd && " + c.before + " && " + kLooks);
    }
    EXPECT_EQ(out.code, 0) << out.stdout_text << out.stderr_text;
    EXPECT_EQ(out.stdout_text, w + "\n" + w + "\n") << out.stderr_text;
    EXPECT_FALSE(has(out.stderr_text, "Unable to read current working directory")) << out.stderr_text;
  }
}

// A watcher in a run (node's fs.watch, inotify) is told nothing by the kernel of the person's changes
// in a served folder (this kernel raises no inotify event for any of a FUSE server's notices, not even
// for a name it is told is gone): the command's result names what the person changed meanwhile, the
// save by rename and the append, and no entry hidden from the run. A run that watches nothing is told
// nothing of it.
TEST_F(Served, AWatcherInARunIsToldWhatThePersonChangedThatItCannotHearOf) {
  if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "no node here";
  for (const bool watching : {true, false}) {
    SCOPED_TRACE(watching ? "watching" : "not watching");
    write_file(app() / "lib" / "table.js", "one\n");
    write_file(app() / "lib" / "log.txt", "one\n");
    Turns turns(workspace());
    const std::string lib = (app() / "lib").native(), ws = workspace().native();
    // It reads both files once (as a tool that watches reads what it watches), says it is ready, and
    // once the person's turn is over waits until it sees the file saved anew, which the mount has taken
    // in by then, with the append before it.
    const std::string script =
        "const fs=require('fs');" + std::string(watching ? "fs.watch('.',()=>{});" : "") +
        "fs.readFileSync('table.js');fs.readFileSync('log.txt');const first=fs.statSync('table.js').ino;"
        "fs.writeFileSync('" + ws + "/ready','started\\n');"
        "fs.readSync(fs.openSync('" + ws + "/go','r'),Buffer.alloc(3),0,3,null);"
        "const until=Date.now()+30000;"
        "while(fs.statSync('table.js').ino===first&&Date.now()<until){}"
        "console.log(fs.statSync('table.js').ino!==first?'seen':'stale');process.exit(0);";
    auto run = std::async(std::launch::async, [&] { return by_rule("cd " + lib + " && node -e \"" + script + "\""); });
    ASSERT_TRUE(turns.started());
    // The person's program appends; their editor saves by rename.
    ASSERT_EQ(person("echo two >> '" + lib + "/log.txt'"), 0);
    write_file(app() / "lib" / ".table.js.tmp", "two\n");
    fs::rename(app() / "lib" / ".table.js.tmp", app() / "lib" / "table.js");
    turns.let_go();
    const sandbox::Output out = run.get();
    EXPECT_EQ(out.code, 0) << out.stderr_text;
    EXPECT_EQ(out.stdout_text, "seen\n") << out.stderr_text;
    EXPECT_EQ(has(out.stderr_text, "a watcher in this command (inotify, fs.watch) is not told"), watching) << out.stderr_text;
    EXPECT_EQ(has(out.stderr_text, lib + "/table.js"), watching) << out.stderr_text;
    EXPECT_EQ(has(out.stderr_text, lib + "/log.txt"), watching) << out.stderr_text;
    EXPECT_FALSE(has(out.stderr_text, ".table.js.tmp")) << out.stderr_text;
    fs::remove_all(app() / "lib");
  }
}

}  // namespace tolvet::served_testing
