#pragma once

// A system tree that holds hidden files (/etc with its password hashes), as a run of root is given it:
// an overlay of the tree under a layer that holds a stand-in for each hidden file, mounted in a mount
// namespace of the run's own before bubblewrap starts, and bound in the run as the tree. A name the
// layer holds is looked up there first, whatever the tree's own entry of that name is meanwhile: a
// file renamed over a hidden one from outside the run never shows in it, which a mount on the hidden
// file's name would not hold to (the kernel takes such a mount away with the name). One mount for the
// tree, none for each of its hidden files.
//
// A stand-in is an empty file nobody may open (mode 0); the layer's folders have the modes and owners
// of the tree's own, whose place they take in the overlay. The layers are kept for the life of the
// machine (on /run, which starts empty with it), one for each set of stand-ins and folder modes, in a
// folder of root's alone.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvet::platform {

// The folder that holds the layers.
inline constexpr const char* kLayersFolder = "/run/tolvet-layers";

// One overlay for the run's own mount namespace: mounted read-only at `view` with `options`.
struct Overlay {
  std::filesystem::path view;
  std::string options;
};

// Whether a run may be given its system trees through layers: this process runs as root (which may
// make a mount namespace of its own), and no overlay has failed to mount in this process before.
bool layers_usable();

// Says that an overlay failed to mount: `layers_usable` answers false from then on, and runs hide a
// system tree's files as they would without layers.
void layers_failed();

// The overlay of `tree` (a folder at its real place) under a layer of stand-ins for `files` (each
// below it, at their real places), its layer made first when this machine has none like it yet. None
// when no layer can be made or used here (the layers' folder is not root's alone, a path holds what
// an overlay's options cannot say).
std::optional<Overlay> overlay_for(const std::filesystem::path& tree, const std::vector<std::filesystem::path>& files);

// Whether `p` lies below `folder` (not `folder` itself), component by component.
bool path_below(const std::filesystem::path& p, const std::filesystem::path& folder);

// The places where something else is mounted below `tree` (a folder at its real place), as the
// machine's mount table lists them: an overlay of the tree shows none of them by itself.
std::vector<std::filesystem::path> mounts_below(const std::filesystem::path& tree);

}  // namespace tolvet::platform
