#include "confine/spawn.hpp"

#include "confine/keys.hpp"
#include "confine/shared_maps.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace tolvet::platform {

namespace fs = std::filesystem;

std::string os_text(int e) { return std::generic_category().message(e); }

std::pair<Fd, Fd> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    int e = errno;
    throw SandboxError("cannot make a pipe: " + os_text(e), e);
  }
  return {Fd(p[0]), Fd(p[1])};
}

namespace {

// What a child reports through its error pipe when it fails before running the program.
struct ChildFailure {
  // 1: changing to the folder, 2: starting the program, 3: arranging descriptors, 4: the keyring,
  // 5: the overlays, 6: the limits, 7: the filter of shared mappings
  int stage;
  int error;
};

}  // namespace

namespace {

// What the child needs, prepared by the parent: the child shares the parent's memory until it runs
// the program, so it makes nothing itself.
struct ChildPlan {
  char** args;
  char** envp;
  const char* dir;
  int report;
  int std_src[3];
  const std::vector<int>* extra;
  bool die_with_parent;
  const std::vector<int>* join_groups;
  bool own_keyring;
  const std::vector<Overlay>* overlays;
  const ProcessLimits* limits;
  const MapFilters* maps;
  bool own_session;
};

// The child's side, up to running the program. Only async-signal-safe calls: it runs on a stack of
// its own in the parent's memory, the parent held until it runs the program or ends.
int child_main(void* arg) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);
  int report = plan.report;
  const auto fail = [&report](int stage) {
    ChildFailure f{stage, errno};
    ssize_t w = ::write(report, &f, sizeof f);
    (void)w;
    ::_exit(127);
  };
  // Every signal is held until the parent's handlers are gone from this process.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!plan.own_session || ::setsid() < 0) ::setpgid(0, 0);
  for (int g : *plan.join_groups)
    if (::write(g, "0", 1) != 1) fail(3);
  if (plan.die_with_parent && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(3);
  if (plan.own_keyring)
    if (const int e = join_new_session_keyring(); e != 0) {
      errno = e;
      fail(4);
    }
  if (!plan.overlays->empty()) {
    // Nothing mounted here reaches the machine's own mount namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) fail(5);
    for (const Overlay& o : *plan.overlays)
      if (::mount("overlay", o.view.c_str(), "overlay", MS_RDONLY | MS_NOSUID | MS_NODEV, o.options.c_str()) != 0)
        fail(5);
  }
  // Set while every descriptor is where the parent had it: the filter's listener goes over one of them.
  if (plan.maps)
    if (const int e = plan.maps->install(); e != 0) {
      errno = e;
      fail(7);
    }
  // Lift every descriptor we pass above the ones we assign, then put each in its place.
  const std::vector<int>& extra = *plan.extra;
  int n = static_cast<int>(extra.size());
  if (n > 16) fail(3);
  int base = 3 + n + 1;
  int lifted_std[3];
  int lifted_extra[16];
  for (int i = 0; i < 3; ++i)
    if ((lifted_std[i] = ::fcntl(plan.std_src[i], F_DUPFD, base)) < 0) fail(3);
  for (int i = 0; i < n; ++i)
    if ((lifted_extra[i] = ::fcntl(extra[static_cast<std::size_t>(i)], F_DUPFD, base)) < 0) fail(3);
  int lifted_report = ::fcntl(report, F_DUPFD_CLOEXEC, base);
  if (lifted_report < 0) fail(3);
  for (int i = 0; i < 3; ++i)
    if (::dup2(lifted_std[i], i) < 0) fail(3);
  for (int i = 0; i < n; ++i)
    if (::dup2(lifted_extra[i], 3 + i) < 0) fail(3);
  if (::dup2(lifted_report, 3 + n) < 0 || ::fcntl(3 + n, F_SETFD, FD_CLOEXEC) < 0) fail(3);
  report = 3 + n;
  if (::syscall(SYS_close_range, 3 + n + 1, ~0U, 0) != 0)
    for (int fd = 3 + n + 1; fd < 4096; ++fd) ::close(fd);
  if (::chdir(plan.dir) != 0) fail(1);
  // Last: until the program runs, this process uses the parent's memory, which a data limit would
  // judge it by.
  const auto limit = [&fail](int resource, const std::optional<std::uint64_t>& v) {
    if (!v) return;
    const rlimit l{static_cast<rlim_t>(*v), static_cast<rlim_t>(*v)};
    if (::setrlimit(resource, &l) != 0) fail(6);
  };
  limit(RLIMIT_DATA, plan.limits->data);
  limit(RLIMIT_FSIZE, plan.limits->file_size);
  ::execve(plan.args[0], plan.args, plan.envp);
  fail(2);
  return 127;
}

// The child's stack: it runs on it until the program replaces it.
constexpr std::size_t kChildStack = 256 * 1024;

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& folder,
            int in, int out, int err, const std::vector<int>& extra, bool die_with_parent,
            const std::vector<int>& join_groups, bool own_keyring, const std::vector<Overlay>& overlays,
            const ProcessLimits& limits, const MapFilters* maps, bool own_session) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string dir = folder.native();
  auto [report_r, report_w] = make_pipe();
  const ChildPlan plan{args.data(),      envp.data(), dir.c_str(), report_w.get(), {in, out, err},
                       &extra,           die_with_parent, &join_groups, own_keyring, &overlays, &limits,
                       maps,             own_session};

  // Started as vfork starts one, sharing this process's memory rather than copying its page tables,
  // which costs a large process more than the rest of the start; held here until it runs the
  // program or fails.
  std::unique_ptr<char[]> stack(new char[kChildStack]);
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pid_t pid = ::clone(child_main, stack.get() + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                      const_cast<ChildPlan*>(&plan));
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) {
    int e = clone_error;
    throw SandboxError("cannot start a process: " + os_text(e), e);
  }
  ::setpgid(pid, pid);  // also done by the child; whichever comes first
  report_w.reset();
  ChildFailure f{};
  ssize_t got;
  do {
    got = ::read(report_r.get(), &f, sizeof f);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof f)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (f.stage == 1) throw SandboxError(os_text(f.error), f.error);
    if (f.stage == 2) throw SandboxError("cannot start " + argv[0] + ": " + os_text(f.error), f.error);
    if (f.stage == 4) throw SandboxError("cannot give a process a keyring of its own: " + os_text(f.error), f.error);
    if (f.stage == 5) throw SandboxError(std::string(kOverlaysRefused) + os_text(f.error), f.error);
    if (f.stage == 6) throw SandboxError("cannot set a process's limits: " + os_text(f.error), f.error);
    if (f.stage == 7)
      throw SandboxError("cannot keep a process's shared mappings from served files: " + os_text(f.error), f.error);
    throw SandboxError("cannot start a process: " + os_text(f.error), f.error);
  }
  return pid;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void close_on_exec_above_standard() { ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC); }

}  // namespace tolvet::platform
