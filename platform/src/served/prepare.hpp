#pragma once

// The thread that makes folders' mounts ahead of their first runs (`prepare_served`), and the clock by
// which kept mounts go.

#include <chrono>
#include <filesystem>
#include <optional>

namespace tolvet::platform::serving {

// Ends the preparations at the program's end: the one under way stops listing and its mount is kept
// as made so far, those waiting are dropped, and none is begun after.
void stop_preparing();

// Waits while `folder` is to be prepared (`prepare_served`), served so under `under`, or is being
// prepared, but on the preparations' own thread: a run there then takes the mount made for it.
void await_preparing(const std::filesystem::path& folder, bool writable, const std::filesystem::path& under);

// Moves the clock by which the mounts kept between runs go on by `by`, as though that long had passed
// with none used.
void pass_kept_time(std::chrono::seconds by);

// Has the kept mounts go as they do when the machine runs short of memory (`short_now`), or stay as
// they do while it does not, whatever the machine's is; none to look at the machine's again.
void tell_memory_short(std::optional<bool> short_now);

}  // namespace tolvet::platform::serving
