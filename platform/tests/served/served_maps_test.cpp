// Shared mappings and a served folder: a run's shared mapping of a served file open for writing is
// refused (ENODEV) and named, while private mappings, read-only ones and shared memory of its own go
// on; a write through a mapping never undoes the person's; the person's change through a mapping is
// seen by the next run in a kept mount.
#include "served/folder.hpp"

#include "confine/sandbox.hpp"
#include "confine/shared_maps.hpp"

#include "../../../core/tests/support/patience.hpp"
#include "../temp_folder.hpp"
#include "hidden_rules.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <iterator>
#include <string>

using namespace tolvet::platform;
namespace fs = std::filesystem;

namespace {

// A Python program run in the sandbox: `python3 -c`, the system's own.
std::vector<std::string> python(const std::string& program) { return {"/usr/bin/python3", "-c", program}; }

// The start of every program below: `attempt(open_flags, map_flags, prot, path)` prints "mapped" or
// the name of the errno the mapping failed with.
const std::string kAttempt = R"(
import errno, mmap, os, sys
def attempt(how, flags, prot, path=None, fd=None):
    if fd is None:
        fd = os.open(path, how)
    try:
        m = mmap.mmap(fd, 4096, flags=flags, prot=prot)
        m.close()
        print("mapped")
    except OSError as e:
        print(errno.errorcode[e.errno])
RW = mmap.PROT_READ | mmap.PROT_WRITE
)";

// The descriptors this process holds.
// The listeners of runs' mapping guards held: counting every descriptor would count those libfuse's
// serving threads open as they start (a pipe each), which a busy machine starts at any moment.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string to = fs::read_symlink(e.path(), ec).native();
    if (to == "anon_inode:seccomp notify") ++n;
  }
  return n;
}

class Maps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_serve()) GTEST_SKIP() << "this account cannot mount a FUSE file system here";
    write_file(real() / "data.bin", std::string(8192, 'd'));
    fs::create_directories(scratch());
  }
  void TearDown() override { settle_served(); }
  fs::path real() const { return box.dir / "real"; }
  fs::path under() const { return box.dir / "served"; }
  fs::path scratch() const { return box.dir / "scratch"; }

  // `argv` confined in the served folder `served`, with the scratch folder to write.
  SandboxRun in(const ServedFolder& served, std::vector<std::string> argv) const {
    SandboxRun r;
    r.argv = std::move(argv);
    r.folder = real();
    r.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", scratch().native()}};
    r.writable = {scratch()};
    r.served = {{served.mount_point(), real()}};
    r.deadline = tolvet::testing::kPatience;
    return r;
  }

  std::shared_ptr<HiddenRules> rules = std::make_shared<HiddenRules>();
  TempFolder box{"tolvet-maps"};
};

// A shared mapping of a served file open for reading and writing fails as with direct I/O, and the run
// names the file; what cannot part from the person's view goes on: a private mapping, a read-only
// shared one, and the run's own files and shared memory (its /tmp, memfd, /dev/shm, SQLite's
// write-ahead log in /tmp).
TEST_F(Maps, ASharedWritableMappingOfAServedFileIsRefusedAndEverythingElseGoesOn) {
  ServedFolder served(real(), true, rules, under());
  const std::string data = (real() / "data.bin").native();
  struct Case {
    std::string program;
    std::string out;
    bool named;  // the run's result names data.bin
  } cases[] = {
      {"attempt(os.O_RDWR, mmap.MAP_SHARED, RW, '" + data + "')", "ENODEV\n", true},
      // MAP_SHARED_VALIDATE holds MAP_SHARED's bit.
      {"attempt(os.O_RDWR, 0x03, RW, '" + data + "')", "ENODEV\n", true},
      // Readable only for now, but mprotect could make it writable.
      {"attempt(os.O_RDWR, mmap.MAP_SHARED, mmap.PROT_READ, '" + data + "')", "ENODEV\n", true},
      {"attempt(os.O_RDWR, mmap.MAP_PRIVATE, RW, '" + data + "')", "mapped\n", false},
      {"attempt(os.O_RDONLY, mmap.MAP_SHARED, mmap.PROT_READ, '" + data + "')", "mapped\n", false},
      {"open('/tmp/t', 'wb').write(b'x' * 8192); attempt(os.O_RDWR, mmap.MAP_SHARED, RW, '/tmp/t')", "mapped\n", false},
      {"attempt(0, mmap.MAP_SHARED | mmap.MAP_ANONYMOUS, RW, fd=-1)", "mapped\n", false},
      {"fd = os.memfd_create('m'); os.ftruncate(fd, 8192); attempt(0, mmap.MAP_SHARED, RW, fd=fd)", "mapped\n", false},
      {"from multiprocessing import shared_memory\n"
       "s = shared_memory.SharedMemory(create=True, size=4096); s.buf[0] = 7; print(s.buf[0]); s.close(); s.unlink()",
       "7\n", false},
      {"import sqlite3\nc = sqlite3.connect('/tmp/w.db')\nprint(c.execute('pragma journal_mode=wal').fetchone()[0])\n"
       "c.execute('create table t (x)')\nwith c: c.execute('insert into t values (1)')\n"
       "print(c.execute('select count(*) from t').fetchone()[0])",
       "wal\n1\n", false},
  };
  // Counted after the first run: what the sandbox keeps of its first look at this machine stays.
  std::size_t held = 0;
  for (const Case& c : cases) {
    const SandboxResult res = run_sandboxed(in(served, python(kAttempt + c.program)));
    if (&c == &cases[0]) held = open_descriptors();
    EXPECT_EQ(res.out, c.out) << c.program << "\n" << res.err;
    EXPECT_EQ(res.code, 0) << c.program << "\n" << res.err;
    if (c.named) EXPECT_EQ(res.shared_maps, std::vector<fs::path>{real() / "data.bin"}) << c.program;
    else EXPECT_TRUE(res.shared_maps.empty()) << c.program;
  }
  // Each run's listener went with it.
  EXPECT_EQ(open_descriptors(), held);
  // A run with no served folder is left as the kernel has it.
  SandboxRun plain = in(served, python(kAttempt + "attempt(os.O_RDWR, mmap.MAP_SHARED, RW, '" + data + "')"));
  plain.served.clear();
  plain.writable.push_back(served.mount_point());
  plain.folder = served.mount_point();
  plain.argv = python(kAttempt + "attempt(os.O_RDWR, mmap.MAP_SHARED, RW, '" +
                      (served.mount_point() / "data.bin").native() + "')");
  const SandboxResult res = run_sandboxed(plain);
  EXPECT_EQ(res.out, "mapped\n") << res.err;
}

// The run maps a served file shared and writes it, the person writes bytes 100-105 of the real file,
// the run writes again and flushes its mapping: the person's bytes stay, for the run's mapping was
// refused.
TEST_F(Maps, ARunsMappingNeverUndoesThePersonsWrite) {
  ServedFolder served(real(), true, rules, under());
  const fs::path ready = scratch() / "ready", go = scratch() / "go";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  const int ready_fd = ::open(ready.c_str(), O_RDWR | O_CLOEXEC);
  const int go_fd = ::open(go.c_str(), O_RDWR | O_CLOEXEC);
  const std::string program = R"(
import mmap, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
try:
    m = mmap.mmap(fd, 4096)
    m[0:5] = b'RUN-1'
    m.flush()
except OSError as e:
    m = None
    print("refused", e.errno)
open(sys.argv[2], 'w').write('ready\n')
open(sys.argv[3]).read(3)
if m is not None:
    m[10:15] = b'RUN-2'
    m.flush()
    print("written")
)";
  std::vector<std::string> argv = python(program);
  argv.insert(argv.end(), {(real() / "data.bin").native(), ready.native(), go.native()});
  auto run = std::async(std::launch::async, [&] { return run_sandboxed(in(served, argv)); });
  pollfd p{ready_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 120000), 1) << "the run never said it had mapped the file";
  {
    const int fd = ::open((real() / "data.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::pwrite(fd, "PERSON", 6, 100), 6);
    ::close(fd);
  }
  ASSERT_EQ(::write(go_fd, "go\n", 3), 3);
  const SandboxResult res = run.get();
  ::close(ready_fd);
  ::close(go_fd);
  EXPECT_EQ(res.out, "refused " + std::to_string(ENODEV) + "\n") << res.err;
  const std::string now = read_file(real() / "data.bin");
  ASSERT_EQ(now.size(), 8192u);
  EXPECT_EQ(now.substr(100, 6), "PERSON");
  EXPECT_EQ(now.substr(0, 5), "ddddd");
}

// The person changes a file through a shared mapping of the real one (no watch tells of that): the
// next run in the kept mount reads its new text and its new times.
TEST_F(Maps, ThePersonsChangeThroughAMappingIsSeenByTheNextRun) {
  const fs::path file = real() / "data.bin";
  // Changed long ago, so that the change below shows in its times whatever the clock's grain.
  const timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  fs::path point;
  // Its times first, as `git status` looks, then its text.
  const auto look = [&](const fs::path& at) {
    struct stat st {};
    EXPECT_EQ(::stat(at.c_str(), &st), 0);
    const time_t seen = st.st_mtim.tv_sec;
    return std::make_pair(read_file(at).substr(0, 6), seen);
  };
  {
    // The first run only looks at it: a read would have the kernel ask for its times again.
    ServedFolder first(real(), true, rules, under());
    point = first.mount_point();
    struct stat st {};
    ASSERT_EQ(::stat((point / "data.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  }
  {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* m = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    std::memcpy(m, "MAPPED", 6);
    ASSERT_EQ(::msync(m, 4096, MS_SYNC), 0);
    ::munmap(m, 4096);
    ::close(fd);
  }
  struct stat real_st {};
  ASSERT_EQ(::stat(file.c_str(), &real_st), 0);
  ASSERT_GT(real_st.st_mtim.tv_sec, 1'600'000'000);
  ServedFolder next(real(), true, rules, under());
  ASSERT_EQ(next.mount_point(), point) << "the folder's mount was not kept for its next run";
  EXPECT_EQ(look(point / "data.bin"), std::make_pair(std::string("MAPPED"), real_st.st_mtim.tv_sec));
}

// Where the kernel gives no listener (one is set above this program already), every shared mapping of
// a file fails in a run with a served folder, its own /tmp too; private mappings go on.
TEST_F(Maps, WithoutAListenerEverySharedMappingOfAFileIsRefused) {
  ServedFolder served(real(), true, rules, under());
  SandboxRun r = in(served, python(kAttempt + "open('/tmp/t', 'wb').write(b'x' * 8192)\n"
                                               "attempt(os.O_RDWR, mmap.MAP_SHARED, RW, '/tmp/t')\n"
                                               "attempt(os.O_RDWR, mmap.MAP_PRIVATE, RW, '/tmp/t')\n"
                                               "attempt(0, mmap.MAP_SHARED | mmap.MAP_ANONYMOUS, RW, fd=-1)"));
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A filter that lets every call pass, with a listener: the kernel gives a process one at most.
    sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog prog{1, &allow};
    std::string out = "no listener above";
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog) >= 0) {
      try {
        const SandboxResult res = run_sandboxed(r);
        out = res.out + res.err;
      } catch (const std::exception& e) {
        out = e.what();
      }
    }
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(got, "ENODEV\nmapped\nmapped\n");
}

}  // namespace
