#include "served/state.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tolvet::platform {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> served_count{0};

// The mount points this program made and served from, each left empty and unmounted when its file
// system ended: the next folder served under the same folder takes one rather than making its own.
// Removing a folder that was a mount point waits for the kernel to let the mount's copies in the
// ended runs' namespaces go, which a run should not wait for; what is left at the end goes then, or
// at the next start (`clear_served`).
struct Spares {
  std::mutex lock;
  std::vector<fs::path> points;
  ~Spares() {
    for (const fs::path& p : points) ::rmdir(p.c_str());
  }
};

Spares& spares() {
  static Spares s;
  return s;
}

// Whether `point` is a folder of `under` itself, nothing mounted on it.
bool plain_folder_of(const fs::path& point, const fs::path& under) {
  struct stat at {}, in {};
  return ::lstat(point.c_str(), &at) == 0 && S_ISDIR(at.st_mode) && ::lstat(under.c_str(), &in) == 0 &&
         at.st_dev == in.st_dev;
}

// A mount point in `under`: a spare one where there is one, else one made now.
fs::path mount_point_in(const fs::path& under) {
  Spares& s = spares();
  {
    std::lock_guard g(s.lock);
    for (auto it = s.points.begin(); it != s.points.end();) {
      if (it->parent_path() != under) {
        ++it;
        continue;
      }
      fs::path p = std::move(*it);
      it = s.points.erase(it);
      if (plain_folder_of(p, under)) return p;
    }
  }
  std::error_code ec;
  fs::create_directories(under, ec);
  ::chmod(under.c_str(), 0700);
  fs::path p = under / (std::to_string(::getpid()) + "-" + std::to_string(served_count.fetch_add(1)) + "-" +
                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  if (!fs::create_directory(p, ec))
    throw std::runtime_error("cannot make the mount point " + p.native() + ": " + ec.message());
  return p;
}

// Gives `point` back for the next folder served where nothing is mounted on it any more; removes it
// otherwise.
void give_back(const fs::path& point) {
  if (plain_folder_of(point, point.parent_path())) {
    Spares& s = spares();
    std::lock_guard g(s.lock);
    s.points.push_back(point);
    return;
  }
  std::error_code ec;
  fs::remove(point, ec);
}

// Takes served file systems off after their runs, which need not wait for it: the run's processes
// have all ended, and its file system has stopped serving. An ordinary account's unmount is a
// program of its own (fusermount3), and root's waits for the kernel to let the mount's copies in the
// run's namespaces go. Each goes within moments, in turn, and all before the program ends; what a
// killed program left, the next start clears.
class Endings {
 public:
  static Endings& all() {
    static Endings e;
    return e;
  }

  void take(std::unique_ptr<ServedFolder::State> s) {
    std::lock_guard g(lock_);
    queue_.push_back(std::move(s));
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
    wake_.notify_one();
  }

  void settle() {
    std::unique_lock g(lock_);
    idle_.wait(g, [&] { return queue_.empty() && !busy_; });
  }

  ~Endings() {
    {
      std::lock_guard g(lock_);
      stop_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
  }

 private:
  void work() {
    std::unique_lock g(lock_);
    for (;;) {
      wake_.wait(g, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::unique_ptr<ServedFolder::State> s = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      g.unlock();
      s->let_go();
      s.reset();
      g.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_, idle_;
  std::deque<std::unique_ptr<ServedFolder::State>> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace

ServedFolder::ServedFolder(const fs::path& folder, bool writable, std::shared_ptr<const ServeRules> rules,
                           const fs::path& under, Start start)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.folder = folder;
  s.writable = writable;
  s.rules = std::move(rules);
  s.root = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (s.root < 0) throw std::runtime_error("cannot open " + folder.native() + ": " + std::strerror(errno));
  try {
    s.mount_point = mount_point_in(under);
  } catch (...) {
    ::close(std::exchange(s.root, -1));
    throw;
  }
  try {
    // Only this account reaches it (no allow_other), and the kernel checks each call against the
    // modes the folder's entries have. Root mounts it itself, at once; an ordinary account through
    // fusermount3, which is started here and serves it from the device it hands back (`ready`). What
    // a killed program left, the next start takes off (`clear_served`).
    s.options = "default_permissions,fsname=tolvet-served,subtype=tolvet,noatime," + std::string(writable ? "rw" : "ro");
    if (::geteuid() != 0) {
      s.by_account = true;
      s.pending = start_mount_as_account(s.mount_point, s.options);
      if (!s.pending.pending()) throw s.cannot_mount();
      if (start == Start::now) ready();
    } else {
      s.serve(s.mount_point.native(), -1);
    }
  } catch (...) {
    s.let_go();
    throw;
  }
}

void ServedFolder::ready() {
  State& s = *state_;
  if (s.mounted) return;
  if (!s.pending.pending()) throw s.cannot_mount();
  const int device = s.pending.device();
  if (device < 0) throw s.cannot_mount();
  s.serve("/dev/fd/" + std::to_string(device), device);
}

void ServedFolder::State::serve(const std::string& where, int device) {
  char name[] = "tolvet";
  std::string opt = "-o" + options;
  char* argv[] = {name, opt.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(2, argv);
  const fuse_operations& ops = served_operations();
  fuse = fuse_new(&args, &ops, sizeof ops, this);
  fuse_opt_free_args(&args);
  if (!fuse || fuse_mount(fuse, where.c_str()) != 0) {
    const bool made = fuse != nullptr;
    if (made) fuse_destroy(std::exchange(fuse, nullptr));
    if (device >= 0) {
      // Not taken by the file system, which takes a device only once it serves it.
      ::close(device);
      unmount(mount_point);
    }
    if (!made) throw std::runtime_error("this computer offers no FUSE file system to serve " + folder.native() + " through");
    throw cannot_mount();
  }
  mounted = true;
  loop = std::thread([this] {
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(cfg, 0);
    fuse_loop_cfg_set_idle_threads(cfg, 8);
    fuse_loop_cfg_set_max_threads(cfg, 16);
    fuse_loop_mt(fuse, cfg);
    fuse_loop_cfg_destroy(cfg);
  });
}

std::runtime_error ServedFolder::State::cannot_mount() const {
  return std::runtime_error("this account cannot mount a FUSE file system (/dev/fuse, fusermount3) to serve " +
                            folder.native() + " through");
}

void ServedFolder::State::let_go() {
  if (mounted) {
    fuse_exit(fuse);
    // The loop ends as the device says the mount is gone.
    if (by_account) unmount(mount_point);
    else fuse_unmount(fuse);
    mounted = false;
  }
  if (loop.joinable()) loop.join();
  if (fuse) fuse_destroy(std::exchange(fuse, nullptr));
  // A mount fusermount3 made that was never served goes first.
  pending = AccountMount();
  if (!mount_point.empty()) give_back(mount_point);
  if (root >= 0) ::close(std::exchange(root, -1));
}

ServedFolder::~ServedFolder() {
  if (state_->mounted) {
    fuse_exit(state_->fuse);
    Endings::all().take(std::move(state_));
    return;
  }
  state_->let_go();
}

void settle_served() { Endings::all().settle(); }

const fs::path& ServedFolder::mount_point() const { return state_->mount_point; }
const fs::path& ServedFolder::folder() const { return state_->folder; }

std::vector<ServedRefusal> ServedFolder::refusals() const {
  std::lock_guard g(state_->lock);
  return state_->refusals;
}

bool can_serve() {
  struct Nothing : ServeRules {
    Reach reach(int, const std::vector<std::string_view>&) const override { return Reach::read; }
  };
  static const bool can = [] {
    std::string t = (fs::temp_directory_path() / "tolvet-serve-probe-XXXXXX").native();
    if (!::mkdtemp(t.data())) return false;
    bool served = false;
    try {
      ServedFolder probe(t, false, std::make_shared<Nothing>(), fs::path(t) / "at", ServedFolder::Start::now);
      served = true;
    } catch (const std::exception&) {
    }
    settle_served();
    std::error_code ec;
    fs::remove_all(t, ec);
    return served;
  }();
  return can;
}

void clear_served(const fs::path& under) {
  std::error_code ec;
  std::vector<fs::path> points;
  for (fs::directory_iterator it(under, ec), end; !ec && it != end; it.increment(ec)) points.push_back(it->path());
  for (const fs::path& p : points) {
    unmount(p);
    fs::remove(p, ec);
  }
}

}  // namespace tolvet::platform
