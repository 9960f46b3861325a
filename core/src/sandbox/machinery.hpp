#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

// The home folders' own machinery (their hidden entries, a name starting with a dot at any depth,
// their launchers, and what makes a plain folder a repository to git): programs the person runs
// outside any sandbox read and run what lies there (a repository's hooks and settings, a folder's
// environment file, a desktop launcher), and it holds their logins. What a run the human did not
// approve may do with it is decided as it does it (`HomeRules`); these are the checks the file tools
// and the rules make of a path before anything runs.
namespace tolvet::sandbox {

// Whether the entry `name` of the open folder `dir`, there or about to be made, makes that folder a
// repository's own folder to git, or leads git to one elsewhere: a HEAD, a commondir or a gitdir
// file, or the last of a HEAD beside objects and refs. git run in it, or in a folder below it without
// a repository of its own, takes its settings from there, and so the programs they name, as a hidden
// `.git` would give them.
bool arms_a_repository(int dir, std::string_view name);

// Whether `p` (at its real place) is or lies in a home's machinery: a part of it below one of
// `homes` is a hidden name or a launcher. Nothing of the data home (`data`) is.
bool in_machinery(const std::filesystem::path& p, const std::vector<std::filesystem::path>& homes,
                  const std::vector<std::filesystem::path>& data);

// Takes out of `hidden` each path below a home folder that `hidden` holds whole, where none of
// `given` (what the run is given to see) is, holds or lies in it: the home's own mount covers it
// already, and one of its own would only show its name there (`ls -a ~`).
void drop_covered(std::vector<std::filesystem::path>& hidden, const std::vector<std::filesystem::path>& given);

}  // namespace tolvet::sandbox
