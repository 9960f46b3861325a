#pragma once

// The floor a served folder is measured against: a minimal passthrough on the same libfuse, as thin
// as this kernel's FUSE allows. It opens nothing per open (the kernel opens files and folders
// itself), keeps one O_PATH descriptor per entry the kernel holds (keyed by device and inode), and
// answers each call on the real entry at once, with nothing judged. It serves a folder at a mount
// point of its own for as long as it lives, and counts the requests it is sent, by kind.

#define FUSE_USE_VERSION 312

#include <fuse3/fuse_lowlevel.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace bench {

class Passthrough {
 public:
  // Serves `folder` at the empty folder `at` (as root).
  Passthrough(const std::filesystem::path& folder, const std::filesystem::path& at);
  ~Passthrough();
  Passthrough(const Passthrough&) = delete;
  Passthrough& operator=(const Passthrough&) = delete;

  // The requests sent so far, by the kind's name.
  std::map<std::string, std::uint64_t> requests() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace bench
