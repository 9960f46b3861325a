/*
 * Turns the error text of a command into the absolute paths whose write failed on a read-only file
 * system, and a path into a one-line reason for the refusal. The first step is pure text scanning;
 * the second looks at the disk and at the lists of home folders, secrets, start files and program
 * trees. Nothing is kept between calls, so each answer reflects the folders as they are at that
 * moment, not as they were during the run.
 */
#include "sandbox/refusals.hpp"

#include "desktop/data_home.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/secrets.hpp"
#include "sandbox/view.hpp"

#include <algorithm>
#include <optional>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

namespace {

// Where a path is: as it reads, and its existing part followed to its real place.
std::vector<fs::path> places(const fs::path& p) {
  // The path as it reads stays first and is the only entry when following it fails or leads to the
  // same place. A file not made yet still resolves through the folders that exist above it.
  std::vector<fs::path> out{fold(p)};
  std::error_code ec;
  if (fs::path r = fs::weakly_canonical(p, ec); !ec && fold(r) != out.front()) out.push_back(fold(r));
  return out;
}

// One match among the up to four pairings is enough, so a link on either side, in the path or in
// the folder, does not hide that one lies in the other.
bool lies_in(const fs::path& p, const fs::path& folder) {
  const std::vector<fs::path> at = places(p), in = places(folder);
  return std::any_of(at.begin(), at.end(), [&](const fs::path& a) {
    return std::any_of(in.begin(), in.end(), [&](const fs::path& f) { return within(a, f); });
  });
}

// Characters that end a path in a program's message.
bool ends_path(char c) { return c == '\'' || c == '"' || c == ':' || c == ',' || c == ' ' || c == '\t'; }

}  // namespace

std::vector<fs::path> refused_paths(std::string_view stderr_text) {
  std::vector<fs::path> out;
  std::size_t start = 0;
  while (start < stderr_text.size()) {
    std::size_t end = stderr_text.find('\n', start);
    if (end == std::string_view::npos) end = stderr_text.size();
    const std::string_view line = stderr_text.substr(start, end - start);
    start = end + 1;
    std::string low(line);
    // Only ASCII letters change, byte for byte, so an offset found in `low` is also valid in
    // `line`.
    for (char& c : low) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (low.find("read-only file system") == std::string::npos) continue;
    // The path nearest before the words ("/bin/sh: 1: cannot create /x: Read-only ..."), else the
    // first after them ("EROFS: read-only file system, mkdir '/x'").
    const std::size_t words = low.find("read-only file system");
    std::optional<fs::path> before, after;
    // In the `/bin/sh` example `before` is first `/bin/sh`, then overwritten by `/x`; in the
    // `EROFS` one it stays empty and `after` takes `/x`. A slash inside a word, as in `a/b`,
    // starts no path.
    for (std::size_t i = 0; i < line.size(); ++i) {
      // A path begins a word, or follows a quote (plain, or the typographic ones in UTF-8).
      const bool begins = i == 0 || ends_path(line[i - 1]) || (i >= 3 && line.substr(i - 3, 3) == "\u2018");
      if (line[i] != '/' || !begins) continue;
      std::size_t j = i;
      while (j < line.size() && !ends_path(line[j]) && line.substr(j, 3) != "\u2019") ++j;
      const fs::path p = fold(fs::path(line.substr(i, j - i)));
      if (i < words) before = p;
      else if (!after) after = p;
      i = j;
    }
    if (auto p = before ? before : after; p && std::find(out.begin(), out.end(), *p) == out.end()) out.push_back(*p);
  }
  return out;
}

std::optional<std::string> why_refused(const fs::path& path, std::string_view search_path) {
  const std::vector<fs::path> homes = platform::home_folders();
  auto home = std::find_if(homes.begin(), homes.end(), [&](const fs::path& h) { return lies_in(path, h); });
  if (home == homes.end()) return std::nullopt;
  const fs::path p = fold(path);
  const std::string shown =
      home == homes.begin() && p != fold(*home) ? "~/" + p.lexically_relative(fold(*home)).native() : p.native();
  std::error_code ec;
  // The status of the link itself is asked for, so a link whose target is gone still counts as
  // there.
  const bool there = fs::exists(fs::symlink_status(p, ec));
  // The checks run from the most specific reason to the most general, and the first match gives
  // the sentence; a new one must go before the fallback at the end.
  const std::vector<fs::path> secrets = secret_paths(Homes::hidden_whole);
  if (std::any_of(secrets.begin(), secrets.end(), [&](const fs::path& s) { return lies_in(p, s); }))
    return shown + " was not written: it holds keys or logins, which commands never reach";
  for (const fs::path& h : homes)
    for (std::string_view s : kStartHomePaths)
      if (lies_in(p, h / fs::path(s)))
        return shown + (there ? " was not changed" : " was not made") +
               ": it is a start file of the shell or the desktop session, which commands may read but never change";
  const std::vector<fs::path> trees = program_trees(search_path);
  if (std::any_of(trees.begin(), trees.end(), [&](const fs::path& t) { return lies_in(p, t); }))
    return shown + " was not written: it holds programs of the search path, which commands may run but never change";
  // Only a missing direct child of a home folder gets this reason: `~/new` does, `~/new/file`
  // falls through to the last sentence.
  if (!there && std::any_of(homes.begin(), homes.end(), [&](const fs::path& h) { return fold(p.parent_path()) == fold(h); }))
    return shown + " was not made: the top of the home folder is closed to commands, but the folders already there "
                   "stay open to a command that names them";
  return shown + " was not written: of the home folder a command reaches only the paths it names, and its "
                 "package managers' own folders when the human approved it";
}

}  // namespace tolvet::sandbox
