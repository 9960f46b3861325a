#pragma once

// Where this program's data lives on this machine, and the user's own home folders.

#include <filesystem>
#include <optional>
#include <vector>

namespace tolvet::platform {

// Where the data home lives on this machine: `TOLVET_HOME` unchanged when set (even empty or
// relative), else `$XDG_DATA_HOME/Tolvet`, else `<home>/.local/share/Tolvet`, the home folder
// coming from `HOME` or else the user database. None when no folder can be found.
std::optional<std::filesystem::path> data_home();

// Makes a relative `TOLVET_HOME` absolute against the current folder and puts it back in the
// environment, so that every later reader (and every child the program starts) finds the same
// folder. Called once at start-up, before any thread starts; an absolute or unset one is left alone.
void settle_data_home();

// The user's home folder: `HOME`, else the user database; none when neither gives one.
std::optional<std::filesystem::path> user_home();

// Every folder that is this user's home: `HOME` and the one the user database names, when they
// differ (a `HOME` pointed elsewhere leaves the account's own folder as private as it was). Only
// absolute folders other than the root, each once, `HOME` first.
std::vector<std::filesystem::path> home_folders();

}  // namespace tolvet::platform
