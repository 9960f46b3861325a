#include "sandbox/repository_card.hpp"

#include "desktop/data_home.hpp"
#include "sandbox/home_rules.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/words.hpp"

#include <git2.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

namespace {

// The git commands that only read the repository and the folder.
constexpr std::string_view kReading[] = {
    "status",   "diff",       "log",          "show",      "blame",      "ls-files",   "ls-tree",
    "ls-remote", "rev-parse", "rev-list",     "cat-file",  "grep",       "describe",   "shortlog",
    "help",     "version",    "whatchanged",  "show-ref",  "name-rev",   "count-objects", "check-ignore",
    "check-attr", "var",      "diff-tree",    "diff-files", "diff-index", "merge-base", "for-each-ref",
    "show-branch", "annotate", "verify-commit", "verify-tag",
};
// The options of git itself that take the next word as their value.
constexpr std::string_view kValued[] = {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--exec-path",
                                        "--config-env"};
// Entries of the status looked at, and names a sentence lists, at most.
constexpr std::size_t kMostLooked = 100000;
constexpr std::size_t kMostListed = 5;

// One git command of the command line: what it does and the words after it.
struct GitCall {
  std::string what;
  std::vector<std::string> args;
};

std::vector<GitCall> git_calls(std::string_view command) {
  std::vector<GitCall> out;
  const Words words = read_words(command);
  const std::vector<Token>& t = words.tokens;
  bool start = true;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].op) {
      // A redirection's target is no command's word.
      if (redirection(t[i].text)) ++i;
      else start = true;
      continue;
    }
    if (!start) continue;
    const std::string& w = t[i].text;
    // An assignment before the program, or a program that runs the next word.
    if ((w.find('=') != std::string::npos && !w.starts_with('=')) || w == "env" || w == "command" || w == "exec" ||
        w == "nice" || w == "time")
      continue;
    start = false;
    if (w != "git" && !w.ends_with("/git")) continue;
    std::size_t k = i + 1;
    for (; k < t.size() && !t[k].op && t[k].text.starts_with('-'); ++k)
      if (std::find(std::begin(kValued), std::end(kValued), t[k].text) != std::end(kValued)) ++k;
    if (k >= t.size() || t[k].op) continue;
    GitCall call{t[k].text, {}};
    for (++k; k < t.size() && !(t[k].op && !redirection(t[k].text)); ++k) {
      if (t[k].op) {
        ++k;
        continue;
      }
      call.args.push_back(t[k].text);
    }
    out.push_back(std::move(call));
    i = k - 1;
  }
  return out;
}

bool has_arg(const GitCall& c, std::initializer_list<std::string_view> any) {
  return std::any_of(c.args.begin(), c.args.end(),
                     [&](const std::string& a) { return std::find(any.begin(), any.end(), a) != any.end(); });
}

// Whether a short option cluster of the call ("-a", "-am", "-qam") holds `letter` before any letter
// that takes the rest as its value.
bool short_option(const GitCall& c, char letter, std::string_view valued) {
  for (const std::string& a : c.args) {
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    for (std::size_t i = 1; i < a.size(); ++i) {
      if (a[i] == letter) return true;
      if (valued.find(a[i]) != std::string_view::npos) break;
    }
  }
  return false;
}

// "a, b and c", or the first few and how many more.
std::string listed(const std::vector<std::string>& names, std::size_t total, bool past) {
  std::string out;
  const std::size_t shown = std::min(names.size(), kMostListed);
  for (std::size_t i = 0; i < shown; ++i) {
    const bool last = i + 1 == shown && shown == total && !past;
    out += (i == 0 ? "" : last ? " and " : ", ") + names[i];
  }
  if (past) out += " and more";
  else if (total > shown) out += " and " + std::to_string(total - shown) + " more";
  return out;
}

std::string count_of(std::size_t n, bool past, std::string_view one, std::string_view many) {
  return (past ? "more than " + std::to_string(kMostLooked) : std::to_string(n)) + " " +
         std::string(n == 1 && !past ? one : many);
}

void git_library() {
  static const int once = git_libgit2_init();
  (void)once;
}

// The repository's state as the approved run would find it: the entries new to it (untracked, not
// ignored, and there for the run), and the tracked files that hold uncommitted changes.
struct Work {
  std::vector<std::string> fresh, changed;
  std::size_t fresh_count = 0, changed_count = 0;
  bool past = false;  // the bound was met
};

struct Looking {
  const HomeRules* rules;
  Work* work;
  std::size_t looked = 0;
};

int look(const char* path, unsigned int flags, void* payload) {
  auto* l = static_cast<Looking*>(payload);
  if (++l->looked > kMostLooked) {
    l->work->past = true;
    return 1;
  }
  const std::string p(path);
  if (flags & GIT_STATUS_WT_NEW) {
    std::vector<std::string_view> parts;
    for (std::size_t s = 0; s < p.size();) {
      std::size_t e = p.find('/', s);
      if (e == std::string::npos) e = p.size();
      if (e > s) parts.emplace_back(p.data() + s, e - s);
      s = e + 1;
    }
    if (!parts.empty() && l->rules->reach(-1, parts) != platform::Reach::absent) {
      ++l->work->fresh_count;
      if (l->work->fresh.size() < kMostListed) l->work->fresh.push_back(p);
    }
    return 0;
  }
  constexpr unsigned kChanged = GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED | GIT_STATUS_WT_TYPECHANGE |
                                GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_DELETED;
  if (flags & kChanged) {
    ++l->work->changed_count;
    if (l->work->changed.size() < kMostListed) l->work->changed.push_back(p);
  }
  return 0;
}

std::optional<Work> work_in(const fs::path& folder, const std::vector<fs::path>& named) {
  std::optional<fs::path> part;
  for (const fs::path& h : platform::home_folders()) {
    std::error_code ec;
    const fs::path home = fs::weakly_canonical(h, ec);
    if (within(folder, home)) part = folder.lexically_relative(home);
  }
  Approval a;
  for (const fs::path& n : named)
    if (within(fold(n), folder) && fold(n) != folder) a.named.push_back(fold(n).lexically_relative(folder));
  const HomeRules rules(part, folder, a);
  git_library();
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return std::nullopt;
  const std::unique_ptr<git_repository, void (*)(git_repository*)> held(repo, git_repository_free);
  git_status_options o = GIT_STATUS_OPTIONS_INIT;
  o.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  o.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS | GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  Work work;
  Looking l{&rules, &work};
  const int rc = git_status_foreach_ext(repo, &o, look, &l);
  if (rc != 0 && !work.past) return std::nullopt;
  return work;
}

// The git commands that reach a remote or write the repository's settings, each with the hooks it
// may run.
struct Reaching {
  std::string_view what;
  std::initializer_list<std::string_view> hooks;
};
const Reaching kReaching[] = {
    {"push", {"pre-push", "reference-transaction"}},
    {"pull", {"pre-merge-commit", "prepare-commit-msg", "commit-msg", "post-merge", "pre-rebase", "post-checkout",
              "post-rewrite", "reference-transaction"}},
    {"fetch", {"reference-transaction"}},
    {"clone", {}},
    {"ls-remote", {}},
    {"remote", {"reference-transaction"}},
    {"submodule", {"post-checkout"}},
    {"config", {}},
    {"branch", {"reference-transaction"}},
    {"worktree", {"post-checkout", "reference-transaction"}},
    {"init", {}},
    {"lfs", {}},
};

const Reaching* reaching(const GitCall& c) {
  for (const Reaching& r : kReaching)
    if (r.what == c.what) return &r;
  // A branch made where the checkout goes, which may be set to track one of a remote's.
  if ((c.what == "checkout" || c.what == "switch") && has_arg(c, {"-b", "-B", "-c", "-C", "-t", "--track"})) {
    static const Reaching checkout{"checkout", {"post-checkout", "reference-transaction"}};
    return &checkout;
  }
  return nullptr;
}

// The first line of a hook's script that runs something: not blank, no comment, no line that
// loads the hook manager's own script.
std::string first_command(const fs::path& script) {
  std::ifstream in(script);
  std::string line;
  for (int looked = 0; looked < 64 && std::getline(in, line); ++looked) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line.erase(0, start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    if (line.starts_with(". ") || line.starts_with("source ")) continue;
    constexpr std::size_t kMostShown = 80;
    if (line.size() > kMostShown) line = line.substr(0, kMostShown) + "…";
    return line;
  }
  return {};
}

// The hooks of the repository at `folder` among `names` that git would run, each as "its path
// (`what it runs`)", and whether one of them runs a program of the folder's packages, which the
// agent's runs write.
std::vector<std::string> hooks_of(const fs::path& folder, std::initializer_list<std::string_view> names,
                                  bool& from_packages) {
  std::vector<std::string> out;
  git_library();
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return out;
  const std::unique_ptr<git_repository, void (*)(git_repository*)> held(repo, git_repository_free);
  fs::path hooks = folder / ".git" / "hooks";
  git_config* config = nullptr;
  if (git_repository_config_snapshot(&config, repo) == 0) {
    git_buf path = GIT_BUF_INIT;
    if (git_config_get_path(&path, config, "core.hooksPath") == 0) {
      const fs::path p(path.ptr);
      hooks = p.is_absolute() ? p : folder / p;
    }
    git_buf_dispose(&path);
    git_config_free(config);
  }
  for (std::string_view name : names) {
    fs::path hook = hooks / name;
    std::error_code ec;
    if (!fs::is_regular_file(hook, ec) || ::access(hook.c_str(), X_OK) != 0) continue;
    // husky's hooks folder holds one stub per hook that runs the project's script of that name.
    if (hooks.filename() == "_" && hooks.parent_path().filename() == ".husky") {
      const fs::path script = hooks.parent_path() / name;
      if (!fs::is_regular_file(script, ec)) continue;
      hook = script;
    }
    const std::string runs = first_command(hook);
    std::string said = within(hook, folder) ? hook.lexically_relative(folder).native() : hook.native();
    if (!runs.empty()) said += " (`" + runs + "`)";
    out.push_back(std::move(said));
    const Words words = read_words(runs);
    for (const Token& t : words.tokens)
      if (!t.op && !t.text.empty() && t.text.find('/') == std::string::npos &&
          fs::exists(folder / "node_modules" / ".bin" / t.text, ec))
        from_packages = true;
  }
  return out;
}

}  // namespace

bool needs_real_settings(std::string_view command) {
  const std::vector<GitCall> calls = git_calls(command);
  return std::any_of(calls.begin(), calls.end(), [](const GitCall& c) { return reaching(c) != nullptr; });
}

bool writes_repository(std::string_view command) {
  const std::vector<GitCall> calls = git_calls(command);
  return std::any_of(calls.begin(), calls.end(), [](const GitCall& c) {
    if (std::find(std::begin(kReading), std::end(kReading), c.what) != std::end(kReading)) return false;
    if (c.what == "stash") return c.args.empty() || (c.args.front() != "list" && c.args.front() != "show");
    // `git branch`, `git tag` and `git remote` alone, or with only the options that list, list.
    if (c.what == "branch" || c.what == "tag" || c.what == "remote")
      return !std::all_of(c.args.begin(), c.args.end(), [](const std::string& a) {
        return a == "-v" || a == "-vv" || a == "-a" || a == "-r" || a == "--list" || a == "-l";
      });
    return true;
  });
}

std::vector<std::string> repository_card(std::string_view command, const fs::path& folder,
                                         const std::vector<fs::path>& named) {
  std::vector<std::string> out;
  const std::vector<GitCall> calls = git_calls(command);
  if (calls.empty()) return out;
  std::optional<std::optional<Work>> work;
  const auto now = [&]() -> const std::optional<Work>& {
    if (!work) work = work_in(folder, named);
    return *work;
  };
  const auto yours = [&](const Work& w) {
    if (w.changed_count == 0) return std::string("no file holds an uncommitted change now");
    return count_of(w.changed_count, w.past, "file holds", "files hold") + " uncommitted changes now: " +
           listed(w.changed, w.changed_count, w.past);
  };
  for (const GitCall& c : calls) {
    const bool all_new = c.what == "add" && has_arg(c, {"-A", "--all", ".", ":/", "*", "--no-ignore-removal"});
    if (all_new || (c.what == "add" && (has_arg(c, {"--update"}) || short_option(c, 'u', "")))) {
      if (!now()) continue;
      const Work& w = *now();
      if (all_new && w.fresh_count != 0)
        out.push_back("`git add` puts " + count_of(w.fresh_count, w.past, "entry", "entries") +
                      " new to the repository in it: " + listed(w.fresh, w.fresh_count, w.past));
      // Every change to the tracked files is taken in with them, the person's own as the agent's.
      if (w.changed_count != 0)
        out.push_back("`git add` takes in every change to the tracked files, yours too: " +
                      listed(w.changed, w.changed_count, w.past));
    } else if (c.what == "commit" && (has_arg(c, {"--all"}) || short_option(c, 'a', "mFCcSut"))) {
      if (!now()) continue;
      const Work& w = *now();
      if (w.changed_count == 0) continue;
      out.push_back("`git commit -a` commits every change to the tracked files, yours too: " +
                    listed(w.changed, w.changed_count, w.past));
    } else if (c.what == "stash" && (c.args.empty() || c.args.front() == "push" || c.args.front() == "save" ||
                                     c.args.front().starts_with('-'))) {
      std::string said = "`git stash` puts away your uncommitted changes in the folder";
      if (now()) said += " (" + yours(*now()) + ")";
      out.push_back(said);
    } else if (c.what == "checkout" && has_arg(c, {"-b", "-B", "--orphan"}) && !has_arg(c, {"-f", "--force", "--"})) {
      // A new branch where HEAD stands takes nothing back: the uncommitted changes stay as they are.
      continue;
    } else if (c.what == "checkout" || c.what == "restore" ||
               (c.what == "reset" && has_arg(c, {"--hard", "--merge", "--keep"}))) {
      std::string said = "`git " + c.what + "` overwrites your uncommitted changes to the files it takes back";
      if (now()) said += " (" + yours(*now()) + ")";
      out.push_back(said);
    } else if (c.what == "reset") {
      out.push_back("`git reset` takes your staged changes out of the index");
    } else if (c.what == "clean") {
      out.push_back("`git clean` removes your untracked files");
    }
  }
  // A command given the repository's real settings runs its hooks with them.
  std::vector<std::string> hooks;
  std::vector<std::string_view> asked;
  bool from_packages = false;
  for (const GitCall& c : calls) {
    const Reaching* r = reaching(c);
    if (!r) continue;
    std::initializer_list<std::string_view> names = r->hooks;
    std::vector<std::string_view> fresh;
    for (std::string_view n : names)
      if (std::find(asked.begin(), asked.end(), n) == asked.end()) {
        asked.push_back(n);
        fresh.push_back(n);
      }
    for (std::string_view n : fresh)
      for (std::string& h : hooks_of(folder, {n}, from_packages)) hooks.push_back(std::move(h));
  }
  if (!hooks.empty())
    out.push_back("it runs the repository's hooks with your real git settings, logins included: " +
                  listed(hooks, hooks.size(), false) +
                  (from_packages ? "; node_modules, which the agent's runs can change, holds what they run" : ""));
  return out;
}

}  // namespace tolvet::sandbox
