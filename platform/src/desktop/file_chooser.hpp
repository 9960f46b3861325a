#pragma once

// The desktop's file chooser: "zenity --file-selection" run with an argument vector and the
// session's few variables, waited for as long as the person takes.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace tolvet::platform {

struct FileChoice {
  std::string title;
  // One filter: its name and the patterns it shows ("*.wendle").
  std::string filter_name;
  std::vector<std::string> patterns;
  // The folder it opens in; none: the chooser's own choice.
  std::filesystem::path folder;
  // The chooser program, by its full path.
  std::string zenity = "/usr/bin/zenity";
  // Closes the chooser unanswered, such as when the page that asked for it has gone.
  std::stop_token stop;
};

// The chooser's arguments after the program: "--file-selection", "--title=…", "--filename=folder/"
// with a folder, "--file-filter=name | patterns".
std::vector<std::string> file_chooser_arguments(const FileChoice& choice);

// Shows the chooser and answers the chosen file, or nothing when the person cancelled or `stop`
// closed it (the chooser is killed then). Throws
// std::runtime_error with one sentence when there is no display to show it on or the chooser
// cannot be started.
std::optional<std::filesystem::path> choose_file(const FileChoice& choice);

}  // namespace tolvet::platform
