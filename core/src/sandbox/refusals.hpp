#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Why the file system of a command run with it as it is (`sandbox::view`) refused a write: the
// command's own words name the path, and where the path lies tells why.
namespace tolvet::sandbox {

// The absolute paths that the lines of `stderr_text` saying "Read-only file system" name (on each
// line the last before those words, else the first after them: `/bin/sh: 1: cannot create /x:
// Read-only file system`, `EROFS: read-only file system, mkdir '/x'`, `[Errno 30] Read-only file
// system: '/x'`), each once.
std::vector<std::filesystem::path> refused_paths(std::string_view stderr_text);

// Why the run's view kept `path` from being written, in one line naming it ("~/.bashrc was not
// changed: ..."), with `search_path` the run's PATH; none for a path outside the home folders.
std::optional<std::string> why_refused(const std::filesystem::path& path, std::string_view search_path);

}  // namespace tolvet::sandbox
