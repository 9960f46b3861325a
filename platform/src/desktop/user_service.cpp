/*
 * Builds a systemd user unit from the environment of the calling process, writes it to the user's
 * configuration folder, and has the user manager enable, start, query or remove it. unit_for
 * gathers the values, render turns them into text, and install writes that text before it speaks
 * to the manager. Manager calls go through the Runner passed in, except in a detached uninstall,
 * where a forked child executes systemctl itself. Nothing is cached: paths and variables are read
 * again on every call, so install, installed and uninstall agree on the unit file only while
 * XDG_CONFIG_HOME and the home folder stay the same.
 */
#include "desktop/user_service.hpp"

#include "desktop/data_home.hpp"
#include "confine/sandbox.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace tolvet::platform::service {

namespace {

std::optional<std::string> env(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

fs::path home_or_tmp() { return user_home().value_or(fs::path("/tmp")); }

// An XDG base folder: the variable when it holds an absolute path, else `fallback` under home.
fs::path xdg_dir(const char* var, const fs::path& fallback) {
  if (auto v = env(var); v && !v->empty() && (*v)[0] == '/') return fs::path(*v);
  return home_or_tmp() / fallback;
}

// The lead byte gives the number of continuation bytes (n) and the top bits of the code point;
// each continuation byte adds six bits. E2 82 AC goes 0x2, 0x82, 0x20AC, which passes the
// three-byte minimum of 0x800. Empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values above 0x10FFFF are refused although their bit patterns
    // fit: C0 AF decodes to 0x2F, which a single byte already holds.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// The blank characters are spelled out, so the locale plays no part. All-blank text gives an empty
// string.
std::string trim(std::string s) {
  auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && blank(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

// Invalid UTF-8 sequences replaced by U+FFFD, byte by byte.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // n is 0 for a byte that cannot lead a sequence. A bad sequence costs one byte only, so valid
    // text right behind it survives: E2 41 becomes U+FFFD followed by "A".
    if (n != 0 && i + n <= s.size() && valid_utf8(s.substr(i, n))) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Empty elements are kept: "a::b" gives "a", "" and "b", and empty text gives one empty element.
// The callers drop them.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = path.find(':', start);
    parts.emplace_back(path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return parts;
}

std::optional<fs::path> find_on_path(std::string_view program) {
  auto path = env("PATH");
  if (!path) return std::nullopt;
  for (const auto& dir : split_path(*path)) {
    // By the shell's convention an empty element means the current folder; skipping it keeps that
    // convention from bringing the working folder into the search.
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// "NAME=value" entries, with unset variables left out rather than passed as empty. run_systemctl
// splits them again, while the detached uninstall hands them to execve as they are.
// XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS are what lets `systemctl --user` reach the user
// manager.
std::vector<std::string> ctl_env() {
  std::vector<std::string> out;
  for (const char* name : {"PATH", "HOME", "USER", "LANG", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
    if (auto v = env(name)) out.push_back(std::string(name) + "=" + *v);
  return out;
}

[[noreturn]] void throw_errno(int e, const std::string& what) {
  throw std::system_error(e, std::generic_category(), what);
}

// The mode is set only on a folder made here, so one that already exists keeps the mode its owner
// chose. Setting it afterwards makes it exact whatever the umask; parent folders created on the
// way keep their default mode.
void make_dirs(const fs::path& dir, fs::perms mode) {
  std::error_code ec;
  bool made = fs::create_directories(dir, ec);
  if (ec) throw std::system_error(ec, "cannot create " + dir.string());
  if (made) {
    fs::permissions(dir, mode, fs::perm_options::replace, ec);
    if (ec) throw std::system_error(ec, "cannot set the mode of " + dir.string());
  }
}

// The temporary file lies beside the target, so the rename stays within one folder and swaps the
// file in one step: a reader finds the old text or the new, not half of it.
void write_replacing(const fs::path& file, const std::string& text) {
  fs::path tmp = file;
  tmp += ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw_errno(errno, "cannot write " + file.string());
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take fewer bytes than asked, so each round goes on from `done`; an interrupted
    // call is simply repeated.
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      // Saved first, because close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw_errno(e, "cannot write " + file.string());
    }
    done += static_cast<std::size_t>(w);
  }
  // The data is synced before the rename, so that after a crash the final name does not stand for
  // text that was never stored.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw_errno(e, "cannot write " + file.string());
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw_errno(e, "cannot write " + file.string());
  }
}

// The log file exists with mode 0600 before the user manager opens it for appending.
void make_log_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // O_EXCL only ever creates, so an existing log keeps its contents and its mode, and that
    // counts as success.
    if (errno == EEXIST) return;
    throw_errno(errno, "cannot create " + file.string());
  }
  ::close(fd);
}

std::string unit() { return std::string(kUnitName); }

}  // namespace

CtlOutcome run_systemctl(const std::vector<std::string>& args) {
  auto ctl = find_on_path("systemctl");
  if (!ctl) throw_errno(ENOENT, "cannot run systemctl");
  SandboxRun run;
  run.argv = {ctl->string(), "--user"};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.folder = "/";
  for (const auto& kv : ctl_env()) {
    // Split at the first "=" only, since a value may hold more:
    // "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/bus" keeps "unix:path=/run/bus" whole.
    auto eq = kv.find('=');
    run.env.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  run.confinement = Confinement::none;
  run.deadline = std::chrono::seconds(30);
  run.max_output = 64 * 1024;
  SandboxResult r;
  try {
    r = run_sandboxed(run);
  } catch (const SandboxError& e) {
    // Turned into std::system_error, the type the Runner contract names and the one install,
    // kickstart and uninstall catch. EIO stands in when the error carries no system code.
    throw_errno(e.os_error() ? e.os_error() : EIO, "cannot run systemctl");
  }
  return CtlOutcome{r.code, std::move(r.out), std::move(r.err)};
}

fs::path unit_path() { return xdg_dir("XDG_CONFIG_HOME", ".config") / "systemd" / "user" / unit(); }
fs::path log_dir() { return xdg_dir("XDG_STATE_HOME", fs::path(".local") / "state") / "Tolvet" / "logs"; }
fs::path log_file() { return log_dir() / "service.log"; }

bool inside() { return std::getenv("TOLVET_SERVICE") != nullptr; }

// The extra folders go last, so the order of the given path wins. "/usr/bin::/usr/local/bin" with
// home "/home/a" gives "/usr/bin:/usr/local/bin:/opt/homebrew/bin:/home/a/.local/bin".
std::string complete_path(const std::optional<std::string>& path, const fs::path& home) {
  std::string start = path && valid_utf8(*path) ? *path : std::string("/usr/local/bin:/usr/bin:/bin");
  std::vector<std::string> parts;
  for (auto& p : split_path(start))
    if (!p.empty()) parts.push_back(std::move(p));
  for (const std::string& dir : {std::string("/opt/homebrew/bin"), std::string("/usr/local/bin"),
                                 (home / ".local" / "bin").string()})
    if (std::find(parts.begin(), parts.end(), dir) == parts.end()) parts.push_back(dir);
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ':';
    out += p;
  }
  return out;
}

std::string quote_value(std::string_view value, bool command) {
  if (!valid_utf8(value)) throw std::invalid_argument("the background service can't use a path that isn't UTF-8");
  std::string out = "\"";
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f)
      throw std::invalid_argument("the background service can't use a path with a line break or control character");
    // The manager expands "%" in both kinds of value but "$" only in command lines, so doubling
    // "$" in an Environment= line would change the value. As a command, /a$b%c is written
    // "/a$$b%%c".
    if (ch == '%')
      out += "%%";
    else if (ch == '\\')
      out += "\\\\";
    else if (ch == '"')
      out += "\\\"";
    else if (ch == '$' && command)
      out += "$$";
    else
      out += ch;
  }
  out += '"';
  return out;
}

std::string render(const Unit& u) {
  // The user manager refuses a program name with a quote or a backslash in it, even escaped, and
  // takes the name without "$" expansion; such a program is started through env, where it is an
  // ordinary argument ("$" doubled like in every argument).
  std::string program = u.program.string();
  std::string exec = program.find_first_of("\"'\\") != std::string::npos ? "/usr/bin/env " + quote_value(program, true)
                                                                            : quote_value(program);
  (void)quote_value(u.log_file.string());  // checked like every other value
  // "append:" takes the path as it stands, only specifiers expanded.
  std::string log_plain;
  for (char ch : u.log_file.string()) log_plain += ch == '%' ? std::string("%%") : std::string(1, ch);

  // Name and value share one pair of quotes, so a space stays inside the assignment:
  // "TOLVET_HOME=/a b".
  auto env_line = [](std::string_view name, std::string_view value) {
    return "Environment=" + quote_value(std::string(name) + "=" + std::string(value)) + "\n";
  };
  std::string s;
  s += "[Unit]\n";
  s += "Description=Wendle background service\n";
  s += "\n[Service]\n";
  s += "ExecStart=" + exec + " serve\n";
  s += env_line("TOLVET_SERVICE", "1");
  s += env_line("PATH", u.search_path);
  s += env_line("TOLVET_UI_DIR", u.ui_dir.string());
  if (u.data_home) s += env_line("TOLVET_HOME", u.data_home->string());
  for (const auto& [name, path] : u.programs) s += env_line(name, path.string());
  s += "Restart=always\n";
  // The pause also keeps restarts below systemd's default start limit of five in ten seconds, past
  // which a service that fails at once would no longer be restarted.
  s += "RestartSec=30\n";
  s += "StandardOutput=append:" + log_plain + "\n";
  s += "StandardError=append:" + log_plain + "\n";
  s += "\n[Install]\n";
  s += "WantedBy=default.target\n";
  return s;
}

std::optional<fs::path> find_cli(std::string_view program, std::string_view env_var,
                                 const std::vector<fs::path>& home_dirs) {
  std::error_code ec;
  if (auto v = env(std::string(env_var).c_str()); v && !v->empty() && fs::is_regular_file(*v, ec))
    return fs::path(*v);
  std::vector<fs::path> dirs;
  if (auto path = env("PATH"))
    for (const auto& d : split_path(*path))
      if (!d.empty()) dirs.emplace_back(d);
  if (auto home = user_home()) {
    for (const auto& d : home_dirs) dirs.push_back(*home / d);
    dirs.push_back(*home / ".local" / "bin");
    dirs.push_back(*home / ".npm-global" / "bin");
    std::vector<fs::path> nvm;
    // A missing folder sets `ec` and leaves the iterator at its end, so having no such
    // installation just adds nothing.
    for (fs::directory_iterator it(*home / ".nvm" / "versions" / "node", ec), end; !ec && it != end;
         it.increment(ec))
      nvm.push_back(it->path() / "bin");
    // Folder iteration has no set order; sorting makes the choice repeatable, and the reverse
    // iterators make it descending.
    std::sort(nvm.rbegin(), nvm.rend());
    dirs.insert(dirs.end(), nvm.begin(), nvm.end());
  }
  dirs.emplace_back("/opt/homebrew/bin");
  dirs.emplace_back("/usr/local/bin");
  for (const auto& d : dirs) {
    fs::path candidate = d / program;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

Unit unit_for(const fs::path& program, const fs::path& ui_dir, const std::optional<fs::path>& data_home) {
  Unit u;
  u.program = program;
  u.ui_dir = ui_dir;
  u.data_home = data_home;
  u.search_path = complete_path(env("PATH"), home_or_tmp());
  struct Cli {
    const char* name;
    const char* var;
    std::vector<fs::path> dirs;
  };
  // The variable that can override the lookup is also the name the found path gets in the unit, so
  // the service is pointed at the same program this process found.
  for (const Cli& c : {Cli{"claude", "TOLVET_CLAUDE", {fs::path(".claude") / "local"}}, Cli{"codex", "TOLVET_CODEX", {}},
                       Cli{"gemini", "TOLVET_GEMINI", {}}})
    if (auto found = find_cli(c.name, c.var, c.dirs)) u.programs.emplace_back(c.var, *found);
  u.log_file = log_file();
  return u;
}

DefaultPaths default_paths(const fs::path& exe, const fs::path& ui_dir) {
  fs::path folder = exe.parent_path();
  // A bare file name has no parent path, so there would be no folder to look in for the program.
  if (folder.empty()) throw std::runtime_error("no folder for " + exe.string());
  fs::path program = exe.filename() == "tolvet" ? exe : folder / "tolvet";
  std::error_code ec;
  if (!fs::exists(program, ec))
    throw std::runtime_error("the background service binary is missing (" + program.string() + ")");
  return DefaultPaths{program, ui_dir};
}

DefaultPaths default_paths(const fs::path& ui_dir) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "cannot find the running program");
  return default_paths(exe, ui_dir);
}

void install(const Unit& u, const Runner& run, bool stop_running) {
  std::string text = render(u);  // refuses a value it cannot write before anything changes
  make_dirs(u.log_file.parent_path(), fs::perms::owner_all);
  make_log_file(u.log_file);
  fs::path file = unit_path();
  make_dirs(file.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  write_replacing(file, text);
  // `enable --now` leaves a unit that is already active as it is, so the old one is stopped first
  // for the new text to take effect. A failing exit status is ignored, as on a first install there
  // is nothing to disable.
  if (stop_running) {
    try {
      run({"disable", "--now", unit()});
    } catch (const std::system_error&) {
    }
  }
  // The manager works from its loaded copy until it reloads, so this comes before enabling. When
  // the reload fails, enabling is skipped and the reload's own error is the one reported.
  CtlOutcome reload = run({"daemon-reload"});
  CtlOutcome enable = reload.code == 0 ? run({"enable", "--now", unit()}) : reload;
  if (enable.code != 0)
    throw std::runtime_error("launchctl couldn't start the service: " + trim(lossy_utf8(enable.err)));
}

bool installed() {
  std::error_code ec;
  return fs::exists(unit_path(), ec);
}

bool running(const Runner& run) {
  try {
    CtlOutcome r = run({"is-active", unit()});
    // systemctl ends its answer with a line break, which has to go before the comparison.
    return r.code == 0 && trim(lossy_utf8(r.out)) == "active";
  } catch (const std::exception&) {
    return false;
  }
}

void kickstart(const Runner& run) {
  CtlOutcome r = run({"start", unit()});
  if (r.code == 0) return;
  // A start can fail because the manager has not loaded the unit file yet, which reloading cures.
  // A system_error from the first call reaches the caller; one from this retry does not.
  try {
    if (run({"daemon-reload"}).code == 0) run({"enable", "--now", unit()});
  } catch (const std::system_error&) {
  }
}

void uninstall(bool detached, const Runner& run, std::chrono::milliseconds delay) {
  fs::path file = unit_path();
  if (!detached) {
    // Disabling comes first, while the unit file it names is still there to be read.
    try {
      run({"disable", "--now", unit()});
    } catch (const std::system_error&) {
    }
    std::error_code ec;
    fs::remove(file, ec);
    return;
  }

  // Stopping the unit ends its whole control group, this child too, so the stop comes last. No
  // shell: everything the child needs is prepared here, and it makes only async-signal-safe calls.
  auto ctl = find_on_path("systemctl");
  if (!ctl) throw_errno(ENOENT, "cannot run systemctl");
  const std::string ctl_path = ctl->string(), user = "--user", name = unit();
  std::vector<std::string> disable_args = {ctl_path, user, "disable", name};
  std::vector<std::string> stop_args = {ctl_path, user, "stop", name};
  // The result points into the strings of `v`, so that vector must outlive it and must not change
  // afterwards.
  auto argv_of = [](std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  auto disable_argv = argv_of(disable_args);
  auto stop_argv = argv_of(stop_args);
  std::vector<std::string> env_store = ctl_env();
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string file_text = file.string();
  timespec wait{};
  // nanosleep wants less than a second in tv_nsec, hence the split: 1500 ms becomes 1 s and
  // 500000000 ns.
  wait.tv_sec = static_cast<time_t>(delay.count() / 1000);
  wait.tv_nsec = static_cast<long>((delay.count() % 1000) * 1000000);

  pid_t pid = ::fork();
  if (pid < 0) throw_errno(errno, "cannot start the removal of the background service");
  if (pid == 0) {
    ::setsid();
    // A blocked-signal mask survives execve, so it is cleared here for both systemctl calls.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Sockets, the database and the instance lock stay with the service.
    if (::syscall(SYS_close_range, 3u, ~0u, 0) != 0)
      for (int fd = 3; fd < 4096; ++fd) ::close(fd);
    // nanosleep writes the time left back into `wait`, so an interrupted sleep resumes instead of
    // starting over.
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    // execve replaces the calling process, so disabling needs a child of its own; this one waits
    // for it, then removes the file and becomes the stop command. Failures exit through _exit,
    // which skips the exit handlers copied from the service.
    pid_t d = ::fork();
    if (d == 0) {
      ::execve(disable_argv[0], disable_argv.data(), envp.data());
      ::_exit(127);
    }
    if (d > 0) {
      int status = 0;
      while (::waitpid(d, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ::unlink(file_text.c_str());
    ::execve(stop_argv[0], stop_argv.data(), envp.data());
    ::_exit(127);
  }
  // Reaps the child so that it does not stay a zombie if this process lives on. The pid is
  // captured by value because the function returns at once.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace tolvet::platform::service
