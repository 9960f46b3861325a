#pragma once

#include "served/folder.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a run the human did not approve may do in a folder of a home it is given, entry by entry, as
// it does it (the folder is served through `platform::ServedFolder`): the home's machinery (its
// hidden entries and launchers, and what makes a plain folder a repository to git) is not there for
// it and is never made by it, while a project's ordinary work goes on: the folder's own repository
// (`.git` at its top) is there, its history writable and what the person's git later loads and runs
// from it read-only, and a few hidden entries from which no program runs anything the run could not
// already put in the folder's plain entries are as they are.
namespace tolvet::sandbox {

// The hidden entries a project's ordinary work writes, kept as they are in a served folder, each
// with why no program of the person's runs anything from it that the run could not already put in
// a plain entry.
struct OrdinaryEntry {
  std::string_view name;
  std::string_view why;
};
inline constexpr OrdinaryEntry kOrdinaryEntries[] = {
    {".gitignore", "git reads which paths to leave untracked from it, and runs nothing it names"},
    {"node_modules", "what lies below it, hidden entries included (.bin, .package-lock.json), is the packages' "
                     "own: a project's scripts run it only as its plain package.json says"},
};

// The entries of a repository's own folder (`.git`, or a folder holding HEAD) that a run writes:
// its history (objects, refs, logs), the index and the files git keeps of what is under way, each
// also as its lock file ("index.lock"). Everything else there (its settings, hooks, info, modules,
// worktrees, a rebase's to-do list) is read-only: the person's git loads and runs what lies there.
bool repository_history(const std::vector<std::string_view>& rest);

class HomeRules : public platform::ServeRules {
 public:
  // For a folder served at `folder` (its real place): `home_part`, its path below the home folder
  // that holds it ("." for the home itself), or none outside the homes.
  explicit HomeRules(std::optional<std::filesystem::path> home_part);

  platform::Reach reach(int dir, const std::vector<std::string_view>& parts) const override;
  bool rewritten(const std::vector<std::string_view>& parts) const override;
  std::string shown_text(const std::vector<std::string_view>& parts, std::string_view real) const override;

 private:
  std::optional<std::filesystem::path> home_part_;
};

// A repository's settings without the logins they may hold: a `[credential]` section, an
// `extraheader` (a token sent with every request) and the name and password of an address
// ("https://user:token@host/…" shows as "https://host/…").
std::string without_logins(std::string_view config);

// The sentence that says why a run's change was refused, naming the entry with "~" for the home
// folder: "~/proj/.gitignore is a hidden entry of your home, which only a command you approve
// changes".
std::string refusal_line(const platform::ServedRefusal& r);

}  // namespace tolvet::sandbox
