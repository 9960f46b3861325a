#pragma once

// Keeps an agent's command from taking the data home's disk below its reserve: the disk is read as
// the command starts and then every little while, and the run is stopped once the free space falls
// below the reserve.

#include "base/disk.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace tolvet::tools {

class DiskWatch {
 public:
  using Read = std::function<std::optional<disk::Space>()>;
  // Reads the disk at once (a disk already below the reserve stops the run before it starts), then
  // every `every` on a thread of its own until the watch goes; `run` is stopped when the reserve is
  // reached. A disk that cannot be read stops nothing.
  DiskWatch(Read read, std::stop_source run, std::chrono::milliseconds every = std::chrono::milliseconds(200));
  ~DiskWatch();
  DiskWatch(const DiskWatch&) = delete;
  DiskWatch& operator=(const DiskWatch&) = delete;

  // Why the watch stopped the run, as the person and the agent read it; nothing when it did not.
  std::optional<std::string> why() const;

 private:
  bool check();

  Read read_;
  std::stop_source run_;
  mutable std::mutex mu_;
  std::optional<std::string> why_;
  std::jthread thread_;
};

}  // namespace tolvet::tools
