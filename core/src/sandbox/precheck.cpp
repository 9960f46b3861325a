#include "sandbox/precheck.hpp"

#include "sandbox/links.hpp"
#include "sandbox/run.hpp"
#include "sandbox/words.hpp"

#include "data_home.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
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

bool within(const fs::path& p, const fs::path& folder) {
  auto a = p.begin(), b = folder.begin();
  for (; b != folder.end(); ++a, ++b) {
    if (b->empty()) continue;
    if (a == p.end() || *a != *b) return false;
  }
  return true;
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

  if (!net) {
    for (std::string_view entry : kNetwork) {
      bool phrase = entry.find(' ') != std::string_view::npos;
      if (phrase ? low.find(entry) != std::string::npos : has_word(entry))
        return "uses the network (" + std::string(entry) + ")";
    }
  }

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
  auto touches = [](std::string_view word) { return "touches " + std::string(word) + ", outside its workspace"; };
  // The words as the shell reads them, each with the places it may name (through a `cd` before it and
  // its wildcards); past what the reading could follow, the rest split at blanks.
  const Words read = read_words(command);
  for (const PlacedWord& w : placed_words(read, folder)) {
    const std::string low_given = lower(w.given);
    // Written as the home folder: "~" ahead, "$HOME" anywhere (an expansion, not quoted text).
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
  if (out.code == 0) return false;
  return std::any_of(kBlocked.begin(), kBlocked.end(),
                     [&](std::string_view m) { return out.stderr_text.find(m) != std::string::npos; });
}

}  // namespace tolvet::sandbox
