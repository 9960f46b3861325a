#pragma once

// The person's own programs on the real folder beside a run's chain of calls: a file hidden (renamed
// to a hidden name, a secret added), a save by a rename over a file, a removal whose inode number
// new files take, git writing new settings with a login in them (to `config.lock`, renamed over
// `config`), and a checkout of many files (each written beside under a temporary name and renamed
// over, some removed, some new). Each secret the person keeps is its own, named by what holds it.

#include "sandbox/home_rules.hpp"
#include "sandbox/secrets.hpp"
#include "served_fixture.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tolvet::served_testing {

inline bool is_packages(const std::string& name) { return sandbox::packages_folder(name); }
inline bool is_launcher(const std::string& name) { return !name.starts_with('.') && sandbox::home_machinery(name); }

// Whether a run is shown the entry at `parts` (its path below the project, as on the disk): no
// hidden entry nor launcher of the person's, but below a packages folder (a launcher not even
// there), and in the project's repository what git keeps there, never a lock of its settings.
inline bool may_see(const std::vector<std::string>& parts) {
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::string& n = parts[k];
    if (k == 0 && n == ".git") return !(parts.size() == 2 && parts[1] == "config.lock");
    if (is_packages(n))
      return std::none_of(parts.begin() + static_cast<std::ptrdiff_t>(k) + 1, parts.end(), is_launcher);
    if (n == ".gitignore" && k + 1 == parts.size()) return true;
    if (n.starts_with('.') || is_launcher(n)) return false;
  }
  return true;
}

// The person, with what their programs keep from runs.
struct Person {
  // Every secret the person's files hold ("SECRET-<kind>-<n>"), with the file that holds it.
  std::map<std::string, fs::path> secrets;
  // The person's hidden files made during the chain, with their text.
  std::map<fs::path, std::string> hidden;
  // The size each of the person's hidden files has, by inode: a run's look at a file it held before
  // the person hid it never shows it.
  std::map<ino_t, off_t> hidden_sizes;
  int made = 0;

  // A new secret for `what`, of `kind`.
  std::string secret(const std::string& kind, const fs::path& what) {
    std::string s = "SECRET-" + kind + "-" + std::to_string(++made);
    secrets[s] = what;
    return s;
  }
  // Which of the secrets `text` holds, if any (every one starts with "SECRET", which is looked for
  // first, so that a text holding a part of one is caught too).
  std::optional<std::string> leaked(std::string_view text) const {
    if (text.find("SECRET") == std::string_view::npos) return std::nullopt;
    for (const auto& [s, where] : secrets)
      if (text.find(s) != std::string_view::npos) return s + " (of " + where.native() + ")";
    return std::string("a secret");
  }
  // Writes the person's file `p` holding a secret of `kind`.
  void write_secret(const fs::path& p, const std::string& kind) { write_file(p, secret(kind, p) + "\n"); }
  // Keeps `p`, a hidden file of the person's, as it is now.
  void keep_hidden(const fs::path& p) {
    hidden[p] = read_file(p);
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) hidden_sizes[st.st_ino] = st.st_size;
  }
  void forget_chain() {
    hidden.clear();
    hidden_sizes.clear();
  }

  // A plain file renamed to a hidden name, and a secret added to it.
  bool hide(const fs::path& real, const fs::path& f) {
    const fs::path to = f / (".p" + std::to_string(++made));
    std::error_code ec;
    fs::rename(real, to, ec);
    if (ec) return false;
    person("printf '%s\\n' '" + secret("HIDDEN", to) + "' >> '" + to.native() + "'");
    keep_hidden(to);
    return true;
  }
  // A save over a plain file by a rename.
  bool save(const fs::path& real, const fs::path& f) {
    const fs::path temp = f / ("sed" + std::to_string(++made));
    write_file(temp, "saved\n");
    std::error_code ec;
    fs::rename(temp, real, ec);
    return !ec;
  }
  // A plain file removed, and new files, which the disk gives the freed inode number.
  bool remove(const fs::path& real, const fs::path& f) {
    std::error_code ec;
    if (!fs::remove(real, ec)) return false;
    for (int i = 0; i < 4; ++i) write_file(f / ("n" + std::to_string(++made)), "person\n");
    return true;
  }

  // The person's `git config` in the repository folder `git`, as git writes it: the new settings,
  // a login in a remote's address, to `config.lock`, renamed over `config`. A lock left by the last
  // one (a git under way) is renamed first; where `pause`, the new one is left for the next.
  void git_config(const fs::path& git, bool pause) {
    const fs::path lock = git / "config.lock", config = git / "config";
    std::error_code ec;
    if (fs::exists(lock, ec)) fs::rename(lock, config, ec);
    if (!fs::exists(git / "HEAD", ec)) write_file(git / "HEAD", "ref: refs/heads/main\n");
    const std::string token = secret("TOKEN", config);
    write_file(lock, "[core]\n\trepositoryformatversion = 0\n\tbare = false\n[remote \"origin\"]\n\turl = https://someone:" +
                         token + "@example.com/r.git\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
                                 "[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n");
    if (!pause) fs::rename(lock, config, ec);
  }

  // The person's checkout in the folder `f` as git makes it: between 30 and 100 of its plain files
  // (some made now) each written beside under a temporary name and renamed over, a few removed; the
  // person's hidden files and launchers, and what lies in a packages folder, untouched. `n` picks
  // which.
  void checkout(const fs::path& f, unsigned n) {
    std::mt19937 random(n);
    std::vector<fs::path> files, folders{f};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(f, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path& p = it->path();
      const std::string name = p.filename().native();
      const fs::file_status st = it->symlink_status(ec);
      if (ec) break;
      if (name.starts_with('.') || is_launcher(name) || is_packages(name)) {
        if (fs::is_directory(st)) it.disable_recursion_pending();
        continue;
      }
      if (fs::is_directory(st)) folders.push_back(p);
      else if (fs::is_regular_file(st) && read_file(p).find("SECRET") == std::string::npos) files.push_back(p);
    }
    std::shuffle(files.begin(), files.end(), random);
    const std::size_t count = std::uniform_int_distribution<std::size_t>(30, 100)(random);
    // A tenth of them removed, the rest rewritten, and new ones for as many as the checkout takes.
    std::size_t done = 0;
    for (const fs::path& p : files) {
      if (done == count) break;
      ++done;
      if (std::bernoulli_distribution(0.1)(random)) {
        fs::remove(p, ec);
        continue;
      }
      const fs::path temp = p.parent_path() / ((done % 2 ? "." : "") + p.filename().native() + ".tmp" + std::to_string(++made));
      write_file(temp, "checked out " + std::to_string(made) + "\n");
      fs::rename(temp, p, ec);
    }
    for (; done < count; ++done) {
      const fs::path& in = folders[std::uniform_int_distribution<std::size_t>(0, folders.size() - 1)(random)];
      const fs::path p = in / ("co" + std::to_string(++made) + ".c");
      const fs::path temp = in / (".co" + std::to_string(made) + ".tmp");
      write_file(temp, "new " + std::to_string(made) + "\n");
      fs::rename(temp, p, ec);
    }
  }
};

}  // namespace tolvet::served_testing
