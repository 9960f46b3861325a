#include "sandbox/person_shell.hpp"

#include "confine/process.hpp"
#include "desktop/data_home.hpp"
#include "sandbox/view.hpp"

#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

namespace {

// The system's start files and folders the login shells read before the person's own.
constexpr const char* kSystemStartFiles[] = {"/etc/profile",     "/etc/profile.d",   "/etc/bash.bashrc",
                                             "/etc/bashrc",      "/etc/environment", "/etc/zsh/zshenv",
                                             "/etc/zsh/zprofile", "/etc/zsh/zshrc",  "/etc/zshenv",
                                             "/etc/zprofile",    "/etc/zshrc",       "/etc/fish/config.fish"};

// The search path the shell starts from, as login(1) gives it: its start files build on it.
constexpr const char* kLoginPath = "/usr/local/bin:/usr/bin:/bin";

// The most the shell may take, and print.
constexpr std::chrono::seconds kMostTime{5};
constexpr std::size_t kMostSaid = 1u << 20;

// What brackets the values the shell prints, and what ends each: no start file's words are taken
// for them.
constexpr char kBracket = '\037';
constexpr char kEnd = '\036';

// The variables that tell a toolchain's programs where its tree is, where the shell sets them: a
// run's HOME is its own, so that the defaults below the person's home no longer hold there.
constexpr const char* kToolchainVariables[] = {"RUSTUP_HOME", "PYENV_ROOT",  "RBENV_ROOT", "NODENV_ROOT", "NVM_DIR",
                                               "PNPM_HOME",   "BUN_INSTALL", "VOLTA_HOME", "SDKMAN_DIR",  "ASDF_DIR",
                                               "ASDF_DATA_DIR", "GOROOT",    "JAVA_HOME",  "DENO_INSTALL"};

std::string account_field(char* passwd::*field) {
  passwd pw{};
  passwd* found = nullptr;
  std::array<char, 4096> buf{};
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !(found->*field)) return {};
  return found->*field;
}

// The person's login shell, and the words that print the values in it; none for a shell whose words
// are not known here.
struct Shell {
  std::string program;
  std::string words;
};
std::optional<Shell> login_shell() {
  std::string program;
  if (const char* s = std::getenv("SHELL"); s && s[0] == '/') program = s;
  if (program.empty()) program = account_field(&passwd::pw_shell);
  if (program.empty() || program[0] != '/' || ::access(program.c_str(), X_OK) != 0) return std::nullopt;
  const std::string name = fs::path(program).filename().native();
  // The values, bracketed; the interactive shell's history is not written.
  std::string print = "printf '\\037'; printf '%s\\036' \"$PATH\" \"$LANG\"";
  for (const char* v : kToolchainVariables) print += std::string(" \"$") + v + "\"";
  print += "; printf '\\037'";
  if (name == "fish") return Shell{program, print};
  for (const char* posix : {"bash", "zsh", "dash", "ksh", "mksh", "sh"})
    if (name == posix) return Shell{program, "unset HISTFILE; " + print};
  return std::nullopt;
}

// What the answer was asked for: the shell, the home and each start file as it is on the disk.
std::string state_of(const std::string& shell, const fs::path& home) {
  std::string key = shell + '\n' + home.native() + '\n';
  const auto add = [&key](const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      key += "-\n";
      return;
    }
    key += std::to_string(st.st_ino) + ' ' + std::to_string(st.st_size) + ' ' + std::to_string(st.st_mtim.tv_sec) +
           '.' + std::to_string(st.st_mtim.tv_nsec) + '\n';
  };
  for (const char* f : kShellStartFiles) add(home / f);
  for (const char* f : kSystemStartFiles) add(f);
  return key;
}

// What the program `spec` starts prints on its standard output, read to its end; none when it
// cannot be started, does not end within `limit` (its group is killed then) or prints more than
// `most` bytes. Its standard error is read and dropped.
std::optional<std::string> printed(const platform::ProcessSpec& spec, std::chrono::milliseconds limit, std::size_t most) {
  try {
    platform::Process child = platform::Process::start(spec);
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string out;
    char buf[4096];
    while (child.out() >= 0 || child.err() >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fds[2] = {{child.out(), POLLIN, 0}, {child.err(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return std::nullopt;
      for (int k = 0; k < 2; ++k) {
        if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
        if (got > 0) {
          if (k == 0) out.append(buf, static_cast<std::size_t>(got));
          if (out.size() > most) return std::nullopt;
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (k == 0) child.close_out();
        else child.close_err();
      }
    }
    // Both pipes closed: the shell has ended, or left them to what it started, which the end of
    // its group takes with it.
    pollfd done{child.exit_fd(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&done, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    child.wait();
    return out;
  } catch (const std::exception&) {
    return std::nullopt;  // not started
  }
}

PersonShell ask(const Shell& shell, const fs::path& home) {
  PersonShell out;
  platform::ProcessSpec spec;
  spec.argv = {shell.program, "-l", "-i", "-c", shell.words};
  spec.folder = home;
  spec.own_session = true;
  spec.env = {{"HOME", home.native()}, {"SHELL", shell.program}, {"PATH", kLoginPath}, {"TERM", "dumb"}};
  const std::string user = account_field(&passwd::pw_name);
  if (!user.empty()) {
    spec.env.emplace_back("USER", user);
    spec.env.emplace_back("LOGNAME", user);
  }
  const std::optional<std::string> said = printed(spec, kMostTime, kMostSaid);
  if (!said) return out;
  // The last bracketed values: what start files printed before them is not theirs.
  const std::string& text = *said;
  const std::size_t last = text.rfind(kBracket);
  if (last == std::string::npos || last == 0) return out;
  const std::size_t first = text.rfind(kBracket, last - 1);
  if (first == std::string::npos) return out;
  std::vector<std::string> values;
  for (std::size_t at = first + 1; at < last;) {
    const std::size_t end = text.find(kEnd, at);
    if (end == std::string::npos || end > last) break;
    values.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (values.size() != 2 + std::size(kToolchainVariables)) return out;
  // A search path with a line in it is no shell's.
  if (values[0].find('\n') != std::string::npos) return out;
  out.search_path = values[0];
  out.lang = values[1];
  for (std::size_t i = 0; i < std::size(kToolchainVariables); ++i)
    if (values[2 + i].starts_with('/') && values[2 + i].find('\n') == std::string::npos)
      out.toolchain_env.emplace_back(kToolchainVariables[i], values[2 + i]);
  return out;
}

struct Known {
  std::mutex lock;
  std::string state;
  bool asked = false;
  PersonShell shell;
  std::vector<fs::path> toolchains;
};

Known& known() {
  static Known k;
  return k;
}

// Brings `k` up to date; with its lock held.
void settle(Known& k) {
  const std::vector<fs::path> homes = platform::home_folders();
  const std::optional<Shell> shell = login_shell();
  const fs::path home = homes.empty() ? fs::path() : homes.front();
  const std::string state = state_of(shell ? shell->program : std::string(), home);
  if (k.asked && state == k.state) return;
  k.state = state;
  k.asked = true;
  k.shell = PersonShell{};
  if (shell && !home.empty()) k.shell = ask(*shell, home);
  if (k.shell.lang.empty())
    if (const char* l = std::getenv("LANG")) k.shell.lang = l;
  k.toolchains = k.shell.search_path.empty() ? std::vector<fs::path>{} : program_trees(k.shell.search_path);
}

}  // namespace

PersonShell person_shell() {
  Known& k = known();
  std::lock_guard g(k.lock);
  settle(k);
  return k.shell;
}

std::vector<fs::path> person_toolchains() {
  Known& k = known();
  std::lock_guard g(k.lock);
  return k.toolchains;
}

}  // namespace tolvet::sandbox
