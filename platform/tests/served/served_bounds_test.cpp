// What a served folder holds of the program's and the person's stays within its bounds, and nothing
// of a mount outlives it: a run's blocking locks hold no serving thread and end with the run, its
// walk holds a share of the program's descriptors and of the person's watches, a mount taken off
// leaves no session and tells its kernel nothing more, what the run wrote through the mount stays in
// the kernel's pages, and a killed program's mounts go.
#include "served/folder.hpp"

#include "../temp_folder.hpp"
#include "hidden_rules.hpp"
#include "mounted.hpp"
#include "open_file_limit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tolvet::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class Bounds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_serve()) GTEST_SKIP() << "this account cannot mount a FUSE file system here";
    write_file(real() / "plain.txt", "plain\n");
  }
  void TearDown() override { settle_served(); }
  fs::path real() const { return box.dir / "real"; }
  fs::path under() const { return box.dir / "served"; }
  std::shared_ptr<HiddenRules> rules = std::make_shared<HiddenRules>();
  TempFolder box{"tolvet-bounds"};
};

// In a child of the test's: none of the test's descriptors held, a served mount's device least of all
// (a child that held it, stuck in a call, would keep the mount's connection alive past its server).
void drop_descriptors() { ::syscall(SYS_close_range, 3u, ~0u, 0u); }

int pidfd_of(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The children of `pids` that end within `bound`, waiting until `count` of them have: their pidfds
// polled, no sleep. Each ended one is reaped, its exit status kept.
std::vector<std::pair<pid_t, int>> ended_of(const std::vector<pid_t>& pids, std::size_t count,
                                            std::chrono::milliseconds bound) {
  std::vector<pollfd> fds;
  for (const pid_t p : pids) fds.push_back({pidfd_of(p), POLLIN, 0});
  std::vector<std::pair<pid_t, int>> ended;
  std::vector<bool> done(pids.size());
  const auto until = std::chrono::steady_clock::now() + bound;
  while (ended.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (done[i] || !(fds[i].revents & POLLIN)) continue;
      done[i] = true;
      fds[i].events = 0;
      int status = 0;
      ::waitpid(pids[i], &status, 0);
      ended.emplace_back(pids[i], status);
    }
  }
  for (const pollfd& p : fds) ::close(p.fd);
  return ended;
}

// Whether a child reading `file` gets `text` within a bounded while: the mount answers.
bool answers(const fs::path& file, const std::string& text) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    drop_descriptors();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[64] = {};
    const ssize_t n = fd < 0 ? -1 : ::read(fd, buf, sizeof buf);
    ::_exit(n == static_cast<ssize_t>(text.size()) && std::memcmp(buf, text.data(), text.size()) == 0 ? 0 : 1);
  }
  const auto ended = ended_of({pid}, 1, 10s);
  if (ended.empty()) {
    ::kill(pid, SIGKILL);
    return false;
  }
  return WIFEXITED(ended[0].second) && WEXITSTATUS(ended[0].second) == 0;
}

// What this process's descriptors name.
std::vector<std::string> descriptors() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    char target[PATH_MAX] = {};
    const ssize_t n = ::readlink(e.path().c_str(), target, sizeof target - 1);
    if (n > 0) out.emplace_back(target, static_cast<std::size_t>(n));
  }
  return out;
}

// How many of this process's descriptors name an entry at or under `folder`.
std::size_t held_under(const fs::path& folder) {
  std::size_t n = 0;
  for (const std::string& d : descriptors())
    if (d == folder.native() || d.starts_with(folder.native() + "/")) ++n;
  return n;
}

// How many inotify watches this process holds, over all its inotify descriptors.
std::size_t watches_held() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    char target[64] = {};
    if (::readlink(e.path().c_str(), target, sizeof target - 1) <= 0 || std::string(target) != "anon_inode:inotify")
      continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().native());
    for (std::string line; std::getline(info, line);)
      if (line.starts_with("inotify wd:")) ++n;
  }
  return n;
}

// Makes `across` folders under `top`, each with `down` folders in it, each of those with a file.
std::size_t make_tree(const fs::path& top, int across, int down) {
  std::size_t folders = 0;
  for (int i = 0; i < across; ++i) {
    for (int j = 0; j < down; ++j) write_file(top / ("d" + std::to_string(i)) / ("e" + std::to_string(j)) / "f", "f");
    folders += 1 + static_cast<std::size_t>(down);
  }
  return folders;
}

// Every folder found below `top`, through the mount; a folder it could not list is not counted.
std::size_t walk(const fs::path& top) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) ++n;
  return n;
}

}  // namespace

// Seventy blocking flocks of a run's on a file the person holds: a few wait apart from the serving
// threads, the rest are told there is no lock to give, the mount answers meanwhile, each wait ends
// with the run's end, none is taken afterwards, and the next run in the kept mount is answered.
TEST_F(Bounds, BlockingLocksWaitApartAndEndWithTheRun) {
  const fs::path theirs = real() / "plain.txt";
  const int person = ::open(theirs.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(person, 0);
  ASSERT_EQ(::flock(person, LOCK_EX), 0);
  ServeBounds b = ServeBounds::standard();
  b.lock_waits = 20;
  const int kLocks = 70;
  fs::path point;
  std::vector<pid_t> lockers;
  bool all_ended = false;
  {
    ServedFolder run(real(), true, rules, under(), ServedFolder::Start::now, b);
    point = run.mount_point();
    const std::string in_run = (point / "plain.txt").native();
    for (int i = 0; i < kLocks; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        drop_descriptors();
        const int fd = ::open(in_run.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) ::_exit(2);
        if (::flock(fd, LOCK_EX) == 0) ::_exit(0);
        ::_exit(errno == ENOLCK ? 3 : 1);
      }
      ASSERT_GT(pid, 0);
      lockers.push_back(pid);
    }
    // Those past the bound are answered at once; the rest wait.
    const auto refused = ended_of(lockers, kLocks - b.lock_waits, 20s);
    ASSERT_EQ(refused.size(), kLocks - b.lock_waits);
    for (const auto& [pid, status] : refused) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    std::vector<pid_t> waiting;
    for (const pid_t p : lockers)
      if (std::none_of(refused.begin(), refused.end(), [&](const auto& r) { return r.first == p; })) waiting.push_back(p);
    lockers = waiting;
    EXPECT_TRUE(answers(point / "plain.txt", "plain\n")) << "the mount does not answer while locks wait";
    // The run's end: its processes are killed, and its mount given up.
    for (const pid_t p : lockers) ::kill(p, SIGKILL);
    all_ended = ended_of(lockers, lockers.size(), 10s).size() == lockers.size();
    EXPECT_TRUE(all_ended) << "a lock's wait outlived the run's processes";
  }
  {
    ServedFolder next(real(), true, rules, under(), ServedFolder::Start::now, b);
    EXPECT_EQ(next.mount_point(), point) << "the mount was not kept for the next run";
    EXPECT_TRUE(answers(next.mount_point() / "plain.txt", "plain\n")) << "the next run in the kept mount is not answered";
  }
  ::close(person);
  if (!all_ended) ended_of(lockers, lockers.size(), 10s);
  // No wait of the run's took the lock once the person let it go.
  const int again = ::open(theirs.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  ::close(again);
}

// A run's walk over more folders than the mount may hold open keeps to its share of descriptors,
// sees every folder, and another run's mount of another folder is answered meanwhile.
TEST_F(Bounds, AWalkPastTheShareOfDescriptorsHoldsNoMoreAndLeavesAnotherRunWorking) {
  const std::size_t folders = make_tree(real() / "tree", 20, 20);
  write_file(box.dir / "other" / "theirs.txt", "theirs\n");
  ServeBounds b = ServeBounds::standard();
  b.folders = 64;
  ServedFolder run(real(), false, rules, under(), ServedFolder::Start::now, b);
  ServedFolder other(box.dir / "other", false, rules, under());
  std::atomic<bool> walking{true};
  std::size_t most = 0;
  std::size_t found = 0;
  std::thread walker([&] {
    found = walk(run.mount_point() / "tree");
    walking = false;
  });
  // While it walks, the descriptors held of its folder stay within the share (with the few listings
  // it holds open), and the other mount answers.
  bool other_answered = true;
  while (walking) {
    most = std::max(most, held_under(real()));
    other_answered = answers(other.mount_point() / "theirs.txt", "theirs\n") && other_answered;
  }
  walker.join();
  most = std::max(most, held_under(real()));
  EXPECT_EQ(found, folders);
  // A quarter past the share at the most, held while the kernel lets go of the oldest.
  EXPECT_LE(most, b.folders + b.folders / 4 + 8);
  EXPECT_TRUE(other_answered);
  EXPECT_TRUE(answers(other.mount_point() / "theirs.txt", "theirs\n"));
}

// A walk over more folders than the mount may watch holds no more watches than its share, and a
// change in a folder left unwatched is still seen, within the short time such folders are kept.
TEST_F(Bounds, WatchesStayWithinTheMountsShareAndUnwatchedFoldersStillSeeChanges) {
  const std::size_t folders = make_tree(real() / "tree", 10, 5);
  ServeBounds b = ServeBounds::standard();
  b.watches = 8;
  ServedFolder run(real(), false, rules, under(), ServedFolder::Start::now, b);
  const fs::path m = run.mount_point();
  EXPECT_EQ(walk(m / "tree"), folders);
  EXPECT_LE(watches_held(), b.watches);
  // The folder walked last is past the share: its listing and a missing name are kept a moment only.
  const fs::path last = m / "tree" / "d9" / "e4";
  EXPECT_FALSE(fs::exists(last / "new.txt"));
  write_file(real() / "tree" / "d9" / "e4" / "new.txt", "new");
  bool seen = false;
  for (const auto until = std::chrono::steady_clock::now() + 10s; !seen && std::chrono::steady_clock::now() < until;)
    seen = fs::exists(last / "new.txt");
  EXPECT_TRUE(seen);
}

// A mount alone watches as many folders as all mounts may together, not a fixed part of them: a
// repository of more folders than a sixty-fourth of the account's watches is watched whole, and so
// kept current by its watches rather than served with short times.
TEST_F(Bounds, AMountAloneWatchesAsManyFoldersAsAllMountsMay) {
  std::size_t allowance = 0;
  std::ifstream("/proc/sys/fs/inotify/max_user_watches") >> allowance;
  const std::size_t want = allowance / 64 + 100;
  if (allowance == 0 || want > 8000 || want + 64 > allowance / 8)
    GTEST_SKIP() << "the account's watches (" << allowance << ") leave no tree of a size to show it";
  OpenFileLimit limit(4 * want + 1024);
  if (rlimit r{}; ::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur < 2 * want + 512)
    GTEST_SKIP() << "the account may not open the descriptors the tree's folders need";
  const std::size_t folders = make_tree(real() / "tree", static_cast<int>(want / 10 + 1), 9);
  ServedFolder run(real(), false, rules, under());
  EXPECT_EQ(walk(run.mount_point() / "tree"), folders);
  EXPECT_GE(watches_held(), folders);
}

// A run's big write and a C build through the mount, while the person changes their own files, then
// the mount taken off: the program's standard error holds nothing of the server's, the person's later
// changes add nothing, and no /dev/fuse or inotify descriptor is left.
TEST_F(Bounds, AMountTakenOffLeavesNoSessionAndSaysNothing) {
  if (::access("/usr/bin/cc", X_OK) != 0) GTEST_SKIP() << "no C compiler";
  write_file(real() / "src" / "a.c", "int twice(int x) { return 2 * x; }\n");
  write_file(real() / "src" / "main.c", "int twice(int);\nint main(void) { return twice(21) == 42 ? 0 : 1; }\n");
  const fs::path said = box.dir / "stderr";
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int to = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(to, 0);
  ::dup2(to, 2);
  ::close(to);
  std::atomic<bool> changing{true};
  // The person's own work beside the run's, through the taking off too.
  std::thread person([&] {
    for (int i = 0; changing; ++i) write_file(real() / "src" / ("note" + std::to_string(i % 50)), std::to_string(i));
  });
  int built = -1;
  {
    ServedFolder run(real(), true, rules, under());
    const fs::path m = run.mount_point();
    {
      const int fd = ::open((m / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      std::vector<char> mib(1 << 20, 'x');
      for (int i = 0; i < 64; ++i) ASSERT_EQ(::write(fd, mib.data(), mib.size()), static_cast<ssize_t>(mib.size()));
      ::close(fd);
    }
    const pid_t cc = ::fork();
    if (cc == 0) {
      if (::chdir((m / "src").c_str()) != 0) ::_exit(126);
      const char* argv[] = {"cc", "-o", "prog", "a.c", "main.c", nullptr};
      ::execv("/usr/bin/cc", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(cc, &status, 0);
    built = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    EXPECT_EQ(fs::file_size(real() / "big"), 64u << 20);
  }
  settle_served();
  changing = false;
  person.join();
  // The person's changes once the mount is gone.
  for (int i = 0; i < 50; ++i) write_file(real() / "src" / ("after" + std::to_string(i)), "after");
  fs::remove(real() / "src" / "a.c");
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(built, 0);
  EXPECT_TRUE(fs::exists(real() / "src" / "prog"));
  EXPECT_EQ(read_file(said), "");
  for (const std::string& d : descriptors()) {
    EXPECT_NE(d, "/dev/fuse");
    EXPECT_NE(d, "anon_inode:inotify");
  }
}

// What a run writes through the mount stays in the kernel's pages: its own writes are never told to
// the kernel as a change to forget, while the person's are.
TEST_F(Bounds, TheRunsOwnWritesKeepTheirPagesAndThePersonsDoNot) {
  ServedFolder run(real(), true, rules, under());
  const fs::path file = run.mount_point() / "written";
  const std::size_t size = 4 << 20, page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Looked at through the run's own open file: no open of the file again.
  const auto resident = [&] {
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    std::size_t in = 0;
    if (at != MAP_FAILED) {
      std::vector<unsigned char> pages(size / page);
      if (::mincore(at, size, pages.data()) == 0)
        for (const unsigned char p : pages) in += p & 1;
      ::munmap(at, size);
    }
    return in;
  };
  std::vector<char> chunk(256 << 10, 'r');
  for (std::size_t at = 0; at < size; at += chunk.size())
    ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  run.take_changes();
  EXPECT_EQ(resident(), size / page);
  // The person's write to it is told: the kernel forgets its pages.
  {
    const int theirs = ::open((real() / "written").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(theirs, 0);
    ASSERT_EQ(::pwrite(theirs, "person", 6, 100), 6);
    ::close(theirs);
  }
  run.take_changes();
  EXPECT_LT(resident(), size / page);
  std::string head(106, '\0');
  std::ifstream(file).read(head.data(), 106);
  EXPECT_EQ(head.substr(100), "person");
  ::close(fd);
}

// A program holding a mount is killed: its mount goes within a bounded while, with nobody left to
// take it off.
TEST_F(Bounds, NoMountOutlivesAKilledProgram) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const pid_t program = ::fork();
  if (program == 0) {
    ::close(p[0]);
    try {
      ServedFolder f(real(), false, rules, under());
      const std::string point = f.mount_point().native() + "\n";
      if (::write(p[1], point.data(), point.size()) != static_cast<ssize_t>(point.size())) ::_exit(1);
      for (;;) ::pause();
    } catch (...) {
      ::_exit(1);
    }
  }
  ASSERT_GT(program, 0);
  ::close(p[1]);
  std::string point;
  char c;
  while (::read(p[0], &c, 1) == 1 && c != '\n') point += c;
  ::close(p[0]);
  ASSERT_FALSE(point.empty());
  EXPECT_TRUE(mounted_at(point));
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  // The mount table is polled: it says when it changes.
  const int mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  bool gone = !mounted_at(point);
  for (const auto until = std::chrono::steady_clock::now() + 10s; !gone && std::chrono::steady_clock::now() < until;) {
    pollfd pf{mounts, POLLPRI, 0};
    ::poll(&pf, 1, 100);
    gone = !mounted_at(point);
  }
  ::close(mounts);
  EXPECT_TRUE(gone);
  clear_served(under());
}
