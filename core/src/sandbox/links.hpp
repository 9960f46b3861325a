#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Links that lead a command out of its workspace. A path of a command that lies in the workspace but
// is a link to a place outside it, or a folder holding such links, takes whatever runs the command
// there: the human is shown each before approving, and a standing rule never follows one.
namespace tolvet::sandbox {

// "{path} is a link to {target}" for each path argument of `command` (taken from `folder`, wildcards
// expanded) that lies in `workspace` and leads outside it: a link there, a path through one, or a
// link inside a folder given (looked through to a bound). The path reads as the command gives it,
// the target with "~" for the home folder. At most a few, in the command's order.
std::vector<std::string> links_out(std::string_view command, const std::filesystem::path& folder,
                                   const std::filesystem::path& workspace);

}  // namespace tolvet::sandbox
