#pragma once

#include <time.h>

#include <filesystem>
#include <vector>

// What a run changed in the folders it was given before the sandbox refused it something: the
// command's first steps stay done, and a card that asks the person about the rest says so.
namespace tolvet::sandbox {

// The entries of `folders` (each looked through, no link followed) whose status changed at or after
// `since` (a time of CLOCK_REALTIME_COARSE, as the kernel stamps files): made, written, renamed or
// their mode changed, and a folder an entry was removed from. In order of their paths, at most
// `kMostChangedListed` of them, from at most `kMostChangedLooked` entries looked at; by anyone (the
// person's saves meanwhile among them).
inline constexpr std::size_t kMostChangedListed = 20;
inline constexpr std::size_t kMostChangedLooked = 20000;
std::vector<std::filesystem::path> changed_since(const std::vector<std::filesystem::path>& folders, timespec since);

}  // namespace tolvet::sandbox
