#include "sandbox/path_word.hpp"

#include "desktop/data_home.hpp"
#include "sandbox/precheck.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

PathWord part_of(const Token& t, std::size_t from) {
  return {t.text.substr(from), std::vector<Mark>(t.marks.begin() + static_cast<std::ptrdiff_t>(from), t.marks.end()),
          from == 0};
}

bool letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

namespace {

// Letters of a short option that may stand before its value joined to it ("-rodrafts/out.md").
constexpr std::size_t kMostOptionLetters = 4;

// Where the value starts in a word shaped as a path given to a name ("PREFIX=/opt/x",
// "DESTDIR=~/out", "dir=$HOME/x"): a name of letters, digits and "_" written as it stands, an "=",
// then a path from the root or the home folder; else 0. One that sets `HOME` is left to `sets_home`.
std::size_t assigned_path_at(const Token& t) {
  const std::string& w = t.text;
  const std::size_t eq = w.find('=');
  if (eq == 0 || eq == std::string::npos || eq + 1 >= w.size() || (w[0] >= '0' && w[0] <= '9')) return 0;
  if (w.compare(0, eq, "HOME") == 0) return 0;
  for (std::size_t k = 0; k <= eq; ++k) {
    if (t.marks[k] == Mark::expansion) return 0;
    if (k < eq && !letter_or_digit(w[k]) && w[k] != '_') return 0;
  }
  const std::string_view value = std::string_view(w).substr(eq + 1);
  const Mark first = t.marks[eq + 1];
  if (value.starts_with('/') || (value.starts_with('~') && first == Mark::plain) ||
      ((value.starts_with("$HOME") || value.starts_with("${HOME}")) && first == Mark::expansion))
    return eq + 1;
  return 0;
}

// Whether an entry in one of the folders bears the name such a word has as a path of its own
// ("PREFIX=" of "PREFIX=/opt/x", "DESTDIR=~" of "DESTDIR=~/out").
bool assignment_named(const Token& t, std::size_t value_at, const std::vector<fs::path>& folders) {
  const std::string& w = t.text;
  std::string name = w.substr(0, value_at);
  if (w[value_at] == '~') name += w.substr(value_at, w.find('/', value_at) - value_at);
  struct stat st {};
  return std::any_of(folders.begin(), folders.end(),
                     [&](const fs::path& f) { return ::lstat((f / name).c_str(), &st) == 0; });
}

}  // namespace

// The words of a command that could name paths: each word (an option too: after "--" it is a
// file), the value after an "=", and the values a short option may have joined to it
// ("-odrafts/out.md": "drafts/out.md"). A word that gives a name a path from the root or the home
// folder ("PREFIX=~/.local") names only that path, unless an entry in `folders` bears its name, or
// the folders are not all known (`folders` empty).
std::vector<PathWord> path_words(const Words& read, const std::vector<fs::path>& folders, bool at_start) {
  std::vector<PathWord> out;
  for (const Token& t : read.tokens) {
    if (t.op) {
      if (!redirection(t.text)) at_start = true;
      continue;
    }
    if (t.text.empty()) continue;
    const std::string& w = t.text;
    const bool option = w.size() > 1 && w.front() == '-';
    const std::size_t at = assigned_path_at(t);
    // One before the program sets a variable of the shell's own: it is read as it stands.
    at_start = at_start && !t.quoted && w.find('=') != std::string::npos && w.front() != '=' && w.front() != '-';
    if (at != 0 && !at_start && !folders.empty() && !assignment_named(t, at, folders)) {
      PathWord value = part_of(t, at);
      // A program hands it on to a shell of its own, where its "~" is the home folder.
      value.whole = w[at] == '~';
      out.push_back(std::move(value));
      continue;
    }
    out.push_back(part_of(t, 0));
    if (const std::size_t eq = w.find('='); eq != std::string::npos && eq + 1 < w.size())
      out.push_back(part_of(t, eq + 1));
    if (option && w[1] != '-')
      for (std::size_t k = 2; k < w.size() && k <= kMostOptionLetters + 1 && letter_or_digit(w[k - 1]); ++k)
        out.push_back(part_of(t, k));
  }
  return out;
}

// The home folder as the command's shell sees it ("~", "$HOME").
std::optional<fs::path> home() {
  auto h = platform::user_home();
  if (!h || !h->is_absolute()) return std::nullopt;
  return fold(*h);
}

// A path with its wildcards live, the rest escaped for glob(3).
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The path a word names, its home folder ("~", "$HOME", "${HOME}") and wildcards taken as the shell
// takes them: a "~" starting the word is the home folder, and "$HOME" holds it wherever it stands
// ("$HOME/x", "--file=$HOME/x", "HOMEIS=$HOME"), but for `later_home`, when given, past the start of
// a whole word. Any other expansion ("$OTHER", "~user") leaves the word unresolved, and so does the
// home folder where the command sets `HOME` itself (`home_set`).
WordPath word_path(const PathWord& word, const fs::path& folder, const std::optional<fs::path>& later_home,
                   bool home_set) {
  const std::string& w = word.text;
  std::size_t skip = 0;
  bool from_home = false;
  auto ends_at = [&](std::size_t at) { return at == w.size() || w[at] == '/'; };
  // The length of an expansion of the home folder's variable at `at`, or 0.
  auto home_at = [&](std::size_t at) -> std::size_t {
    for (std::string_view name : {"${HOME}", "$HOME"}) {
      const std::size_t end = at + name.size();
      if (w.compare(at, name.size(), name) != 0 || word.marks[at] != Mark::expansion ||
          word.marks[end - 1] != Mark::expansion)
        continue;
      // "$HOMEDIR" is another variable.
      if (name == "$HOME" && end < w.size() && word.marks[end] == Mark::expansion &&
          (letter_or_digit(w[end]) || w[end] == '_'))
        continue;
      return name.size();
    }
    return 0;
  };
  if (w.starts_with('~') && word.marks[0] == Mark::plain && word.whole) {
    if (!ends_at(1)) return {{}, std::nullopt, w + " is another user's home folder"};
    if (home_set) return {{}, std::nullopt, w + " names the home folder, which the command sets itself"};
    from_home = true;
    skip = 1;
  }
  bool wildcard = false;
  std::string rest, pattern;
  for (std::size_t k = skip; k < w.size(); ++k) {
    if (const std::size_t n = home_at(k)) {
      if (home_set) return {{}, std::nullopt, w + " names the home folder, which the command sets itself"};
      // The variable's value, taken as it is: a name, never a wildcard.
      const std::optional<fs::path> value = later_home && (k > 0 || !word.whole) ? later_home : home();
      if (!value) return {{}, std::nullopt, w + " is in a home folder this program can't find"};
      rest += value->native();
      pattern += escaped(value->native());
      k += n - 1;
      continue;
    }
    if (const auto [n, value] = special_parameter(w, word.marks, k); n != 0) {
      // A parameter of the shell's own, which no command sets to a path: the shell's name, or a
      // number (option letters for "$-") matched as a wildcard would be.
      rest += value ? std::string(*value) : w.substr(k, n);
      pattern += value ? escaped(*value) : w[k + n - (n == 4 ? 2 : 1)] == '-' ? "*" : "[0-9]*";
      wildcard = wildcard || !value;
      k += n - 1;
      continue;
    }
    const char c = w[k];
    if (word.marks[k] == Mark::expansion) return {{}, std::nullopt, w + " is expanded only when it runs"};
    rest += c;
    if (word.marks[k] == Mark::plain) {
      pattern += c;
      wildcard = wildcard || c == '*' || c == '?' || c == '[';
    } else {
      pattern += escaped(std::string_view(&c, 1));
    }
  }
  fs::path base;
  if (from_home) {
    auto h = home();
    if (!h) return {{}, std::nullopt, w + " is in a home folder this program can't find"};
    base = *h;
    while (rest.starts_with('/')) {
      rest.erase(0, 1);
      pattern.erase(0, 1);
    }
  } else if (!fs::path(rest).is_absolute()) {
    base = folder;
  }
  WordPath out;
  out.path = fold(rest.empty() ? base : base / fs::path(rest));
  if (wildcard) out.pattern = base.empty() ? pattern : escaped(base.native()) + "/" + pattern;
  return out;
}

// Whether the command may set `HOME` itself, which "~" and "$HOME" then follow: an assignment
// ("HOME=...", also as `export`'s or `declare`'s), a braced one ("${HOME:=...}"), or the bare name as
// a word (`read HOME`, `unset HOME`, `for HOME in ...`).
bool sets_home(const Words& words) {
  return std::any_of(words.tokens.begin(), words.tokens.end(), [](const Token& t) {
    return !t.op && (t.text == "HOME" || t.text.starts_with("HOME=") || t.text.find("{HOME=") != std::string::npos ||
                     t.text.find("{HOME:=") != std::string::npos);
  });
}

}  // namespace tolvet::sandbox
