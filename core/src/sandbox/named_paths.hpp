#pragma once

#include "base/json.hpp"
#include "sandbox/words.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where the paths of a command lead. A path of a command that lies in the workspace but is a link to
// a place outside it, or a folder holding such links, takes whatever runs the command there: the
// human is shown each before approving, a standing rule never follows one, and an approved command
// runs only while its paths lead where the petition showed.
namespace tolvet::sandbox {

// One path a command names: as the command writes it (a wildcard's match as found), absolute and
// folded ("~" and "$HOME", wherever it stands, for the home folder, a relative path from the
// command's folder), and where it leads now (every link followed; for a missing path, where it
// would be).
struct NamedPath {
  std::string given;
  std::filesystem::path path;
  std::filesystem::path target;
};

// What the paths of a command lead to at the moment it is looked at.
struct Resolution {
  // Every path it names, wildcards expanded (to a bound), in the command's order.
  std::vector<NamedPath> paths;
  // "{path} is a link to {target}" for each path in the workspace that leads outside it: a link
  // there, a path through one, or a link inside a folder given (looked through to a bound); and a
  // line for each bound met, past which paths were not looked at (a wildcard's matches, the
  // entries of the folders given).
  std::vector<std::string> out;
  // What the human is shown: each of `out`, and each other path that leads elsewhere than it
  // reads (a link on its way), at most a few.
  std::vector<std::string> shown;
  // Why a word of the command names nothing known before it runs ("$f is expanded only when it
  // runs", "$(pwd) is a command substitution"): its paths cannot be looked at, so no approval runs
  // it and no standing rule applies; `out` and `shown` say so too. None when every word is read.
  std::optional<std::string> unresolved;
};

// The paths one word of a command names, taken from `folder`: "~" and "$HOME" (anywhere) the home
// folder, wildcards matched as the shell matches them (to a bound; one that matches nothing names
// itself). None when the word is known only when the command runs, or its matching met a bound.
std::optional<std::vector<std::filesystem::path>> word_paths(const Token& word, const std::filesystem::path& folder);

// A word, or the part of one, that may name a path: each word of a command, the value after an "="
// and what a short option may have joined to it ("-odrafts/out.md": "drafts/out.md"), each with
// the places it may name: "~" or "$HOME" starting a word stands for the home folder (the place the
// command means to reach, where an approved run takes it), while "$HOME" anywhere else holds
// `folder`, as a confined run sets it ("HOMEIS=$HOME", "--file=$HOME/x"). A relative one is taken
// from `folder` and from each folder a `cd` before it names (the shell may be in any of them);
// `after_unknown_cd` when a `cd` before it goes where only the run knows (no folder, "-", an
// expansion). `patterns` holds, for a word with wildcards, the
// pattern of each such place (for places that need not exist yet); `unresolved` a word known only
// when it runs.
struct PlacedWord {
  std::string given;
  std::vector<std::filesystem::path> paths;
  std::vector<std::string> patterns;
  // How many of `paths` and `patterns`, first, a relative word names from `folder` itself.
  std::size_t from_folder = 0;
  std::size_t patterns_from_folder = 0;
  bool after_unknown_cd = false;
  bool unresolved = false;
};
std::vector<PlacedWord> placed_words(const Words& words, const std::filesystem::path& folder);

// Resolves the paths of `command` taken from `folder`. Targets read with "~" for the home folder.
Resolution resolve(std::string_view command, const std::filesystem::path& folder,
                   const std::filesystem::path& workspace);

// Adds to `r` each of `paths` (absolute) that it names no path at yet, as if the command named it:
// a path a refused run reached for without naming it, which its approval is to see. One that leads
// elsewhere than it reads is shown as a named one is. The paths added, folded, in their order.
std::vector<std::filesystem::path> add_paths(Resolution& r, const std::vector<std::filesystem::path>& paths);
// Those of `paths` that are absolute and that `r` names no path at yet, folded, each once, in their
// order: the paths a refused run reached for without naming them.
std::vector<std::filesystem::path> not_named(const Resolution& r, const std::vector<std::filesystem::path>& paths);

// The reason of a petition for a command the sandbox refused `paths` its words do not name: "the
// sandbox refused it: it reached for {paths}, which its command does not name", and where some of
// them stay out of its view once approved (`hidden`, `approval_opens`) "; approved, it still does not
// see {hidden}". Each path as `shown_path` gives it.
std::string refused_reason(const std::vector<std::filesystem::path>& paths,
                           const std::vector<std::filesystem::path>& hidden = {});

// The characters of a path a person is shown of it, at most: a longer one is cut in its middle.
inline constexpr std::size_t kMostPathShown = 160;
// A path as a petition's text shows it: every character that acts rather than shows escaped
// (`text::visible`), cut to `kMostPathShown` characters. The petition keeps the path itself apart
// where its approval needs it.
std::string shown_path(const std::filesystem::path& p);

// What a petition keeps of a resolution, with `why` (its reason before the paths shown): the
// paths that lead elsewhere than they read and the links out, each to a bound, and a digest of
// them all. None when no path leads elsewhere.
std::optional<Json> kept(const Resolution& r, std::string_view why);
// Writes into a petition's `detail` its "reason", `reason` followed by each path of `r` shown
// ("; " between them), its "paths", what it keeps of `r` with `why` (`kept`; none when
// nothing leads elsewhere), and "approvable" false when a word of the command is known only when it
// runs (none otherwise).
void petition_paths(Json& detail, const Resolution& r, std::string_view why, std::string reason);
// What changed between the resolution a petition kept (`kept`'s value, or null for none) and
// `now`, in a few words ("drafts/post.md is now a link to ~/Documents/taxes.txt"); none when every
// path leads where it did.
std::optional<std::string> change(const Json& before, const Resolution& now);

}  // namespace tolvet::sandbox
