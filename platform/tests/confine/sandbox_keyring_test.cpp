// The kernel's key store as a confined command finds it: closed. Neither the keys of the session
// this program runs in nor the account's own keyring are read, added to or linked from a run, as
// this user and (when this user is root) as an unprivileged one in a user namespace of its own.

#include "confine/sandbox.hpp"
#include "confine/keys.hpp"
#include "confine/spawn.hpp"

#include "../../../core/tests/support/patience.hpp"
#include "../as_nobody.hpp"
#include "../quiet_network.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/keyctl.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tolvet::platform;
using tolvet::testing::kPatience;

namespace {

long keyctl(int op, long a = 0, long b = 0, long c = 0) { return ::syscall(SYS_keyctl, op, a, b, c); }

long add_user_key(const std::string& description, int keyring) {
  return ::syscall(SYS_add_key, "user", description.c_str(), "secret", 6, keyring);
}

// The keys linked in `keyring`, in order.
std::vector<std::int32_t> keys_in(long keyring) {
  std::vector<std::int32_t> ids(256);
  const long n = keyctl(KEYCTL_READ, keyring, reinterpret_cast<long>(ids.data()),
                        static_cast<long>(ids.size() * sizeof(std::int32_t)));
  ids.resize(n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n) / sizeof(std::int32_t), ids.size()));
  return ids;
}

std::string description(const std::string& stem) { return "tolvet-test-" + stem + "-" + std::to_string(::getpid()); }

// Tries, by number where it has to, each way into the key store, and says how each went: "done" or
// the error's name; then how many lines each of the kernel's lists of keys shows, or why it cannot be read.
constexpr const char* kProbe = R"(import ctypes, errno, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
ADD, KEYCTL = {'x86_64': (248, 250), 'aarch64': (217, 219)}[os.uname().machine]
L = ctypes.c_long
def said(r):
    return 'done' if r >= 0 else errno.errorcode[ctypes.get_errno()]
session_key, account_ring, account_key = (int(a) for a in sys.argv[1:4])
buf = ctypes.create_string_buffer(64)
print('read the session key', said(libc.syscall(L(KEYCTL), L(11), L(session_key), buf, L(64))))
print('add to the session', said(libc.syscall(L(ADD), b'user', b'planted', b'x', L(1), L(-3))))
print('link the account keyring', said(libc.syscall(L(KEYCTL), L(8), L(account_ring), L(-3))))
print('read the account key', said(libc.syscall(L(KEYCTL), L(11), L(account_key), buf, L(64))))
print('add to the account keyring', said(libc.syscall(L(ADD), b'user', b'planted', b'x', L(1), L(account_ring))))
print('add to its own account keyring', said(libc.syscall(L(ADD), b'user', b'planted', b'x', L(1), L(-4))))
for name in ('/proc/keys', '/proc/key-users'):
    try:
        listed = len(open(name).read().splitlines())
    except OSError as e:
        listed = errno.errorcode[e.errno]
    print(name, 'lists', listed)
)";

const std::string kAllRefused =
    "read the session key EPERM\n"
    "add to the session EPERM\n"
    "link the account keyring EPERM\n"
    "read the account key EPERM\n"
    "add to the account keyring EPERM\n"
    "add to its own account keyring EPERM\n"
    "/proc/keys lists 0\n"
    "/proc/key-users lists 0\n"
    "the session holds its key alone\n"
    "the account keyring is as it was\n";

// In a session keyring of its own holding one key, with one more key in the account's keyring:
// runs the probe as `r` and says what it said, then whether both keyrings are as they were. Every
// key added here, or by the run, leaves the account's keyring afterwards. "no keys: " and why where
// this process may not use the key store.
std::string probe_keys(SandboxRun r, const fs::path& probe) {
  if (keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0) < 0) return std::string("no keys: ") + std::strerror(errno);
  const long session_key = add_user_key(description("session"), KEY_SPEC_SESSION_KEYRING);
  const long account_ring = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 1);
  const std::vector<std::int32_t> account_before = keys_in(account_ring);
  const long account_key = add_user_key(description("account"), KEY_SPEC_USER_KEYRING);
  if (session_key < 0 || account_ring < 0 || account_key < 0) return std::string("no keys: ") + std::strerror(errno);
  std::string report;
  r.argv = {"python3", probe.native(), std::to_string(session_key), std::to_string(account_ring),
            std::to_string(account_key)};
  try {
    const SandboxResult res = run_sandboxed(r);
    report = res.out + (res.code == 0 ? "" : "exit " + std::to_string(res.code) + ": " + res.err + "\n");
  } catch (const std::exception& e) {
    report = std::string("failed: ") + e.what() + "\n";
  }
  const std::vector<std::int32_t> session = keys_in(KEY_SPEC_SESSION_KEYRING);
  report += session == std::vector<std::int32_t>{static_cast<std::int32_t>(session_key)}
                ? "the session holds its key alone\n"
                : "the session holds " + std::to_string(session.size()) + " keys\n";
  keyctl(KEYCTL_UNLINK, account_key, account_ring);
  keyctl(KEYCTL_INVALIDATE, account_key);
  std::vector<std::int32_t> account_after = keys_in(account_ring);
  report += account_after == account_before ? "the account keyring is as it was\n" : "the account keyring changed\n";
  for (const std::int32_t k : account_after)
    if (std::find(account_before.begin(), account_before.end(), k) == account_before.end()) {
      keyctl(KEYCTL_UNLINK, k, account_ring);
      keyctl(KEYCTL_INVALIDATE, k);
    }
  return report;
}

}  // namespace

TEST(SandboxKeyring, ARunReachesNoKeyOfTheSessionNorOfTheAccount) {
  tolvet::testing::OpenFolder open;
  ASSERT_FALSE(open.path.empty());
  const fs::path probe = open.path / "probe.py";
  std::ofstream(probe) << kProbe;
  fs::permissions(probe, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const fs::path stand_in = tolvet::testing::quiet_network(open.path, open.path / "network-starts");
  fs::permissions(stand_in, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;  // this user is unprivileged already
    if (nobody && !open.reachable()) {
      ADD_FAILURE() << "no folder an unprivileged user can enter for the run as nobody: " << open.path;
      continue;
    }
    for (const Confinement c : {Confinement::full, Confinement::network}) {
      for (const bool net : {false, true}) {
        SandboxRun r;
        r.folder = open.path;
        r.writable = {open.path};
        r.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", open.path.native()}};
        r.deadline = kPatience;
        r.confinement = c;
        r.network = net;
        r.slirp4netns = stand_in;
        r.tun = tolvet::testing::kAnyDevice;
        const std::string report =
            nobody ? tolvet::testing::as_nobody([&] { return probe_keys(r, probe); }) : probe_keys(r, probe);
        if (report.starts_with("no keys: ")) GTEST_SKIP() << "this machine gives this process no key store: " << report;
        EXPECT_EQ(report, kAllRefused) << "nobody " << nobody << ", network " << net;
      }
    }
  }
}

// A process started with a keyring of its own possesses none of the keys of the session it came
// from: it cannot read one by its number, and its session keyring is another.
TEST(SandboxKeyring, AProcessStartedWithItsOwnKeyringPossessesNoneOfTheSessionsKeys) {
  if (keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0) < 0) GTEST_SKIP() << "no key store here: " << std::strerror(errno);
  const long key = add_user_key(description("spawned"), KEY_SPEC_SESSION_KEYRING);
  const long session = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0);
  ASSERT_GE(key, 0) << std::strerror(errno);
  const std::string probe =
      "import ctypes, errno, os\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "libc.syscall.restype = ctypes.c_long\n"
      "KEYCTL = {'x86_64': 250, 'aarch64': 219}[os.uname().machine]\n"
      "L = ctypes.c_long\n"
      "buf = ctypes.create_string_buffer(64)\n"
      "r = libc.syscall(L(KEYCTL), L(11), L(" + std::to_string(key) + "), buf, L(64))\n"
      "print('read', buf.raw[:r].decode() if r >= 0 else errno.errorcode[ctypes.get_errno()])\n"
      "print('same session', libc.syscall(L(KEYCTL), L(0), L(-3), L(0)) == " + std::to_string(session) + ")\n";
  for (const bool own : {false, true}) {
    auto [out_r, out_w] = make_pipe();
    Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    const pid_t pid = spawn({"/usr/bin/python3", "-c", probe}, {}, "/", null.get(), out_w.get(), null.get(), {},
                            false, {}, own);
    out_w.reset();
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(out_r.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(out, own ? "read EACCES\nsame session False\n" : "read secret\nsame session True\n") << own;
  }
}

#if defined(__x86_64__)

namespace {

// An i386 call through the old gate, which a 64-bit process may still use: its result, or -1 with
// errno set, as `syscall` gives it.
long i386_call(long nr, long a, long b, long c) {
  long ret = nr;
  asm volatile("int $0x80" : "+a"(ret) : "b"(a), "c"(b), "d"(c) : "memory");
  if (ret < 0 && ret > -4096) {
    errno = static_cast<int>(-ret);
    return -1;
  }
  return ret;
}

// In a child: the result of `call` under the filter when `filtered`, as its exit status: 0 when the
// call passed, the errno otherwise; killed by a signal where the kernel has no such gate.
template <class Call>
int status_of(bool filtered, Call call) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (filtered) {
      const std::string program = key_calls_filter();
      sock_fprog prog{static_cast<unsigned short>(program.size() / sizeof(sock_filter)),
                      reinterpret_cast<sock_filter*>(const_cast<char*>(program.data()))};
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        ::_exit(255);
    }
    const long r = call();
    ::_exit(r >= 0 ? 0 : errno & 0xff);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace

// The filter refuses the key calls however a process makes them (the 64-bit convention, x32's, the
// i386 gate) and lets every other call pass.
TEST(SandboxKeyring, TheFilterRefusesTheKeyCallsByEveryConventionAndLetsTheRestPass) {
  if (keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 1) < 0) GTEST_SKIP() << "no key store here";
  const long session = KEY_SPEC_SESSION_KEYRING;
  const auto native = [&] { return ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, session, 0); };
  const auto x32 = [&] { return ::syscall(0x40000000 | SYS_keyctl, KEYCTL_GET_KEYRING_ID, session, 0); };
  const auto i386 = [&] { return i386_call(288, KEYCTL_GET_KEYRING_ID, session, 0); };
  const auto add = [&] { return ::syscall(SYS_add_key, "user", "tolvet-filtered", "x", 1, session); };
  const auto request = [&] { return ::syscall(SYS_request_key, "user", "tolvet-filtered", nullptr, 0); };
  const auto other = [&] { return ::syscall(SYS_getppid); };
  EXPECT_EQ(status_of(false, native), 0);
  EXPECT_EQ(status_of(false, other), 0);
  EXPECT_EQ(status_of(true, native), EPERM);
  EXPECT_EQ(status_of(true, x32), EPERM);
  EXPECT_EQ(status_of(true, add), EPERM);
  EXPECT_EQ(status_of(true, request), EPERM);
  EXPECT_EQ(status_of(true, other), 0);
  // Where the kernel keeps the i386 gate open: the call passes without the filter, not under it.
  if (status_of(false, [] { return i386_call(20, 0, 0, 0); }) == 0) {  // getpid
    EXPECT_EQ(status_of(false, i386), 0);
    EXPECT_EQ(status_of(true, i386), EPERM);
  }
}

#endif
