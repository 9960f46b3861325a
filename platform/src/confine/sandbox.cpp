#include "confine/sandbox.hpp"

#include "confine/bounds.hpp"
#include "confine/keys.hpp"
#include "confine/mounts.hpp"
#include "confine/network.hpp"
#include "confine/shared_maps.hpp"
#include "confine/spawn.hpp"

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
#include <future>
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

// `argv` after a shell that bounds its processes (`processes_bounded`), writes one byte to descriptor
// `fd` and closes it, then gives its place to `argv`: inside the sandbox, once bubblewrap's set-up is
// over, just before the command starts. A shell's own command line (`/bin/sh -c ...`) is run by that
// same shell, after the bound on its first line: no second shell starts, and its lines keep their
// numbers.
std::vector<std::string> announced(const std::vector<std::string>& argv, int fd) {
  const std::string n = std::to_string(fd);
  const std::string start = processes_bounded() + " && printf . >&" + n + " && exec " + n + ">&-";
  if (argv.size() == 3 && argv[0] == "/bin/sh" && argv[1] == "-c")
    return {"/bin/sh", "-c", start + " || exit 126; " + argv[2]};
  std::vector<std::string> out = {"/bin/sh", "-c", start + " && exec \"$@\"", "sh"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void add(std::vector<std::string>& v, std::initializer_list<std::string> items) { v.insert(v.end(), items); }

// A pipe holding `data`, its read end: the pipe is made large enough to hold it all before anyone
// reads. `what` names the data in a failure ("arguments").
Fd pipe_holding(const std::string& data, const std::string& what) {
  auto [r, w] = make_pipe();
  if (data.size() > 65536 && ::fcntl(w.get(), F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30))) < 0) {
    int e = errno;
    throw SandboxError("the sandbox's " + what + " are too long: " + os_text(e), e);
  }
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::write(w.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      throw SandboxError("the sandbox's " + what + " could not be passed: " + os_text(e), e);
    }
    done += static_cast<std::size_t>(n);
  }
  return std::move(r);
}

// A pipe holding `args`, each ended by a zero byte, as bubblewrap reads them with "--args".
Fd arguments_pipe(const std::vector<std::string>& args) {
  std::string data;
  for (const auto& a : args) {
    data += a;
    data.push_back('\0');
  }
  return pipe_holding(data, "arguments");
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

}  // namespace

namespace {

// The run's mounts with the layers of its layered trees made, and the overlays its own mount
// namespace mounts for them; planned again without layers when one cannot be made.
std::vector<Mount> mounts_of(const SandboxRun& run, std::vector<Overlay>& overlays) {
  std::vector<Mount> mounts = plan_mounts(run);
  if (lay_over(mounts, overlays)) return mounts;
  layers_failed();
  return plan_mounts(run);
}

}  // namespace

std::vector<std::string> bwrap_arguments(const SandboxRun& run, int info_fd, int block_fd) {
  std::vector<Overlay> overlays;
  return mount_arguments(run, mounts_of(run, overlays), info_fd, block_fd);
}

std::optional<std::size_t> left_out_of(const SandboxRun& run, const std::vector<fs::path>& paths) {
  if (paths.empty()) return std::nullopt;
  const std::vector<Mount> mounts = plan_mounts(run);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::error_code ec;
    const fs::path at = fs::canonical(paths[i], ec);
    if (left_out(mounts, ec ? paths[i] : at)) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> hidden_of(const SandboxRun& run, const std::vector<fs::path>& paths) {
  if (paths.empty()) return std::nullopt;
  const std::vector<Mount> mounts = plan_mounts(run);
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (hidden_by(mounts, paths[i])) return i;
  return std::nullopt;
}

namespace {

// Writes one byte to `fd` when a run is asked to stop, which wakes its waits.
struct WakeOnStop {
  int fd;
  void operator()() const {
    char c = 1;
    ssize_t n = ::write(fd, &c, 1);
    (void)n;
  }
};

// One run of a command, step by step: what it holds from one step to the next, let go of in the
// reverse of the order below when it ends (the command and slirp4netns killed and reaped before
// the control group that held them goes).
class OneRun {
 public:
  OneRun(const SandboxRun& run, Clock::time_point until, std::vector<fs::path>& planned)
      : run_(run), until_(until), planned_(planned), now_(run.clock), confined_(run.confinement != Confinement::none),
        net_(confined_ && run.network) {}

  // The steps, in this order. `connect_network` (for a run with a network) and `read_to_end` answer
  // false when the run was stopped or met its deadline, with `result_` what it had come to.
  void open_pipes();
  void start_group();
  void plan_command();
  void bound();
  void start();
  bool with_network() const { return net_; }
  bool connect_network();
  bool read_to_end();
  SandboxResult settle();
  SandboxResult result() { return std::move(result_); }

 private:
  bool ended_early();
  std::string words_at_end();
  SandboxError network_failed(SandboxError fallback);
  bool start_slirp(pid_t inner);
  bool close_all_but_public();
  void watch_scope();

  const SandboxRun& run_;
  const Clock::time_point until_;
  std::vector<fs::path>& planned_;
  const SandboxClock& now_;
  const bool confined_;
  const bool net_;

  Fd null_, out_r_, out_w_, err_r_, err_w_, wake_r_, wake_w_;
  Fd info_r_, info_w_, block_mine_, block_theirs_, started_r_, started_w_;
  std::future<std::unique_ptr<RunGroup>> making_;
  std::vector<std::string> argv_;
  Fd args_r_, filter_r_;
  std::vector<Overlay> overlays_;
  std::unique_ptr<RunGroup> group_;
  std::string scope_;
  ProcessLimits limits_;
  std::optional<MapFilters> maps_;
  // Answers the command's shared mappings until the command and all it started are gone.
  std::unique_ptr<MapGuard> guard_;
  Child child_;
  std::optional<std::stop_callback<WakeOnStop>> on_stop_;
  SandboxResult result_;
  Child slirp_;
  Fd slirp_exit_w_;
  std::optional<RunNetwork> network_;
  std::optional<AddressWatch> watch_;
  Fd scope_events_;
  Clock::time_point scope_search_until_;
};

// The null device the children read, the pipes of the command's output and of the wake-up on a
// stop; for a confined run the one through which the command says it started, and for one with a
// network bubblewrap's report of its first process and the socket that holds it until the network
// is up.
void OneRun::open_pipes() {
  null_ = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_.get() < 0) {
    int e = errno;
    throw SandboxError("cannot open /dev/null: " + os_text(e), e);
  }
  std::tie(out_r_, out_w_) = make_pipe();
  std::tie(err_r_, err_w_) = make_pipe();
  std::tie(wake_r_, wake_w_) = make_pipe();
  if (confined_) std::tie(started_r_, started_w_) = make_pipe();
  if (net_) {
    std::tie(info_r_, info_w_) = make_pipe();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      int e = errno;
      throw SandboxError("cannot make a socket pair: " + os_text(e), e);
    }
    block_mine_ = Fd(sv[0]);
    block_theirs_ = Fd(sv[1]);
  }
}

// The whole command's processes and memory go into a control group where one can be made (as root,
// for whom the kernel's process bound does not hold), else into a systemd user scope where the
// user's manager can hold them (`bound`); the per-process bounds are set in any case. The group is
// made on a thread of its own while the mounts are planned: neither needs the other.
void OneRun::start_group() {
  if (confined_ && ::geteuid() == 0)
    making_ = std::async(std::launch::async, [memory = run_.memory] { return RunGroup::make(kMaxProcesses, memory); });
}

// The command line: bubblewrap with the run's mounts, planned now (a path that goes away after this
// is made again by bubblewrap as an empty mount point), the key store's filter and the command after
// the shell that bounds it; the command alone for a run that is not confined.
void OneRun::plan_command() {
  if (!confined_) {
    argv_.insert(argv_.end(), run_.argv.begin(), run_.argv.end());
    return;
  }
  argv_.push_back(run_.bwrap.native());
  const std::vector<Mount> mounts = mounts_of(run_, overlays_);
  std::error_code ec;
  // Every path but a writable folder was found when planned.
  for (const Mount& m : mounts)
    if (m.kind != MountKind::writable || fs::exists(fs::symlink_status(m.path, ec))) planned_.push_back(m.path);
  // Given through a pipe read once, after the started descriptor, so that the run's view of its
  // first process's command line names none of the paths it was given.
  args_r_ = arguments_pipe(mount_arguments(run_, mounts, net_ ? 3 : -1, net_ ? 4 : -1));
  // The kernel's key store is closed to the command: the keys of the session this program runs
  // in, and the account's own keyring, which a process of the account reaches by its number
  // from any user namespace.
  filter_r_ = pipe_holding(key_calls_filter(), "filters");
  // A served folder's files are mapped shared only where that cannot part from the person's view of
  // them (`shared_maps`).
  if (!run_.served.empty()) maps_.emplace();
  add(argv_, {"--seccomp", std::to_string(net_ ? 7 : 5), "--args", std::to_string(net_ ? 6 : 4), "--"});
  // The descriptor after bubblewrap's own, through which the command says it started.
  const auto limited = announced(run_.argv, net_ ? 5 : 3);
  argv_.insert(argv_.end(), limited.begin(), limited.end());
}

// The bounds the command runs within: the control group once made, else a user scope that
// systemd-run puts the command in, and the limits of each process.
void OneRun::bound() {
  if (making_.valid()) group_ = making_.get();
  if (confined_ && !(group_ && group_->holds_memory()) && user_scope_available()) scope_ = new_scope_unit();
  if (!scope_.empty()) {
    const std::vector<std::string> prefix = user_scope_prefix(scope_, kMaxProcesses, run_.memory);
    argv_.insert(argv_.begin(), prefix.begin(), prefix.end());
  }
  // The limits of each process, set on the first one (bubblewrap, or systemd-run before it), which
  // every process of the command inherits: the data memory of a confined one, and the size of a file.
  if (confined_) limits_.data = run_.memory;
  limits_.file_size = run_.file_size;
}

// Starts the first process (bubblewrap, or systemd-run before it, or the command itself), lets go of
// the ends that are the child's, and watches it and the run's stop.
void OneRun::start() {
  // bubblewrap clears the command's environment and sets the one given through its arguments, so
  // its own is empty (the run reads it as its first process's); systemd-run needs the way to the
  // user manager.
  std::vector<std::string> env;
  if (!confined_)
    for (const auto& [k, v] : run_.env) env.push_back(k + "=" + v);
  if (!scope_.empty())
    for (auto& e : user_scope_env()) env.push_back(std::move(e));
  std::vector<int> extra_fds;
  if (net_) extra_fds = {info_w_.get(), block_theirs_.get()};
  if (confined_) extra_fds.push_back(started_w_.get());
  if (confined_) extra_fds.push_back(args_r_.get());
  if (confined_) extra_fds.push_back(filter_r_.get());

  try {
    // A confined command starts in a session keyring of its own, empty.
    child_.pid = spawn(argv_, env, run_.folder, null_.get(), out_w_.get(), err_w_.get(), extra_fds, false,
                       group_ ? group_->procs() : std::vector<int>{}, confined_, overlays_, limits_,
                       maps_ ? &*maps_ : nullptr);
  } catch (const SandboxError& e) {
    if (confined_ && e.os_error() == ENOENT && std::string(e.what()).starts_with("cannot start"))
      throw SandboxError("the sandbox cannot run: bubblewrap (" + run_.bwrap.native() + ") is not installed", ENOENT);
    throw;
  }
  out_w_.reset();
  err_w_.reset();
  args_r_.reset();
  filter_r_.reset();
  info_w_.reset();
  block_theirs_.reset();
  started_w_.reset();
  if (maps_) {
    // None where the child set the filter that refuses every shared mapping of a file.
    if (Fd listener = maps_->take_listener(); listener.get() >= 0)
      guard_ = std::make_unique<MapGuard>(std::move(listener));
    maps_.reset();
  }
  child_.pidfd = Fd(pidfd_open(child_.pid));
  if (child_.pidfd.get() < 0) {
    int e = errno;
    throw SandboxError("cannot watch a process: " + os_text(e), e);
  }
  on_stop_.emplace(run_.stop, WakeOnStop{wake_w_.get()});
}

// Whether the run was stopped or met its deadline, which the result then says.
bool OneRun::ended_early() {
  if (run_.stop.stop_requested()) result_.stopped = true;
  else if (now_() >= until_) result_.timed_out = true;
  return result_.stopped || result_.timed_out;
}

// What bubblewrap said once it is ended (it may have ended by itself already); its complaint is
// written before it ends, so it is all there however late this is read.
std::string OneRun::words_at_end() {
  child_.kill_group();
  child_.reap();
  return read_rest(err_r_.get(), now_, std::min(until_, now_() + std::chrono::seconds(1)));
}

// The network's set-up failed: when bubblewrap had given up first (its sandbox, and the namespace
// slirp4netns was to join, gone), its own words say why; else `fallback` does.
SandboxError OneRun::network_failed(SandboxError fallback) {
  const std::string words = words_at_end();
  return words.starts_with("bwrap: ") ? refused(words) : fallback;
}

// The run's network, made while bubblewrap holds the command back: the namespace it made joined,
// slirp4netns started in it, and everything but the public internet closed; then the command goes.
bool OneRun::connect_network() {
  auto inner = read_child_pid(info_r_.get(), wake_r_.get(), now_, until_);
  if (!inner) {
    if (ended_early()) return false;
    // bubblewrap ended before making its namespaces: its own words say why.
    throw refused(words_at_end());
  }
  // The run's network namespace, held from now on, and the user namespace that owns it.
  try {
    network_ = RunNetwork::of(*inner);
  } catch (const SandboxError& e) {
    if (ended_early()) return false;
    throw network_failed(e);
  }
  if (!start_slirp(*inner)) return false;
  if (!close_all_but_public()) return false;
  char go = 1;
  if (::send(block_mine_.get(), &go, 1, MSG_NOSIGNAL) != 1) {
    int e = errno;
    throw network_failed(SandboxError("the sandbox could not start: " + os_text(e), e));
  }
  return true;
}

// slirp4netns for the network namespace of the sandbox's first process `inner`, waited for until it
// says the network is up.
bool OneRun::start_slirp(pid_t inner) {
  auto [ready_r, ready_w] = make_pipe();
  auto [exit_r, exit_w] = make_pipe();
  std::vector<std::string> sargv = {run_.slirp4netns.native(), "--configure", "--mtu=65520", "--disable-host-loopback",
                                    "--ready-fd=3", "--exit-fd=4"};
  std::vector<int> sfds = {ready_w.get(), exit_r.get()};
  // slirp4netns joins the owner of the network namespace, given as its descriptor 5, rather than
  // the user namespace the first process is in at that moment, which may already be the
  // command's (see `RunNetwork::of`), where no device can be made.
  if (network_->owner() >= 0) {
    sargv.push_back("--userns-path=/proc/self/fd/5");
    sfds.push_back(network_->owner());
  }
  sargv.push_back(std::to_string(inner));
  sargv.push_back("tap0");
  Fd devnull_w(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  try {
    slirp_.pid = spawn(sargv, {}, "/", null_.get(), devnull_w.get(), devnull_w.get(), sfds);
  } catch (const SandboxError& e) {
    throw SandboxError("the command's network could not be set up: " + std::string(e.what()), e.os_error());
  }
  ready_w.reset();
  exit_r.reset();
  slirp_exit_w_ = std::move(exit_w);
  if (!wait_ready(ready_r.get(), wake_r_.get(), now_, until_)) {
    if (ended_early()) return false;
    throw network_failed(SandboxError("the command's network could not be set up"));
  }
  return true;
}

// Everything but the public internet is closed before the command starts, by the filter and by
// routes, this machine's own addresses too; one it gains later is closed as it comes, watched from
// before the ones it has are read. Where the filter cannot be set the run goes without the network
// (`run_sandboxed`).
bool OneRun::close_all_but_public() {
  try {
    watch_ = AddressWatch::open();
    network_->close_from_the_start(own_addresses());
  } catch (const NoFilter&) {
    if (ended_early()) return false;
    const std::string words = words_at_end();
    if (words.starts_with("bwrap: ")) throw refused(words);
    throw;
  } catch (const SandboxError& e) {
    if (ended_early()) return false;
    throw network_failed(e);
  }
  return true;
}

// A user scope's count of out-of-memory kills, watched from the moment the command is in it: the
// scope goes as soon as the command has ended.
void OneRun::watch_scope() {
  if (scope_.empty()) return;
  if (scope_events_.get() < 0 && now_() < scope_search_until_)
    if (auto counter = scope_oom_counter(child_.pid, scope_))
      scope_events_ = Fd(::open(counter->c_str(), O_RDONLY | O_CLOEXEC));
  if (scope_events_.get() >= 0 && oom_kills(scope_events_.get()) > 0) result_.memory_met = true;
}

// Reads both streams until the command ends, then what it left in them; closes each address this
// machine gains meanwhile. False, the command killed, when it was stopped or met its deadline first.
bool OneRun::read_to_end() {
  scope_search_until_ = now_() + std::chrono::seconds(10);
  bool out_open = true, err_open = true, exited = false;
  Clock::time_point drain_until = until_;
  while (out_open || err_open || !exited) {
    if (exited ? (run_.stop.stop_requested() || now_() >= drain_until) : ended_early()) break;
    pollfd p[6];
    int n = 0;
    int io = -1, ie = -1, ic = -1, iw = -1, is = -1, ia = -1;
    if (out_open) p[io = n++] = {out_r_.get(), POLLIN, 0};
    if (err_open) p[ie = n++] = {err_r_.get(), POLLIN, 0};
    if (!exited) p[ic = n++] = {child_.pidfd.get(), POLLIN, 0};
    p[iw = n++] = {wake_r_.get(), POLLIN, 0};
    if (!exited && scope_events_.get() >= 0) p[is = n++] = {scope_events_.get(), POLLPRI, 0};
    if (!exited && watch_) p[ia = n++] = {watch_->fd(), POLLIN, 0};
    int wait = poll_ms(now_, exited ? drain_until : until_);
    // Until the command is found in its scope, it is looked for every few milliseconds.
    if (!scope_.empty() && scope_events_.get() < 0 && !exited && now_() < scope_search_until_)
      wait = std::min(wait, 20);
    int r = ::poll(p, static_cast<nfds_t>(n), wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!exited && (is >= 0 ? p[is].revents != 0 : scope_events_.get() < 0)) watch_scope();
    // An address this machine gained; a failure to close it ends the command (`child_` kills it).
    // Never `NoFilter`, which would run a started command again.
    if (ia >= 0 && p[ia].revents) network_->close(watch_->gained());
    if (io >= 0 && p[io].revents && !drain(out_r_.get(), result_.out, result_.out_dropped, run_.max_output))
      out_open = false;
    if (ie >= 0 && p[ie].revents && !drain(err_r_.get(), result_.err, result_.err_dropped, run_.max_output))
      err_open = false;
    if (ic >= 0 && p[ic].revents) {
      // Whatever the command left running goes with it; the group cannot be reused while the
      // leader is not yet reaped.
      child_.kill_group();
      child_.reap();
      exited = true;
      // A descendant that left the group may still hold the streams; wait a moment, no more.
      drain_until = std::min(until_, now_() + std::chrono::seconds(1));
    }
  }
  if (!exited) {
    child_.kill_group();
    child_.reap();
  }
  return exited;
}

// The ended command's result: its exit code, or the failure of a start that bubblewrap or
// systemd-run gave up (told unless the command had started and said it itself), and whether its
// memory bound was met.
SandboxResult OneRun::settle() {
  int st = child_.status;
  result_.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  const bool started = confined_ && announced_yet(started_r_.get());
  if (confined_ && !started && result_.code == 1 && result_.err.starts_with("bwrap: ")) throw refused(result_.err);
  if (confined_ && !started && result_.err.starts_with(kProcessesUnbounded)) throw refused(result_.err);
  if (!scope_.empty() && !started && result_.code != 0 && result_.err.starts_with("Failed to "))
    throw SandboxError("the sandbox could not start: " + first_line(result_.err));
  result_.memory_whole = (group_ && group_->holds_memory()) || !scope_.empty();
  if (guard_) result_.shared_maps = guard_->refused();
  watch_scope();
  if (group_ && group_->memory_met()) result_.memory_met = true;
  return std::move(result_);
}

// One run of a command. A confined one plans its mounts just before bubblewrap starts (a path that
// goes away after that is made again by bubblewrap as an empty mount point) and keeps in `planned`
// the paths it mounts that were there.
SandboxResult run_once(const SandboxRun& run, Clock::time_point until, std::vector<fs::path>& planned) {
  OneRun one(run, until, planned);
  one.open_pipes();
  one.start_group();
  one.plan_command();
  one.bound();
  one.start();
  if (one.with_network() && !one.connect_network()) return one.result();
  if (!one.read_to_end()) return one.result();
  return one.settle();
}

}  // namespace

namespace {

// The confined run, started again while bubblewrap gives up for a reason that passes.
SandboxResult run_confined(const SandboxRun& run, Clock::time_point until) {
  std::vector<fs::path> planned;  // the paths mounted that were there when planned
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
      // This machine mounts no overlay of a system tree (a kernel without overlayfs): the next plan
      // goes without layers, as every later one does.
      const bool layers_refused = what.starts_with(kOverlaysRefused);
      if (layers_refused) layers_failed();
      if (attempt >= kStartAttempts || !(loopback_taken || vanished || layers_refused)) throw;
    }
  }
}

}  // namespace

namespace {

// The confined run without the network it asked for, and `why`.
SandboxResult run_without_network(const SandboxRun& run, Clock::time_point until, std::string why) {
  SandboxRun without = run;
  without.network = false;
  SandboxResult res = run_confined(without, until);
  res.no_network = std::move(why);
  return res;
}

}  // namespace

SandboxResult run_sandboxed(const SandboxRun& run) {
  if (run.argv.empty()) throw SandboxError("there is no command to run");
  const auto until = run.clock() + run.deadline;
  if (run.confinement == Confinement::none) {
    std::vector<fs::path> planned;
    return run_once(run, until, planned);
  }
  if (!run.network) return run_confined(run, until);
  // No network device for this account: slirp4netns would fail every time. The command runs
  // without a network, which gives it less than it asked for, never more.
  if (auto why = network_unavailable(run.tun)) return run_without_network(run, until, std::move(*why));
  try {
    return run_confined(run, until);
  } catch (const NoFilter& e) {
    // Nor where its filter cannot be set: never an unfiltered network. The command had not started.
    return run_without_network(run, until, e.why());
  }
}

}  // namespace tolvet::platform
