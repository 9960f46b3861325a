#include "sandbox/links.hpp"

#include "data_home.hpp"
#include "sandbox/precheck.hpp"

#include <glob.h>

#include <algorithm>
#include <cstddef>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMostShown = 5;
// Entries looked at inside the folders a command names, all folders together.
constexpr std::size_t kMostLookedAt = 5000;
// Names a wildcard may stand for.
constexpr std::size_t kMostMatched = 1000;

bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == ';' || c == '&' ||
         c == '|' || c == '(' || c == ')' || c == '<' || c == '>' || c == '`';
}

// The words of a command that could name paths: between white space and the shell's operators,
// without quotes, and the value of an "--option=value".
std::vector<std::string> path_words(std::string_view command) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (auto eq = word.find('='); eq != std::string::npos) word = word.substr(eq + 1);
    if (!word.empty() && word.front() != '-' && word.front() != '~' && word.front() != '$') out.push_back(word);
    word.clear();
  };
  for (char c : command) {
    if (is_separator(c)) {
      flush();
    } else if (c != '"' && c != '\'') {
      word += c;
    }
  }
  flush();
  return out;
}

// Where a path leads, every link followed; for a link whose target is missing, where the target
// would be.
fs::path leads_to(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (!ec) return real;
  if (fs::is_symlink(fs::symlink_status(p, ec))) {
    fs::path target = fs::read_symlink(p, ec);
    if (!ec) {
      if (target.is_relative()) target = leads_to(p.parent_path()) / target;
      return fold(fs::weakly_canonical(target, ec));
    }
  }
  return fold(fs::weakly_canonical(p, ec));
}

std::string shown(const fs::path& p) {
  if (auto h = platform::user_home(); h && h->is_absolute()) {
    std::error_code ec;
    fs::path home = fs::weakly_canonical(*h, ec);
    if (!ec && within(p, home) && p != home) return "~/" + p.lexically_relative(home).native();
  }
  return p.native();
}

struct Finder {
  fs::path workspace;  // real
  std::vector<std::string> found;
  std::size_t looked_at = 0;

  bool full() const { return found.size() >= kMostShown; }

  // Notes `p` (named `name`) when it leads outside; looks through it when it is a folder inside.
  void check(const fs::path& p, const std::string& name) {
    if (full()) return;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) return;
    const fs::path to = leads_to(p);
    if (!within(to, workspace)) {
      found.push_back(name + " is a link to " + shown(to));
      return;
    }
    if (!fs::is_directory(to, ec)) return;
    for (fs::recursive_directory_iterator it(to, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end && !full() && looked_at < kMostLookedAt; it.increment(ec)) {
      ++looked_at;
      if (!it->is_symlink(ec)) continue;
      const fs::path inner = leads_to(it->path());
      if (!within(inner, workspace))
        found.push_back((fs::path(name) / it->path().lexically_relative(to)).native() + " is a link to " + shown(inner));
    }
  }
};

}  // namespace

std::vector<std::string> links_out(std::string_view command, const fs::path& folder, const fs::path& workspace) {
  std::error_code ec;
  Finder f;
  f.workspace = fs::weakly_canonical(workspace, ec);
  if (ec) return {};
  const fs::path lexical_ws = fold(workspace);
  for (const std::string& word : path_words(command)) {
    if (f.full()) break;
    const fs::path p = fold(fs::path(word).is_absolute() ? fs::path(word) : folder / word);
    if (!within(p, lexical_ws) && !within(p, f.workspace)) continue;
    if (word.find_first_of("*?[") == std::string::npos) {
      f.check(p, word);
      continue;
    }
    glob_t g{};
    if (::glob(p.c_str(), 0, nullptr, &g) == 0) {
      for (std::size_t i = 0; i < g.gl_pathc && i < kMostMatched && !f.full(); ++i) {
        const fs::path match = g.gl_pathv[i];
        const std::string name = fs::path(word).is_absolute() ? match.native() : match.lexically_relative(folder).native();
        f.check(match, name);
      }
    }
    ::globfree(&g);
  }
  return f.found;
}

}  // namespace tolvet::sandbox
