#include "confine/shared_maps.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <tuple>

namespace tolvet::platform {

namespace fs = std::filesystem;

namespace {

// The mapping calls under one calling convention: those whose flags are their fourth argument, and
// one whose arguments lie in the caller's memory (i386's first `mmap`), none where there is none.
struct Convention {
  std::uint32_t arch;
  std::initializer_list<std::uint32_t> calls;
  std::int64_t in_memory = -1;
};

#if defined(__x86_64__)
constexpr std::uint32_t kX32 = 0x40000000;
constexpr std::uint32_t kI386Mmap = 90;
const Convention kConventions[] = {
    {AUDIT_ARCH_X86_64, {9, kX32 | 9}},
    {AUDIT_ARCH_I386, {192}, kI386Mmap},
};
#elif defined(__aarch64__)
const Convention kConventions[] = {
    {AUDIT_ARCH_AARCH64, {222}},
    {AUDIT_ARCH_ARM, {192}},
};
#else
#error "the mapping calls' numbers of this architecture are not known"
#endif

// The same bits under every convention of this machine.
constexpr std::uint32_t kShared = MAP_SHARED;        // MAP_SHARED_VALIDATE holds it too
constexpr std::uint32_t kAnonymous = MAP_ANONYMOUS;  // no file: shared memory of its own

// The low word of a call's argument (little-endian).
constexpr std::uint32_t argument(int i) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + static_cast<std::size_t>(i) * sizeof(std::uint64_t));
}

}  // namespace

std::string shared_maps_filter(bool notify) {
  std::vector<sock_filter> p;
  const std::uint32_t caught = notify ? SECCOMP_RET_USER_NOTIF : SECCOMP_RET_ERRNO | (ENODEV & SECCOMP_RET_DATA);
  p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  // Each convention: the arch's test, which skips its block when it differs; the number loaded; one
  // test per call, to the look at the flags at the end; a call with its arguments in memory caught
  // as it is (its flags cannot be read here); else the call passes.
  std::vector<std::size_t> to_flags;
  for (const Convention& c : kConventions) {
    const bool memory = c.in_memory >= 0;
    const auto block = static_cast<unsigned char>(1 + c.calls.size() + (memory ? 2 : 0) + 1);
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, c.arch, 0, block));
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const std::uint32_t nr : c.calls) {
      to_flags.push_back(p.size());
      p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 0));
    }
    if (memory) {
      // Without a listener nobody reads its flags, and it is refused whole: only programs of the old
      // calling convention use it.
      p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(c.in_memory), 0, 1));
      p.push_back(BPF_STMT(BPF_RET | BPF_K, caught));
    }
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  // A call of an architecture not known here passes: the key store's filter refuses every such call.
  p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const std::size_t flags = p.size();
  p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(3)));
  p.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kAnonymous, 2, 0));
  p.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kShared, 0, 1));
  p.push_back(BPF_STMT(BPF_RET | BPF_K, caught));
  p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (const std::size_t at : to_flags) p[at].jt = static_cast<unsigned char>(flags - at - 1);
  return std::string(reinterpret_cast<const char*>(p.data()), p.size() * sizeof(sock_filter));
}

namespace {

sock_fprog program_of(const std::string& code) {
  return sock_fprog{static_cast<unsigned short>(code.size() / sizeof(sock_filter)),
                    reinterpret_cast<sock_filter*>(const_cast<char*>(code.data()))};
}

// What the child sends beside the listener, or alone where it set the filter that refuses.
constexpr char kListener = 'L';
constexpr char kRefusing = 'R';

// Sends one byte over `socket`, with the descriptor `fd` where it is one. Async-signal-safe.
bool send_byte(int socket, char byte, int fd) {
  char data = byte;
  iovec io{&data, 1};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    m.msg_control = room;
    m.msg_controllen = sizeof room;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  return ::sendmsg(socket, &m, MSG_NOSIGNAL) == 1;
}

}  // namespace

MapFilters::MapFilters() : notify_(shared_maps_filter(true)), refuse_(shared_maps_filter(false)) {
  notify_prog_ = program_of(notify_);
  refuse_prog_ = program_of(refuse_);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
    const int e = errno;
    throw SandboxError("cannot make a socket pair: " + os_text(e), e);
  }
  mine_ = Fd(sv[0]);
  theirs_ = Fd(sv[1]);
}

int MapFilters::install() const {
  // An ordinary account sets a filter only for a process that can gain no rights by what it starts;
  // bubblewrap asks the same of itself for its own filter.
  if (::geteuid() != 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  const long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &notify_prog_);
  if (listener >= 0) {
    const int fd = static_cast<int>(listener);
    const bool sent = send_byte(theirs_.get(), kListener, fd);
    const int e = errno;
    ::close(fd);
    // A filter set whose listener nobody holds would fail every shared mapping with ENOSYS.
    return sent ? 0 : e;
  }
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &refuse_prog_) != 0) return errno;
  return send_byte(theirs_.get(), kRefusing, -1) ? 0 : errno;
}

Fd MapFilters::take_listener() {
  char data = 0;
  iovec io{&data, 1};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
  m.msg_control = room;
  m.msg_controllen = sizeof room;
  ssize_t n;
  do {
    n = ::recvmsg(mine_.get(), &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  Fd got;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); n == 1 && c; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      got = Fd(fd);
    }
  if (data != kListener) got.reset();
  return got;
}

namespace {

// Up to `most` bytes of a file of /proc; empty when it cannot be read.
std::string proc_text(const std::string& path, std::size_t most) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (fd.get() < 0) return text;
  char buf[16384];
  while (text.size() < most) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, most - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// The number after `key` at the start of a line of `text`, read in `base`; none where no line has it.
std::optional<unsigned long> field(std::string_view text, std::string_view key, int base) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key)) continue;
    const std::string value(line.substr(key.size()));
    char* stop = nullptr;
    const unsigned long v = std::strtoul(value.c_str(), &stop, base);
    if (stop != value.c_str()) return v;
  }
  return std::nullopt;
}

// The file system type of mount `id` in a process's mount table (`/proc/PID/mountinfo`): the field
// after the " - " that ends a line's optional fields.
std::string mount_type(std::string_view table, unsigned long id) {
  const std::string start = std::to_string(id) + " ";
  for (std::size_t at = 0; at < table.size();) {
    std::size_t end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    const std::string_view line = table.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(start)) continue;
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) return {};
    const std::string_view rest = line.substr(dash + 3);
    return std::string(rest.substr(0, rest.find(' ')));
  }
  return {};
}

bool fuse_type(std::string_view type) { return type == "fuse" || type == "fuseblk" || type.starts_with("fuse."); }

// Bytes of a process's mount table read, at most: a run's holds a few dozen mounts.
constexpr std::size_t kMostMountTable = 1 << 20;

}  // namespace

std::optional<fs::path> refused_mapping(pid_t pid, int fd, MountKinds& kinds) {
  if (fd < 0) return std::nullopt;  // the kernel refuses it itself (EBADF)
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string at = proc + "/fdinfo/" + std::to_string(fd);
  const std::string info = proc_text(at, 4096);
  // No such descriptor (the kernel answers EBADF itself), or the caller is gone.
  if (info.empty() && ::access(at.c_str(), F_OK) != 0 && errno == ENOENT) return std::nullopt;
  const auto flags = field(info, "flags:", 8);
  const auto mount = field(info, "mnt_id:", 10);
  if (!flags || !mount) return fs::path();
  if ((*flags & O_ACCMODE) != O_RDWR) return std::nullopt;
  auto kind = kinds.find(*mount);
  if (kind == kinds.end()) {
    const std::string table = proc_text(proc + "/mountinfo", kMostMountTable);
    if (table.empty()) return fs::path();
    // Kept for a bounded number of mounts: a run holds a few dozen.
    if (kinds.size() >= 4096) kinds.clear();
    kind = kinds.emplace(*mount, fuse_type(mount_type(table, *mount))).first;
  }
  if (!kind->second) return std::nullopt;
  char link[4096];
  const std::string named = proc + "/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(named.c_str(), link, sizeof link);
  if (n <= 0) return fs::path();
  std::string path(link, static_cast<std::size_t>(n));
  // A file removed meanwhile (SQLite's index of its log, once the last connection went) is named as it was.
  if (constexpr std::string_view gone = " (deleted)"; path.ends_with(gone)) path.erase(path.size() - gone.size());
  return fs::path(path);
}

namespace {

// The sizes of the kernel's notification and answer, at least this program's own.
struct Sizes {
  std::size_t notif = sizeof(seccomp_notif), resp = sizeof(seccomp_notif_resp);
  Sizes() {
    seccomp_notif_sizes s{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &s) == 0) {
      notif = std::max<std::size_t>(notif, s.seccomp_notif);
      resp = std::max<std::size_t>(resp, s.seccomp_notif_resp);
    }
  }
};

const Sizes& sizes() {
  static const Sizes s;
  return s;
}

// The descriptor and flags of a mapping call, read from its arguments, or from the caller's memory
// for the call that keeps them there; none where they cannot be read.
struct Call {
  int fd = -1;
  std::uint32_t flags = 0;
};

std::optional<Call> call_of(const seccomp_notif& n) {
  for (const Convention& c : kConventions) {
    if (c.arch != n.data.arch || c.in_memory < 0 || n.data.nr != c.in_memory) continue;
    // Six words: address, length, protection, flags, descriptor, offset.
    std::uint32_t words[6] = {};
    iovec mine{words, sizeof words};
    iovec theirs{reinterpret_cast<void*>(static_cast<std::uintptr_t>(n.data.args[0] & 0xffffffffu)), sizeof words};
    if (::process_vm_readv(static_cast<pid_t>(n.pid), &mine, 1, &theirs, 1, 0) != static_cast<ssize_t>(sizeof words))
      return std::nullopt;
    return Call{static_cast<int>(words[4]), words[3]};
  }
  return Call{static_cast<int>(n.data.args[4]), static_cast<std::uint32_t>(n.data.args[3])};
}

}  // namespace

MapGuard::MapGuard(Fd listener) : listener_(std::move(listener)) {
  std::tie(wake_r_, wake_w_) = make_pipe();
  thread_ = std::thread([this] { serve(); });
}

MapGuard::~MapGuard() {
  const char c = 1;
  (void)!::write(wake_w_.get(), &c, 1);
  thread_.join();
}

std::vector<fs::path> MapGuard::refused() const {
  std::lock_guard g(lock_);
  return refused_;
}

void MapGuard::serve() {
  for (;;) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_r_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (p[0].revents & POLLIN) answer();
    // Every process under the filter has ended: nothing more can come.
    else if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return;
  }
}

void MapGuard::answer() {
  const Sizes& z = sizes();
  std::vector<std::uint64_t> nbuf((z.notif + 7) / 8, 0), rbuf((z.resp + 7) / 8, 0);
  auto* n = reinterpret_cast<seccomp_notif*>(nbuf.data());
  // Gone meanwhile (the caller was killed), or nothing there after all.
  if (::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_RECV, n) != 0) return;
  const std::optional<Call> call = call_of(*n);
  std::optional<fs::path> refused;
  if (!call) refused = fs::path();
  else if ((call->flags & kShared) && !(call->flags & kAnonymous))
    refused = refused_mapping(static_cast<pid_t>(n->pid), call->fd, kinds_);
  // What was read of the caller is its own only while its call still waits (its number not yet another's).
  std::uint64_t id = n->id;
  if (::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) return;
  auto* r = reinterpret_cast<seccomp_notif_resp*>(rbuf.data());
  r->id = n->id;
  if (refused) {
    r->error = -ENODEV;
    std::lock_guard g(lock_);
    if (!refused->empty() && refused_.size() < kMostMapsNamed &&
        std::find(refused_.begin(), refused_.end(), *refused) == refused_.end())
      refused_.push_back(*refused);
  } else {
    r->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  }
  (void)::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_SEND, r);
}

}  // namespace tolvet::platform
