// A run's locks in a served folder are held as the disk holds them: a record lock by its process until
// it closes any descriptor of the file, a `flock` or an open file's record lock (OFD) by its open file,
// whichever descriptor of it is left, in whichever process, and each gone at once after. Every step is
// taken on the disk too, and the person's program there meets the same answers.
#include "served/folder.hpp"

#include "../temp_folder.hpp"
#include "hidden_rules.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace tolvet::platform;
namespace fs = std::filesystem;

namespace {

enum class Kind { fcntl, flock, ofd };

// Takes the kind's write lock of the whole file on `fd`, never waiting: 0, or -1 where it is held.
int lock_now(Kind kind, int fd) {
  if (kind == Kind::flock) return ::flock(fd, LOCK_EX | LOCK_NB);
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  return ::fcntl(fd, kind == Kind::ofd ? F_OFD_SETLK : F_SETLK, &l);
}

// Whether the person's program, a process of its own holding nothing of this one's, gets the kind's
// lock of `file` on the disk now.
bool person_gets(Kind kind, const fs::path& file) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ::_exit(fd >= 0 && lock_now(kind, fd) == 0 ? 0 : 1);
  }
  int status = -1;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A child of the test's holding the descriptor `keep` it inherited, and nothing else of the test's,
// until it is told to end.
struct Child {
  pid_t pid = -1;
  int tell = -1;
  explicit Child(int keep) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      const unsigned a = static_cast<unsigned>(std::min(keep, p[0])), b = static_cast<unsigned>(std::max(keep, p[0]));
      ::syscall(SYS_close_range, 3u, a - 1, 0u);
      ::syscall(SYS_close_range, a + 1, b - 1, 0u);
      ::syscall(SYS_close_range, b + 1, ~0u, 0u);
      char x;
      (void)!::read(p[0], &x, 1);
      ::_exit(0);
    }
    ::close(p[0]);
    tell = p[1];
  }
  // Tells it to end, and waits until it has.
  void end() {
    if (pid <= 0) return;
    ::close(tell);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Child() { end(); }
};

class Locks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_serve()) GTEST_SKIP() << "this account cannot mount a FUSE file system here";
    write_file(real() / "lock.dat", "lock\n");
  }
  void TearDown() override { settle_served(); }
  fs::path real() const { return box.dir / "real"; }
  fs::path under() const { return box.dir / "served"; }
  std::shared_ptr<HiddenRules> rules = std::make_shared<HiddenRules>();
  TempFolder box{"tolvet-locks"};
};

// What the person's program meets after each step of a lock's holder, on the disk and through the
// mount: a record lock goes with any close of its process's; a lock of an open file stays while a
// descriptor of that file is left (a second one, one a child inherited), and goes with the last.
std::vector<bool> steps(Kind kind, const fs::path& file, const fs::path& theirs) {
  std::vector<bool> gets;
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 || lock_now(kind, fd) != 0) return {};
  gets.push_back(person_gets(kind, theirs));
  // Another open file of the same file, closed.
  const int other = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ::close(other);
  gets.push_back(person_gets(kind, theirs));
  // The open file held by a second descriptor and by a child, the first closed.
  const int again = ::dup(fd);
  ::close(fd);
  gets.push_back(person_gets(kind, theirs));
  {
    Child child(again);
    ::close(again);
    gets.push_back(person_gets(kind, theirs));
    child.end();
  }
  gets.push_back(person_gets(kind, theirs));
  return gets;
}

}  // namespace

TEST_F(Locks, ALockIsHeldAsTheDiskHoldsItAndGoesAtOnceAfter) {
  ServedFolder f(real(), true, rules, under());
  const fs::path in_run = f.mount_point() / "lock.dat", theirs = real() / "lock.dat";
  struct Case {
    const char* name;
    Kind kind;
    std::vector<bool> gets;  // after the lock, a close of another file, a close of its first
                             // descriptor, of its last but the child's, and the child's end
  } cases[] = {{"fcntl", Kind::fcntl, {false, true, true, true, true}},
               {"flock", Kind::flock, {false, false, false, false, true}},
               {"ofd", Kind::ofd, {false, false, false, false, true}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The disk's own answers are the ones a run's lock gives.
    const fs::path disk = box.dir / "disk.dat";
    write_file(disk, "lock\n");
    EXPECT_EQ(steps(c.kind, disk, disk), c.gets);
    EXPECT_EQ(steps(c.kind, in_run, theirs), c.gets);
  }
}
