#pragma once

// The mount points of served folders: each made in the folder given for them (mode 0700), and, once
// its file system has ended and nothing is mounted on it, kept a while for the next folder served
// there rather than made anew.

#include <filesystem>

namespace tolvet::platform::serving {

// A mount point in `under`: a spare one where there is one, else one made now. Throws
// `std::runtime_error` where none can be made.
std::filesystem::path mount_point_in(const std::filesystem::path& under);

// Gives `point` back for the next folder served where nothing is mounted on it any more; removes it
// otherwise.
void give_back(const std::filesystem::path& point);

// Removes every spare mount point, at the program's end; one given back after is removed too.
void drop_spare_points();

}  // namespace tolvet::platform::serving
