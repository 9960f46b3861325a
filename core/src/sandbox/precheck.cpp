#include "sandbox/precheck.hpp"

#include "sandbox/named_paths.hpp"
#include "sandbox/run.hpp"
#include "sandbox/words.hpp"

#include "desktop/data_home.hpp"
#include "files/path_parts.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The pieces of `s` between the separators, empty pieces dropped.
template <typename Sep>
std::vector<std::string_view> split(std::string_view s, Sep is_sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || is_sep(s[i])) {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string_view trim_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Programs and phrases that reach the network, in the order they are tested.
constexpr std::array<std::string_view, 23> kNetwork = {
    "curl", "wget",          "ssh",       "scp",      "sftp",     "rsync",    "nc",        "telnet",
    "ftp",  "brew",          "pip",       "pip3",     "npm",      "npx",      "yarn",      "pnpm",
    "cargo install", "git clone", "git pull", "git push", "git fetch", "apt", "apt-get"};

// Words that stand before a command's program: the shell's keywords and a brace.
constexpr auto kBeforeAProgram = std::to_array<std::string_view>(
    {"if", "then", "else", "elif", "do", "while", "until", "!", "{", "}", "time", "[[", "]]"});

// Programs and keywords that run a command given among their arguments, past options and values of
// their own (`env -u X curl`, `timeout 5 curl`, `xargs -n1 curl`, `find . -exec curl {} ;`): any
// word after one may be the program it runs. `command -v` and `-V` only name one.
constexpr auto kRunners = std::to_array<std::string_view>(
    {"env",     "sudo",    "doas",    "command", "exec",  "builtin", "nohup",  "nice",     "timeout", "stdbuf",
     "setsid",  "ionice",  "taskset", "chrt",    "unshare", "nsenter", "strace", "ltrace", "gdb",     "xargs",
     "flock",   "chroot",  "pkexec",  "watch",   "find",  "parallel", "script", "su",      "runuser", "setpriv",
     "systemd-run", "firejail", "proxychains", "proxychains4", "torsocks", "coproc", "case", "for", "select"});

// Programs that read a command from a text (`sh -c '...'`, `eval`, a script on standard input):
// where one runs, any word of the command may be a program run.
constexpr auto kShells = std::to_array<std::string_view>(
    {"sh", "bash", "dash", "zsh", "ksh", "mksh", "fish", "csh", "tcsh", "busybox", "eval", "source", "."});

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// The program a word runs, by its name: "curl" for "/usr/bin/curl".
std::string_view program_name(std::string_view word) {
  if (const std::size_t slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return word;
}

// The words of one simple command (lower case), and from which of them on each may be the program
// it runs: only the first, or (after a runner) any.
struct Ran {
  std::vector<std::string> words;
  std::size_t program = 0;  // the index of the first word that runs
  bool any_after = false;   // every word past `program` may run too
};

// The simple commands of a command with the words that may be programs it runs, or none when that
// cannot be told: the command cannot be read, feeds a here-document, or runs a shell or `eval`.
std::optional<std::vector<Ran>> programs_run(const Words& read) {
  if (read.unreadable) return std::nullopt;
  std::vector<Ran> out;
  Ran now;
  bool at_start = true;
  auto close = [&] {
    if (!now.words.empty()) out.push_back(std::move(now));
    now = Ran{};
    at_start = true;
  };
  for (std::size_t i = 0; i < read.tokens.size(); ++i) {
    const Token& t = read.tokens[i];
    if (t.op && redirection(t.text)) {
      if (t.text.find("<<") != std::string::npos && t.text.find("<<<") == std::string::npos) return std::nullopt;
      if (i + 1 < read.tokens.size() && !read.tokens[i + 1].op) ++i;  // its target
      continue;
    }
    if (t.op) {
      close();
      continue;
    }
    std::string w = lower(t.text);
    if (at_start) {
      const std::size_t eq = w.find('=');
      const bool assignment = !t.quoted && eq != std::string::npos && eq > 0 && w.front() != '-';
      if ((!t.quoted && among(kBeforeAProgram, w)) || assignment) continue;
      now.program = now.words.size();
      at_start = false;
    }
    now.words.push_back(std::move(w));
  }
  close();
  for (Ran& r : out) {
    for (std::size_t k = r.program; k < r.words.size(); ++k) {
      if (k > r.program && !r.any_after) break;
      const std::string_view name = program_name(r.words[k]);
      if (among(kShells, name)) return std::nullopt;
      if (name == "command" && k + 1 < r.words.size() && r.words[k + 1] == "-v") break;  // also "-V"
      if (among(kRunners, name)) r.any_after = true;
    }
  }
  return out;
}

// The first of `kNetwork` the command runs: a program as one of its simple commands runs it (a
// phrase: the program with the word after it in the same simple command), not a word that only
// names it (`which pip`, `man curl`). Where that cannot be told (`programs_run`), any word of the
// command counts, quotes and brackets taken off (`sh -c 'pip install x'`). `read`: the command's words as
// the shell reads them.
std::optional<std::string_view> network_use(std::string_view command, const Words& read) {
  const std::string low = lower(command);
  const auto words = split(std::string_view(low), [](char c) {
    return is_space(c) || std::string_view(";&|()'\"`<>{}").find(c) != std::string_view::npos;
  });
  const auto ran = programs_run(read);
  for (std::string_view entry : kNetwork) {
    const std::size_t space = entry.find(' ');
    const std::string_view program = entry.substr(0, space);
    const std::string_view then = space == std::string_view::npos ? std::string_view() : entry.substr(space + 1);
    if (!ran) {
      const bool found = then.empty() ? std::find(words.begin(), words.end(), entry) != words.end()
                                      : low.find(entry) != std::string::npos;
      if (found) return entry;
      continue;
    }
    for (const Ran& r : *ran) {
      for (std::size_t k = r.program; k < r.words.size(); ++k) {
        if (k > r.program && !r.any_after) break;
        if (program_name(r.words[k]) != program) continue;
        const auto after = r.words.begin() + static_cast<std::ptrdiff_t>(k) + 1;
        if (then.empty() || std::find(after, r.words.end(), then) != r.words.end()) return entry;
      }
    }
  }
  return std::nullopt;
}

// The places outside the workspace a command must not name: the other system's and this one's (the
// service data, the add-on programs' data, removable and mounted disks, the running services' sockets).
constexpr auto kProtected = std::to_array<std::string_view>(
    {"/users", "/home", "/etc", "/var", "/private", "/volumes", "/library", "/applications", "/system", "/root",
     "/srv", "/opt", "/media", "/mnt", "/run"});

// What a failed command prints when the sandbox refused it: the other system's words and this one's.
constexpr std::array<std::string_view, 9> kBlocked = {kOutsideTheView,
                                                      "Operation not permitted",
                                                      "deny(1)",
                                                      "Sandbox",
                                                      "Could not resolve host",
                                                      "nodename nor servname",
                                                      "Read-only file system",
                                                      "Network is unreachable",
                                                      "Temporary failure in name resolution"};

}  // namespace


fs::path fold(const fs::path& p) {
  // Most paths hold nothing to fold: their text is kept as it is.
  if (platform::names_only(p.native())) return p;
  fs::path out;
  for (const auto& part : p) {
    if (part == ".") continue;
    if (part == "..") {
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    if (part.empty()) continue;  // a trailing separator
    out /= part;
  }
  return out;
}

bool within(const fs::path& p, const fs::path& folder) { return platform::lies_in(p.native(), folder.native()); }

bool in_any(const fs::path& p, const std::vector<fs::path>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return within(p, f); });
}

Resolved resolve_in(const fs::path& workspace, std::string_view given) {
  std::string_view t = trim_space(given);
  fs::path joined = fs::path(t).is_absolute() ? fs::path(t) : workspace / fs::path(t);
  fs::path folded = fold(joined);
  if (within(folded, fold(workspace))) return {folded, {}};
  return {std::nullopt, joined.native() + " is outside the workspace"};
}

std::optional<std::string> precheck(std::string_view command, const fs::path& folder, bool net) {
  std::string low = lower(command);
  auto words = split(low, [](char c) {
    return is_space(c) || c == ';' || c == '&' || c == '|' || c == '(' || c == ')';
  });
  auto has_word = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };

  if (has_word("su") || has_word("sudo") || has_word("doas")) return "asks for administrator rights";

  if (std::uint16_t port = WENDLE_PORT.load(std::memory_order_relaxed); port != 0) {
    std::string p = std::to_string(port);
    for (std::string_view host : {"localhost:", "127.0.0.1:", "[::1]:", "0.0.0.0:"})
      if (low.find(std::string(host) + p) != std::string::npos) return "connects to Wendle itself";
  }

  // The words as the shell reads them, each with the places it may name (through a `cd` before it and
  // its wildcards); past what the reading could follow, the rest split at blanks.
  const Words read = read_words(command);
  if (!net)
    if (auto entry = network_use(command, read)) return "uses the network (" + std::string(*entry) + ")";

  std::string home_folder = lower(folder.native());
  // The person's home folders are guarded wherever they lie, not only under /home.
  std::vector<std::string> homes;
  for (const fs::path& h : platform::home_folders()) homes.push_back(lower(h.native()));
  auto under = [](std::string_view path, std::string_view root) {
    return path.starts_with(root) && (path.size() == root.size() || root.ends_with('/') || path[root.size()] == '/');
  };
  // Whether an absolute path (lower case) lies in a guarded place.
  auto guarded = [&](std::string_view path) {
    if (!path.starts_with('/') || path.starts_with(home_folder)) return false;
    if (path.size() > 11 && path.starts_with("/private/tmp")) return false;
    return std::any_of(kProtected.begin(), kProtected.end(), [&](std::string_view p) { return path.starts_with(p); }) ||
           std::any_of(homes.begin(), homes.end(), [&](const std::string& h) { return under(path, h); });
  };
  // Whether a wildcard's pattern (lower case) may match a guarded place or a folder on the way to one.
  auto may_match_guarded = [&](const std::string& pattern) {
    if (!pattern.starts_with('/') || pattern.starts_with(home_folder)) return false;
    const fs::path pat(pattern);
    auto reaches = [&](std::string_view root) {
      auto a = pat.begin();
      for (const fs::path& part : fs::path(root)) {
        if (part.empty()) continue;
        if (a == pat.end()) return true;
        if (::fnmatch(a->c_str(), part.c_str(), 0) != 0) return false;
        ++a;
      }
      return true;
    };
    return std::any_of(kProtected.begin(), kProtected.end(), [&](std::string_view p) { return reaches(p); }) ||
           std::any_of(homes.begin(), homes.end(), [&](const std::string& h) { return reaches(h); });
  };
  // The word as the person reads it: the home folder's variable that starts it as "~".
  auto touches = [](std::string_view word) {
    for (std::string_view home : {"${HOME}", "$HOME"})
      if (word.starts_with(home) && (word.size() == home.size() || word[home.size()] == '/')) {
        word.remove_prefix(home.size());
        return "touches ~" + std::string(word) + ", outside its workspace";
      }
    return "touches " + std::string(word) + ", outside its workspace";
  };
  for (const PlacedWord& w : placed_words(read, folder)) {
    const std::string low_given = lower(w.given);
    // Written as the home folder: "~" ahead (a "$HOME" starting a word names it, weighed below; one
    // elsewhere holds the folder the confined run starts in, as `placed_words` reads it).
    bool outside = w.given.starts_with('~');
    // A relative word taken from the folder itself stays near the workspace (climbing out of it is
    // judged below); taken from where a `cd` went, it is weighed as the absolute path it is there.
    if (!outside && !w.unresolved) {
      const auto p0 = w.paths.begin() + static_cast<std::ptrdiff_t>(w.from_folder);
      const auto q0 = w.patterns.begin() + static_cast<std::ptrdiff_t>(w.patterns_from_folder);
      outside = std::any_of(p0, w.paths.end(), [&](const fs::path& p) { return guarded(lower(p.native())); }) ||
                std::any_of(q0, w.patterns.end(), [&](const std::string& p) { return may_match_guarded(lower(p)); });
    }
    if (!outside && w.unresolved) outside = low_given.find("$home") != std::string::npos;
    if (outside) return touches(w.given);
    if (w.after_unknown_cd && !w.paths.empty()) return std::string("climbs out of its workspace");
  }
  if (read.unreadable) {
    for (std::string_view raw : split(command, is_space)) {
      std::string_view tok = trim_chars(raw, "\"'<>");
      const std::string tok_low = lower(tok);
      if (tok.starts_with("~") || tok_low.find("$home") != std::string::npos || guarded(tok_low)) return touches(tok);
    }
  }

  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "cd" && words[i + 1].size() >= 2 && words[i + 1].starts_with("..")) return "climbs out of its workspace";
  if (low.find("../..") != std::string::npos) return "climbs out of its workspace";
  return std::nullopt;
}

bool looks_blocked(const Output& out) {
  if (!out.unseen.empty()) return true;
  if (out.code == 0) return false;
  return std::any_of(kBlocked.begin(), kBlocked.end(),
                     [&](std::string_view m) { return out.stderr_text.find(m) != std::string::npos; });
}

}  // namespace tolvet::sandbox
