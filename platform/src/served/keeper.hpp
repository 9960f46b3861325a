#pragma once

// What takes the program's mounts off however it ends (its display lost, SIGTERM, SIGKILL): a small
// process of its own, started with the first mount, which holds one end of a socket pair whose other
// end only this program holds (close-on-exec, so no run or other child keeps it). When that end
// closes, the program has ended, and it takes off lazily every mount under each folder it was told of
// (`kServedFolder` of a data home), then ends itself. A keeper that ends while the program lives (killed
// first) is started again and told every folder anew. Killed together with the program, it takes
// nothing off: root's mounts then go by fusermount3's own watch (`fuse_mount`), an ordinary account's
// at the next start.

#include <filesystem>

namespace tolvet::platform::serving {

// Tells the keeper (started the first time in this process) that mounts are made under `under`.
// Nothing where it cannot be started: the next start takes off what is left (`clear_served`).
void keep_off_after_end(const std::filesystem::path& under);

}  // namespace tolvet::platform::serving
