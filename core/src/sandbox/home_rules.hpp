#pragma once

#include "sandbox/tracked_entries.hpp"

#include "base/beneath.hpp"
#include "served/folder.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// What a run the human did not approve may do in a folder of a home it is given, entry by entry, as
// it does it (the folder is served through `platform::ServedFolder`): the home's machinery (its
// hidden entries and launchers, and what makes a plain folder a repository to git) is not there for
// it and is never made by it, while a project's ordinary work goes on. The folder's own repository
// (`.git` at its top) is there to read, its settings as git needs them to read it, and is written by
// a command the person approves alone: nothing the run writes is later obeyed by the person's git as
// an instruction or followed by it to another place. The hidden entries that repository tracks are
// part of the project, path by path (an untracked file in a tracked hidden folder is not), there as
// its plain files are, but for those the person's own tools run or obey unasked, which are read-only,
// and those that hold logins, which are not there (`kTrackedKept`) and which the run's git reads as
// unchanged from its index. The file tools in a folder a rule allows go by the same rules.
namespace tolvet::sandbox {

// The entries a project's ordinary work writes that a home's rules would take for its machinery,
// kept as they are in a served folder, each with why no program of the person's runs anything from
// it that the run could not already put in a plain entry. A `packages` folder holds what the
// project's own tools make and run, hidden entries included, as they make it: no repository,
// launcher or link out of the folder is made there, a link is never named so, and no folder moves
// in or out of it, so that nothing there is judged by other rules than those it was made under. The
// person runs what lies there as they run the project: their own use of it is the project's trust.
struct OrdinaryEntry {
  std::string_view name;
  bool packages;
  std::string_view why;
};
inline constexpr OrdinaryEntry kOrdinaryEntries[] = {
    {".gitignore", false, "git reads which paths to leave untracked from it, and runs nothing it names"},
    {"node_modules", true, "the packages' own (.bin, .package-lock.json): a project's scripts run them only as "
                           "its plain package.json says"},
    {".venv", true, "the project's Python environment, which python -m venv, uv and poetry make: its programs "
                    "run only as the project's own commands name them"},
    {".pytest_cache", true, "pytest's record of the last run's tests, which it reads as data"},
    {".mypy_cache", true, "mypy's record of the types it checked, which it reads as data"},
    {".ruff_cache", true, "ruff's record of the files it checked, which it reads as data"},
    {".tox", true, "the environments tox makes for the project's tests, run as its plain tox.ini says"},
    {".nox", true, "the environments nox makes for the project's sessions, run as its plain noxfile.py says"},
    {".next", true, "what Next.js builds of the project's plain sources, run as its package.json says"},
    {".turbo", true, "turbo's record of the tasks it ran, which it reads as data"},
    {".gradle", true, "what Gradle keeps of the project's build, which runs as its plain build files say"},
};

// Whether `name` is that of a packages folder of `kOrdinaryEntries`.
bool packages_folder(std::string_view name);

// The file that marks a folder as a cache of a tool's (cargo's `target/`), whose text begins with
// the signature the cache directory tagging convention gives it. A folder that holds one made no
// later than every other entry it holds (as the tool makes it, with the folder) is a packages
// folder as `node_modules` is: its hidden entries there (`target/debug/.cargo-lock`, `.fingerprint`)
// under the same guards. One marked after the fact, over entries of the person's, is not.
inline constexpr std::string_view kCacheMark = "CACHEDIR.TAG";
inline constexpr std::string_view kCacheSignature = "Signature: 8a477f597d28d172789f06886806bc55";

// The hidden entries that the folder's own repository tracks and that a run is not given as the
// project's plain files are, by name ("name*" for every name that starts so) or by a path that starts
// at a hidden name (".cargo/config.toml": the names from that hidden one on), each with what it is to
// the run (`read`: there, never changed; `absent`: not there; `write`: as a plain file, where a wider
// entry below would keep it) and why. The first that fits a hidden name decides.
struct KeptEntry {
  std::string_view name;
  platform::Reach reach;
  std::string_view why;
};
inline constexpr KeptEntry kTrackedKept[] = {
    {".envrc", platform::Reach::read, "direnv loads it into the person's shell as they enter the folder"},
    {".env.example", platform::Reach::write, "an example of the environment file, which holds no values"},
    {".env.sample", platform::Reach::write, "an example of the environment file, which holds no values"},
    {".env.template", platform::Reach::write, "an example of the environment file, which holds no values"},
    {".env*", platform::Reach::absent, "an environment file holds the project's keys and passwords"},
    {".husky", platform::Reach::read, "its hooks run at the person's own git commit and push"},
    {".githooks", platform::Reach::read, "the hooks the repository's settings point git at run at the person's git"},
    {".pre-commit-config.yaml", platform::Reach::read, "pre-commit runs the programs it names at the person's commit"},
    {".pre-commit-hooks.yaml", platform::Reach::read, "pre-commit runs the programs it names at the person's commit"},
    {".lefthook*", platform::Reach::read, "lefthook runs the commands it names at the person's git hooks"},
    {".lintstagedrc*", platform::Reach::read, "lint-staged runs the commands it names from the person's commit hook"},
    {".vscode", platform::Reach::read, "the editor runs its tasks as the folder opens and takes from it the "
                                       "terminal's environment and the programs it starts"},
    {".idea", platform::Reach::read, "the JetBrains editors run its startup tasks and take their run settings from it"},
    {".devcontainer", platform::Reach::read, "the editor builds and starts the container it describes, running the "
                                             "commands it names"},
    {".zed", platform::Reach::read, "the Zed editor takes its tasks and the language servers it starts from it"},
    {".helix", platform::Reach::read, "the Helix editor takes the language servers it starts from it"},
    {".nvim.lua", platform::Reach::read, "Neovim runs it as the folder opens, once trusted"},
    {".nvimrc", platform::Reach::read, "Neovim with exrc set runs its commands as the folder opens"},
    {".vimrc", platform::Reach::read, "Vim with exrc set runs its commands as the folder opens, before .exrc"},
    {".exrc", platform::Reach::read, "vi and Vim run its commands as the folder opens, where the person lets them"},
    {".dir-locals.el", platform::Reach::read, "Emacs sets what it says as a file of the folder opens"},
    {".claude", platform::Reach::read, "the person's coding agent runs the hooks and takes the permissions it sets"},
    {".cursor", platform::Reach::read, "the person's AI editor obeys its rules and runs the tools it names"},
    {".cursorrules", platform::Reach::read, "the person's AI editor obeys it as instructions"},
    {".mise*", platform::Reach::read, "mise sets the shell's environment and runs the tasks and hooks it names as the "
                                      "person enters the folder"},
    {".tool-versions", platform::Reach::read, "asdf and mise install and run the versions of the programs it names as "
                                              "the person's shell runs them in the folder"},
    {".cargo/config.toml", platform::Reach::read, "cargo runs the programs it names (runners, linkers, aliases) at "
                                                  "the person's build"},
    {".cargo/config", platform::Reach::read, "cargo reads it as it does config.toml, the programs it names included"},
    {".yarn/releases", platform::Reach::read, "the person's yarn runs the release the project's yarnPath names from "
                                              "it"},
    {".yarn/plugins", platform::Reach::read, "the person's yarn runs the plugins the project's settings name from it"},
    {".gitattributes", platform::Reach::read, "the person's git runs the filters and diff programs it gives paths "
                                              "at checkout, diff and commit"},
    {".gitmodules", platform::Reach::read, "the person's git clones and checks out the addresses and paths it names"},
    {".npmrc", platform::Reach::absent, "npm's settings hold registry logins, and name the shell its scripts run in"},
    {".yarnrc*", platform::Reach::absent, "yarn's settings hold registry logins, and name a program yarn runs"},
    {".pypirc", platform::Reach::absent, "it holds logins to package indexes"},
    {".netrc", platform::Reach::absent, "it holds logins to hosts"},
    {".git-credentials", platform::Reach::absent, "it holds logins to hosts"},
    {".pgpass", platform::Reach::absent, "it holds database passwords"},
    {".ssh", platform::Reach::absent, "it holds keys and the hosts they open"},
    {".gnupg", platform::Reach::absent, "it holds keys"},
    {".aws", platform::Reach::absent, "it holds cloud logins"},
    {".docker", platform::Reach::absent, "it holds registry logins"},
    {".kube", platform::Reach::absent, "it holds cluster logins"},
};

// The entry of `kTrackedKept` that decides the hidden part `at` of the path `parts`, if any.
const KeptEntry* tracked_kept(const std::vector<std::string_view>& parts, std::size_t at);

// What the person's approval of one command adds to the rules of a folder it is served: the
// folder's own repository writable, git's own temporary files at its top included (its settings read
// as the agent's runs read them, and not written, unless its command needs the real ones), and the
// entries its card named (each a path below the folder, and what lies below it) there to write
// though the folder keeps them from other runs. The rest of the folder is as the agent's own runs are
// shown it: its untracked hidden entries are not there.
struct Approval {
  bool repository = false;
  // The repository's real settings and every file of it as it is, where its command reaches a
  // remote or writes the settings (`needs_real_settings`); else the run, and the hooks its git runs,
  // read them as the agent's runs do, and the settings are not written.
  bool settings = false;
  std::vector<std::filesystem::path> named;
};

class HomeRules : public platform::ServeRules {
 public:
  // For a folder served at `folder` (its real place; empty where the rules are asked by name
  // alone): `home_part`, its path below the home folder that holds it ("." for the home itself),
  // or none outside the homes. With `approval`, for one command the person approved.
  explicit HomeRules(std::optional<std::filesystem::path> home_part, const std::filesystem::path& folder = {},
                     std::optional<Approval> approval = std::nullopt);
  ~HomeRules() override;
  HomeRules(const HomeRules&) = delete;
  HomeRules& operator=(const HomeRules&) = delete;

  platform::Reach reach(int dir, const std::vector<std::string_view>& parts) const override;
  // An approval's rules show what it names, and with the repository the hidden entries it tracks
  // and the repository's own settings as they are: a kept mount passing to or from them forgets
  // those, and every hidden name.
  std::optional<std::vector<std::vector<std::string>>> apart() const override;
  // The settings files of the folder's repository and of those it keeps for its submodules and
  // worktrees, the files git writes free text into (its reflogs, FETCH_HEAD, a merge's message), and
  // its index where it tracks entries the run is not shown; for an approval that names the
  // repository, its settings, reflogs and refs' files alone, and none where it has the real settings.
  bool rewritten(const std::vector<std::string_view>& parts) const override;
  // Settings as `shown_settings` makes them; free text with its addresses as `addresses_shown` makes
  // it; the index as the run's git would write it once it refreshed it (`index_refreshed`, kept for
  // the folder's later runs), with the tracked entries the run is not shown marked unchanged
  // (`index_unchanged_where`), so that its git never takes them for deleted.
  std::string shown_text(const std::vector<std::string_view>& parts, std::string_view real) const override;
  // The index refreshed is shown written when its refresh began.
  std::optional<struct timespec> shown_time(const std::vector<std::string_view>& parts,
                                            std::string_view shown) const override;
  // Judges every call that makes, names, moves or removes an entry by one rule: after it, every
  // entry of the folder is one the run may have made where it now stands. A link (made, named
  // again, moved, or carried by a folder that moves) leads nowhere but down into the folder from
  // its own folder or one above it, as the names it passes through are on the disk (a link on the
  // way followed), never through a hidden entry (but in a packages folder: one its own folders stand
  // in, or one its text names right above the hidden name, never one that a name of its text, which
  // may later be made a link, stands between) nor to a launcher, and is
  // never named as a packages folder; a folder never moves into or out of a packages folder or a
  // repository's own folder. A link moved or carried where it would not be made is refused as a move
  // across file systems, so that `mv` copies, and the link it makes anew is refused.
  platform::ServedVerdict judge(const platform::ServedCall& call) const override;

  // Whether the entry at `parts` lies in a folder marked as a cache (`kCacheMark`) or made by the run
  // where the repository ignores it, or, where `itself`, is one.
  bool in_cache(const std::vector<std::string_view>& parts, bool itself) const;
  // Whether the folder at `parts` is marked as a cache, which it stays wherever it moves.
  bool marked_cache(const std::vector<std::string_view>& parts) const;
  // Keeps that the run makes the folder at `parts`, a cache of its own where the repository ignores
  // it (a build folder: `build/.ninja_log`), for the rest of the run; or that it removes it.
  void made_folder(const std::vector<std::string_view>& parts) const;
  void removed(const std::vector<std::string_view>& parts) const;
  // Whether the folder at `parts` holds, on the disk, an entry a run is not shown there, or more
  // entries than are looked through (a few thousand).
  bool holds_unseen(const std::vector<std::string_view>& parts) const;

  // The tracked entries of the folder's repository a run is not shown (`.env.production`), as its
  // index spells them, in its order.
  std::vector<std::string> unseen_tracked() const;
  // Whether a run's git read the index with those entries marked unchanged.
  bool index_marked() const { return index_marked_; }

  // An index refreshed for the folder's runs (`refreshed_index`).
  struct Refreshed;

 private:
  platform::Reach below_packages(const std::vector<std::string_view>& parts, std::size_t from) const;
  // What the rules alone give the entry.
  platform::Reach ruled(int dir, const std::vector<std::string_view>& parts) const;
  // What the approval gives the entry beyond the rules, if anything.
  std::optional<platform::Reach> approved(const std::vector<std::string_view>& parts) const;
  // What the run may do with the entry `parts` in the folder's own repository (`.git` first).
  platform::Reach in_repository(const std::vector<std::string_view>& parts) const;
  // The folder's index as its runs' git would have refreshed it, for the index there now; none where
  // the folder has none that can be read.
  std::shared_ptr<const Refreshed> refreshed_index() const;
  // What an approval that names the repository gives of the entry `parts` in it (`.git` first).
  platform::Reach approved_repository(const std::vector<std::string_view>& parts) const;
  // Whether `parts` (`.git` first) is a settings file of the folder's repository or of one it keeps.
  bool settings_file(const std::vector<std::string_view>& parts) const;
  // Whether `parts` (`.git` first) is a file git writes free text into (`kFreeText`), of those an
  // approved run is shown rewritten where `approved`.
  bool free_text(const std::vector<std::string_view>& parts, bool approved) const;
  // The number of parts of the innermost repository folder below `.git/modules` or `.git/worktrees`
  // (one holding a HEAD) that holds the entry `parts`, or 0 where none does or none can be looked at.
  std::size_t kept_repository(const std::vector<std::string_view>& parts) const;

  std::optional<std::filesystem::path> home_part_;
  UniqueFd folder_;  // the folder, open where its repository is looked at
  std::unique_ptr<TrackedEntries> tracked_;  // none where the folder is a home itself
  std::optional<Approval> approval_;
  // The entries `unseen_tracked` answered last, for the index state they were judged at.
  mutable std::mutex unseen_lock_;
  mutable std::shared_ptr<const TrackedEntries::Snapshot> unseen_of_;
  mutable std::vector<std::string> unseen_;
  mutable std::atomic<bool> index_marked_{false};
  // The index as `shown_text` showed it last, for the entries marked in it.
  struct ShownIndex {
    std::vector<std::string> unseen;
    std::size_t size = 0;
    std::string sum;  // its last bytes, the checksum git writes
    std::string shown;
    bool marked = false;
    std::shared_ptr<const Refreshed> from;  // the index refreshed it was made of, if any
  };
  mutable ShownIndex shown_index_;
  // Whether the folder at the first `count` parts of `parts` is marked as a cache.
  bool cache_folder(const std::vector<std::string_view>& parts, std::size_t count) const;
  // What was found of the folders looked at for a cache's mark, by path, each as it stood.
  struct Marked {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime {}, ctime {};
    bool cache = false;
  };
  mutable std::mutex marked_lock_;
  mutable std::unordered_map<std::string, Marked> marked_;
  // The folders the run made that the repository ignores, by path; the repository, opened when first
  // asked which paths it ignores (a `git_repository`).
  mutable std::vector<std::string> made_folders_;
  mutable std::shared_ptr<void> ignores_;
  mutable bool ignores_asked_ = false;
  std::filesystem::path folder_path_;
  // The names at the top of the repository's folder an approved run was given to make (git's own
  // temporary files).
  mutable std::mutex made_lock_;
  mutable std::vector<std::string> made_in_repository_;
};

// Where the folder's repository tracks entries a run there is not shown (their values are in its
// history all the same: `git show HEAD:.env.production` prints them), the sentence that says so for
// the card of a rule that allows the folder; else none.
std::optional<std::string> history_note(const std::filesystem::path& folder);

// The sentence that says why a run's change was refused, or that it was not shown an entry it
// looked for, naming the entry with "~" for the home folder: "~/proj/.gitignore is a hidden entry
// of your home, which only a command you approve changes"; "~/proj/.env is a hidden entry of your
// home, which this command is not shown"; any change in the folder's repository names it whole
// ("~/proj/.git is ... which only a command you approve writes"). With `approved`, for the result of
// a command the person approved: what its approval would have to name instead ("... which an
// approved command changes only where its words name it").
std::string refusal_line(const platform::ServedRefusal& r, bool approved = false);

// Where a command run in `folder` names `path` in it and that is an entry of a home's that a run
// there is not shown, the sentence that says so ("~/proj/.env is a hidden entry of your home, which
// this command is not shown"); else none.
std::optional<std::string> not_shown_line(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace tolvet::sandbox
