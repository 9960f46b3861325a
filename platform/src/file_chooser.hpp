#pragma once

// The desktop's file chooser: "zenity --file-selection" run with an argument vector and the
// session's few variables, waited for as long as the person takes.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvet::platform {

struct FileChoice {
  std::string title;
  // One filter: its name and the patterns it shows ("*.wendle").
  std::string filter_name;
  std::vector<std::string> patterns;
  // The chooser program, by its full path.
  std::string zenity = "/usr/bin/zenity";
};

// The chooser's arguments after the program: "--file-selection", "--title=…", "--file-filter=name | patterns".
std::vector<std::string> file_chooser_arguments(const FileChoice& choice);

// Shows the chooser and answers the chosen file, or nothing when the person cancelled. Throws
// std::runtime_error with one sentence when there is no display to show it on or the chooser
// cannot be started.
std::optional<std::filesystem::path> choose_file(const FileChoice& choice);

}  // namespace tolvet::platform
