/*
 * Starts a program with pipes on its output streams, and on its input where asked, and sees that
 * its process group ends with it. Both ways of waiting look at the ended leader without reaping
 * it, then share one last step that kills the group, reaps the leader and keeps its code. From
 * then on the pid is neither signalled nor waited for again.
 */
#include "confine/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvet::platform {

namespace {

// The copies of the environment made for one start; wiped when dropped, as they may hold a token.
struct EnvCopy {
  std::vector<std::string> entries;
  ~EnvCopy() {
    // The strings are freed right after, so a plain memset could be optimized away.
    for (auto& e : entries) ::explicit_bzero(e.data(), e.size());
  }
};

}  // namespace

Process Process::start(const ProcessSpec& spec) {
  if (spec.argv.empty()) throw SandboxError("there is no program to run");
  Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null.get() < 0) {
    int e = errno;
    throw SandboxError("cannot open /dev/null: " + os_text(e), e);
  }
  auto [out_r, out_w] = make_pipe();
  auto [err_r, err_w] = make_pipe();
  Fd in_r, in_w;
  if (spec.input) std::tie(in_r, in_w) = make_pipe();
  EnvCopy env_copy;
  std::vector<std::string>& env = env_copy.entries;
  env.reserve(spec.env.size());
  for (const auto& [k, v] : spec.env) env.push_back(k + "=" + v);

  Process p;
  // The ends handed to the child are closed here when `start` returns; were they kept open, the
  // output pipes would never reach end of file.
  p.pid_ = spawn(spec.argv, env, spec.folder, spec.input ? in_r.get() : null.get(), out_w.get(), err_w.get(), {},
                 true, {}, false, {}, {}, nullptr, spec.own_session);
  // Set only once `spawn` has given a pid, so that until then dropping `p` signals and waits for
  // nothing.
  p.reaped_ = false;
  p.out_ = std::move(out_r);
  p.err_ = std::move(err_r);
  p.in_ = std::move(in_w);
  p.pidfd_ = Fd(pidfd_open(p.pid_));
  if (p.pidfd_.get() < 0) {
    int e = errno;
    throw SandboxError("cannot watch a process: " + os_text(e), e);  // `p` kills and reaps it
  }
  return p;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      in_(std::move(other.in_)),
      pidfd_(std::move(other.pidfd_)),
      reaped_(std::exchange(other.reaped_, true)),
      code_(other.code_) {}

// The child held so far is killed and reaped first, as its pid is about to be overwritten.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    kill();
    wait();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    in_ = std::move(other.in_);
    pidfd_ = std::move(other.pidfd_);
    reaped_ = std::exchange(other.reaped_, true);
    code_ = other.code_;
  }
  return *this;
}

Process::~Process() {
  kill();
  wait();
}

void Process::kill() {
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

int Process::wait() {
  if (pid_ <= 0 || reaped_) return code_;
  // The leader is left unreaped until the group is killed, so its group id cannot be reused.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return finish();
}

std::optional<int> Process::try_wait() {
  if (pid_ <= 0 || reaped_) return code_;
  siginfo_t info{};
  info.si_pid = 0;
  // waitid also returns 0 when nothing has ended yet; `si_pid` still 0 tells that case apart.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0)
    return std::nullopt;
  return finish();
}

int Process::finish() {
  // Whatever the program left running in its group goes with it.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  // Exit status 3 gives 3; death by a signal, or a failed waitpid, gives -1.
  code_ = r == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return code_;
}

}  // namespace tolvet::platform
