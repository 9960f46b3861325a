#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// What a command that runs git in a folder of the person's does to their work beyond a commit of
// what the agent changed, as its card says it before the person approves it: the entries `git add -A`
// puts in the repository for the first time, the changes `git commit -a` takes in, the person's own
// uncommitted changes that `git stash` puts away and that `checkout`, `restore` and `reset --hard`
// overwrite, and the hooks a command given the real settings runs with them, each with what it runs.
// Worked out from the repository as it stands, over what the approved run is given of
// the folder (`HomeRules` with the card's named paths), so the card names what the run will take in.
namespace tolvet::sandbox {

// Whether `command` runs git to do more than read the repository (anything but `status`, `diff`,
// `log`, `show` and the like), as /bin/sh reads its words.
bool writes_repository(std::string_view command);

// Whether `command` runs git to reach a remote (push, fetch, pull, clone, ls-remote) or to write the
// repository's settings (config, remote, branch, a checkout that makes a branch, submodule, worktree):
// the git commands an approval gives the repository's real settings, and every file of it as it is;
// every other one reads them as the agent's runs do, and so do the hooks it runs.
bool needs_real_settings(std::string_view command);

// The sentences the card of `command` says of what it does to the person's work in `folder` (the
// top of a repository, at its real place, in a home folder), where that is more than a commit of
// what the agent changed; `named` are the paths the card names, which the approved run is given
// though the folder keeps them from the agent's runs. None for a command that runs no git. The
// repository is looked through up to a bound; past it the sentence says "more than".
std::vector<std::string> repository_card(std::string_view command, const std::filesystem::path& folder,
                                         const std::vector<std::filesystem::path>& named);

}  // namespace tolvet::sandbox
