// How a served folder's mount goes when its program ends: at its normal end by the program itself,
// killed by its keeper, killed with its keeper by root's fusermount3 or else at the next start.
#include "served/folder.hpp"

#include "../temp_folder.hpp"
#include "hidden_rules.hpp"
#include "mounted.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tolvet::platform;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) { return read_file(p); }

class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_serve()) GTEST_SKIP() << "this account cannot mount a FUSE file system here";
    write_file(real() / "plain.txt", "plain\n");
  }
  void TearDown() override { settle_served(); }
  fs::path real() const { return box.dir / "real"; }
  fs::path under() const { return box.dir / "served"; }
  TempFolder box{"tolvet-served-end"};
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().native());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The processes that take the mounts of `program` off when it ends.
std::vector<pid_t> keepers_of(pid_t program) {
  std::vector<pid_t> out;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == program && state != 'Z' && line.substr(open + 1, close - open - 1) == "tolvet-keeper")
      out.push_back(static_cast<pid_t>(std::stol(line.substr(0, open))));
  }
  return out;
}

// Whether `done` holds within a generous bound, asked again every few milliseconds.
template <typename F>
bool comes_true(F&& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Kills the processes that take the mounts of `program` off when it ends, and waits until they are
// gone (a zombie, its parent alive, counts as gone).
void kill_keeper_of(pid_t program) {
  const std::vector<pid_t> keepers = keepers_of(program);
  for (const pid_t keeper : keepers) ::kill(keeper, SIGKILL);
  EXPECT_TRUE(comes_true([&] {
    const std::vector<pid_t> now = keepers_of(program);
    return std::none_of(keepers.begin(), keepers.end(),
                        [&](pid_t k) { return std::find(now.begin(), now.end(), k) != now.end(); });
  })) << "a keeper did not end";
}

// Starts a program of its own that serves `real` under `under` and waits, its pid once its keeper
// is there (named); -1 where it could not serve it.
pid_t serving_program(const fs::path& real, const fs::path& under) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    try {
      static ServedFolder f(real, true, std::make_shared<HiddenRules>(), under);
      (void)!::write(ready[1], "y", 1);
    } catch (...) {
      (void)!::write(ready[1], "n", 1);
    }
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  const bool served = ::read(ready[0], &c, 1) == 1 && c == 'y';
  ::close(ready[0]);
  if (!served && child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  if (served) {
    EXPECT_TRUE(comes_true([&] { return keepers_of(child).size() == 1; })) << "no keeper";
  }
  return served ? child : -1;
}

// Kills `program` and its keeper together: stopped first, so that nothing of it acts between.
void kill_with_keeper(pid_t program) {
  ::kill(program, SIGSTOP);
  kill_keeper_of(program);
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
}

// What a killed program left is taken off at the next start, and its mount point removed: the
// program and its keeper killed both (as when the whole session is), nothing removed the point.
TEST_F(Served, WhatAKilledProgramLeftMountedIsCleared) {
  const pid_t child = serving_program(real(), under());
  ASSERT_GT(child, 0);
  kill_with_keeper(child);
  ASSERT_EQ(names_in(under()).size(), 1u);
  clear_served(under());
  EXPECT_TRUE(names_in(under()).empty());
  EXPECT_EQ(mounts_in(under()), 0);
  EXPECT_EQ(read(real() / "plain.txt"), "plain\n");
}

// Root's mount goes on its own when the program and its keeper are killed together, as a whole
// session's end or `pkill -9` kills them: no dead mount is left for the next start.
TEST_F(Served, RootsMountGoesWithAProgramKilledWithItsKeeper) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "fusermount3 cannot look into a mount open to one ordinary account alone";
  if (::access("/usr/bin/fusermount3", X_OK) != 0) GTEST_SKIP() << "no fusermount3 here: root mounts the folder itself";
  const pid_t child = serving_program(real(), under());
  ASSERT_GT(child, 0);
  ASSERT_EQ(mounts_in(under()), 1);
  kill_with_keeper(child);
  EXPECT_TRUE(comes_true([&] { return mounts_in(under()) == 0; }));
  EXPECT_EQ(read(real() / "plain.txt"), "plain\n");
}

// A keeper killed while its program lives is started again: the mount is served meanwhile, and once
// the program is killed the new keeper takes the mount off (root's fusermount3 may be first).
TEST_F(Served, AKeeperKilledFirstIsStartedAgainAndTakesTheMountOff) {
  const pid_t child = serving_program(real(), under());
  ASSERT_GT(child, 0);
  const std::vector<pid_t> first = keepers_of(child);
  ASSERT_EQ(first.size(), 1u);
  kill_keeper_of(child);
  EXPECT_TRUE(comes_true([&] {
    const std::vector<pid_t> now = keepers_of(child);
    return now.size() == 1 && now[0] != first[0];
  }));
  ASSERT_EQ(names_in(under()).size(), 1u);
  const fs::path point = under() / names_in(under())[0];
  EXPECT_EQ(read(point / "plain.txt"), "plain\n");
  EXPECT_EQ(mounts_in(under()), 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(comes_true([&] { return mounts_in(under()) == 0; }));
  EXPECT_EQ(read(real() / "plain.txt"), "plain\n");
}

namespace {

// The state letter of process `pid` (its /proc stat field), 0 where it is gone.
char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

}  // namespace

// At its normal end the program takes off the mount of a folder whose object ends as it exits, after
// the program's own endings have stopped: none is left for its keeper to take off after it (held
// still here, so that only the program's own end is seen), nor for the next start. While the program
// lives the mount serves.
TEST_F(Served, AProgramsNormalEndTakesOffAMountEndedAsItExits) {
  // Its keeper, orphaned when it ends, is this process's child: seen ending here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string self = fs::read_symlink("/proc/self/exe");
  std::vector<std::string> args{self, "--gtest_filter=ServedProgram.DISABLED_ServesToItsEnd",
                                "--gtest_also_run_disabled_tests"};
  std::vector<std::string> env{"TOLVET_END_FOLDER=" + real().native(), "TOLVET_END_UNDER=" + under().native(),
                               "PATH=/usr/bin:/bin", "TMPDIR=" + box.dir.native()};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  std::string said;
  for (char c; said.find("ready\n") == std::string::npos && ::read(out[0], &c, 1) == 1;) said += c;
  ASSERT_NE(said.find("ready\n"), std::string::npos) << said;

  ASSERT_EQ(mounts_in(under()), 1);
  const fs::path point = under() / names_in(under()).at(0);
  EXPECT_EQ(read(point / "plain.txt"), "plain\n");
  ASSERT_TRUE(comes_true([&] { return keepers_of(pid).size() == 1; })) << "no keeper";
  const pid_t keeper = keepers_of(pid)[0];
  ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
  EXPECT_TRUE(comes_true([&] { return state_of(keeper) == 'T'; }));

  ::close(in[1]);
  int status = -1;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(mounts_in(under()), 0) << "left for the keeper";
  EXPECT_TRUE(names_in(under()).empty());

  ::kill(keeper, SIGCONT);
  EXPECT_TRUE(comes_true([&] { return ::waitpid(keeper, nullptr, WNOHANG) == keeper; })) << "its keeper did not end";
  EXPECT_TRUE(comes_true([&] { return mounts_in(under()) == 0; }));
  EXPECT_EQ(read(real() / "plain.txt"), "plain\n");
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The program of the test above, a process of its own: its folder's object is held by one made before
// anything of the served folders', so that as it exits that object ends after all of theirs (as a
// program's own objects that outlive its runs do). It says "ready", and ends once its standard input
// closes.
TEST(ServedProgram, DISABLED_ServesToItsEnd) {
  const char* folder = std::getenv("TOLVET_END_FOLDER");
  const char* under = std::getenv("TOLVET_END_UNDER");
  if (!folder || !under) GTEST_SKIP();
  struct Held {
    Held() {}
    std::unique_ptr<ServedFolder> served;
  };
  static Held held;
  held.served = std::make_unique<ServedFolder>(folder, true, std::make_shared<HiddenRules>(), under);
  std::printf("ready\n");
  std::fflush(stdout);
  for (char c; ::read(0, &c, 1) > 0;) {
  }
}
