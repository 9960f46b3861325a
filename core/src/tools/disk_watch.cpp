#include "tools/disk_watch.hpp"

namespace tolvet::tools {

DiskWatch::DiskWatch(Read read, std::stop_source run, std::chrono::milliseconds every)
    : read_(std::move(read)), run_(std::move(run)) {
  if (check()) return;
  thread_ = std::jthread([this, every](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    while (!cv.wait_for(lock, stop, every, [] { return false; })) {
      if (stop.stop_requested() || run_.stop_requested()) return;
      if (check()) return;
    }
  });
}

DiskWatch::~DiskWatch() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::optional<std::string> DiskWatch::why() const {
  std::lock_guard lock(mu_);
  return why_;
}

bool DiskWatch::check() {
  std::optional<disk::Space> space;
  try {
    space = read_();
  } catch (const std::exception&) {
  }
  if (!space || !disk::below_reserve(*space)) return false;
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
