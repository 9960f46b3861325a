#pragma once

// Starting child processes: owned descriptors, pipes and the one fork-and-exec every runner uses.

#include "confine/sandbox.hpp"
#include "confine/layers.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvet::platform {

class MapFilters;

// One owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The operating system's words for an errno value.
std::string os_text(int e);

// A pipe whose both ends close on exec: (read end, write end). Throws `SandboxError`.
std::pair<Fd, Fd> make_pipe();

// Per-process limits a child starts its program under, each set as both its soft and its hard limit
// (so the program and its descendants cannot raise it); none where unset.
struct ProcessLimits {
  std::optional<std::uint64_t> data;       // bytes of data memory (RLIMIT_DATA)
  std::optional<std::uint64_t> file_size;  // bytes of any one file it writes (RLIMIT_FSIZE)
};

// Starts `argv` in a new process group with standard input from `in`, output to `out` and `err`,
// and `extra` as descriptors 3, 4, ... The environment is exactly `env`. With `die_with_parent`
// the child is killed when the thread that started it ends. With `join_groups`, the process lists
// of control groups open for writing, the child joins those groups before the program starts. With
// `own_keyring` the program starts in a new, empty session keyring (`join_new_session_keyring`).
// With `overlays` the program starts in a mount namespace of its own, where each is mounted (none of
// it seen by the rest of the machine, and gone with the last process in it); root alone may.
// With `own_session` the child leads a session of its own (its group the same), with no controlling
// terminal: an interactive shell started so takes no terminal of this program's.
// Returns the child's pid; throws `SandboxError` when it could not change to `folder`, join the
// group, be given its keyring, mount the overlays (`kOverlaysRefused`), take its `limits` or start
// the program.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::filesystem::path& folder, int in, int out, int err, const std::vector<int>& extra,
            bool die_with_parent = false, const std::vector<int>& join_groups = {}, bool own_keyring = false,
            const std::vector<Overlay>& overlays = {}, const ProcessLimits& limits = {},
            const MapFilters* maps = nullptr, bool own_session = false);

// How the failure to mount a child's overlays begins.
inline constexpr std::string_view kOverlaysRefused = "cannot lay the system's trees over their hidden files: ";

// Marks every descriptor of this process above the standard three close-on-exec, for a program
// about to be started by code that leaves descriptors open (a web engine starting its processes, a
// restart of this program).
void close_on_exec_above_standard();

// A descriptor that becomes readable when the process ends; -1 with errno set on failure.
int pidfd_open(pid_t pid);

}  // namespace tolvet::platform
