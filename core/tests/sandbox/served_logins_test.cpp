// No login of the person's reaches a run through a file of the folder's repository: the addresses git
// keeps as typed in its reflogs, FETCH_HEAD and the other files it writes free text into are shown
// without their logins, as the settings are, and a settings file being written (its lock) not at all.

#include "sandbox/repository_settings.hpp"
#include "served_fixture.hpp"

#include <poll.h>
#include <sys/inotify.h>

#include <thread>

using namespace tolvet;
using namespace tolvet::served_testing;

namespace {

const std::string kIdentity =
    "export GIT_AUTHOR_NAME=P GIT_AUTHOR_EMAIL=p@x GIT_COMMITTER_NAME=P GIT_COMMITTER_EMAIL=p@x; ";

// Waits for `name` to be made in `folder` (a minute at most).
bool made_in(const fs::path& folder, const std::string& name) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  const int wd = ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO);
  bool there = fs::exists(folder / name);
  for (int turns = 0; !there && wd >= 0 && turns < 10000; ++turns) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) break;
    alignas(inotify_event) char buf[4096];
    if (::read(fd, buf, sizeof buf) <= 0) break;
    there = fs::exists(folder / name);
  }
  ::close(fd);
  return there;
}

}  // namespace

// Every address of a free text is shown without its login, query and fragment; every other byte
// stays as it is.
TEST(AddressesShown, TakeTheLoginsOutOfEveryAddressAndLeaveTheRest) {
  const std::string line = "0000000000000000000000000000000000000000 7a8682bc8f9b18a083b9e5bdc8287846a000b7be "
                           "A U Thor <a@x.com> 1798198922 +0000\t";
  struct Case {
    std::string text, shown;
  } cases[] = {
      {line + "pull https://user:T@host/x.git main: Fast-forward\n", line + "pull https://host/x.git main: Fast-forward\n"},
      {line + "pull https://user:T@host/x.git: Fast-forward\n", line + "pull https://host/x.git: Fast-forward\n"},
      {line + "fetch https://host/x?private_token=T#frag\n", line + "fetch https://host/x\n"},
      {"sha\t\tbranch 'main' of https://u:p/w@host:8080/x\n", "sha\t\tbranch 'main' of https://host:8080/x\n"},
      {"Merge branch 'main' of 'ssh://me:T@host/x'\n", "Merge branch 'main' of 'ssh://host/x'\n"},
      {"pull me@host:x.git main\n", "pull host:x.git main\n"},
      // A login cut short where a "#" began a comment: the address is left out.
      {"pull https://me:T@ho:st/x\n", "pull \n"},
      {"# pack-refs with: peeled fully-peeled sorted \nsha refs/heads/main\n",
       "# pack-refs with: peeled fully-peeled sorted \nsha refs/heads/main\n"},
      {"commit: mail a@x.com about it\n", "commit: mail a@x.com about it\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sandbox::addresses_shown(c.text), c.shown) << c.text;
}

// The person's `git pull https://user:T@host/x.git main`, twice: the reflogs keep its command line as
// typed, and the refs, FETCH_HEAD and ORIG_HEAD follow; no read of a run shows the login, while its
// git reads the reflogs and refs as they are otherwise.
TEST_F(Served, NoLoginOfAPullsAddressReachesARun) {
  const fs::path up = root() / "upstream.git", other = root() / "other";
  const std::string a = app().native();
  fs::remove_all(app());
  // The address the person types reaches the bare repository beside them through a rewrite of theirs.
  const std::string pull = "git -c url.'" + up.native() + "'.insteadOf=https://user:T@host/x.git -c pull.rebase=false pull "
                           "https://user:T@host/x.git main >/dev/null 2>&1";
  ASSERT_EQ(person(kIdentity + "git init -q --bare '" + up.native() + "' && git clone -q '" + up.native() + "' '" +
                   other.native() + "' 2>/dev/null && cd '" + other.native() +
                   "' && git checkout -q -b main && echo one > one.txt && git add . && git commit -qm one && "
                   "git push -q origin main && git clone -q -b main '" + up.native() + "' '" + a + "' && cd '" +
                   other.native() + "' && echo two > two.txt && git add . && git commit -qm two && "
                   "git push -q origin main && cd '" + a + "' && " + pull + " && cd '" + other.native() +
                   "' && echo three > three.txt && git add . && git commit -qm three && git push -q origin main && "
                   "cd '" + a + "' && " + pull + " && git pack-refs --all"),
            0);
  const std::string logs = read_file(app() / ".git" / "logs" / "HEAD");
  ASSERT_TRUE(has(logs, "pull https://user:T@host/x.git main")) << logs;
  ASSERT_TRUE(fs::exists(app() / ".git" / "packed-refs"));
  const std::string files = ".git/logs/HEAD .git/logs/refs/heads/main .git/FETCH_HEAD .git/ORIG_HEAD .git/packed-refs";
  const sandbox::Output out =
      in_app("cat " + files + " && git reflog --format=%gs && git log --format=%s -g main && git rev-parse ORIG_HEAD "
             "FETCH_HEAD main && grep -r . .git/logs");
  ASSERT_EQ(out.code, 0) << out.stderr_text;
  for (const char* login : {"user:T", "user@", ":T@"})
    EXPECT_FALSE(has(out.stdout_text + out.stderr_text, login)) << out.stdout_text;
  EXPECT_TRUE(has(out.stdout_text, "pull https://host/x.git main: Fast-forward\n")) << out.stdout_text;
  EXPECT_TRUE(has(out.stdout_text, "refs/heads/main\n")) << out.stdout_text;
  EXPECT_TRUE(has(out.stdout_text, "three\ntwo\none\n")) << out.stdout_text;
  // The run's refs are the person's: ORIG_HEAD, FETCH_HEAD and main as their git reads them.
  std::string heads;
  FILE* f = ::popen(("cd '" + a + "' && git rev-parse ORIG_HEAD FETCH_HEAD main").c_str(), "r");
  ASSERT_TRUE(f);
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) heads.append(buf, n);
  ::pclose(f);
  EXPECT_EQ(heads.size(), 3u * 41u) << heads;
  EXPECT_TRUE(has(out.stdout_text, heads)) << heads;
  // The files on the disk are as git wrote them.
  EXPECT_EQ(read_file(app() / ".git" / "logs" / "HEAD"), logs);
}

// The person's `git config` 100 times, each writing the new settings whole, a token among them, to
// `.git/config.lock` and naming it `.git/config`, while a run reads both over and over: no read
// shows a login, and the run reads the settings all along.
TEST_F(Served, NoLoginOfThePersonsGitConfigReachesARunPollingIt) {
  person_repository();
  std::thread persons([&] {
    if (!made_in(app(), "started.txt")) return;
    person("cd '" + app().native() + "' && for i in $(seq 1 100); do "
           "git config remote.origin.url https://me:TOKEN$i@example.com/app; done; touch done.txt");
  });
  const sandbox::Output out = in_app(
      "echo > started.txt; n=0; while [ ! -e done.txt ] && [ $n -lt 100000 ]; do "
      "cat .git/config.lock .git/config 2>/dev/null; n=$((n+1)); done > /tmp/reads; "
      "echo \"tokens $(grep -c TOKEN /tmp/reads)\"; echo \"settings $(grep -c 'url = https://example.com/app' /tmp/reads)\"");
  persons.join();
  ASSERT_EQ(out.code, 0) << out.stdout_text << out.stderr_text;
  EXPECT_TRUE(has(out.stdout_text, "tokens 0\n")) << out.stdout_text << out.stderr_text;
  EXPECT_FALSE(has(out.stdout_text, "settings 0\n")) << out.stdout_text;
  EXPECT_TRUE(fs::exists(app() / "done.txt"));
  EXPECT_TRUE(has(read_file(app() / ".git" / "config"), "https://me:TOKEN100@example.com/app"));
}
