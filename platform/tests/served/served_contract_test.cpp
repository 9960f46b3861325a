// What a served folder owes its run as a file system: an entry swapped for a FIFO never holds the
// server, the person's locks and the run's refuse each other, open listings cost no more than a
// piece each, a path of any depth serves, the person's changes are seen by the next call, spare
// mount points stay few, and the rules are asked of looks, links and moves, each call with every
// entry it touches.
#include "served/folder.hpp"

#include "../temp_folder.hpp"
#include "hidden_rules.hpp"
#include "mounted.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

using namespace tolvet::platform;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) { write_file(p, text); }

std::string read(const fs::path& p) { return read_file(p); }

// Hidden names are absent, "fixed" read-only; a link whose text names "outside", and a folder moved
// out of "keep", refused.
struct Rules : HiddenRules {
  ServedVerdict judge(const ServedCall& call) const override {
    const std::vector<std::string> at(call.from.parts.begin(), call.from.parts.end());
    if (call.kind == ServedCall::Kind::symlink && call.from.target.find("outside") != std::string::npos)
      return {EPERM, at};
    if (call.kind == ServedCall::Kind::rename && call.from.kind == S_IFDIR && call.from.parts.front() == "keep")
      return {EXDEV, {}};
    return {};
  }
};

class Contract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_serve()) GTEST_SKIP() << "this account cannot mount a FUSE file system here";
    write(real() / "plain.txt", "plain\n");
    write(real() / ".env", "SECRET-ENV\n");
    write(real() / "fixed", "fixed\n");
  }
  void TearDown() override { settle_served(); }
  fs::path real() const { return box.dir / "real"; }
  fs::path under() const { return box.dir / "served"; }
  std::shared_ptr<Rules> rules = std::make_shared<Rules>();
  TempFolder box{"tolvet-contract"};
};

// Whether the child `pid` ends within `bound`: its pidfd polled, no sleep.
bool ends_within(pid_t pid, std::chrono::milliseconds bound) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
  ::close(fd);
  return ended;
}

// The bytes this process holds in memory now.
long resident() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, pages = 0;
  statm >> size >> pages;
  return pages * ::sysconf(_SC_PAGESIZE);
}

}  // namespace

// A file the run's kernel holds, swapped for a FIFO in the real folder: opening it again through the
// mount answers at once (never an open of the FIFO that waits for a writer), and a later run's
// mount comes and goes meanwhile.
TEST_F(Contract, AFifoSwappedInUnderAReaderNeitherHoldsTheServerNorALaterMount) {
  auto f = std::make_unique<ServedFolder>(real(), true, rules, under());
  const fs::path first = f->mount_point();
  const int held = ::open((first / "plain.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::unlink((real() / "plain.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((real() / "plain.txt").c_str(), 0600), 0);
  // A reader opens the same file again: its open reaches the server.
  const std::string again = "/proc/self/fd/" + std::to_string(held);
  const pid_t reader = ::fork();
  if (reader == 0) {
    const int fd = ::open(again.c_str(), O_RDONLY);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  ASSERT_GT(reader, 0);
  const bool answered = ends_within(reader, std::chrono::seconds(1));
  EXPECT_TRUE(answered) << "the server waits in an open of the FIFO";
  ::close(held);
  f.reset();
  // A later run's mount is made, serves, and goes, whatever the first one's server does.
  fs::path later;
  {
    ServedFolder g(real(), false, rules, under());
    later = g.mount_point();
    EXPECT_EQ(read(later / "fixed"), "fixed\n");
  }
  auto settled = std::make_shared<std::promise<void>>();
  std::future<void> done = settled->get_future();
  std::thread([settled] {
    settle_served();
    settled->set_value();
  }).detach();
  const bool gone = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(gone) << "the mounts that ended are still being taken off";
  if (!answered || !gone) {
    // Lets a server that waits for a writer go, so that the test ends.
    const int w = ::open((real() / "plain.txt").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
    done.wait();
  }
  ::waitpid(reader, nullptr, 0);
  EXPECT_FALSE(mounted_at(first));
  EXPECT_FALSE(mounted_at(later));
}

// The person's locks (flock and fcntl) refuse the run's, and the run's refuse the person's; a run
// waiting for a lock gets it once the person lets it go.
TEST_F(Contract, ThePersonsLocksAndTheRunsRefuseEachOther) {
  ServedFolder f(real(), true, rules, under());
  const fs::path in_run = f.mount_point() / "plain.txt", theirs = real() / "plain.txt";
  const auto flock_ex = [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); };
  const auto fcntl_wr = [](int fd) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &l);
  };
  struct Case {
    const char* name;
    int (*lock)(int);
    bool run_first;
  };
  const Case cases[] = {{"flock, the person's first", +flock_ex, false},
                        {"flock, the run's first", +flock_ex, true},
                        {"fcntl, the person's first", +fcntl_wr, false},
                        {"fcntl, the run's first", +fcntl_wr, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int run = ::open(in_run.c_str(), O_RDWR | O_CLOEXEC);
    const int person = ::open(theirs.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(run, 0);
    ASSERT_GE(person, 0);
    ASSERT_EQ(c.lock(c.run_first ? run : person), 0);
    EXPECT_EQ(c.lock(c.run_first ? person : run), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK || errno == EACCES) << std::strerror(errno);
    ::close(run);
    ::close(person);
  }
  // A wait for the lock through the mount ends once the person's lock goes.
  const int person = ::open(theirs.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(person, LOCK_EX), 0);
  std::future<int> waited = std::async(std::launch::async, [&] {
    const int run = ::open(in_run.c_str(), O_RDWR | O_CLOEXEC);
    const int r = ::flock(run, LOCK_EX);
    ::close(run);
    return r;
  });
  EXPECT_NE(waited.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  ::close(person);
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waited.get(), 0);
}

// Twenty listings of a folder of 100,000 entries held open, each read a piece, cost the server a
// few pieces each, not the folder.
TEST_F(Contract, OpenListingsOfAHugeFolderCostAPieceEach) {
  const fs::path many = real() / "many";
  fs::create_directories(many);
  const int dir = ::open(many.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  for (int i = 0; i < 100000; ++i) {
    const std::string name = "entry-with-a-longish-name-" + std::to_string(i);
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ::close(dir);
  ServedFolder f(real(), false, rules, under());
  // One listing read first, so that the server's threads are there before the count.
  DIR* warm = ::opendir((f.mount_point() / "many").c_str());
  ASSERT_NE(warm, nullptr);
  ASSERT_NE(::readdir(warm), nullptr);
  ::closedir(warm);
  const long before = resident();
  std::vector<DIR*> listings;
  for (int i = 0; i < 20; ++i) {
    DIR* d = ::opendir((f.mount_point() / "many").c_str());
    ASSERT_NE(d, nullptr);
    ASSERT_NE(::readdir(d), nullptr);
    listings.push_back(d);
  }
  const long grown = resident() - before;
  for (DIR* d : listings) ::closedir(d);
  EXPECT_LT(grown, 8L << 20) << "20 open listings took " << (grown >> 20) << " MiB";
}

// A path far past 4,096 characters, walked a folder at a time, is read and written through the
// mount as in a plain folder.
TEST_F(Contract, APathOfAnyDepthServes) {
  const std::string name(200, 'd');
  int real_at = ::open(real().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(::mkdirat(real_at, name.c_str(), 0700), 0);
    const int next = ::openat(real_at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(real_at);
    real_at = next;
  }
  {
    const int fd = ::openat(real_at, "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::write(fd, "deep\n", 5), 5);
    ::close(fd);
  }
  ServedFolder f(real(), true, rules, under());
  int at = ::open(f.mount_point().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < 30; ++i) {
    const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << "at depth " << i << ": " << std::strerror(errno);
    ::close(at);
    at = next;
  }
  char buf[16] = {};
  const int deep = ::openat(at, "deep.txt", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(deep, 0) << std::strerror(errno);
  EXPECT_EQ(::read(deep, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "deep\n");
  ::close(deep);
  const int made = ::openat(at, "made.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(made, 0) << std::strerror(errno);
  EXPECT_EQ(::write(made, "made\n", 5), 5);
  ::close(made);
  struct stat st {};
  EXPECT_EQ(::fstatat(real_at, "made.txt", &st, 0), 0);
  EXPECT_EQ(st.st_size, 5);
  ::close(at);
  ::close(real_at);
}

// What the person changes in the real folder while a run works in it, and between runs (the next
// run of the folder served by the same mount, the kernel's entries kept), the run's next call sees:
// a file's new text and size, an entry made, one removed, one renamed.
TEST_F(Contract, ThePersonsChangesAreSeenByTheNextCall) {
  write(real() / "sub" / "notes.txt", "one\n");
  fs::path point;
  {
    ServedFolder f(real(), true, rules, under());
    const fs::path m = point = f.mount_point();
    // The kernel keeps what it was told.
    EXPECT_EQ(read(m / "plain.txt"), "plain\n");
    EXPECT_FALSE(fs::exists(m / "between.txt"));
    EXPECT_FALSE(fs::exists(m / ".env"));
    EXPECT_EQ(f.refusals().size(), 1u);
    EXPECT_EQ(fs::file_size(m / "sub" / "notes.txt"), 4u);
    EXPECT_FALSE(fs::exists(m / "sub" / "late.txt"));
    EXPECT_TRUE(fs::exists(m / "fixed"));
    // The person changes a file in place, makes one, removes one, renames one.
    std::ofstream(real() / "plain.txt", std::ios::trunc) << "plain, changed\n";
    write(real() / "sub" / "late.txt", "late\n");
    fs::remove(real() / "fixed");
    fs::rename(real() / "sub" / "notes.txt", real() / "sub" / "moved.txt");
    f.take_changes();
    EXPECT_EQ(read(m / "plain.txt"), "plain, changed\n");
    EXPECT_EQ(read(m / "sub" / "late.txt"), "late\n");
    EXPECT_FALSE(fs::exists(m / "fixed"));
    EXPECT_FALSE(fs::exists(m / "sub" / "notes.txt"));
    EXPECT_EQ(read(m / "sub" / "moved.txt"), "one\n");
  }
  // Between runs: the next run of the folder is served by the same mount, with its own refusals.
  write(real() / "between.txt", "between\n");
  std::ofstream(real() / "sub" / "late.txt", std::ios::trunc) << "later\n";
  ServedFolder g(real(), true, std::make_shared<Rules>(), under());
  EXPECT_EQ(g.mount_point(), point);
  EXPECT_TRUE(g.refusals().empty());
  EXPECT_EQ(read(g.mount_point() / "between.txt"), "between\n");
  EXPECT_EQ(read(g.mount_point() / "sub" / "late.txt"), "later\n");
  EXPECT_EQ(read(g.mount_point() / "plain.txt"), "plain, changed\n");
  // A folder moved away and replaced by another of the same name is never served by the kept mount.
  {
    ServedFolder h(real(), false, std::make_shared<Rules>(), under());
    (void)h;
  }
  fs::rename(real(), box.dir / "moved");
  write(real() / "plain.txt", "another folder\n");
  ServedFolder h(real(), false, std::make_shared<Rules>(), under());
  EXPECT_EQ(read(h.mount_point() / "plain.txt"), "another folder\n");
}

// An entry the rules keep absent that is there on the disk: each look is told to the server (never
// kept by the kernel) and kept once as a look; a link the rules refuse is refused and kept as one;
// a move they refuse is told as a move across file systems, with no refusal kept; a whiteout is
// never made.
TEST_F(Contract, TheRulesAreAskedOfLooksLinksAndMoves) {
  ServedFolder f(real(), true, rules, under());
  const fs::path m = f.mount_point();
  EXPECT_FALSE(fs::exists(m / ".env"));
  EXPECT_FALSE(fs::exists(m / ".env"));
  EXPECT_FALSE(fs::exists(m / ".nothing"));
  std::error_code ec;
  fs::create_symlink("/outside/keys", m / "link", ec);
  EXPECT_EQ(ec, std::errc::operation_not_permitted);
  fs::create_symlink("plain.txt", m / "fine", ec);
  EXPECT_FALSE(ec);
  fs::create_directories(m / "keep" / "in");
  fs::rename(m / "keep", m / "kept", ec);
  EXPECT_EQ(ec, std::errc::cross_device_link);
  EXPECT_TRUE(fs::is_directory(real() / "keep"));
  EXPECT_EQ(::renameat2(AT_FDCWD, (m / "plain.txt").c_str(), AT_FDCWD, (m / "white").c_str(), RENAME_WHITEOUT), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(fs::exists(real() / "white"));
  const std::vector<ServedRefusal> expected = {
      {real() / ".env", Reach::absent, ServedRefusal::Tried::look},
      {real() / "link", Reach::write, ServedRefusal::Tried::link}};
  EXPECT_EQ(f.refusals(), expected);
}

// However many folders are served and end at once, only a few spare mount points are kept.
TEST_F(Contract, SpareMountPointsStayFew) {
  {
    std::vector<std::unique_ptr<ServedFolder>> at_once;
    for (int i = 0; i < 12; ++i) at_once.push_back(std::make_unique<ServedFolder>(real(), false, rules, under()));
  }
  settle_served();
  std::size_t points = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(under())) ++points;
  EXPECT_LE(points, 8u);
  EXPECT_GE(points, 1u);
}

// The person's disk full under a served folder is told as that, not as a bound of the sandbox's.
TEST_F(Contract, ThePersonsFullDiskIsToldAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small disk of its own is mounted as root only";
  const fs::path small = box.dir / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "no tmpfs to mount";
  {
    ServedFolder f(small, true, rules, under());
    EXPECT_FALSE(f.out_of_room());
    std::ofstream out(f.mount_point() / "big", std::ios::binary);
    const std::string block(64 * 1024, 'x');
    for (int i = 0; i < 16 && out; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size())), out.flush();
    EXPECT_FALSE(out.good());
    out.close();
    EXPECT_TRUE(f.out_of_room());
  }
  settle_served();
  ::umount2(small.c_str(), MNT_DETACH);
}

// Calls a run makes as the disk answers them: each case is carried out in a folder on the disk and
// through the mount (the person's own part of it, where it has one, in the real folder), and what it
// saw must be the same.
TEST_F(Contract, CallsAreAnsweredAsTheDiskAnswersThem) {
  ServedFolder f(real(), true, rules, under());
  const fs::path disk = box.dir / "disk";
  fs::create_directories(disk);
  struct Where {
    fs::path run, person;
    std::function<void()> changes_seen;
  };
  const auto stat_of = [](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) < 0) return std::string("fstat: ") + std::strerror(errno);
    return "size " + std::to_string(st.st_size) + " links " + std::to_string(st.st_nlink);
  };
  struct Case {
    const char* name;
    std::function<std::string(const Where&)> run;
  };
  const Case cases[] = {
      {"a second name shares the file's count of links and its pages",
       [&](const Where& w) {
         write(w.run / "first", "one\n");
         const int held = ::open((w.run / "first").c_str(), O_RDONLY | O_CLOEXEC);
         char was[4] = {};
         const ssize_t got = ::pread(held, was, sizeof was, 0);
         std::string out = "read " + std::to_string(got);
         if (::link((w.run / "first").c_str(), (w.run / "second").c_str()) < 0) out += " link failed";
         struct stat st {};
         ::stat((w.run / "first").c_str(), &st);
         out += " first has " + std::to_string(st.st_nlink) + " links";
         std::ofstream(w.run / "second", std::ios::in | std::ios::out) << "two\n";
         char now[5] = {};
         ::pread(held, now, 4, 0);
         ::close(held);
         return out + " then reads " + now;
       }},
      {"a link's owner changed to its own",
       [&](const Where& w) {
         ::symlink("nowhere", (w.run / "link").c_str());
         if (::lchown((w.run / "link").c_str(), ::getuid(), ::getgid()) < 0) return std::string(std::strerror(errno));
         return std::string("changed");
       }},
      {"an open file removed",
       [&](const Where& w) {
         write(w.run / "gone", "gone!\n");
         const int held = ::open((w.run / "gone").c_str(), O_RDONLY | O_CLOEXEC);
         ::unlink((w.run / "gone").c_str());
         const std::string out = stat_of(held);
         ::close(held);
         return out;
       }},
      {"an open file replaced by the person's save",
       [&](const Where& w) {
         write(w.run / "saved", "old text\n");
         const int held = ::open((w.run / "saved").c_str(), O_RDONLY | O_CLOEXEC);
         std::string out = stat_of(held);
         write(w.person / "saved.new", "new\n");
         fs::rename(w.person / "saved.new", w.person / "saved");
         w.changes_seen();
         out += ", then " + stat_of(held);
         ::close(held);
         return out;
       }},
      {"a direct write",
       [&](const Where& w) {
         const int fd = ::open((w.run / "direct").c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0644);
         if (fd < 0) return std::string("open: ") + std::strerror(errno);
         void* block = nullptr;
         if (::posix_memalign(&block, 4096, 4096) != 0) return std::string("no memory");
         std::memset(block, 'd', 4096);
         const ssize_t wrote = ::write(fd, block, 4096);
         const int e = errno;
         std::free(block);
         ::close(fd);
         if (wrote < 0) return std::string("write: ") + std::strerror(e);
         return "wrote " + std::to_string(wrote) + ", " + std::to_string(fs::file_size(w.person / "direct"));
       }},
  };
  const Where on_disk{disk, disk, [] {}};
  const Where served{f.mount_point(), real(), [&] { f.take_changes(); }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(served), c.run(on_disk));
  }
}

// A run's lock goes with its file: once the run closes the file it locked, the person's program that
// waits for that lock gets it.
TEST_F(Contract, ARunsLockGoesOnceItsFileIsClosed) {
  ServedFolder f(real(), true, rules, under());
  const fs::path in_run = f.mount_point() / "plain.txt", theirs = real() / "plain.txt";
  struct Case {
    const char* name;
    int (*lock)(int, bool wait);
  };
  const Case cases[] = {{"flock", +[](int fd, bool wait) { return ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)); }},
                        {"fcntl", +[](int fd, bool wait) {
                           struct flock l {};
                           l.l_type = F_WRLCK;
                           l.l_whence = SEEK_SET;
                           return ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &l);
                         }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int run = ::open(in_run.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(run, 0);
    ASSERT_EQ(c.lock(run, false), 0);
    // The person's program is a process of its own, as it is beside a run: it tells that it asks
    // for the lock, then waits for it.
    int told[2];
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    const pid_t person = ::fork();
    ASSERT_GE(person, 0);
    if (person == 0) {
      // Nothing of this process's (the run's file, the server's) held by the person's program.
      if (::dup2(told[1], 3) != 3) ::_exit(2);
      ::close_range(4, ~0U, 0);
      const int fd = ::open(theirs.c_str(), O_RDWR | O_CLOEXEC);
      const bool refused_now = fd >= 0 && c.lock(fd, false) < 0;
      if (::write(3, "x", 1) != 1) ::_exit(2);
      ::_exit(refused_now && c.lock(fd, true) == 0 ? 0 : 1);
    }
    ::close(told[1]);
    char x = 0;
    ASSERT_EQ(::read(told[0], &x, 1), 1);
    ::close(told[0]);
    EXPECT_FALSE(ends_within(person, std::chrono::milliseconds(0)));
    ::close(run);
    EXPECT_TRUE(ends_within(person, std::chrono::seconds(10)));
    int status = 0;
    ASSERT_EQ(::waitpid(person, &status, 0), person);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

namespace {

// Rules that let every call be made and keep what each call that makes, names, moves or removes
// was judged with.
struct Recording : HiddenRules {
  struct Seen {
    ServedCall::Kind kind;
    std::vector<std::string> from, to;
    unsigned from_kind, to_kind;
    std::string from_target;
    std::vector<std::pair<bool, std::string>> held;  // side, and "below/path -> text"
    bool held_all;
  };
  mutable std::mutex lock;
  mutable std::vector<Seen> seen;
  ServedVerdict judge(const ServedCall& c) const override {
    Seen s{c.kind, {c.from.parts.begin(), c.from.parts.end()}, {c.to.parts.begin(), c.to.parts.end()},
           c.from.kind, c.to.kind, c.from.target, {}, c.held_all};
    for (const ServedCall::Held& h : c.held) {
      std::string below;
      for (const std::string& p : h.below) below += (below.empty() ? "" : "/") + p;
      s.held.emplace_back(h.other, below + " -> " + h.target);
    }
    std::sort(s.held.begin(), s.held.end());
    std::lock_guard g(lock);
    seen.push_back(std::move(s));
    return {};
  }
  Seen last(ServedCall::Kind kind) const {
    std::lock_guard g(lock);
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->kind == kind) return *it;
    return {};
  }
};

}  // namespace

// Each call that makes, names, moves or exchanges an entry is judged with every entry it touches:
// both sides of an exchange with their kinds, every link either moved folder holds, the text of a
// link moved or given a second name; a folder holding more than is looked through says so.
TEST_F(Contract, EachCallIsJudgedWithEveryEntryItTouches) {
  auto recording = std::make_shared<Recording>();
  fs::create_directories(real() / "dir" / "sub");
  fs::create_symlink("x", real() / "dir" / "l");
  fs::create_symlink("../y", real() / "dir" / "sub" / "m");
  fs::create_directories(real() / "other");
  fs::create_symlink("z", real() / "other" / "n");
  fs::create_symlink("t", real() / "ln");
  fs::create_directories(real() / "many");
  for (int i = 0; i <= 20000; ++i) write(real() / "many" / std::to_string(i), "");
  ServedFolder f(real(), true, recording, under());
  const fs::path m = f.mount_point();
  using K = ServedCall::Kind;
  ASSERT_EQ(::renameat2(AT_FDCWD, (m / "dir").c_str(), AT_FDCWD, (m / "other").c_str(), RENAME_EXCHANGE), 0);
  Recording::Seen s = recording->last(K::exchange);
  EXPECT_EQ(s.from, std::vector<std::string>{"dir"});
  EXPECT_EQ(s.to, std::vector<std::string>{"other"});
  EXPECT_EQ(s.from_kind, unsigned{S_IFDIR});
  EXPECT_EQ(s.to_kind, unsigned{S_IFDIR});
  const std::vector<std::pair<bool, std::string>> held = {{false, "l -> x"}, {false, "sub/m -> ../y"}, {true, "n -> z"}};
  EXPECT_EQ(s.held, held);
  EXPECT_TRUE(s.held_all);
  ASSERT_EQ(::renameat2(AT_FDCWD, (m / "plain.txt").c_str(), AT_FDCWD, (m / "other").c_str(), RENAME_EXCHANGE), 0);
  s = recording->last(K::exchange);
  EXPECT_EQ(s.from_kind, unsigned{S_IFREG});
  EXPECT_EQ(s.to_kind, unsigned{S_IFDIR});
  EXPECT_EQ(s.held, (std::vector<std::pair<bool, std::string>>{{true, "l -> x"}, {true, "sub/m -> ../y"}}));
  ASSERT_EQ(::rename((m / "ln").c_str(), (m / "ln2").c_str()), 0);
  s = recording->last(K::rename);
  EXPECT_EQ(s.from_kind, unsigned{S_IFLNK});
  EXPECT_EQ(s.from_target, "t");
  ASSERT_EQ(::linkat(AT_FDCWD, (m / "ln2").c_str(), AT_FDCWD, (m / "ln3").c_str(), 0), 0);
  s = recording->last(K::link);
  EXPECT_EQ(s.from, std::vector<std::string>{"ln2"});
  EXPECT_EQ(s.to, std::vector<std::string>{"ln3"});
  EXPECT_EQ(s.from_target, "t");
  ASSERT_EQ(::symlink("plain.txt", (m / "made").c_str()), 0);
  s = recording->last(K::symlink);
  EXPECT_EQ(s.from, std::vector<std::string>{"made"});
  EXPECT_EQ(s.from_target, "plain.txt");
  ASSERT_EQ(::rename((m / "many").c_str(), (m / "more").c_str()), 0);
  EXPECT_FALSE(recording->last(K::rename).held_all);
}
