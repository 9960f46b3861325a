#pragma once

// Keeps an agent's command from taking the data home's disk below its reserve: the disk is read as
// the command starts and then again and again, the more often the less room is left and the faster
// it goes, and the run is stopped once the free space falls below the reserve, or would while the
// stop reaches a run seen filling the disk fast. The room above the
// reserve at the start is also the most any one file of the command may hold (`room`), which the
// run's file size bound enforces where a single write or allocation would outrun any reading.

#include "base/disk.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace tolvet::tools {

// The writing speed the watch assumes until it sees a faster one: bytes a second.
inline constexpr double kAssumedWriteRate = 20e9;
// The shortest wait between two readings.
inline constexpr std::chrono::microseconds kShortestWait{1000};

// The wait before the next reading of `space`: half the time writing at `bytes_per_second` takes
// to bring the free space down to half the reserve, between `kShortestWait` and `longest`.
std::chrono::microseconds next_reading(const disk::Space& space, double bytes_per_second,
                                       std::chrono::milliseconds longest);

class DiskWatch {
 public:
  using Read = std::function<std::optional<disk::Space>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    // The longest wait between readings, when there is room to spare.
    std::chrono::milliseconds longest{200};
    // The folder whose files written during the run the reason names when the run is stopped;
    // none when empty.
    std::filesystem::path written;
    // Times the readings, to see how fast the disk fills.
    Clock clock = [] { return std::chrono::steady_clock::now(); };
  };

  // Reads the disk at once (a disk already below the reserve stops the run before it starts), then
  // again and again on a thread of its own until the watch goes; `run` is stopped when the reserve
  // is reached. A disk that cannot be read stops nothing.
  DiskWatch(Read read, std::stop_source run, Options options);
  DiskWatch(Read read, std::stop_source run, std::chrono::milliseconds every = std::chrono::milliseconds(200))
      : DiskWatch(std::move(read), std::move(run), longest(every)) {}
  ~DiskWatch();
  DiskWatch(const DiskWatch&) = delete;
  DiskWatch& operator=(const DiskWatch&) = delete;

  // The bytes free above the reserve when the watch began; nothing when the disk could not be read.
  std::optional<std::uint64_t> room() const { return room_; }

  // Why the watch stopped the run, as the person and the agent read it, with what the run left in
  // the `written` folder (looked at when first asked, once the run is over); nothing when it did
  // not stop the run.
  std::optional<std::string> why() const;

 private:
  static Options longest(std::chrono::milliseconds every) {
    Options o;
    o.longest = every;
    return o;
  }
  std::optional<disk::Space> read();
  // Stops the run when the free space, less what may still be written as it stops (`on_the_way`
  // bytes), falls below the reserve.
  bool check(const std::optional<disk::Space>& space, std::uint64_t on_the_way);

  Read read_;
  std::stop_source run_;
  Options options_;
  std::filesystem::file_time_type began_;
  std::optional<std::uint64_t> room_;
  mutable std::mutex mu_;
  mutable std::optional<std::string> why_;
  mutable bool told_written_ = false;
  std::jthread thread_;
};

}  // namespace tolvet::tools
