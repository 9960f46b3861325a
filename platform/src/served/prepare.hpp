#pragma once

// The thread that makes folders' mounts ahead of their first runs (`prepare_served`), and the clock by
// which kept mounts go.

#include <chrono>

namespace tolvet::platform::serving {

// Ends the preparations at the program's end: the one under way stops listing and its mount is kept
// as made so far, those waiting are dropped, and none is begun after.
void stop_preparing();

// Moves the clock by which the mounts kept between runs go on by `by`, as though that long had passed
// with none used.
void pass_kept_time(std::chrono::seconds by);

}  // namespace tolvet::platform::serving
