#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The person's name and address for commits. A run never sees the person's git configuration (its
// home folder is hidden, and a confined run's HOME is its own folder), so git there knows no author;
// the run is given the two values alone, through the variables git takes before any configuration.
namespace tolvet::sandbox {

struct GitIdentity {
  std::optional<std::string> name, email;
  bool operator==(const GitIdentity&) const = default;
};

// Reads user.name and user.email of the person's global git configuration (its includes followed)
// as git itself reads them, with the person's home folder; the last value of each wins. Nothing of a
// value that is empty, longer than 256 bytes or holds a control character, nor of anything when git
// is missing, fails or is slow.
GitIdentity git_identity();

// `git_identity` as it was last read, read again only when something it was read from may have
// changed: the person's global configuration files (~/.gitconfig and the XDG one, there or not),
// every file they include, however deep, each by its stamp (place, size, times), and the home
// folder, XDG_CONFIG_HOME and the git program the search path finds. A run then starts no git
// process. A reading git gave no answer to (it could not start, was slow), or one of a file changed
// just before or during it, is made again next time. Safe to call from any thread; callers wait for
// one reading rather than each making its own.
GitIdentity known_git_identity();

// The times `known_git_identity` has read the configuration through git in this process.
std::uint64_t git_identity_readings();

// Reads the output of `git config -z --get-regexp` (entries "key\nvalue\0") as `git_identity` does.
GitIdentity read_git_identity(std::string_view listing);

// What a reading with `--show-origin` (each entry "origin\0key\nvalue\0") gives: the identity, and the
// files it came from with the files their includes name (`include.path`, `includeIf.<condition>.path`,
// whatever the condition), as git finds them: from the folder of the file that names them, or `home`
// for "~/".
struct GitConfigRead {
  GitIdentity identity;
  std::vector<std::filesystem::path> files;
  bool operator==(const GitConfigRead&) const = default;
};
GitConfigRead read_git_origins(std::string_view listing, const std::filesystem::path& home);

// GIT_AUTHOR_NAME and GIT_COMMITTER_NAME for the name, GIT_AUTHOR_EMAIL and GIT_COMMITTER_EMAIL for
// the address, of those given.
std::vector<std::pair<std::string, std::string>> git_identity_env(const GitIdentity& identity);

}  // namespace tolvet::sandbox
