#pragma once

// The thread that makes folders' mounts ahead of their first runs (`prepare_served`).

namespace tolvet::platform::serving {

// Ends the preparations at the program's end: the one under way stops listing and its mount is kept
// as made so far, those waiting are dropped, and none is begun after.
void stop_preparing();

}  // namespace tolvet::platform::serving
