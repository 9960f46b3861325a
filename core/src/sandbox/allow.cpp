#include "sandbox/allow.hpp"

#include "base/text.hpp"
#include "desktop/data_home.hpp"
#include "sandbox/home_rules.hpp"
#include "sandbox/listed.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/secrets.hpp"
#include "sandbox/words.hpp"

#include "sandbox/run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

namespace tolvet::allow {

namespace fs = std::filesystem;

namespace {

// Programs no rule ever allows: those that take the machine, run what they are given, or change
// what the rest of the command runs (the shell's variables, set by `read` and `getopts` too, its
// options, of which `set -a` and `set -k` hand variables to later programs, aliases, functions and
// lookup table). The shell runs its own commands among them (`jobs -x` runs what it is given) even
// where a system keeps a file of the same name in /usr/bin.
constexpr auto kNever = std::to_array<std::string_view>(
    {"su",        "rm",      "dd",      "sh",       "zsh",     "env",      "sudo",     "doas",     "mkfs",
     "bash",      "eval",    "exec",    "chmod",    "chown",   "xargs",    "diskutil", "security", "launchctl",
     "osascript", "export",  "alias",   "hash",     "source",  ".",        "declare",  "typeset",  "readonly",
     "local",     "unset",   "builtin", "command",  "trap",    "enable",   "nice",     "nohup",    "timeout",
     "stdbuf",    "setsid",  "ionice",  "taskset",  "chrt",    "unshare",  "nsenter",  "busybox",  "strace",
     "ltrace",    "gdb",     "watch",   "script",   "flock",   "pkexec",   "chroot",   "ksh",      "dash",
     "fish",      "csh",     "tcsh",    "mksh",     "read",    "getopts",  "set",      "jobs",     "fc",
     "let",       "shopt",   "mapfile", "readarray", "bind",   "complete", "compgen",  "history"});

constexpr auto kShellWords =
    std::to_array<std::string_view>({"if", "fi", "do", "for", "then", "else", "elif", "done", "while", "until", "case",
                                     "esac", "in", "function", "select", "time", "!", "[[", "]]", "coproc"});

// The shell's own commands that run no file and change nothing of what runs after them: a rule for
// one of them stands without a program on the search path. (Their options that set a variable,
// `printf -v` and the like, keep a rule from applying: see `sets_a_variable`.)
constexpr auto kHarmlessBuiltins =
    std::to_array<std::string_view>({"cd", "echo", "printf", "pwd", "test", "[", "true", "false", ":", "shift",
                                     "times", "type", "umask", "wait", "exit", "break", "continue",
                                     "return", "kill", "ulimit"});

// The folders whose programs a rule may name.
constexpr auto kSystemFolders = std::to_array<std::string_view>(
    {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin", "/opt/homebrew/bin"});

// Whether the character may stand in a variable's name.
bool name_char(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Variables an assignment may set without changing what runs or how: the language, the time zone
// and the terminal's looks, each with a plain value. Any other assignment (PATH, LD_PRELOAD,
// BASH_ENV, ENV, IFS, HOME, NLSPATH, LOCPATH, TZDIR, ...) keeps every rule from applying, and so does
// a value that could name a file of the command's choosing: the language's value picks the message
// catalogs a program loads and the time zone's the zone file, so neither may hold an expansion, a
// "~", a "..", nor a "/" (but a zone's name below the system's zone folder: "Europe/Berlin").
bool harmless_assignment(std::string_view name, std::string_view value) {
  const bool language = name.starts_with("LC_") || name == "LANG" || name == "LANGUAGE";
  const bool zone = name == "TZ";
  bool known = language || zone;
  for (std::string_view n : {"TERM", "COLUMNS", "LINES", "NO_COLOR", "CLICOLOR", "FORCE_COLOR"}) known = known || name == n;
  if (!known || value.find("..") != std::string_view::npos) return false;
  if (zone && value.starts_with(':')) value.remove_prefix(1);
  if (zone && value.starts_with('/')) return false;
  for (char c : value) {
    const bool plain = name_char(c) || c == '.' || c == '-' || c == '@' || c == ':' || c == ',' || c == '+';
    if (!plain && !(zone && c == '/')) return false;
  }
  return true;
}

fs::path home_or_empty() {
  auto h = platform::user_home();
  return h ? sandbox::fold(*h) : fs::path();
}

// Whether a is inside b or b inside a.
bool overlaps(const fs::path& a, const fs::path& b) { return sandbox::within(a, b) || sandbox::within(b, a); }

// The name an assignment word sets ("NAME=value"), or none.
std::optional<std::string_view> assigned(std::string_view w) {
  const std::size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  const std::string_view name = w.substr(0, eq);
  if (name.front() >= '0' && name.front() <= '9') return std::nullopt;
  for (char c : name)
    if (!name_char(c)) return std::nullopt;
  return name;
}

// Whether an argument of a harmless builtin makes it set a variable or reach one by a name the
// command wrote: `printf -v NAME`, `wait -p NAME`, and `test -v` (whose subscript the shell
// evaluates).
bool sets_a_variable(std::string_view program, std::string_view arg) {
  if (program == "printf") return arg.starts_with("-v");
  if (program == "wait") return arg.starts_with('-') && arg != "--" && arg.find('p') != std::string_view::npos;
  if (program == "test" || program == "[") return arg == "-v" || arg == "-R";
  return false;
}

// Whether `umask`'s arguments keep what is made closed to others' writes: none (it prints the mask),
// or an octal mask that takes write from group and others ("022", "077"). A symbolic one ("g+w")
// or one that leaves a write bit open ("000", "002") would let others change the files the run
// makes in the person's home.
bool mask_kept(const std::vector<sandbox::Token>& args) {
  for (const sandbox::Token& a : args) {
    if (a.text == "-S" || a.text == "-p" || a.text == "--") continue;
    if (a.text.empty() || a.text.size() > 4 || a.text.find_first_not_of("01234567") != std::string::npos) return false;
    if ((std::stoi(a.text, nullptr, 8) & 022) != 022) return false;
  }
  return true;
}

// How the shell's braced expansions (`${...}`) bear on reading the command.
enum class Braces { plain, assigning, unreadable };

// A `${...}` that assigns (`${NAME:=word}`, `${NAME=word}`: anything with "=" in it) changes what
// runs, as any other assignment; one that evaluates arithmetic (a subscript, an offset, which reach
// variables by names the command wrote), names a variable by another's value (`${!NAME}`),
// transforms it (`${NAME@P}` runs what the value holds) or is left open cannot be read.
Braces braced_expansions(std::string_view command) {
  Braces out = Braces::plain;
  for (std::size_t at = command.find("${"); at != std::string_view::npos; at = command.find("${", at + 2)) {
    std::size_t close = at + 2;
    for (int depth = 1; close < command.size(); ++close) {
      if (command[close] == '\\') {
        ++close;
      } else if (command[close] == '{') {
        ++depth;
      } else if (command[close] == '}' && --depth == 0) {
        break;
      }
    }
    if (close >= command.size()) return Braces::unreadable;
    const std::string_view body = command.substr(at + 2, close - at - 2);
    if (body.find('=') != std::string_view::npos) out = Braces::assigning;
    std::size_t k = 0;
    if (body.size() > 1 && body[0] == '#') ++k;  // a length
    if (k < body.size() && body[k] == '!' && k + 1 < body.size()) return Braces::unreadable;
    if (k < body.size() && name_char(body[k])) {
      while (k < body.size() && name_char(body[k])) ++k;
    } else if (k < body.size() && std::string_view("@*#?-$!").find(body[k]) != std::string_view::npos) {
      ++k;
    } else {
      return Braces::unreadable;
    }
    const std::string_view rest = body.substr(k);
    if (rest.empty()) continue;
    if (rest[0] == '[' || rest[0] == '@') return Braces::unreadable;
    if (rest[0] == ':' && (rest.size() < 2 || std::string_view("-=?+").find(rest[1]) == std::string_view::npos))
      return Braces::unreadable;
  }
  return out;
}

// One simple command as the rules read it: its program (quotes and escapes taken off) and the words
// after it.
struct Simple {
  std::string program;
  std::vector<sandbox::Token> args;
};

// A command as the rules read it: its simple commands, the targets of the redirections that write
// a file, and whether an assignment changes what runs.
struct Reading {
  std::vector<Simple> commands;
  std::vector<sandbox::Token> redirected;
  bool risky_assignment = false;
};

// Whether a redirection writes the file it names (">", ">>", ">|", "<>"), as against one that copies
// a descriptor (">&", "<&") or reads.
bool writes_a_file(std::string_view op) {
  while (!op.empty() && op.front() >= '0' && op.front() <= '9') op.remove_prefix(1);
  return op == ">" || op == ">>" || op == ">|" || op == "<>";
}

// None when the command cannot be read safely: a command the shell's reading finds unreadable
// (`sandbox::read_words`: control characters, substitutions, quotings it does not know), arithmetic,
// process substitutions, shell keywords, functions, a here-document (whose lines are text, not
// commands), a braced expansion `braced_expansions` cannot read, nothing to run.
std::optional<Reading> read_command(std::string_view command) {
  for (std::string_view bad : {"<(", ">(", "(("})
    if (command.find(bad) != std::string_view::npos) return std::nullopt;
  const Braces braces = braced_expansions(command);
  if (braces == Braces::unreadable) return std::nullopt;
  const sandbox::Words read = sandbox::read_words(command);
  if (read.unreadable) return std::nullopt;
  const std::vector<sandbox::Token>& tokens = read.tokens;

  Reading out;
  out.risky_assignment = braces == Braces::assigning;
  bool at_start = true;  // the next word stands where a simple command's program may
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const sandbox::Token& t = tokens[i];
    if (t.op && sandbox::redirection(t.text)) {
      // A here-document's lines are not read as commands here.
      if (t.text.find("<<") != std::string::npos && t.text.find("<<<") == std::string::npos) return std::nullopt;
      if (i + 1 < tokens.size() && !tokens[i + 1].op) {
        ++i;  // and its target
        if (writes_a_file(t.text)) out.redirected.push_back(tokens[i]);
      }
      continue;
    }
    if (t.op) {
      // "name ()" defines a function, whose body is not read here.
      if (t.text == "(" && !at_start) return std::nullopt;
      at_start = true;
      continue;
    }
    if (!at_start) {
      if (sets_a_variable(out.commands.back().program, t.text)) out.risky_assignment = true;
      out.commands.back().args.push_back(t);
      continue;
    }
    if (!t.quoted) {
      if (t.text == "{" || t.text == "}") continue;
      if (auto name = assigned(t.text)) {
        if (!harmless_assignment(*name, std::string_view(t.text).substr(name->size() + 1))) out.risky_assignment = true;
        continue;
      }
      if (std::find(kShellWords.begin(), kShellWords.end(), t.text) != kShellWords.end()) return std::nullopt;
    }
    if (t.text.empty()) return std::nullopt;
    out.commands.push_back({t.text, {}});
    at_start = false;
  }
  if (out.commands.empty()) return std::nullopt;
  return out;
}

// Whether the file or folder and every folder above it belong to the administrator, and no one
// else may change them.
bool owned_by_the_system(const fs::path& real) {
  for (fs::path p = real;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (!p.has_relative_path()) return true;
  }
}

// Whether a file or folder lies in the data home.
bool in_the_data_home(const fs::path& real) {
  std::error_code ec;
  const auto d = platform::data_home();
  return d && !d->empty() && sandbox::within(real, sandbox::fold(fs::absolute(*d, ec)));
}

// Whether a file or folder lies in one of the home folders (not counting the data home).
bool in_a_home_folder(const fs::path& real) {
  for (const fs::path& h : platform::home_folders())
    if (sandbox::within(real, sandbox::fold(h))) return true;
  return false;
}

// Whether a file or folder lies in a home folder or the data home.
bool in_a_home(const fs::path& real) { return in_a_home_folder(real) || in_the_data_home(real); }

// Whether a command a rule lets through could not put a program into the search path's folder
// before the shell looks there: it, or the nearest folder above it that exists and this account may
// look into, belongs to the system, outside the home folders; or it lies in a home folder (outside
// the data home), which such a run sees read-only or not at all (`sandbox::view`: no path it names
// opens a program folder or one above it, and a folder it could make in what it may write is left
// off its search path).
bool closed_folder(const fs::path& dir) {
  std::error_code ec;
  for (const fs::path& at : {sandbox::fold(dir), fs::weakly_canonical(dir, ec)})
    if (!ec && in_a_home_folder(at) && !in_the_data_home(at)) return true;
  ec.clear();
  // Below a folder this account may not look into, where the path leads is not known: the path as
  // written, up to the nearest folder it may look at, judged at that one's real place.
  fs::path start = fs::weakly_canonical(dir, ec);
  if (ec == std::errc::permission_denied) start = sandbox::fold(dir);
  else if (ec) return false;
  for (fs::path p = start;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      const fs::path real = fs::canonical(p, ec);
      return !ec && owned_by_the_system(real) && !in_a_home(real);
    }
    if ((errno != ENOENT && errno != ENOTDIR && errno != EACCES) || !p.has_relative_path()) return false;
  }
}

// Whether a rule may stand for the program a command word runs: one on the list (`programs`, or
// the shell's own harmless commands), found where the system keeps its programs (`system_program`)
// unless it is the shell's own; never a word with a slash.
bool rulable(std::string_view word) {
  if (word.find('/') != std::string_view::npos || never_allowed(word)) return false;
  if (std::find(kHarmlessBuiltins.begin(), kHarmlessBuiltins.end(), word) != kHarmlessBuiltins.end()) return true;
  return listed(word) && system_program(word).has_value();
}

// The programs of a command that rules could stand for, with what it writes and goes into, or none
// when a rule could not: a word with a slash, an assignment that changes what runs, a program not on
// the list, an option a listed one may not take.
std::optional<std::pair<std::vector<std::string>, Reach>> rulable_programs(std::string_view command) {
  auto reading = read_command(command);
  if (!reading || reading->risky_assignment) return std::nullopt;
  std::vector<std::string> names;
  Reach reach;
  reach.written = reading->redirected;
  for (const Simple& c : reading->commands) {
    if (!rulable(c.program)) return std::nullopt;
    if (c.program == "umask" && !mask_kept(c.args)) return std::nullopt;
    if (c.program == "cd") reach.changes_folder = true;
    if (listed(c.program)) {
      auto judged = judge(c.program, c.args);
      if (!judged) return std::nullopt;
      for (auto& w : judged->written) reach.written.push_back(std::move(w));
      for (auto& d : judged->descended) reach.descended.push_back(std::move(d));
      for (auto& c : judged->copied) reach.copied.push_back(std::move(c));
      reach.descends = reach.descends || judged->descends;
    }
    if (std::find(names.begin(), names.end(), c.program) == names.end()) names.push_back(c.program);
  }
  return std::pair{std::move(names), std::move(reach)};
}

}  // namespace

bool never_allowed(std::string_view program) {
  return std::find(kNever.begin(), kNever.end(), program) != kNever.end();
}

std::optional<fs::path> system_program(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  const std::string search = sandbox::search_path();
  std::error_code ec;
  for (std::size_t start = 0; start <= search.size();) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    const fs::path dir(search.substr(start, end - start));
    start = end + 1;
    // An empty or relative entry is a folder the command chooses: its workspace, or wherever it went.
    if (dir.empty() || !dir.is_absolute()) return std::nullopt;
    const fs::path candidate = dir / fs::path(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0) {
      // A folder the command could put a program of that name into before it runs it.
      if (!closed_folder(dir)) return std::nullopt;
      continue;
    }
    // The first one found is the one the shell runs.
    const fs::path folder = sandbox::fold(dir);
    if (std::find(kSystemFolders.begin(), kSystemFolders.end(), folder.native()) == kSystemFolders.end())
      return std::nullopt;
    const fs::path real = fs::canonical(candidate, ec);
    if (ec || !owned_by_the_system(real) || !owned_by_the_system(fs::canonical(folder, ec)) || ec || in_a_home(real))
      return std::nullopt;
    return real;
  }
  return std::nullopt;
}

fs::path absolute(const fs::path& workspace, std::string_view given) {
  std::string_view t = text::trim(given);
  fs::path start;
  if (t == "~") {
    start = home_or_empty();
  } else if (t.starts_with("~/")) {
    start = home_or_empty() / fs::path(t.substr(2));
  } else if (fs::path(t).is_absolute()) {
    start = fs::path(t);
  } else {
    start = workspace / fs::path(t);
  }
  return sandbox::fold(start);
}

bool folder_ok(const fs::path& folder) {
  if (!folder.is_absolute()) return false;
  fs::path f = sandbox::fold(folder);
  fs::path home = home_or_empty();
  if (home.empty() || !home.is_absolute()) return false;
  if (sandbox::within(f, home) && sandbox::within(home, f)) return false;
  if (!f.has_parent_path() || f == f.root_path() || !sandbox::within(f, home)) return false;
  if (sandbox::lies_in_machinery(f.lexically_relative(home))) return false;
  // No rule may reach into a secret folder or take one in.
  for (std::string_view s : sandbox::kSecretHomePaths)
    if (overlaps(f, home / fs::path(s))) return false;
  std::error_code ec;
  if (auto d = platform::data_home(); d && !d->empty() && overlaps(f, sandbox::fold(fs::absolute(*d, ec)))) return false;
  if (f.native().find("Keychains") != std::string::npos) return false;
  return true;
}

bool allows_path(const std::vector<Rule>& rules, const fs::path& path) {
  fs::path p = sandbox::fold(path);
  return std::any_of(rules.begin(), rules.end(), [&](const Rule& r) {
    return r.kind == Rule::Kind::folder && sandbox::within(p, sandbox::fold(r.value)) && folder_ok(r.value);
  });
}

namespace {

// Reasons a program rule never waives: administrator rights, and the bridge, whose caller from this
// computer would have the whole program in hand. A path outside the workspace is waived: what a
// rule lets through runs as an approved command, which finds the secret folders hidden.
bool never_waived(std::string_view reason) {
  return reason.find("administrator") != std::string_view::npos || reason.starts_with("connects to Wendle");
}

}  // namespace

bool allows_command(const std::vector<Rule>& rules, std::string_view command, std::string_view reason) {
  if (never_waived(reason) || rules.empty()) return false;
  auto progs = rulable_programs(command);
  if (!progs) return false;
  for (const auto& p : progs->first) {
    bool ruled = std::any_of(rules.begin(), rules.end(),
                             [&](const Rule& r) { return r.kind == Rule::Kind::program && r.value == p; });
    if (!ruled) return false;
  }
  return true;
}

std::optional<Json> suggest_for_path(std::string_view tool, const fs::path& path) {
  fs::path folder = tool == "list_files" ? path : path.parent_path();
  if (folder.empty() || (tool != "list_files" && path == path.root_path())) return std::nullopt;
  if (!folder_ok(folder)) return std::nullopt;
  fs::path f = sandbox::fold(folder);
  fs::path home = home_or_empty();
  std::string shown = f.native();
  if (!home.empty() && sandbox::within(f, home)) shown = "~/" + f.lexically_relative(home).native();
  Json out{{"kind", "folder"}, {"value", f.native()}, {"label", "Always allow " + shown}};
  // What the folder's repository keeps of the entries its runs are not shown.
  if (auto note = sandbox::history_note(f)) out["note"] = *note;
  return out;
}

std::optional<Json> suggest_for_command(std::string_view command, std::string_view reason) {
  if (never_waived(reason)) return std::nullopt;
  auto progs = rulable_programs(command);
  if (!progs) return std::nullopt;
  std::string names;
  for (const auto& p : progs->first) names += (names.empty() ? "" : ", ") + p;
  return Json{{"kind", "programs"}, {"value", progs->first}, {"label", "Always allow " + names}};
}

std::optional<Reach> reach(std::string_view command) {
  auto progs = rulable_programs(command);
  if (!progs) return std::nullopt;
  return std::move(progs->second);
}

}  // namespace tolvet::allow
