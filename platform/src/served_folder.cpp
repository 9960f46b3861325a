/*
 * Serves a folder through a FUSE mount for as long as a ServedFolder lives. The constructor opens
 * the folder, makes a mount point and mounts there, directly as root or through a helper whose
 * device ready() takes up. Both ways end in State::serve, which starts the loop thread that
 * answers the kernel. let_go undoes whatever was reached, for the destructor and a failed
 * constructor alike.
 */
#include "served_state.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace tolvet::platform {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> served_count{0};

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
  std::error_code ec;
  fs::create_directories(under, ec);
  ::chmod(under.c_str(), 0700);
  s.mount_point = under / (std::to_string(::getpid()) + "-" + std::to_string(served_count.fetch_add(1)) + "-" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  // False also when the name exists already, so a directory left by another mount is not reused.
  if (!fs::create_directory(s.mount_point, ec)) {
    ::close(std::exchange(s.root, -1));
    throw std::runtime_error("cannot make the mount point " + s.mount_point.native() + ": " + ec.message());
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
      // With another start than Start::now the object comes back still unmounted, and ready() must
      // be called before the mount point shows the folder.
      if (start == Start::now) ready();
    } else {
      s.serve(s.mount_point.native(), -1);
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the cleaning is done
    // here.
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
  // libfuse takes a /dev/fd/N path as a device that is already mounted and does not mount again.
  s.serve("/dev/fd/" + std::to_string(device), device);
}

void ServedFolder::State::serve(const std::string& where, int device) {
  char name[] = "tolvet";
  std::string opt = "-o" + options;
  char* argv[] = {name, opt.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(2, argv);
  const fuse_operations& ops = served_operations();
  // libfuse keeps `this` as the operations' private data, so the State must stay at its address
  // while the loop runs.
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
  // Up to 16 threads may run operations at once, so what they change in State needs its lock.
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

// Each step tests what was reached, so a half-built State can be let go too. The order matters:
// unmounting ends the loop, the join makes sure no loop thread still uses `fuse`, and only then is
// it destroyed.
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
  std::error_code ec;
  // Not recursive: if the mount is still there, the removal fails and the served files stay.
  if (!mount_point.empty()) fs::remove(mount_point, ec);
  if (root >= 0) ::close(std::exchange(root, -1));
}

ServedFolder::~ServedFolder() { state_->let_go(); }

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
  // Tried once per process by a real mount; later calls get the first answer.
  static const bool can = [] {
    std::string t = (fs::temp_directory_path() / "tolvet-serve-probe-XXXXXX").native();
    if (!::mkdtemp(t.data())) return false;
    bool served = false;
    try {
      // Destroyed at the end of the try block, so its mount is taken off before remove_all walks
      // the folder.
      ServedFolder probe(t, false, std::make_shared<Nothing>(), fs::path(t) / "at", ServedFolder::Start::now);
      served = true;
    } catch (const std::exception&) {
    }
    std::error_code ec;
    fs::remove_all(t, ec);
    return served;
  }();
  return can;
}

// Takes off every entry without looking whose it is, so it must run before anything is served
// under the same folder.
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
