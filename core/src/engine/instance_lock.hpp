#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvet {

// The error of a second engine on the same data home.
class AlreadyRunning : public Error {
 public:
  AlreadyRunning(std::optional<std::uint32_t> pid, std::optional<std::uint16_t> port);
  std::optional<std::uint32_t> pid;
  std::optional<std::uint16_t> port;
  static std::string display(std::optional<std::uint32_t> pid, std::optional<std::uint16_t> port);
};

// The instance lock "tolvet.lock" in the data home, held exclusively for the life of the engine.
// The descriptor is close-on-exec, so child processes never inherit (and keep) the lock.
class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(InstanceLock&& o) noexcept;
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Takes the lock, writes this process's id into the file and deletes a stale "running.json".
  // Fails with `AlreadyRunning` when another process holds it.
  static InstanceLock take(const std::filesystem::path& home);

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Reads the pid text of a lock file: trimmed, unsigned 32-bit decimal, optional leading "+".
std::optional<std::uint32_t> parse_lock_pid(std::string_view text);
// Reads the bridge port from the text of "running.json": member `port`, a non-negative integer
// that fits in 16 bits.
std::optional<std::uint16_t> parse_running_port(std::string_view text);

// 16 lowercase hex digits from 8 random bytes, new at every start.
std::string new_boot_id();

}  // namespace tolvet
