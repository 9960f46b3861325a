#pragma once

// The mounts kept between runs for their folders' next runs (`kept.cpp`), and the ending of a mount
// let go, on a thread of its own (`folder.cpp`).

#include "served/state.hpp"

#include <filesystem>
#include <memory>
#include <typeinfo>

namespace tolvet::platform::serving {

// Takes the mount `s` off and ends its server, on the endings' thread, in turn.
void end_mount(std::unique_ptr<ServedFolder::State> s);
// Makes the endings' thread's state, before anything is kept that it must take off at the program's end.
void endings_first();
// Whether the program's end has begun: a mount whose use ends then is taken off at once, not kept.
bool program_ending();

// The mount kept for `folder`'s next run, served the same way and with rules of the same kind, taken
// from those kept; none where there is none, or where it may serve no run (its server ended, its
// folder replaced, a lock of an earlier run's still waiting).
std::unique_ptr<ServedFolder::State> take_kept(const std::filesystem::path& folder, bool writable,
                                               const std::filesystem::path& under, const std::type_info& kind);
// Keeps the mount `s`, its run ended, for the folder's next run.
void keep_mount(std::unique_ptr<ServedFolder::State> s);
// Ends every mount kept now.
void drain_kept();

}  // namespace tolvet::platform::serving
