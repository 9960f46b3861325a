#pragma once

// The file system a confined command sees: the mounts planned for a run, built from the system's
// own trees and what the run was given, and bubblewrap's arguments for them.

#include "confine/sandbox.hpp"
#include "confine/layers.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tolvet::platform {

// One mount of a run's file system. On one path the kind with the higher value wins.
enum class MountKind {
  place,        // an empty folder of the read-only root where the machine has one the run does not see
  system,       // a tree of the system's programs and settings (/usr, /etc, /sys), bound read-only
  reopen,       // an entry of a sealed folder, bound where it is, as writable as before
  seal,         // a folder bound read-only over itself
  shown,        // a file or folder bound back read-only, also inside a hidden or private folder
  hide_file,    // a file or socket covered by /dev/null, which a bind never lets open
  hide_folder,  // an empty tmpfs, read-only once everything is mounted
  staged,       // a folder bound read-write from elsewhere (`source`), covering what lies in it
  private_tmp,  // an empty tmpfs of the run's own, writable and sized
  writable,     // a folder bound read-write
  read_only,    // a file or folder bound read-only over itself
  served,       // a folder served through this program's own file system (`source`, its mount point),
                // bound in its place, covering what lies in it but for what is given there
  // Made of the plan, after the kinds above: a folder holding a hidden file, made anew as an empty
  // tmpfs (read-only once everything is mounted) with its entries bound back, so that a file renamed
  // over the hidden one from outside the run, which would take the hidden file's own mount away,
  // never shows in it; its entries as writable as before (it was sealed) or read-only.
  shadow,
  shadow_read_only,
  link,  // a link made as it is: one at the top of the root (/bin), or of a folder made anew
  // Made of the plan where layers can be used (`layers_usable`), in place of a shadow: a system tree
  // holding hidden files, bound read-only from the overlay of it under a layer of stand-ins for them
  // (`layers`), and each such hidden file, which then needs no mount of its own.
  layered,
  stand_in,
};

struct Mount {
  MountKind kind;
  std::filesystem::path path;
  std::filesystem::path target = {};  // a link's
  std::filesystem::path source = {};  // a staged folder's, or a system tree's real place
  // A layered tree's overlay, where the run's own mount namespace has it (`lay_over`).
  std::filesystem::path view = {};
};

// The run's mounts in the order they are made, over an empty root: the system's trees (/usr with
// the links or folders at the top that lead into it, /etc, /sys), the program folders of the run's
// search path outside them (each alone, and none that holds a socket), private /tmp, /var/tmp, /dev/shm, /run and /run/user/<uid> (with the
// file the name resolver's settings lead to under /run bound back), then the run's own paths, every
// one at its real place (links followed), missing ones skipped, one per path, parents before what
// lies in them, and nothing that a hidden folder or a private one already covers (but a writable
// folder, which is bound back inside it, and a hidden folder inside a private or staged one, made
// again in it)
// nor a hidden file where nothing shows it, nor a hidden path the account can neither read nor change
// (a folder: neither list nor enter), which is out of the run's reach already: the run has the
// account's own rights and no capability. A system tree that holds a hidden file is `layered` where
// layers can be used (its hidden files `stand_in`s, and what else is mounted below it bound again
// over the overlay), else made anew around it as a folder that shows one (`shadow_read_only`).
std::vector<Mount> plan_mounts(const SandboxRun& run);

// Makes the layers the `layered` trees of `mounts` are given through, sets each one's `view`, and
// adds to `overlays` what the run's own mount namespace mounts for them before bubblewrap starts.
// False, with nothing added, when a layer cannot be made: the run is then planned again without
// layers (`layers_failed`).
bool lay_over(std::vector<Mount>& mounts, std::vector<Overlay>& overlays);

// Whether the machine's path `p` (an existing one, at its real place) lies where the run's root
// holds nothing of the machine's: in no system tree and no folder given to the run, or in one of its
// private folders (/run, /tmp), but not in a hidden one nor in its own /proc and /dev.
bool left_out(const std::vector<Mount>& mounts, const std::filesystem::path& p);
// Whether the machine's path `p` (at its real place, or as given when missing) lies where the run's
// root hides it: in a hidden folder, or a folder made anew around a hidden file, with nothing bound
// back over it, or a hidden file itself.
bool hidden_by(const std::vector<Mount>& mounts, const std::filesystem::path& p);

// The bubblewrap arguments for `run` with its mounts as planned: its own /proc (/proc/sys
// read-only), a minimal /dev, the mounts, then the root made read-only.
std::vector<std::string> mount_arguments(const SandboxRun& run, const std::vector<Mount>& mounts, int info_fd,
                                         int block_fd);

}  // namespace tolvet::platform
