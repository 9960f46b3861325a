#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

// Secrets kept under short names, per data home: in the desktop keyring (the default), or in
// owner-only files under "connectors" when `TOLVET_VAULT` is exactly "file". The store is chosen
// afresh at every call; the vault keeps no cache and no lock, only a count of the changes made
// through it and, in the data home, a mark that every program using it renews at each change.
namespace tolvet::vault {

// Every keyring item of the vault carries this service.
inline constexpr std::string_view kService = "Wendle connector login";

// A name is 1 to 80 bytes of a-z, 0-9, "-" and ".", neither starting with "." nor holding "..".
bool valid_name(std::string_view name);

// Whether the file store is chosen: `TOLVET_VAULT` is exactly "file".
bool file_store();

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text);

// The secret, trimmed; none when the name is invalid or the secret is missing, unreadable, not
// UTF-8 or blank. Never fails.
std::optional<Secret> get(const std::filesystem::path& home, std::string_view name);

// Whether the secret exists (the keyring is searched without loading the data); no for an invalid name.
bool has(const std::filesystem::path& home, std::string_view name);

// Stores the trimmed value, replacing any earlier one. The new value is kept before the old one
// goes, so a refused store leaves the earlier secret as it was. Throws `Error`: "that isn't a login
// name", "that's empty", "the Keychain wouldn't keep it (status N)", or the file system's error.
// After a keyring store, a leftover file copy of the secret is erased.
void put(const std::filesystem::path& home, std::string_view name, const Secret& value);

// Deletes the secret from the keyring (keyring store) and erases its file (either store). Does
// nothing for an invalid name; failures are silent.
void remove(const std::filesystem::path& home, std::string_view name);

// Counts the stores and removals made through this process, each counted once it has taken effect:
// a reader that sees the same count before and after reading secrets read them unchanged by
// this process meanwhile.
std::uint64_t changes();

// The file in the data home whose text every store and removal replaces (by any program on this
// data home, once the change has taken effect) with 16 random hex digits: the vault's shared mark.
inline constexpr std::string_view kMarkFile = "vault.changes";

// The changes made to the vault of `home`, as far as a reader can tell cheaply: this process's
// count and the shared mark (0 when there is none yet). A reader that sees the same mark before and
// after reading secrets read them unchanged by this process or another program using the vault
// meanwhile; a change made around the vault (a token file edited by hand, a keyring item changed
// by another tool) is not seen. While the mark stays the same a call costs one `fstat` (the file
// read last is kept open); never fails.
struct Mark {
  std::uint64_t here = 0;
  std::uint64_t shared = 0;
  bool operator==(const Mark&) const = default;
};
Mark mark(const std::filesystem::path& home);

// Moves the secrets of ".token" files under "connectors" into the keyring and answers how many files
// were taken in (blank files are erased and counted). A file that cannot be stored stays for the next
// try. Answers 0 and touches nothing when the file store is chosen.
std::size_t migrate(const std::filesystem::path& home);

// The home tag: hex of the first 6 bytes of SHA-256 over the canonical home path (12 characters).
std::string home_tag(const std::filesystem::path& home);

// The keyring account of a secret: home tag, "/", name.
std::string account(const std::filesystem::path& home, std::string_view name);

// The file-store path: home/"connectors"/<name>".token", with "invalid" in place of a bad name, so no
// name can lead outside the folder.
std::filesystem::path file(const std::filesystem::path& home, std::string_view name);

// Writes `bytes` as the whole file at `path`, owner-only: a temporary file created mode 0600 in the same
// folder is written, flushed to disk and renamed over `path`, so the old content stays whole until the
// new one is safely down. Throws `Error` with the file system's error.
void write_private(const std::filesystem::path& path, std::string_view bytes);

// Overwrites a regular file in place with zeros, flushes it, then deletes it. A symbolic link is
// deleted without writing through it. Failures are silent.
void erase_file(const std::filesystem::path& path) noexcept;

namespace mac {

// The programs that would be trusted to read the vault's items: this executable, then its sibling
// programs "tolvet" and "tolvet-app" when they exist. The Secret Service has no per-program access
// list, so nothing on this platform enforces it; any program of the session may read the items.
std::vector<std::filesystem::path> trusted();

}  // namespace mac
}  // namespace tolvet::vault
