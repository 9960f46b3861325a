#pragma once

#include <string>
#include <string_view>

// What a run the person did not approve reads of a repository's settings files (`.git/config`,
// `config.worktree`, a submodule's `modules/*/config`): only what git needs to read the repository,
// made anew from the settings git would read, never a line of the file as it is.
namespace tolvet::sandbox {

// The settings of `config` (a git settings file's text) that git needs to read a repository, and
// nothing else: the repository's format (`core.repositoryformatversion`, `core.bare`, the `core` keys
// that say what the file system does and how files compare with the index, `core.logallrefupdates`,
// `index.version`, every `extensions.*`), each remote's
// `url` and `fetch`, and each branch's `remote` and `merge`; every value that can hold an address
// (a remote's address, a branch's remote, the extensions) without the name and password
// before its host nor its query, and never an `ext::` one; no remote or branch whose name holds a
// ":". No key that runs a program, names a file or holds a login, nor an
// `include` or `includeIf`, whatever the file spells: a key on its section's line, a value continued
// over lines, quotes, comments and case. Written as `[section "sub"]` and `\tkey = "value"` lines.
// For a command the person approved to write the repository (`writing`), also the folder its git
// runs the hooks from (`core.hooksPath`) and the name and address it commits under (`user.name`,
// `user.email`), as the person's git has them.
std::string shown_settings(std::string_view config, bool writing = false);

// A file of the repository's that git writes free text into (a reflog, which keeps the command line
// of a `git pull <address>` as typed; FETCH_HEAD; a merge's message), with every address in it shown
// as the settings' are: without the name and password before its host nor its query and fragment
// (`https://me:tok@host/x?t=1` gives `https://host/x`; `me@host:x` gives `host:x`), one cut short
// where a login was left out; every other byte as it is, so that each line stays where git reads it.
std::string addresses_shown(std::string_view text);

}  // namespace tolvet::sandbox
