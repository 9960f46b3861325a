#include "tools/disk_watch.hpp"

#include "tools/disk_left.hpp"

#include <algorithm>

namespace tolvet::tools {

namespace {

// How long a stopped run may go on writing: the stop reaches each of its processes through the
// sandbox, and a write under way ends first. A run seen filling the disk fast is stopped that much
// before the reserve.
constexpr double kStopSeconds = 0.050;

// File times come from a clock the kernel reads coarsely: a file written as the run began may carry
// a time a little before it.
constexpr auto kFileTimeSlack = std::chrono::milliseconds(50);

}  // namespace

std::chrono::microseconds next_reading(const disk::Space& space, double bytes_per_second,
                                       std::chrono::milliseconds longest) {
  const std::uint64_t floor = disk::reserve(space.total) / 2;
  const double room = space.free > floor ? static_cast<double>(space.free - floor) : 0.0;
  const double seconds = room / std::max(bytes_per_second, 1.0) / 2;
  const auto longest_us = std::chrono::microseconds(longest);
  if (seconds * 1e6 >= static_cast<double>(longest_us.count())) return std::max(longest_us, kShortestWait);
  return std::max(std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6)), kShortestWait);
}

DiskWatch::DiskWatch(Read read, std::stop_source run, Options options)
    : read_(std::move(read)), run_(std::move(run)), options_(std::move(options)) {
  began_ = std::filesystem::file_time_type::clock::now() - kFileTimeSlack;
  auto space = this->read();
  if (space) room_ = space->free > disk::reserve(space->total) ? space->free - disk::reserve(space->total) : 0;
  if (check(space, 0)) return;
  thread_ = std::jthread([this, space](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    std::optional<disk::Space> last = space;
    auto last_at = options_.clock();
    // The fastest filling seen so far, and the pace of the readings: never slower than assumed.
    double seen = 0;
    for (;;) {
      const auto wait = last ? next_reading(*last, std::max(seen, kAssumedWriteRate), options_.longest)
                             : std::chrono::microseconds(options_.longest);
      if (cv.wait_for(lock, stop, wait, [] { return false; })) return;
      if (stop.stop_requested() || run_.stop_requested()) return;
      const auto now_space = this->read();
      const auto now = options_.clock();
      if (last && now_space && now_space->free < last->free && now > last_at) {
        const double seconds = std::chrono::duration<double>(now - last_at).count();
        seen = std::max(seen, static_cast<double>(last->free - now_space->free) / seconds);
      }
      if (check(now_space, static_cast<std::uint64_t>(seen * kStopSeconds))) return;
      if (now_space) last = now_space;
      last_at = now;
    }
  });
}

DiskWatch::~DiskWatch() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::optional<disk::Space> DiskWatch::read() {
  try {
    return read_();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> DiskWatch::why() const {
  std::lock_guard lock(mu_);
  if (why_ && !told_written_ && !options_.written.empty()) {
    told_written_ = true;
    const std::string left = written_text(written_since(options_.written, began_));
    if (!left.empty()) *why_ += "; " + left;
  }
  return why_;
}

bool DiskWatch::check(const std::optional<disk::Space>& space, std::uint64_t on_the_way) {
  if (!space) return false;
  const disk::Space ahead{space->free > on_the_way ? space->free - on_the_way : 0, space->total};
  if (!disk::below_reserve(ahead)) return false;
  {
    std::lock_guard lock(mu_);
    why_ = "the command was stopped because the disk that holds its workspace and Tolvet's data is nearly full (" +
           disk::size_text(space->free) + " free; " + disk::size_text(disk::reserve(space->total)) +
           " is kept free for Tolvet and the computer's other programs): free some space on that disk, or have the "
           "command write less";
  }
  run_.request_stop();
  return true;
}

}  // namespace tolvet::tools
