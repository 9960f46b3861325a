// Folders holding thousands of folders, as a node_modules of a thousand packages does, at the
// program's own bounds: prepared ahead of a run, listed by a run while the person changes them, no call
// of the mount's is left unanswered past its bound (the mount's watchdog says each in the log), and the
// program's end ends it whole: no process, no mount, no keeper left.
#include "served/folder.hpp"
#include "open_file_limit.hpp"

#include "../temp_folder.hpp"
#include "mounted.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tolvet::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Open : ServeRules {
  Reach reach(int, const std::vector<std::string_view>&) const override { return Reach::write; }
};

std::shared_ptr<const ServeRules> open_rules() { return std::make_shared<Open>(); }

void make_folders(const fs::path& d, int n) {
  fs::create_directories(d);
  for (int i = 0; i < n; ++i) fs::create_directory(d / std::to_string(i));
}

// What the shell command prints (its standard error too), run in `at`; its status in `code`.
std::string output_of(const fs::path& at, const std::string& command, int& code) {
  const std::string cmd = "cd '" + at.native() + "' && { " + command + "; } 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// The lines of a listing's output that name an entry. A folder past those the mount may hold open
// at once, which the kernel has not let go of yet, is refused a look as the disk refuses a process at
// its limit ("Too many open files"), and still listed; no other failure.
std::size_t entries_said(const std::string& text) {
  std::size_t n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("ls: ") || line.starts_with("find: ")) {
      EXPECT_NE(line.find("Too many open files"), std::string::npos) << line;
      continue;
    }
    ++n;
  }
  return n;
}

// Whether `f` returns within `bound`: a call that waits on the mount for good fails the test rather
// than hang it (its thread is then left to the process's end).
bool returns_within(std::chrono::seconds bound, std::function<void()> f) {
  struct Done {
    std::mutex lock;
    std::condition_variable told;
    bool done = false;
  };
  auto d = std::make_shared<Done>();
  std::thread([d, f = std::move(f)] {
    f();
    std::lock_guard g(d->lock);
    d->done = true;
    d->told.notify_all();
  }).detach();
  std::unique_lock g(d->lock);
  return d->told.wait_for(g, bound, [&] { return d->done; });
}

class Crowded : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_serve()) GTEST_SKIP() << "this account cannot mount a FUSE file system here";
  }
  void TearDown() override { settle_served(); }
  fs::path real() const { return box.dir / "proj"; }
  fs::path under() const { return box.dir / "served"; }
  TempFolder box{"tolvet-crowded"};
};

// The mount's log of calls left unanswered: none.
void no_call_left_waiting(const std::string& log) {
  EXPECT_EQ(log.find("unanswered"), std::string::npos) << log.substr(0, 4000);
}

}  // namespace

// A folder of 3,000 folders at the program's usual open-file limit, and one of 6,000 at a limit of
// 4,096: its preparation ends, and a run's `ls -l` and `find` there answer, naming every entry, no
// call of the mount's left unanswered a second meanwhile.
TEST_F(Crowded, AFolderOfThousandsOfFoldersIsPreparedAndListedWithNoCallLeftWaiting) {
  struct Case {
    int folders;
    rlim_t limit;
  };
  for (const Case c : {Case{3000, 20000}, Case{6000, 4096}}) {
    SCOPED_TRACE(std::to_string(c.folders) + " folders at a limit of " + std::to_string(c.limit));
    TempFolder at{"tolvet-crowded-case"};
    const fs::path proj = at.dir / "proj", served = at.dir / "served";
    make_folders(proj / "d", c.folders);
    write_file(proj / "a.txt", "a\n");
    OpenFileLimit limit(c.limit);
    testing::internal::CaptureStderr();
    prepare_served(proj, true, open_rules, served);
    EXPECT_TRUE(returns_within(120s, [] { settle_prepared(); })) << "the preparation never ended";
    {
      ServedFolder run(proj, true, open_rules(), served);
      EXPECT_EQ(mounts_in(served), 1);
      int code = -1;
      std::string listed;
      ASSERT_TRUE(returns_within(120s, [&] { listed = output_of(run.mount_point(), "ls -l d", code); }));
      EXPECT_EQ(entries_said(listed), static_cast<std::size_t>(c.folders) + 1) << listed.substr(0, 2000);
      std::string found;
      ASSERT_TRUE(returns_within(120s, [&] { found = output_of(run.mount_point(), "find d", code); }));
      EXPECT_EQ(entries_said(found), static_cast<std::size_t>(c.folders) + 1) << found.substr(0, 2000);
    }
    settle_served();
    no_call_left_waiting(testing::internal::GetCapturedStderr());
  }
}

// A run lists a folder of 3,000 folders again and again while the person's program adds and removes
// folders and files in it: each listing answers with every folder the person left alone, and no call
// of the mount's waits past its bound (the watch's notices come in the middle of listings).
TEST_F(Crowded, ARunListingAFolderThePersonChangesMeanwhileIsNeverLeftWaiting) {
  const int folders = 3000;
  make_folders(real() / "d", folders);
  OpenFileLimit limit(20000);
  testing::internal::CaptureStderr();
  {
    ServedFolder run(real(), true, open_rules(), under());
    std::atomic<bool> stop{false};
    std::thread person([&] {
      for (int i = 0; !stop; ++i) {
        const fs::path d = real() / "d";
        fs::create_directory(d / ("new" + std::to_string(i)));
        write_file(d / ("file" + std::to_string(i) + ".txt"), "x\n");
        std::error_code ec;
        if (i >= 20) {
          fs::remove(d / ("new" + std::to_string(i - 20)), ec);
          fs::remove(d / ("file" + std::to_string(i - 20) + ".txt"), ec);
        }
      }
    });
    for (int round = 0; round < 4; ++round) {
      int code = -1;
      std::string listed;
      const std::string command = round % 2 ? "find d -maxdepth 1" : "ls -l d";
      ASSERT_TRUE(returns_within(120s, [&] { listed = output_of(run.mount_point(), command, code); }));
      // A name the person removed between the listing and its look is missed, as on the disk; no
      // other failure, and every folder the person left alone there.
      std::size_t originals = 0;
      std::istringstream lines(listed);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("No such file or directory") != std::string::npos || line.starts_with("total ")) continue;
        if (line.starts_with("ls: ") || line.starts_with("find: ")) {
          EXPECT_NE(line.find("Too many open files"), std::string::npos) << line;
          continue;
        }
        const std::string name = line.substr(line.find_last_of(" /") + 1);
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++originals;
      }
      EXPECT_EQ(originals, static_cast<std::size_t>(folders)) << command;
    }
    stop = true;
    person.join();
  }
  settle_served();
  no_call_left_waiting(testing::internal::GetCapturedStderr());
}

// The program's end as `tolvet serve` meets SIGTERM (the engine's end, then `end_served`), in a
// process of its own: it prepares the folder given, says so, and ends at SIGTERM.
TEST(CrowdedProgram, DISABLED_PreparesAndEndsOnSigterm) {
  const char* folder = std::getenv("TOLVET_CROWDED_FOLDER");
  const char* under = std::getenv("TOLVET_CROWDED_UNDER");
  if (!folder || !under) GTEST_SKIP();
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  prepare_served(folder, true, open_rules, under);
  if (std::getenv("TOLVET_CROWDED_AFTER")) settle_prepared();
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  while (::sigwait(&stop, &sig) != 0) {
  }
  end_served();
  std::fflush(nullptr);
  ::_exit(0);
}

namespace {

// The live (not yet ended) processes named `name` among this process's children.
std::vector<pid_t> children_named(const std::string& name) {
  std::vector<pid_t> found;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    std::string line, comm, state;
    pid_t parent = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) comm = line.substr(line.find_first_not_of(" \t", 5));
      else if (line.starts_with("State:")) state = line.substr(line.find_first_not_of(" \t", 6), 1);
      else if (line.starts_with("PPid:")) parent = std::stoi(line.substr(5));
    }
    if (parent == ::getpid() && comm == name && state != "Z") found.push_back(std::stoi(pid));
  }
  return found;
}

}  // namespace

// SIGTERM while a folder of 3,000 folders is being prepared, and once it is: the program ends whole
// within a bound, no mount of its is left, and its keeper has seen it go and ended too.
TEST_F(Crowded, SigtermDuringOrAfterThePreparationEndsTheProgramWhole) {
  make_folders(real() / "d", 3000);
  // Its keeper, orphaned when it ends, is this process's child: seen ending here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const bool after : {false, true}) {
    SCOPED_TRACE(after ? "after the preparation" : "during the preparation");
    const std::string self = fs::read_symlink("/proc/self/exe");
    std::vector<std::string> args{self, "--gtest_filter=CrowdedProgram.DISABLED_PreparesAndEndsOnSigterm",
                                  "--gtest_also_run_disabled_tests"};
    std::vector<std::string> env{"TOLVET_CROWDED_FOLDER=" + real().native(), "TOLVET_CROWDED_UNDER=" + under().native(),
                                 "PATH=/usr/bin:/bin", "TMPDIR=" + box.dir.native()};
    if (after) env.push_back("TOLVET_CROWDED_AFTER=1");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // This process's own keeper is there before it, and stays.
    const std::vector<pid_t> own_keepers = children_named("tolvet-keeper");
    std::string said;
    ASSERT_TRUE(returns_within(60s, [&, fd = out[0]] {
      char c;
      while (said.find("ready\n") == std::string::npos && ::read(fd, &c, 1) == 1) said += c;
    })) << said;
    ASSERT_NE(said.find("ready\n"), std::string::npos) << said;
    if (!after)
      ASSERT_TRUE(returns_within(60s, [&] {
        while (mounts_in(under()) == 0) std::this_thread::sleep_for(1ms);
      }));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = -1;
    const bool ended = returns_within(30s, [&] { ::waitpid(pid, &status, 0); });
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ::close(out[0]);
    EXPECT_TRUE(ended) << "the program did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(mounts_in(under()), 0);
    EXPECT_TRUE(returns_within(30s, [&] {
      while (children_named("tolvet-keeper") != own_keepers) std::this_thread::sleep_for(1ms);
    })) << "its keeper is still there";
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}
