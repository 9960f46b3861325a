#include "sandbox.hpp"

#include "sandbox_bounds.hpp"
#include "spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

namespace tolvet::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A started child that is killed with its process group unless it has been reaped.
struct Child {
  pid_t pid = -1;
  Fd pidfd;
  bool reaped = false;
  int status = 0;

  void kill_group() const {
    if (pid > 0 && !reaped) ::kill(-pid, SIGKILL);
  }
  void reap() {
    if (pid <= 0 || reaped) return;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
  ~Child() {
    kill_group();
    reap();
  }
};

// Reads what is there into `keep` up to `max` bytes, counting the rest; false at end of file.
bool drain(int fd, std::string& keep, std::uint64_t& dropped, std::size_t max) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  std::size_t room = keep.size() < max ? max - keep.size() : 0;
  std::size_t take = std::min<std::size_t>(room, static_cast<std::size_t>(n));
  keep.append(buf, take);
  dropped += static_cast<std::uint64_t>(n) - take;
  return true;
}

// The first line of bubblewrap's complaint, without its name.
std::string first_line(std::string text) {
  if (text.starts_with("bwrap: ")) text.erase(0, 7);
  return text.substr(0, std::min<std::size_t>(text.find('\n'), 400));
}

int poll_ms(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left + 1, 60000));
}

// Whatever is left in a stream until its end or `until`, at most 4096 bytes.
std::string read_rest(int fd, Clock::time_point until) {
  std::string text;
  std::uint64_t dropped = 0;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, poll_ms(until));
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && !drain(fd, text, dropped, 4096)) break;
  }
  return text;
}

// Reads bubblewrap's report of the sandbox's first process; its pid, or none when bubblewrap ended
// first. Gives up at `until` or when `wake` is readable.
std::optional<pid_t> read_child_pid(int info, int wake, Clock::time_point until) {
  std::string text;
  for (;;) {
    auto key = text.find("\"child-pid\"");
    if (key != std::string::npos) {
      auto colon = text.find(':', key);
      if (colon != std::string::npos) {
        std::size_t i = colon + 1;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        if (j > i && j < text.size()) return static_cast<pid_t>(std::stol(text.substr(i, j - i)));
      }
    }
    if (Clock::now() >= until || text.size() > 65536) return std::nullopt;
    pollfd p[2] = {{info, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, poll_ms(until));
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (p[1].revents) return std::nullopt;
    if (p[0].revents) {
      char buf[512];
      ssize_t n = ::read(info, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) return std::nullopt;
      if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    }
  }
}

// Waits for slirp4netns to say the network is up; false when it ended, or at `until`, or on `wake`.
bool wait_ready(int ready, int wake, Clock::time_point until) {
  while (Clock::now() < until) {
    pollfd p[2] = {{ready, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, poll_ms(until));
    if (r < 0 && errno != EINTR) return false;
    if (p[1].revents) return false;
    if (p[0].revents) {
      char c;
      ssize_t n = ::read(ready, &c, 1);
      return n == 1;
    }
  }
  return false;
}

void add(std::vector<std::string>& v, std::initializer_list<std::string> items) { v.insert(v.end(), items); }

bool inside(const fs::path& p, const fs::path& folder) {
  auto a = p.lexically_normal(), b = folder.lexically_normal();
  auto [pe, fe] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return fe == b.end() || (std::next(fe) == b.end() && fe->empty());
}

}  // namespace

std::vector<std::string> bwrap_arguments(const SandboxRun& run, int info_fd, int block_fd) {
  std::vector<std::string> a;
  bool full = run.confinement == Confinement::full;
  std::error_code ec;
  if (full) {
    add(a, {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
    add(a, {"--tmpfs", "/tmp", "--tmpfs", "/var/tmp", "--tmpfs", "/dev/shm"});
    // The session bus and the agents of the desktop session (keyring, ssh, gpg) listen here.
    fs::path run_user = fs::path("/run/user") / std::to_string(::getuid());
    if (fs::is_directory(run_user, ec)) add(a, {"--tmpfs", run_user.native()});
  } else {
    add(a, {"--dev-bind", "/", "/", "--proc", "/proc"});
  }
  auto hidden_inside_writable = [&](const fs::path& h) {
    return std::any_of(run.writable.begin(), run.writable.end(),
                       [&](const fs::path& w) { return inside(h, w) && !inside(w, h); });
  };
  std::vector<std::string> shut;  // each hidden folder once, in the order mounted
  auto hide = [&](const fs::path& h) {
    if (!fs::is_directory(h, ec) || std::find(shut.begin(), shut.end(), h.native()) != shut.end()) return;
    add(a, {"--tmpfs", h.native()});
    shut.push_back(h.native());
  };
  // Parents before what lies inside them: a folder inside one already emptied is made again in it,
  // empty and read-only like the rest.
  std::vector<fs::path> hidden(run.hidden.begin(), run.hidden.end());
  std::stable_sort(hidden.begin(), hidden.end(), [](const fs::path& x, const fs::path& y) {
    return std::distance(x.begin(), x.end()) < std::distance(y.begin(), y.end());
  });
  for (const auto& h : hidden)
    if (!hidden_inside_writable(h)) hide(h);
  for (const auto& w : run.writable) add(a, {"--bind", w.native(), w.native()});
  // A hidden folder inside a writable one stays hidden.
  for (const auto& h : hidden)
    if (hidden_inside_writable(h)) hide(h);
  // Empty and read-only: what is written there fails at once instead of vanishing with the run.
  for (const auto& h : shut) add(a, {"--remount-ro", h});
  add(a, {"--unshare-net", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--new-session", "--die-with-parent"});
  // Its own user namespace, where the kernel counts the command's processes apart from the user's
  // others. Root is never held to that count (its runs go into a pids group instead), and keeps the
  // namespace it is in.
  if (::geteuid() != 0) a.push_back("--unshare-user");
  if (full && ::geteuid() == 0) add(a, {"--cap-drop", "ALL"});
  if (info_fd >= 0) add(a, {"--info-fd", std::to_string(info_fd)});
  if (block_fd >= 0) add(a, {"--block-fd", std::to_string(block_fd)});
  a.push_back("--clearenv");
  for (const auto& [k, v] : run.env) add(a, {"--setenv", k, v});
  add(a, {"--chdir", run.folder.native()});
  return a;
}

SandboxResult run_sandboxed(const SandboxRun& run) {
  if (run.argv.empty()) throw SandboxError("there is no command to run");
  auto until = Clock::now() + run.deadline;
  bool confined = run.confinement != Confinement::none;
  bool net = confined && run.network;

  Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null.get() < 0) {
    int e = errno;
    throw SandboxError("cannot open /dev/null: " + os_text(e), e);
  }
  auto [out_r, out_w] = make_pipe();
  auto [err_r, err_w] = make_pipe();
  auto [wake_r, wake_w] = make_pipe();
  Fd info_r, info_w, block_mine, block_theirs;
  if (net) {
    std::tie(info_r, info_w) = make_pipe();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      int e = errno;
      throw SandboxError("cannot make a socket pair: " + os_text(e), e);
    }
    block_mine = Fd(sv[0]);
    block_theirs = Fd(sv[1]);
  }

  std::vector<std::string> argv;
  if (confined) {
    argv.push_back(kBwrap);
    auto extra = bwrap_arguments(run, net ? 3 : -1, net ? 4 : -1);
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("--");
    const auto limited = bounded(run.argv);
    argv.insert(argv.end(), limited.begin(), limited.end());
  } else {
    argv.insert(argv.end(), run.argv.begin(), run.argv.end());
  }
  std::vector<std::string> env;
  for (const auto& [k, v] : run.env) env.push_back(k + "=" + v);
  std::vector<int> extra_fds;
  if (net) extra_fds = {info_w.get(), block_theirs.get()};

  // The process bound does not hold for root: a pids group holds its run instead, where one can be made.
  std::unique_ptr<PidsGroup> group;
  if (confined && ::geteuid() == 0) group = PidsGroup::make(kMaxProcesses);

  Child child;
  try {
    child.pid = spawn(argv, env, run.folder, null.get(), out_w.get(), err_w.get(), extra_fds, false,
                      group ? group->procs() : -1);
  } catch (const SandboxError& e) {
    if (confined && e.os_error() == ENOENT && std::string(e.what()).starts_with("cannot start"))
      throw SandboxError("the sandbox cannot run: bubblewrap (" + std::string(kBwrap) + ") is not installed", ENOENT);
    throw;
  }
  out_w.reset();
  err_w.reset();
  info_w.reset();
  block_theirs.reset();
  child.pidfd = Fd(pidfd_open(child.pid));
  if (child.pidfd.get() < 0) {
    int e = errno;
    throw SandboxError("cannot watch a process: " + os_text(e), e);
  }
  std::stop_callback on_stop(run.stop, [w = wake_w.get()] {
    char c = 1;
    ssize_t n = ::write(w, &c, 1);
    (void)n;
  });

  SandboxResult res;
  auto ended_early = [&] {
    if (run.stop.stop_requested()) res.stopped = true;
    else if (Clock::now() >= until) res.timed_out = true;
    return res.stopped || res.timed_out;
  };

  Child slirp;
  Fd slirp_exit_w;
  if (net) {
    auto inner = read_child_pid(info_r.get(), wake_r.get(), until);
    if (!inner) {
      if (ended_early()) return res;
      // bubblewrap ended before making its namespaces: its own words say why.
      child.kill_group();
      child.reap();
      std::string why = read_rest(err_r.get(), std::min(until, Clock::now() + std::chrono::seconds(1)));
      throw SandboxError("the sandbox could not start: " + first_line(why));
    }
    auto [ready_r, ready_w] = make_pipe();
    auto [exit_r, exit_w] = make_pipe();
    std::vector<std::string> sargv = {kSlirp,        "--configure", "--mtu=65520", "--disable-host-loopback",
                                      "--ready-fd=3", "--exit-fd=4", std::to_string(*inner), "tap0"};
    Fd devnull_w(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    try {
      slirp.pid = spawn(sargv, {}, "/", null.get(), devnull_w.get(), devnull_w.get(), {ready_w.get(), exit_r.get()});
    } catch (const SandboxError& e) {
      throw SandboxError("the command's network could not be set up: " + std::string(e.what()), e.os_error());
    }
    ready_w.reset();
    exit_r.reset();
    slirp_exit_w = std::move(exit_w);
    if (!wait_ready(ready_r.get(), wake_r.get(), until)) {
      if (ended_early()) return res;
      throw SandboxError("the command's network could not be set up");
    }
    char go = 1;
    if (::send(block_mine.get(), &go, 1, MSG_NOSIGNAL) != 1) {
      int e = errno;
      throw SandboxError("the sandbox could not start: " + os_text(e), e);
    }
  }

  // Read both streams until the command ends, then what it left in them.
  bool out_open = true, err_open = true, exited = false;
  Clock::time_point drain_until = until;
  while (out_open || err_open || !exited) {
    if (exited ? (run.stop.stop_requested() || Clock::now() >= drain_until) : ended_early()) break;
    pollfd p[4];
    int n = 0;
    int io = -1, ie = -1, ic = -1, iw = -1;
    if (out_open) p[io = n++] = {out_r.get(), POLLIN, 0};
    if (err_open) p[ie = n++] = {err_r.get(), POLLIN, 0};
    if (!exited) p[ic = n++] = {child.pidfd.get(), POLLIN, 0};
    p[iw = n++] = {wake_r.get(), POLLIN, 0};
    int r = ::poll(p, static_cast<nfds_t>(n), poll_ms(exited ? drain_until : until));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (io >= 0 && p[io].revents && !drain(out_r.get(), res.out, res.out_dropped, run.max_output)) out_open = false;
    if (ie >= 0 && p[ie].revents && !drain(err_r.get(), res.err, res.err_dropped, run.max_output)) err_open = false;
    if (ic >= 0 && p[ic].revents) {
      // Whatever the command left running goes with it; the group cannot be reused while the
      // leader is not yet reaped.
      child.kill_group();
      child.reap();
      exited = true;
      // A descendant that left the group may still hold the streams; wait a moment, no more.
      drain_until = std::min(until, Clock::now() + std::chrono::seconds(1));
    }
  }
  if (!exited) {
    child.kill_group();
    child.reap();
    return res;
  }
  int st = child.status;
  res.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (confined && res.code == 1 && res.err.starts_with("bwrap: "))
    throw SandboxError("the sandbox could not start: " + first_line(res.err));
  return res;
}

}  // namespace tolvet::platform
