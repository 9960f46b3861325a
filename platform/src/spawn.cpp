/*
 * Starts a program in a child process with chosen descriptors, groups, keyring and overlays. The
 * child writes the failed step and its errno into a close-on-exec pipe; a successful execve closes
 * that pipe, so the parent's read ends empty and spawn returns the pid, while a full record
 * becomes a SandboxError. The caller is thus held until the program has started or failed to.
 */
#include "spawn.hpp"

#include "sandbox_keys.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
  // 5: the overlays
  int stage;
  int error;
};

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& folder,
            int in, int out, int err, const std::vector<int>& extra, bool die_with_parent,
            const std::vector<int>& join_groups, bool own_keyring, const std::vector<Overlay>& overlays) {
  // Built before the fork, because allocating in the child could hang on a lock another thread
  // held.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string dir = folder.native();
  auto [report_r, report_w] = make_pipe();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    throw SandboxError("cannot start a process: " + os_text(e), e);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on. `report` is where a failure is written.
    int report = report_w.get();
    // Reads errno, so it must come right after the call that failed.
    auto fail = [&](int stage) {
      ChildFailure f{stage, errno};
      ssize_t w = ::write(report, &f, sizeof f);
      (void)w;
      ::_exit(127);
    };
    // Blocked and ignored signals would otherwise carry over through execve into the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    ::setpgid(0, 0);
    // A 0 written to a cgroup.procs file means the writing process, so the child moves itself and
    // whatever it starts later begins in the group.
    for (int g : join_groups)
      if (::write(g, "0", 1) != 1) fail(3);
    // The signal comes when the thread that forked ends, not the whole process, so that thread
    // must live as long as the child should.
    if (die_with_parent && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(3);
    if (own_keyring)
      if (const int e = join_new_session_keyring(); e != 0) {
        errno = e;
        fail(4);
      }
    if (!overlays.empty()) {
      // Nothing mounted here reaches the machine's own mount namespace.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) fail(5);
      for (const Overlay& o : overlays)
        if (::mount("overlay", o.view.c_str(), "overlay", MS_RDONLY | MS_NOSUID | MS_NODEV, o.options.c_str()) != 0)
          fail(5);
    }
    // Lift every descriptor we pass above the ones we assign, then put each in its place.
    int n = static_cast<int>(extra.size());
    if (n > 16) fail(3);
    // With two extras, they go to 3 and 4 and the report to 5, so base is 6 and no lifted copy
    // lies where a dup2 below will write.
    int base = 3 + n + 1;
    int std_src[3] = {in, out, err};
    int lifted_std[3];
    int lifted_extra[16];
    for (int i = 0; i < 3; ++i)
      if ((lifted_std[i] = ::fcntl(std_src[i], F_DUPFD, base)) < 0) fail(3);
    for (int i = 0; i < n; ++i)
      if ((lifted_extra[i] = ::fcntl(extra[i], F_DUPFD, base)) < 0) fail(3);
    int lifted_report = ::fcntl(report, F_DUPFD_CLOEXEC, base);
    if (lifted_report < 0) fail(3);
    for (int i = 0; i < 3; ++i)
      if (::dup2(lifted_std[i], i) < 0) fail(3);
    for (int i = 0; i < n; ++i)
      if (::dup2(lifted_extra[i], 3 + i) < 0) fail(3);
    // dup2 drops the close-on-exec flag; were it not set again, the running program would hold the
    // pipe open and the parent would go on waiting.
    if (::dup2(lifted_report, 3 + n) < 0 || ::fcntl(3 + n, F_SETFD, FD_CLOEXEC) < 0) fail(3);
    report = 3 + n;
    if (::syscall(SYS_close_range, 3 + n + 1, ~0U, 0) != 0)
      for (int fd = 3 + n + 1; fd < 4096; ++fd) ::close(fd);
    // Comes after the overlays, so the folder is entered as they show it.
    if (::chdir(dir.c_str()) != 0) fail(1);
    ::execve(args[0], args.data(), envp.data());
    fail(2);
  }
  ::setpgid(pid, pid);  // also done by the child; whichever comes first
  // With its own write end open, the parent would never see the pipe end.
  report_w.reset();
  ChildFailure f{};
  ssize_t got;
  do {
    got = ::read(report_r.get(), &f, sizeof f);
  } while (got < 0 && errno == EINTR);
  // A failed child is reaped here, as the caller never learns its pid.
  if (got == static_cast<ssize_t>(sizeof f)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (f.stage == 1) throw SandboxError(os_text(f.error), f.error);
    if (f.stage == 2) throw SandboxError("cannot start " + argv[0] + ": " + os_text(f.error), f.error);
    if (f.stage == 4) throw SandboxError("cannot give a process a keyring of its own: " + os_text(f.error), f.error);
    if (f.stage == 5) throw SandboxError(std::string(kOverlaysRefused) + os_text(f.error), f.error);
    throw SandboxError("cannot start a process: " + os_text(f.error), f.error);
  }
  return pid;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Marks the descriptors instead of closing them: this process can go on using them, but a program
// it executes does not inherit them.
void close_on_exec_above_standard() { ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC); }

}  // namespace tolvet::platform
