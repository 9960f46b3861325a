#include "cloud/tunnel.hpp"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvet::cloud {

namespace fs = std::filesystem;

std::atomic<std::uint32_t> TUNNEL_PID{0};

void kill_tunnel_now() {
  const std::uint32_t pid = TUNNEL_PID.exchange(0);
  if (pid != 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
}

bool TunnelSetup::wait_for(std::chrono::seconds delay, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, delay, [] { return false; }) && !stop.stop_requested();
}

void TunnelSetup::say_to_stderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::vector<std::string> tunnel_command(const fs::path& program, const fs::path& pid_file) {
  return {program.string(), "tunnel", "--no-autoupdate", "--pidfile", pid_file.string(), "run"};
}

std::vector<std::string> tunnel_environment(const Secret& token) {
  static constexpr const char* kAllowed[] = {"HOME",   "USER",          "LOGNAME",      "PATH",
                                             "LANG",   "LC_ALL",        "TZ",           "TMPDIR",
                                             "SSL_CERT_FILE", "SSL_CERT_DIR"};
  std::vector<std::string> env;
  for (const char* name : kAllowed)
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  env.push_back("TUNNEL_TOKEN=" + token.expose());
  return env;
}

std::chrono::seconds next_delay(std::chrono::seconds delay) { return std::min(delay * 2, kLongestDelay); }

namespace {

// The log folder (0700) and "tunnel.log" in it (0600), opened for appending; -1 when it cannot be.
int open_log(const fs::path& dir) {
  std::error_code ec;
  if (!dir.parent_path().empty()) fs::create_directories(dir.parent_path(), ec);
  ::mkdir(dir.c_str(), 0700);
  return ::open((dir / "tunnel.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void wipe_all(std::vector<std::string>& strings) {
  for (auto& s : strings) OPENSSL_cleanse(s.data(), s.size());
}

// Starts the child in its own process group with its output on `out` (or nowhere); the error
// number when it cannot be started.
int spawn_child(const std::vector<std::string>& args, std::vector<std::string> env, int out, pid_t& pid) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  int sink = out;
  if (sink < 0) sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (sink >= 0) {
    posix_spawn_file_actions_adddup2(&actions, sink, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, sink, STDERR_FILENO);
  }
  // Nothing else of this process reaches the tunnel, whether or not it is marked close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int err = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (sink >= 0 && sink != out) ::close(sink);
  wipe_all(env);
  return err;
}

// Waits for the child to end or the stop to come; true when the stop came first, in which case the
// child has been killed. Either way the child and whatever is left of its group are gone and
// reaped when this returns.
bool supervise(pid_t pid, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ended = false;
  // Waits without reaping, so the id stays the child's until it is reaped below.
  std::thread waiter([&] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  });
  bool stopped = false;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [&] { return ended; });
    stopped = !ended;
  }
  if (stopped) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  waiter.join();
  // What the child started in its group goes with it.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return stopped;
}

}  // namespace

void run_tunnel(const TunnelSetup& setup, std::stop_token stop) {
  auto delay = kFirstDelay;
  while (!stop.stop_requested()) {
    auto program = setup.find ? setup.find() : std::nullopt;
    if (!program) {
      setup.say("[tunnel] cloudflared not found");
      return;
    }
    int log = open_log(setup.log_dir);
    const auto started = setup.now();
    pid_t pid = 0;
    int err = spawn_child(tunnel_command(*program, setup.pid_file), tunnel_environment(setup.token), log, pid);
    if (log >= 0) ::close(log);
    if (err != 0) {
      setup.say(std::string("[tunnel] couldn't start cloudflared: ") + std::strerror(err));
    } else {
      TUNNEL_PID.store(static_cast<std::uint32_t>(pid));
      bool stopped = supervise(pid, stop);
      std::uint32_t mine = static_cast<std::uint32_t>(pid);
      TUNNEL_PID.compare_exchange_strong(mine, 0);
      if (stopped) return;
    }
    if (setup.now() - started > kLongRun) delay = kFirstDelay;
    if (!setup.wait(delay, stop)) return;
    delay = next_delay(delay);
  }
}

void TunnelSlot::start(TunnelSetup setup) {
  std::lock_guard lock(mu_);
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  task_ = std::jthread([setup = std::move(setup)](std::stop_token stop) { run_tunnel(setup, stop); });
}

void TunnelSlot::stop() {
  std::jthread old;
  {
    std::lock_guard lock(mu_);
    old = std::move(task_);
  }
  if (old.joinable()) {
    old.request_stop();
    old.join();
  }
}

bool TunnelSlot::occupied() const {
  std::lock_guard lock(mu_);
  return task_.joinable();
}

}  // namespace tolvet::cloud
