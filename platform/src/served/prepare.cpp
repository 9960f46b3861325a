#include "served/prepare.hpp"

#include "served/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <string_view>
#include <vector>

namespace tolvet::platform {

namespace fs = std::filesystem;

namespace {

struct Job {
  fs::path folder;
  bool writable = false;
  std::function<std::shared_ptr<const ServeRules>()> rules;
  fs::path under;
};

// Lists the entries below the mount point `top` with a look at each (no link followed), folder by
// folder in breadth, one folder open at a time, until the kernel holds `most` entries, `folders` folders
// among them, or `stop`: the kernel answers each listing with the entries' attributes and keeps them.
// Past `folders`, the files of the folders already held are still looked at, and no further folder; a
// repository's object store, which a first `git status` never lists, is not listed.
void walk(const fs::path& top, std::size_t most, std::size_t folders, const std::atomic<bool>& stop) {
  std::deque<std::string> next{top.native()};
  std::size_t held = 0, held_folders = 1;
  while (!next.empty() && held < most && !stop.load(std::memory_order_relaxed)) {
    const std::string at = std::move(next.front());
    next.pop_front();
    const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      continue;
    }
    const bool repository = at.ends_with("/.git");
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // A folder past the bound is not looked at: the kernel would hold it, and its descriptor.
      const bool folder = e->d_type == DT_DIR;
      if ((folder || e->d_type == DT_UNKNOWN) && held_folders >= folders) continue;
      if (folder && repository && name == "objects") continue;
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        ++held_folders;
        if (!(repository && name == "objects")) next.push_back(at + "/" + e->d_name);
      }
      if (++held >= most || stop.load(std::memory_order_relaxed)) break;
    }
    ::closedir(dir);
  }
}

// The folders waiting to be prepared, and the one thread that prepares them in turn.
class Preparations {
 public:
  static Preparations& all() {
    static Preparations* p = new Preparations;  // used by the program's end until its very end
    return *p;
  }

  void add(Job job) {
    std::lock_guard g(lock_);
    if (stopped_) return;
    queue_.push_back(std::move(job));
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
    wake_.notify_one();
  }

  void settle() {
    std::unique_lock g(lock_);
    idle_.wait(g, [&] { return queue_.empty() && !busy_; });
  }

  void await(const fs::path& folder, bool writable, const fs::path& under) {
    std::unique_lock g(lock_);
    if (worker_.get_id() == std::this_thread::get_id()) return;
    const auto same = [&](const Job& j) { return j.folder == folder && j.writable == writable && j.under == under; };
    done_.wait(g, [&] {
      return stopped_ || ((!busy_ || !same(current_)) && std::none_of(queue_.begin(), queue_.end(), same));
    });
  }

  void stop() {
    std::thread worker;
    {
      std::lock_guard g(lock_);
      stopped_ = true;
      stop_.store(true);
      queue_.clear();
      worker = std::move(worker_);
    }
    wake_.notify_one();
    done_.notify_all();
    if (worker.joinable()) worker.join();
  }

 private:
  void work() {
    std::unique_lock g(lock_);
    for (;;) {
      wake_.wait(g, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_ || queue_.empty()) {
        busy_ = false;
        idle_.notify_all();
        done_.notify_all();
        return;
      }
      current_ = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      g.unlock();
      prepare(current_);
      g.lock();
      busy_ = false;
      done_.notify_all();
      if (queue_.empty()) idle_.notify_all();
    }
  }

  void prepare(const Job& job) const {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(job.folder, ec)) || !can_serve()) return;
    try {
      // Within the bounds a run's mount keeps to, and within the share of folders held that the mount
      // trims back to near them, so that what is listed stays held.
      const ServeBounds bounds = ServeBounds::standard();
      ServedFolder served(job.folder, job.writable, job.rules(), job.under, ServedFolder::Start::now, bounds);
      // Held for the first run from the walk on: what it finds is kept for that run.
      served.hold_for_first_run();
      walk(served.mount_point(), kMostPrepared, std::min(bounds.folders, serving::folders_share()) / 2, stop_);
    } catch (const std::exception&) {
      // A folder that cannot be served now is served, or said, at its first run.
    }
  }

  std::mutex lock_;
  std::condition_variable wake_, idle_, done_;
  std::deque<Job> queue_;
  Job current_;  // the one being prepared, while `busy_`
  bool busy_ = false;
  bool stopped_ = false;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

}  // namespace

void prepare_served(const fs::path& folder, bool writable, std::function<std::shared_ptr<const ServeRules>()> rules,
                    const fs::path& under) {
  Preparations::all().add({folder, writable, std::move(rules), under});
}

void settle_prepared() { Preparations::all().settle(); }

namespace serving {

void await_preparing(const fs::path& folder, bool writable, const fs::path& under) {
  Preparations::all().await(folder, writable, under);
}

void stop_preparing() { Preparations::all().stop(); }

}  // namespace serving

}  // namespace tolvet::platform
