#include "served/fuse_mount.hpp"

#include "confine/spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace tolvet::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFusermount = "/usr/bin/fusermount3";

// Waits for `pid` to end.
void wait_for_end(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Runs fusermount3 with `args` after its name, its output dropped, the socket `comm` (if any) as its
// descriptor 3; its pid, or -1 where it cannot start. Started as vfork starts a process, not copying
// this one.
pid_t start_fusermount(const std::vector<std::string>& args, int comm) {
  std::vector<std::string> words{kFusermount};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string comm_env = "_FUSE_COMMFD=3";
  std::vector<char*> envp;
  if (comm >= 0) envp.push_back(comm_env.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t acts;
  if (posix_spawn_file_actions_init(&acts) != 0) return -1;
  posix_spawn_file_actions_addopen(&acts, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&acts, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&acts, 2, "/dev/null", O_WRONLY, 0);
  if (comm >= 0) posix_spawn_file_actions_adddup2(&acts, comm, 3);
  posix_spawn_file_actions_addclosefrom_np(&acts, comm >= 0 ? 4 : 3);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, kFusermount, &acts, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&acts);
  return failed ? -1 : pid;
}

// The descriptor fusermount3 sends through `sock`; -1 when it sends none (it refused the mount).
int receive_device(int sock) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      return fd;
    }
  return -1;
}

}  // namespace

AccountMount::AccountMount(AccountMount&& o) noexcept
    : at_(std::move(o.at_)),
      helper_(std::exchange(o.helper_, -1)),
      sock_(std::exchange(o.sock_, -1)),
      watch_(o.watch_),
      watcher_(std::exchange(o.watcher_, -1)) {}

AccountMount& AccountMount::operator=(AccountMount&& o) noexcept {
  if (this != &o) {
    drop();
    at_ = std::move(o.at_);
    helper_ = std::exchange(o.helper_, -1);
    sock_ = std::exchange(o.sock_, -1);
    watch_ = o.watch_;
    watcher_ = std::exchange(o.watcher_, -1);
  }
  return *this;
}

AccountMount::~AccountMount() { drop(); }

void AccountMount::drop() {
  if (pending()) {
    // Made and never served: the device closed ends the file system, and the mount goes.
    if (const int d = device(); d >= 0) {
      ::close(d);
      unmount(at_);
    }
  }
  if (watcher_ > 0) {
    // The mount is off: fusermount3, told the program is done with it, finds none to take off and ends.
    ::close(std::exchange(sock_, -1));
    wait_for_end(static_cast<pid_t>(std::exchange(watcher_, -1)));
  }
}

int AccountMount::device() {
  if (!pending()) return -1;
  // It ends once it has sent the device, or refused; where it watches, it stays while the socket is
  // open.
  const int got = receive_device(sock_);
  const pid_t helper = static_cast<pid_t>(std::exchange(helper_, -1));
  if (got >= 0 && watch_) {
    watcher_ = helper;
    return got;
  }
  ::close(std::exchange(sock_, -1));
  wait_for_end(helper);
  return got;
}

AccountMount start_mount_as_account(const fs::path& at, const std::string& options, bool watch) {
  AccountMount m;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return m;
  Fd mine(sv[0]), theirs(sv[1]);
  const pid_t helper =
      start_fusermount({"-o", watch ? options + ",auto_unmount" : options, "--", at.native()}, theirs.get());
  if (helper < 0) return m;
  m.at_ = at;
  m.helper_ = helper;
  m.sock_ = mine.release();
  m.watch_ = watch;
  return m;
}

int mount_as_account(const fs::path& at, const std::string& options) {
  return start_mount_as_account(at, options).device();
}

void unmount(const fs::path& at) {
  if (::umount2(at.c_str(), MNT_DETACH) == 0 || errno == EINVAL || errno == ENOENT) return;
  if (const pid_t pid = start_fusermount({"-u", "-q", "-z", "--", at.native()}, -1); pid > 0) wait_for_end(pid);
}

}  // namespace tolvet::platform
