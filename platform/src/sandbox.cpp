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

// `argv` after a shell that writes one byte to descriptor `fd` and closes it, then gives its place to
// `argv`: inside the sandbox, once bubblewrap's set-up is over, just before the command starts.
std::vector<std::string> announced(const std::vector<std::string>& argv, int fd) {
  const std::string n = std::to_string(fd);
  std::vector<std::string> out = {"/bin/sh", "-c", "printf . >&" + n + " && exec " + n + ">&- && exec \"$@\"", "sh"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Whether the byte `announced` writes has come (its writers may be gone or still running).
bool announced_yet(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, 0) == 1 && ::read(fd, &c, 1) == 1;
}

// The failure of a start that bubblewrap gave up, in its own words.
SandboxError refused(const std::string& words) { return SandboxError("the sandbox could not start: " + first_line(words)); }

int poll_ms(const SandboxClock& now, Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left + 1, 60000));
}

// Whatever is left in a stream until its end or `until`, at most 4096 bytes.
std::string read_rest(int fd, const SandboxClock& now, Clock::time_point until) {
  std::string text;
  std::uint64_t dropped = 0;
  while (now() < until) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, poll_ms(now, until));
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && !drain(fd, text, dropped, 4096)) break;
  }
  return text;
}

// Reads bubblewrap's report of the sandbox's first process; its pid, or none when bubblewrap ended
// first. Gives up at `until` or when `wake` is readable.
std::optional<pid_t> read_child_pid(int info, int wake, const SandboxClock& now, Clock::time_point until) {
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
    if (now() >= until || text.size() > 65536) return std::nullopt;
    pollfd p[2] = {{info, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, poll_ms(now, until));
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
bool wait_ready(int ready, int wake, const SandboxClock& now, Clock::time_point until) {
  while (now() < until) {
    pollfd p[2] = {{ready, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, poll_ms(now, until));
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

std::size_t depth(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

// Whether `p` lies below `folder` (not `folder` itself), component by component.
bool below(const fs::path& p, const fs::path& folder) {
  auto [pe, fe] = std::mismatch(p.begin(), p.end(), folder.begin(), folder.end());
  return fe == folder.end() && pe != p.end();
}

// One mount of a run's file system. On one path the kind with the higher value wins.
enum class Kind {
  reopen,       // an entry of a sealed folder, bound where it is, as writable as before
  seal,         // a folder bound read-only over itself
  shown,        // a file or folder bound back read-only, also inside a hidden or private folder
  hide_file,    // a file or socket covered by /dev/null, which a bind never lets open
  hide_folder,  // an empty tmpfs, read-only once everything is mounted
  staged,       // a folder bound read-write from elsewhere (`source`), covering what lies in it
  private_tmp,  // an empty tmpfs of the run's own, writable and sized
  writable,     // a folder bound read-write
  read_only,    // a file or folder bound read-only over itself
  // Made of the plan, after the kinds above: a folder holding a hidden file, made anew as an empty
  // tmpfs (read-only once everything is mounted) with its entries bound back, so that a file renamed
  // over the hidden one from outside the run, which would take the hidden file's own mount away,
  // never shows in it; its entries as writable as before (it was sealed) or read-only.
  shadow,
  shadow_read_only,
  link,  // a link of a folder made anew, made again as it is
};
struct Mount {
  Kind kind;
  fs::path path;
  fs::path target = {};  // a link's
  fs::path source = {};  // a staged folder's
};

std::optional<fs::path> real(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

// The run's mounts in the order they are made: every path at its real place (links followed),
// missing ones skipped, one per path, parents before what lies in them, and nothing that a hidden
// folder or a private one already covers (but a writable folder, which is bound back inside it, and
// a hidden folder inside a hidden one, made again in it).
std::vector<Mount> plan_mounts(const SandboxRun& run) {
  const bool full = run.confinement == Confinement::full;
  std::vector<Mount> wanted;
  std::error_code ec;
  std::vector<fs::path> private_tmp = {"/dev/shm"};
  if (full || run.private_tmp) {
    // The session bus and the agents of the desktop session (keyring, ssh, gpg) listen in the
    // runtime folder.
    for (const char* p : {"/tmp", "/var/tmp"}) private_tmp.push_back(p);
    private_tmp.push_back(fs::path("/run/user") / std::to_string(::getuid()));
  }
  for (const auto& p : private_tmp)
    if (auto r = real(p); r && fs::is_directory(*r, ec)) wanted.push_back({Kind::private_tmp, *r});
  // A writable folder that is missing stays as given: bubblewrap then refuses to start.
  for (const auto& w : run.writable) wanted.push_back({Kind::writable, real(w).value_or(fs::absolute(w, ec))});
  for (const auto& h : run.hidden)
    if (auto r = real(h); r && *r != r->root_path())
      wanted.push_back({fs::is_directory(*r, ec) ? Kind::hide_folder : Kind::hide_file, *r});
  for (const auto& p : run.read_only)
    if (auto r = real(p)) wanted.push_back({Kind::read_only, *r});
  for (const auto& [from, at] : run.staged)
    if (auto r = real(at); r && *r != r->root_path()) wanted.push_back({Kind::staged, *r, {}, from});
  for (const auto& p : run.shown)
    if (auto r = real(p); r && *r != r->root_path()) wanted.push_back({Kind::shown, *r});
  for (const auto& s : run.sealed)
    if (auto r = real(s); r && *r != r->root_path() && fs::is_directory(*r, ec)) wanted.push_back({Kind::seal, *r});

  // One per path, the strongest kind; then parents first.
  std::stable_sort(wanted.begin(), wanted.end(), [](const Mount& a, const Mount& b) {
    return a.path != b.path ? a.path < b.path : a.kind > b.kind;
  });
  wanted.erase(std::unique(wanted.begin(), wanted.end(), [](const Mount& a, const Mount& b) { return a.path == b.path; }),
               wanted.end());
  auto parents_first = [](std::vector<Mount>& v) {
    std::stable_sort(v.begin(), v.end(), [](const Mount& a, const Mount& b) { return depth(a.path) < depth(b.path); });
  };
  parents_first(wanted);

  std::vector<Mount> kept;
  for (const Mount& m : wanted) {
    const Mount* around = nullptr;  // the deepest mount kept so far that holds this one
    for (const Mount& k : kept)
      if (below(m.path, k.path) && (!around || depth(k.path) > depth(around->path))) around = &k;
    const bool covered = around && (around->kind == Kind::hide_folder || around->kind == Kind::private_tmp ||
                                    around->kind == Kind::hide_file || around->kind == Kind::staged);
    // A hidden folder inside a hidden, private or staged one is made again there, empty and
    // read-only, so that it looks the same whether or not its parent is hidden too (a home folder
    // kept in /tmp).
    const bool again = m.kind == Kind::hide_folder &&
                       (around && (around->kind == Kind::hide_folder || around->kind == Kind::private_tmp ||
                                   around->kind == Kind::staged));
    if (covered && m.kind != Kind::writable && m.kind != Kind::shown && m.kind != Kind::staged && !again)
      continue;
    kept.push_back(m);
  }

  // The folder of a hidden file is made anew where it was sealed or read-only; where it stays as it
  // is, a rename over the file from outside could still show what replaced it.
  if (!full) {
    std::vector<Mount> shadows;
    for (const Mount& m : kept) {
      if (m.kind != Kind::hide_file) continue;
      const fs::path folder = m.path.parent_path();
      if (folder == folder.root_path() || folder.empty()) continue;
      const Mount* around = nullptr;  // the deepest mount that holds the folder or is it
      for (const Mount& k : kept)
        if ((k.path == folder || below(folder, k.path)) && (!around || depth(k.path) > depth(around->path))) around = &k;
      if (!around) continue;
      const bool sealed = around->kind == Kind::seal && around->path == folder;
      const bool fixed = around->kind == Kind::read_only || around->kind == Kind::shown;
      if (!sealed && !fixed) continue;
      const Kind kind = sealed ? Kind::shadow : Kind::shadow_read_only;
      if (std::none_of(shadows.begin(), shadows.end(), [&](const Mount& s) { return s.path == folder; }))
        shadows.push_back({kind, folder});
    }
    for (const Mount& s : shadows) {
      auto at = std::find_if(kept.begin(), kept.end(), [&](const Mount& k) { return k.path == s.path; });
      if (at != kept.end()) *at = s;
      else kept.push_back(s);
    }
    parents_first(kept);
  }

  // A sealed folder's entries are bound back where they are, and a folder made anew gets all of its
  // entries back, but for those mounted on their own.
  std::vector<Mount> reopened;
  for (const Mount& m : kept) {
    if (m.kind != Kind::seal && m.kind != Kind::shadow && m.kind != Kind::shadow_read_only) continue;
    const bool anew = m.kind != Kind::seal;
    for (fs::directory_iterator it(m.path, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
      const fs::file_status st = it->symlink_status(ec);
      if (ec) {
        ec.clear();
        continue;
      }
      const fs::path p = it->path();
      const bool own = std::any_of(kept.begin(), kept.end(), [&](const Mount& k) { return k.path == p; });
      if (own) continue;
      if (fs::is_symlink(st)) {
        // A link stays as it is (its folder is sealed); what it points at keeps its own mount.
        if (!anew) continue;
        fs::path target = fs::read_symlink(p, ec);
        if (ec) {
          ec.clear();
          continue;
        }
        reopened.push_back({Kind::link, p, target});
        continue;
      }
      // A sealed folder shows its sockets and the like as they are; a folder made anew binds them.
      if (!anew && !fs::is_regular_file(st) && !fs::is_directory(st)) continue;
      reopened.push_back({m.kind == Kind::shadow_read_only ? Kind::read_only : Kind::reopen, p});
    }
    ec.clear();
  }
  kept.insert(kept.end(), reopened.begin(), reopened.end());
  parents_first(kept);
  return kept;
}

// The bubblewrap arguments for `run` with its mounts as planned.
std::vector<std::string> arguments(const SandboxRun& run, const std::vector<Mount>& mounts, int info_fd, int block_fd) {
  std::vector<std::string> a;
  const bool full = run.confinement == Confinement::full;
  if (full) {
    add(a, {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
  } else {
    // The control groups' files (and the rest of /sys) stay out of the command's reach.
    add(a, {"--dev-bind", "/", "/", "--proc", "/proc", "--ro-bind", "/sys", "/sys"});
  }
  const std::string size = std::to_string(run.memory);
  std::vector<std::string> shut;  // the hidden folders, made read-only once everything is mounted
  for (const Mount& m : mounts) {
    const std::string& p = m.path.native();
    switch (m.kind) {
      case Kind::private_tmp: add(a, {"--size", size, "--tmpfs", p}); break;
      case Kind::hide_folder:
      case Kind::shadow:
      case Kind::shadow_read_only:
        add(a, {"--tmpfs", p});
        shut.push_back(p);
        break;
      case Kind::link: add(a, {"--symlink", m.target.native(), p}); break;
      case Kind::hide_file: add(a, {"--ro-bind", "/dev/null", p}); break;
      case Kind::seal:
      case Kind::shown:
      case Kind::read_only: add(a, {"--ro-bind", p, p}); break;
      case Kind::writable:
      case Kind::reopen: add(a, {"--bind", p, p}); break;
      case Kind::staged: add(a, {"--bind", m.source.native(), p}); break;
    }
  }
  // Empty and read-only: what is written there fails at once instead of vanishing with the run.
  for (const auto& h : shut) add(a, {"--remount-ro", h});
  add(a, {"--unshare-net", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--new-session", "--die-with-parent"});
  // Its own user namespace, where the kernel counts the command's processes apart from the user's
  // others. Root is never held to that count (its runs go into a pids group instead), and keeps the
  // namespace it is in, without its capabilities: it could otherwise take the mounts off.
  if (::geteuid() != 0) a.push_back("--unshare-user");
  if (::geteuid() == 0) add(a, {"--cap-drop", "ALL"});
  if (info_fd >= 0) add(a, {"--info-fd", std::to_string(info_fd)});
  if (block_fd >= 0) add(a, {"--block-fd", std::to_string(block_fd)});
  a.push_back("--clearenv");
  for (const auto& [k, v] : run.env) add(a, {"--setenv", k, v});
  add(a, {"--chdir", real(run.folder).value_or(run.folder).native()});
  return a;
}

}  // namespace

std::vector<std::string> bwrap_arguments(const SandboxRun& run, int info_fd, int block_fd) {
  return arguments(run, plan_mounts(run), info_fd, block_fd);
}

namespace {

// One run of a command. A confined one plans its mounts just before bubblewrap starts (a path that
// goes away after that is made again by bubblewrap as an empty mount point) and keeps in `planned`
// the paths it mounts that were there.
SandboxResult run_once(const SandboxRun& run, Clock::time_point until, std::vector<fs::path>& planned) {
  const SandboxClock& now = run.clock;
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
  Fd info_r, info_w, block_mine, block_theirs, started_r, started_w;
  if (confined) std::tie(started_r, started_w) = make_pipe();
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

  // The whole command's processes and memory go into a control group where one can be made (as
  // root, for whom the kernel's process bound does not hold), else into a systemd user scope where
  // the user's manager can hold them; the per-process bounds are set in any case.
  std::unique_ptr<RunGroup> group;
  if (confined && ::geteuid() == 0) group = RunGroup::make(kMaxProcesses, run.memory);
  std::string scope;
  if (confined && !(group && group->holds_memory()) && user_scope_available()) scope = new_scope_unit();

  std::vector<std::string> argv;
  if (!scope.empty()) argv = user_scope_prefix(scope, kMaxProcesses, run.memory);
  if (confined) {
    argv.push_back(run.bwrap.native());
    const std::vector<Mount> mounts = plan_mounts(run);
    std::error_code ec;
    // Every path but a writable folder was found when planned.
    for (const Mount& m : mounts)
      if (m.kind != Kind::writable || fs::exists(fs::symlink_status(m.path, ec))) planned.push_back(m.path);
    auto extra = arguments(run, mounts, net ? 3 : -1, net ? 4 : -1);
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("--");
    // The descriptor after bubblewrap's own, through which the command says it started.
    const auto limited = announced(bounded(run.argv, run.memory), net ? 5 : 3);
    argv.insert(argv.end(), limited.begin(), limited.end());
  } else {
    argv.insert(argv.end(), run.argv.begin(), run.argv.end());
  }
  // bubblewrap clears the command's environment and sets the one given; systemd-run needs the way
  // to the user manager.
  std::vector<std::string> env;
  for (const auto& [k, v] : run.env) env.push_back(k + "=" + v);
  if (!scope.empty())
    for (auto& e : user_scope_env()) env.push_back(std::move(e));
  std::vector<int> extra_fds;
  if (net) extra_fds = {info_w.get(), block_theirs.get()};
  if (confined) extra_fds.push_back(started_w.get());

  Child child;
  try {
    child.pid = spawn(argv, env, run.folder, null.get(), out_w.get(), err_w.get(), extra_fds, false,
                      group ? group->procs() : std::vector<int>{});
  } catch (const SandboxError& e) {
    if (confined && e.os_error() == ENOENT && std::string(e.what()).starts_with("cannot start"))
      throw SandboxError("the sandbox cannot run: bubblewrap (" + run.bwrap.native() + ") is not installed", ENOENT);
    throw;
  }
  out_w.reset();
  err_w.reset();
  info_w.reset();
  block_theirs.reset();
  started_w.reset();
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
    else if (now() >= until) res.timed_out = true;
    return res.stopped || res.timed_out;
  };

  // What bubblewrap said once it is ended (it may have ended by itself already); its complaint is
  // written before it ends, so it is all there however late this is read.
  auto words_at_end = [&] {
    child.kill_group();
    child.reap();
    return read_rest(err_r.get(), now, std::min(until, now() + std::chrono::seconds(1)));
  };
  // The network's set-up failed: when bubblewrap had given up first (its sandbox, and the namespace
  // slirp4netns was to join, gone), its own words say why; else `fallback` does.
  auto network_failed = [&](SandboxError fallback) {
    const std::string words = words_at_end();
    return words.starts_with("bwrap: ") ? refused(words) : fallback;
  };

  Child slirp;
  Fd slirp_exit_w;
  if (net) {
    auto inner = read_child_pid(info_r.get(), wake_r.get(), now, until);
    if (!inner) {
      if (ended_early()) return res;
      // bubblewrap ended before making its namespaces: its own words say why.
      throw refused(words_at_end());
    }
    auto [ready_r, ready_w] = make_pipe();
    auto [exit_r, exit_w] = make_pipe();
    std::vector<std::string> sargv = {run.slirp4netns.native(), "--configure",  "--mtu=65520",
                                      "--disable-host-loopback",  "--ready-fd=3", "--exit-fd=4",
                                      std::to_string(*inner),     "tap0"};
    Fd devnull_w(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    try {
      slirp.pid = spawn(sargv, {}, "/", null.get(), devnull_w.get(), devnull_w.get(), {ready_w.get(), exit_r.get()});
    } catch (const SandboxError& e) {
      throw SandboxError("the command's network could not be set up: " + std::string(e.what()), e.os_error());
    }
    ready_w.reset();
    exit_r.reset();
    slirp_exit_w = std::move(exit_w);
    if (!wait_ready(ready_r.get(), wake_r.get(), now, until)) {
      if (ended_early()) return res;
      throw network_failed(SandboxError("the command's network could not be set up"));
    }
    char go = 1;
    if (::send(block_mine.get(), &go, 1, MSG_NOSIGNAL) != 1) {
      int e = errno;
      throw network_failed(SandboxError("the sandbox could not start: " + os_text(e), e));
    }
  }

  // A user scope's count of out-of-memory kills, watched from the moment the command is in it: the
  // scope goes as soon as the command has ended.
  Fd scope_events;
  const Clock::time_point scope_search_until = now() + std::chrono::seconds(10);
  auto watch_scope = [&] {
    if (scope.empty()) return;
    if (scope_events.get() < 0 && now() < scope_search_until)
      if (auto counter = scope_oom_counter(child.pid, scope))
        scope_events = Fd(::open(counter->c_str(), O_RDONLY | O_CLOEXEC));
    if (scope_events.get() >= 0 && oom_kills(scope_events.get()) > 0) res.memory_met = true;
  };

  // Read both streams until the command ends, then what it left in them.
  bool out_open = true, err_open = true, exited = false;
  Clock::time_point drain_until = until;
  while (out_open || err_open || !exited) {
    if (exited ? (run.stop.stop_requested() || now() >= drain_until) : ended_early()) break;
    pollfd p[5];
    int n = 0;
    int io = -1, ie = -1, ic = -1, iw = -1, is = -1;
    if (out_open) p[io = n++] = {out_r.get(), POLLIN, 0};
    if (err_open) p[ie = n++] = {err_r.get(), POLLIN, 0};
    if (!exited) p[ic = n++] = {child.pidfd.get(), POLLIN, 0};
    p[iw = n++] = {wake_r.get(), POLLIN, 0};
    if (!exited && scope_events.get() >= 0) p[is = n++] = {scope_events.get(), POLLPRI, 0};
    int wait = poll_ms(now, exited ? drain_until : until);
    // Until the command is found in its scope, it is looked for every few milliseconds.
    if (!scope.empty() && scope_events.get() < 0 && !exited && now() < scope_search_until)
      wait = std::min(wait, 20);
    int r = ::poll(p, static_cast<nfds_t>(n), wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!exited && (is >= 0 ? p[is].revents != 0 : scope_events.get() < 0)) watch_scope();
    if (io >= 0 && p[io].revents && !drain(out_r.get(), res.out, res.out_dropped, run.max_output)) out_open = false;
    if (ie >= 0 && p[ie].revents && !drain(err_r.get(), res.err, res.err_dropped, run.max_output)) err_open = false;
    if (ic >= 0 && p[ic].revents) {
      // Whatever the command left running goes with it; the group cannot be reused while the
      // leader is not yet reaped.
      child.kill_group();
      child.reap();
      exited = true;
      // A descendant that left the group may still hold the streams; wait a moment, no more.
      drain_until = std::min(until, now() + std::chrono::seconds(1));
    }
  }
  if (!exited) {
    child.kill_group();
    child.reap();
    return res;
  }
  int st = child.status;
  res.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // bubblewrap's or systemd-run's complaint, unless the command had started (and said it itself).
  const bool started = confined && announced_yet(started_r.get());
  if (confined && !started && res.code == 1 && res.err.starts_with("bwrap: ")) throw refused(res.err);
  if (!scope.empty() && !started && res.code != 0 && res.err.starts_with("Failed to "))
    throw SandboxError("the sandbox could not start: " + first_line(res.err));
  res.memory_whole = (group && group->holds_memory()) || !scope.empty();
  watch_scope();
  if (group && group->memory_met()) res.memory_met = true;
  return res;
}

}  // namespace

SandboxResult run_sandboxed(const SandboxRun& run) {
  if (run.argv.empty()) throw SandboxError("there is no command to run");
  const auto until = run.clock() + run.deadline;
  std::vector<fs::path> planned;  // the paths mounted that were there when planned
  if (run.confinement == Confinement::none) return run_once(run, until, planned);
  for (int attempt = 1;; ++attempt) {
    planned.clear();
    try {
      return run_once(run, until, planned);
    } catch (const SandboxError& e) {
      // Both failures below are bubblewrap's own, in its set-up: told as such only while the command
      // has not said it started, and bubblewrap reaches its loopback and its mounts before it waits
      // for the network.
      const std::string_view what = e.what();
      // slirp4netns brings the new namespace's loopback up as soon as it joins it, and the kernel
      // then gives the loopback its address; bubblewrap, adding that address itself a moment
      // later on a busy machine, is refused (followed by whatever its errno held before).
      const bool loopback_taken = what.starts_with("the sandbox could not start: loopback: Failed RTM_NEWADDR");
      // A path to hide that went away while the sandbox was being made (the socket folder of a key
      // agent that ended); the next plan goes without it.
      std::error_code ec;
      const bool vanished = what.starts_with("the sandbox could not start: Can't") &&
                            std::any_of(planned.begin(), planned.end(),
                                        [&](const fs::path& p) { return !fs::exists(fs::symlink_status(p, ec)); });
      if (attempt >= kStartAttempts || !(loopback_taken || vanished)) throw;
    }
  }
}

}  // namespace tolvet::platform
