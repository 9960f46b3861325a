#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The package managers whose own folders an approved command of theirs may write: their caches, and
// where the human saw it in the petition, what they install for the user.
namespace tolvet::sandbox {

// The cache folders of the package managers `command` runs, in the home folder `home`, each of
// them one that holds what the manager downloads and its logs, never what it runs by itself:
// - npm: ~/.npm/_cacache (tarballs and metadata by their digests) and ~/.npm/_logs, never
//   ~/.npm/_npx, whose packages npx runs;
// - pip: ~/.cache/pip (wheels and downloads by their digests, and the index's answers);
// - cargo: ~/.cargo/registry and ~/.cargo/git (crates' sources and indexes, built by the
//   project that uses them, never run by cargo on its own).
std::vector<std::filesystem::path> manager_caches(std::string_view command, const std::filesystem::path& home);

// The folders `command` installs into for the user, as "~/..." (in full in a home folder other than
// `HOME`'s), as the petition names them: for
// `pip install --user` ~/.local/lib and ~/.local/bin, and pyenv's shims where `search_path` runs
// pip through them in the home folder (pyenv makes a shim for each program pip installs, and
// fails the command when it cannot); for `cargo install` ~/.cargo (its programs and its record of
// them); none for any other command.
std::vector<std::string> user_installs(std::string_view command, std::string_view search_path);

// What an install `command` run in `folder` does besides using the network, as its card says it:
// the project's own lifecycle scripts it runs, each with what it runs ("postinstall: node post.js"),
// those of the packages it installs, the project's build script a pip install of the folder runs,
// and the person's caches it writes (`manager_caches` in `home`, said as "~/..."), from which the
// person's other projects install too. None for a command that installs nothing.
std::vector<std::string> install_card(std::string_view command, const std::filesystem::path& folder,
                                      const std::filesystem::path& home);

// Moves what programs keep for themselves out of a home folder a run is served into its own /tmp,
// which goes with the run: a HOME that is the served working folder `folder` itself, and the caches
// of npm (npm_config_cache), pip (PIP_CACHE_DIR), cargo (CARGO_HOME: its registry and git sources)
// and of the programs that follow XDG (XDG_CACHE_HOME), which would otherwise be hidden entries of
// the person's folder (~/proj/.npm) or of the home. A HOME elsewhere (the person's, for a run a
// rule lets through, whose paths were judged by it) stays.
void caches_in_run(std::vector<std::pair<std::string, std::string>>& env, const std::filesystem::path& folder);

}  // namespace tolvet::sandbox
