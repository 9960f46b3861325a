#pragma once

#include <filesystem>
#include <optional>

namespace tolvet::platform {

// The user's Downloads folder: XDG_DOWNLOAD_DIR from "user-dirs.dirs" in `XDG_CONFIG_HOME` (else
// "~/.config"), with "$HOME" expanded, unless it names the home folder itself; else "~/Downloads"
// when that folder exists. None when neither gives one.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace tolvet::platform
