#pragma once

// The fake coding-agent program (core/tests/support/fake_cli) installed for one test: a folder of
// its own holding it as `claude`, `codex` and `gemini`, first on PATH for the life of the object,
// with the `TOLVET_*` program variables cleared. The test writes the scenario and reads the log.

#include "temp_home.hpp"
#include "patience.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvet::testing {

// One step of the fake program's scenario: {what: value}.
inline nlohmann::json step(const std::string& what, const nlohmann::json& value) {
  nlohmann::json s = nlohmann::json::object();
  s[what] = value;
  return s;
}

// True once process `pid` has ended (waits for it at most the tests' patience).
inline bool ends(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(kPatience.count()));
  ::close(fd);
  return r == 1;
}

class FakeCli {
 public:
  FakeCli()
      : path_("PATH", dir_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")),
        claude_("TOLVET_CLAUDE", std::nullopt),
        codex_("TOLVET_CODEX", std::nullopt),
        gemini_("TOLVET_GEMINI", std::nullopt) {
    for (const char* name : {"claude", "codex", "gemini"})
      std::filesystem::copy_file(TOLVET_FAKE_CLI, dir_.path() / name);
  }

  const std::filesystem::path& folder() const { return dir_.path(); }
  std::filesystem::path program(const std::string& name) const { return dir_.path() / name; }

  // The steps the program plays next time (see the program's own comment).
  void scenario(const nlohmann::json& steps) {
    doc_["steps"] = steps;
    write_file(dir_.path() / "scenario.json", doc_.dump());
  }
  // Installs the fake program under one more name (npm, brew, x-terminal-emulator) or removes one.
  void add(const std::string& name) {
    std::filesystem::copy_file(TOLVET_FAKE_CLI, dir_.path() / name,
                               std::filesystem::copy_options::overwrite_existing);
  }
  void remove(const std::string& name) { std::filesystem::remove(dir_.path() / name); }
  // Waits (at most the tests' patience) until the file `name` appears beside the program; true
  // when it did.
  bool wait_for(const std::string& name) const {
    const auto file = dir_.path() / name;
    int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) return false;
    ::inotify_add_watch(fd, dir_.path().c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
    bool there = false;
    for (int i = 0; i < 1000 && !(there = std::filesystem::exists(file)); ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kPatience.count())) != 1) break;
      char buf[4096];
      [[maybe_unused]] ssize_t n = ::read(fd, buf, sizeof buf);
    }
    ::close(fd);
    return there;
  }
  // The steps played instead when the program's first two arguments joined by a space ("auth
  // status", "login status") or its first argument ("login", "--help") are `arg`.
  void scenario_for(const std::string& arg, const nlohmann::json& steps) {
    doc_["by_arg"][arg] = steps;
    write_file(dir_.path() / "scenario.json", doc_.dump());
  }
  // How many times the program was started with `arg` as its scenario key.
  int runs_for(const std::string& arg) const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_.path() / ("runs-" + arg + ".txt"), ec)) return 0;
    const std::string text = file("runs-" + arg + ".txt");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  // What the program wrote beside itself: "log.json", a saved MCP answer, "grandchild.pid", ...
  std::string file(const std::string& name) const { return read_file(dir_.path() / name); }
  nlohmann::json log() const { return nlohmann::json::parse(file("log.json")); }

 private:
  TempDir dir_;
  nlohmann::json doc_ = nlohmann::json::object();
  ScopedEnv path_, claude_, codex_, gemini_;
};

}  // namespace tolvet::testing
