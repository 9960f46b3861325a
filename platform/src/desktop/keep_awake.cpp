/*
 * Holds off idle sleep by spawning systemd-inhibit around a tail that watches a given process. The
 * lock lasts as long as that tail runs, so it goes away by itself when the process ends, even
 * after a crash.
 */
#include "desktop/keep_awake.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace tolvet::platform {

std::vector<std::string> keep_awake_command(pid_t pid) {
  return {"/usr/bin/systemd-inhibit", "--what=idle",   "--who=Wendle", "--why=Wendle keeps the village awake for your phone",
          "--mode=block",             "/usr/bin/tail", "--pid=" + std::to_string(pid), "-f", "/dev/null"};
}

std::optional<pid_t> keep_awake(pid_t pid) {
  const auto args = keep_awake_command(pid);
  if (access(args[0].c_str(), X_OK) != 0) return std::nullopt;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Only what the inhibitor needs to reach the system bus; never the program's own environment.
  std::vector<std::string> env_store;
  for (const char* name : {"PATH", "LANG", "DBUS_SYSTEM_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
    if (const char* v = std::getenv(name)) env_store.push_back(std::string(name) + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_store is complete, because a growing vector moves its strings
  // and would leave them dangling.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 gives the child a process group of its own, so a Ctrl-C typed at this program's
  // terminal is not sent to it.
  posix_spawnattr_setpgroup(&attr, 0);
  // No descriptor of this program but the standard three reaches the inhibitor.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t child = 0;
  int rc = posix_spawn(&child, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  // Someone must wait for the child or it stays a zombie. As this thread does so, the returned pid
  // may already be reaped by the time the caller uses it.
  std::thread([child] {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return child;
}

}  // namespace tolvet::platform
