// The keeper runs in a child made by fork from a program with many threads, so it does only what is
// safe there: plain system calls on buffers of its own, no allocation, no lock. The program tells it
// each folder its mounts are made under, a line each.
#include "served/keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvet::platform::serving {

namespace {

constexpr const char* kFusermount = "/usr/bin/fusermount3";
// Folders told of, at most, and the length of each: a data home has one, tests a few.
constexpr std::size_t kMostUnders = 64;
constexpr std::size_t kLongest = 4096;

char unders[kMostUnders][kLongest];
std::size_t under_count = 0;

// Takes off the mount at `point` lazily: directly where this account may, else through fusermount3.
void take_off(const char* point) {
  if (::umount2(point, MNT_DETACH) != 0 && errno == EPERM) {
    const char* argv[] = {"fusermount3", "-u", "-q", "-z", "--", point, nullptr};
    const char* envp[] = {nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(kFusermount, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
      ::_exit(127);
    }
    if (pid > 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ::rmdir(point);
}

// Whether `point` is a folder right under one of `unders`.
bool ours(const char* point) {
  for (std::size_t i = 0; i < under_count; ++i) {
    const std::size_t n = std::strlen(unders[i]);
    if (std::strncmp(point, unders[i], n) == 0 && point[n] == '/' && point[n + 1] && !std::strchr(point + n + 1, '/'))
      return true;
  }
  return false;
}

// The mount point of one line of /proc/self/mountinfo (its fifth field, its escapes undone) into `out`.
bool mount_point_of(const char* line, std::size_t len, char* out, std::size_t room) {
  std::size_t at = 0;
  for (int field = 0; field < 4; ++field) {
    while (at < len && line[at] != ' ') ++at;
    if (at++ >= len) return false;
  }
  std::size_t o = 0;
  while (at < len && line[at] != ' ' && o + 1 < room) {
    if (line[at] == '\\' && at + 3 < len) {
      out[o++] = static_cast<char>((line[at + 1] - '0') * 64 + (line[at + 2] - '0') * 8 + (line[at + 3] - '0'));
      at += 4;
    } else {
      out[o++] = line[at++];
    }
  }
  out[o] = '\0';
  return o > 0;
}

// Takes off every mount of ours in this namespace, reading its mounts a line at a time.
void take_off_ours() {
  static char buf[1 << 16];
  static char point[kLongest];
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::size_t have = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buf + have, sizeof buf - have);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) have += static_cast<std::size_t>(got);
    std::size_t start = 0;
    for (std::size_t i = 0; i < have; ++i) {
      if (buf[i] != '\n') continue;
      if (mount_point_of(buf + start, i - start, point, sizeof point) && ours(point)) take_off(point);
      start = i + 1;
    }
    if (got <= 0 || (start == 0 && have == sizeof buf)) break;  // the end, or a line longer than the buffer
    std::memmove(buf, buf + start, have - start);
    have -= start;
  }
  ::close(fd);
}

[[noreturn]] void keep(int link) {
  // Its own session, deaf to the terminal's and the desktop's signals to the program: it ends when the
  // program has.
  ::setsid();
  ::prctl(PR_SET_NAME, "tolvet-keeper", 0, 0, 0);
  // Holding no folder of the person's in use.
  if (::chdir("/") != 0) {
  }
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd)
    if (null >= 0 && fd != link) ::dup2(null, fd);
  // Nothing of the program's held but its end of the link.
  if (link > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(link - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(link + 1), ~0u, 0u);
  static char line[kLongest];
  std::size_t have = 0;
  for (;;) {
    char c;
    const ssize_t got = ::read(link, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (c != '\n') {
      if (have + 1 < sizeof line) line[have++] = c;
      continue;
    }
    if (have > 0 && under_count < kMostUnders) {
      std::memcpy(unders[under_count], line, have);
      unders[under_count++][have] = '\0';
    }
    have = 0;
  }
  take_off_ours();
  ::_exit(0);
}

struct Keeper {
  std::mutex lock;
  pid_t owner = -1;  // the process that started it: a child of the program's starts its own
  pid_t pid = -1;    // the keeper's
  int link_out = -1;
  std::vector<std::string> told;
};

// Tells the keeper of `under` (`lock` held); false where it cannot be told.
bool tell(Keeper& k, const std::string& under) {
  const std::string said = under + "\n";
  return ::send(k.link_out, said.data(), said.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(said.size());
}

// Starts a keeper and tells it every folder told so far (`lock` held).
void start(Keeper& k) {
  int p[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) keep(p[0]);
  ::close(p[0]);
  if (pid < 0) {
    ::close(p[1]);
    return;
  }
  k.pid = pid;
  k.link_out = p[1];
  for (const std::string& t : k.told) tell(k, t);
}

// Waits for the keeper of `owner` to end while the program lives, and starts another: a keeper
// killed first leaves one to take the mounts off when the program then ends.
void watch(Keeper& k, pid_t owner) {
  for (;;) {
    int link = -1;
    {
      std::lock_guard g(k.lock);
      if (k.owner != owner || k.link_out < 0) return;
      link = k.link_out;
    }
    // Only this thread closes the link, and the keeper never writes to it: it reads as ready once
    // the keeper has ended.
    pollfd p{link, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard g(k.lock);
    int status = 0;
    while (::waitpid(k.pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(std::exchange(k.link_out, -1));
    start(k);
  }
}

}  // namespace

void keep_off_after_end(const std::filesystem::path& under) {
  static Keeper* k = new Keeper;  // used until the program's very end
  std::error_code ec;
  const std::string text = std::filesystem::weakly_canonical(under, ec).native();
  if (text.empty() || text.size() >= kLongest || text.find('\n') != std::string::npos) return;
  std::lock_guard g(k->lock);
  if (k->owner != ::getpid()) {
    if (k->link_out >= 0) ::close(k->link_out);
    k->link_out = -1;
    k->told.clear();
    k->owner = ::getpid();
    start(*k);
    if (k->link_out >= 0) std::thread(watch, std::ref(*k), k->owner).detach();
  }
  if (k->link_out < 0) return;
  for (const std::string& t : k->told)
    if (t == text) return;
  if (tell(*k, text)) k->told.push_back(text);
}

}  // namespace tolvet::platform::serving
