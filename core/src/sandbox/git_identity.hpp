#pragma once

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

// Reads the output of `git config -z --get-regexp` (entries "key\nvalue\0") as `git_identity` does.
GitIdentity read_git_identity(std::string_view listing);

// GIT_AUTHOR_NAME and GIT_COMMITTER_NAME for the name, GIT_AUTHOR_EMAIL and GIT_COMMITTER_EMAIL for
// the address, of those given.
std::vector<std::pair<std::string, std::string>> git_identity_env(const GitIdentity& identity);

}  // namespace tolvet::sandbox
