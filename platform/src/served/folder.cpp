#include "served/state.hpp"

#include "served/keeper.hpp"
#include "served/kept.hpp"
#include "served/mount_points.hpp"
#include "served/prepare.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tolvet::platform {

namespace fs = std::filesystem;

namespace {

// Whether no served folder is mounted now.
bool none_live();

// Whether the program's end has begun (`end_served`, or the endings' own end as the program exits):
// from then on a mount whose use ends is never kept for a next run, nor its reads looked at again
// through it, but taken off at once on the thread that ends it. A thread of the program's that looks
// through its own mount as the program exits would wait for ever on a call that the server's threads,
// ended by the exit, never answer, and the program would never end, nor its mounts go.
std::atomic<bool> program_ends{false};
// Whether the endings' own state has gone with the program's other objects, at its exit.
std::atomic<bool> endings_gone{false};

// Waits, with no bound, for the server of `s` to end where it did not in the time `let_go` gave it (a
// call of its is stuck in the real disk), then lets it go.
void finish_later(std::unique_ptr<ServedFolder::State> s) {
  std::thread([s = std::move(s)]() mutable {
    {
      std::unique_lock g(s->loop_lock);
      s->loop_done.wait(g, [&] { return s->loop_ended; });
    }
    if (!s->let_go()) (void)s.release();
  }).detach();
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

  ~Endings();

  void stop() {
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
      // A server stuck past its bound is finished on a thread of its own once it ends, never freed
      // under its threads.
      if (!s->let_go()) finish_later(std::move(s));
      s.reset();
      // What the mounts held goes back to the system once the last has ended.
      if (none_live()) ::malloc_trim(0);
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

Endings::~Endings() {
  // Whatever ends from now on, as the rest of the program's objects end, goes at once.
  program_ends = true;
  // No folder is prepared past the program's end.
  serving::stop_preparing();
  // What is kept idle at the program's end goes with the rest, and then the spare points.
  serving::drain_kept();
  stop();
  serving::drop_spare_points();
  endings_gone = true;
}

// Every served folder mounted now, for the program's end to take off whatever is still there.
struct Live {
  std::mutex lock;
  std::vector<ServedFolder::State*> states;
};

Live& live() {
  static Live* l = new Live;  // used until the program's very end
  return *l;
}

bool none_live() {
  Live& l = live();
  std::lock_guard g(l.lock);
  return l.states.empty();
}

void now_live(ServedFolder::State* s, bool yes) {
  Live& l = live();
  std::lock_guard g(l.lock);
  if (yes) l.states.push_back(s);
  else std::erase(l.states, s);
}

// The signal that wakes a serving loop's own thread to end it: caught by nothing but its wait.
int loop_wake_signal() {
  static const int sig = [] {
    const int n = SIGRTMIN + 4;
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // never restarted: the wait returns
    ::sigaction(n, &sa, nullptr);
    return n;
  }();
  return sig;
}

// How long the end of a mount waits for its server to end, once the mount is off.
constexpr auto kServerEnds = std::chrono::seconds(5);

// Mounts serving now, which share the descriptors kept for folders held.
std::atomic<std::size_t> mounts_serving{0};

// The folders all mounts together hold open at most: half the program's descriptors (the program
// raises its limit to what the account allows at its start), the rest left to the runs and the rest
// of the program.
std::size_t folders_for_all() {
  rlimit r{};
  const rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY ? r.rlim_cur : 1024;
  return static_cast<std::size_t>(std::min<rlim_t>(limit, 1u << 24) / 2);
}

// The least share of a mount's, however many there are.
constexpr std::size_t kLeastFolders = 64;
constexpr std::size_t kLeastWatches = 16;

}  // namespace

std::size_t serving::folders_share() {
  const std::size_t mounts = std::max<std::size_t>(mounts_serving.load(std::memory_order_relaxed), 1);
  return std::max(folders_for_all() / mounts, kLeastFolders);
}

std::size_t serving::watches_share() {
  const std::size_t mounts = std::max<std::size_t>(mounts_serving.load(std::memory_order_relaxed), 1);
  return std::max(watches_for_all() / mounts, kLeastWatches);
}

std::size_t serving::entries_held(const fs::path& folder) {
  Live& l = live();
  std::lock_guard g(l.lock);
  std::size_t n = 0;
  for (ServedFolder::State* s : l.states)
    if (s->folder == folder) {
      std::lock_guard nodes(s->nodes_lock);
      n += s->nodes.size();
    }
  return n;
}

std::size_t ServedFolder::State::folder_bound() const { return std::min(bounds.folders, serving::folders_share()); }

namespace {

// Has every mount serving ask the kernel to forget the folders it has held longest where it holds more
// than its share now.
void share_again() {
  Live& l = live();
  std::lock_guard g(l.lock);
  const std::uint64_t one = 1;
  for (ServedFolder::State* s : l.states)
    if (s->trim_wake >= 0) (void)!::write(s->trim_wake, &one, sizeof one);
}

}  // namespace

ServeBounds ServeBounds::standard() {
  ServeBounds b;
  // A mount alone may hold as many folders open, and watch as many, as all may together; mounts at
  // once share them evenly (`folder_bound`, `watches_share`), so that a repository of 200,000 files
  // in thousands of folders is held whole, and kept current by its watches, where the account allows
  // the descriptors and the watches.
  b.folders = std::max(folders_for_all(), kLeastFolders);
  b.watches = std::max(serving::watches_for_all(), kLeastWatches);
  b.lock_waits = 32;
  return b;
}

ServedFolder::ServedFolder(const fs::path& folder, bool writable, std::shared_ptr<const ServeRules> rules,
                           const fs::path& under, Start start, const ServeBounds& bounds)
    : state_(rules->shared() ? (serving::await_preparing(folder, writable, under),
                                serving::take_kept(folder, writable, under, typeid(*rules)))
                             : nullptr) {
  if (state_) {
    // A mount kept from an earlier run of the folder: this run's rules, its own refusals, and every
    // change made meanwhile told to the kernel before the run looks, with what the last run's rules
    // showed otherwise than this run's.
    std::optional<std::vector<std::vector<std::string>>> apart = rules->apart();
    if (const ServeRules* before = state_->rules()) {
      if (auto was = before->apart()) {
        if (!apart) apart.emplace();
        apart->insert(apart->end(), was->begin(), was->end());
      }
    }
    state_->use_rules(std::move(rules));
    if (apart) state_->forget_apart(*apart);
    {
      std::lock_guard g(state_->lock);
      state_->refusals.clear();
      state_->unheard.clear();
    }
    {
      // An earlier run's watchers are not this run's.
      std::lock_guard c(state_->catch_lock);
      state_->watchers_seen = false;
    }
    state_->out_of_room = false;
    state_->catch_up();
    state_->check_unwatched();
    return;
  }
  state_ = std::make_unique<State>();
  State& s = *state_;
  s.folder = folder;
  s.writable = writable;
  s.bounds = bounds;
  s.lock_waits.set_most(bounds.lock_waits);
  s.use_rules(std::move(rules));
  s.root = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (s.root < 0) throw std::runtime_error("cannot open " + folder.native() + ": " + std::strerror(errno));
  try {
    s.mount_point = serving::mount_point_in(under);
  } catch (...) {
    ::close(std::exchange(s.root, -1));
    throw;
  }
  try {
    // Only this account reaches it (no allow_other), and the kernel checks each call against the
    // modes the folder's entries have. Mounted through fusermount3, which is started here and serves
    // it from the device it hands back (`ready`); root's stays to take the mount off once the program
    // has ended, however it ends and whatever else of the program's ends with it. What a killed
    // program left, the next start takes off (`clear_served`).
    s.options = "default_permissions,fsname=tolvet-served,subtype=tolvet,noatime," + std::string(writable ? "rw" : "ro");
    s.by_account = ::geteuid() != 0;
    s.pending = start_mount_as_account(s.mount_point, s.options, !s.by_account);
    if (!s.pending.pending() && s.by_account) throw s.cannot_mount();
    if (start == Start::now || !s.pending.pending()) ready();
  } catch (...) {
    s.let_go();
    throw;
  }
}

void ServedFolder::ready() {
  State& s = *state_;
  if (s.mounted) return;
  // Root with no fusermount3 to mount through, or refused by it, mounts the folder itself.
  if (!s.pending.pending() && !s.by_account) return s.serve(s.mount_point.native(), -1);
  if (!s.pending.pending()) throw s.cannot_mount();
  const int device = s.pending.device();
  if (device < 0 && !s.by_account) return s.serve(s.mount_point.native(), -1);
  if (device < 0) throw s.cannot_mount();
  s.serve("/dev/fd/" + std::to_string(device), device);
}

void ServedFolder::State::serve(const std::string& where, int device) {
  // What the serving threads free goes back to the system as it is freed: their heaps' free tops past
  // a bound are let go (which `malloc_trim` does for the first heap alone), never kept because large
  // blocks were freed before (which otherwise raises the bound as far as twice the largest of them:
  // a serving thread's buffer for a request, a megabyte).
  static const bool trimmed = ::mallopt(M_TRIM_THRESHOLD, 128 * 1024) != 0 && ::mallopt(M_MXFAST, 0) != 0;
  (void)trimmed;
  char name[] = "tolvet";
  std::string opt = "-o" + options;
  char* argv[] = {name, opt.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(2, argv);
  const fuse_lowlevel_ops& ops = served_operations();
  session = fuse_session_new(&args, &ops, sizeof ops, this);
  fuse_opt_free_args(&args);
  if (!session || fuse_session_mount(session, where.c_str()) != 0) {
    const bool made = session != nullptr;
    if (made) fuse_session_destroy(std::exchange(session, nullptr));
    if (device >= 0) {
      // Not taken by the file system, which takes a device only once it serves it.
      ::close(device);
      unmount(mount_point);
    }
    if (!made) throw std::runtime_error("this computer offers no FUSE file system to serve " + folder.native() + " through");
    throw cannot_mount();
  }
  mounted = true;
  mount_dev = serving::device_of_mount(mount_point);
  now_live(this, true);
  counted_serving = true;
  ++mounts_serving;
  share_again();
  // However the program ends, this mount goes with it.
  serving::keep_off_after_end(mount_point.parent_path());
  // The served folder itself, which the kernel never forgets.
  auto top = std::make_shared<serving::Node>();
  top->id = FUSE_ROOT_ID;
  top->fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  top->kind = S_IFDIR;
  top->lookups = 1;
  nodes.insert(top);
  folders_held = 1;
  start_watching();
  watch(*top);
  const int wake = loop_wake_signal();
  loop = std::thread([this, wake] {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, wake);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    // Enough threads kept waiting for the bursts of calls a tool makes at once (git's parallel
    // looks at its index), rather than made and ended for each.
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(cfg, 0);
    fuse_loop_cfg_set_idle_threads(cfg, 32);
    fuse_loop_cfg_set_max_threads(cfg, 64);
    fuse_session_loop_mt(session, cfg);
    fuse_loop_cfg_destroy(cfg);
    std::lock_guard g(loop_lock);
    loop_ended = true;
    loop_done.notify_all();
  });
  read_ahead();
}

void ServedFolder::State::read_ahead() const {
  // The kernel reads ahead of a run's reads as far as a disk's would (it offers a FUSE mount 128 KiB);
  // only root may say so.
  if (::geteuid() != 0) return;
  struct stat st {};
  if (::stat(mount_point.c_str(), &st) != 0) return;
  const std::string at = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                         "/read_ahead_kb";
  const int fd = ::open(at.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "1024", 4);
  ::close(fd);
}

std::runtime_error ServedFolder::State::cannot_mount() const {
  return std::runtime_error("this account cannot mount a FUSE file system (/dev/fuse, fusermount3) to serve " +
                            folder.native() + " through");
}

bool ServedFolder::State::let_go() {
  // Nothing more is told to the kernel of the mount being taken off, and no lock of the run's waits;
  // nothing more looked at through it.
  stop_refreshing();
  stop_watching();
  lock_waits.stop();
  if (mounted) {
    // Every call still waiting on the mount is answered, and none waits after: the loop then ends
    // whatever a run or a stuck walk asked of it.
    abort_connection();
    fuse_session_exit(session);
    // Off at once, lazily.
    unmount(mount_point);
    mounted = false;
  }
  if (loop.joinable()) {
    // The loop's own thread is woken until it sees the server is to end (it waits on a semaphore a
    // signal interrupts), and ends the serving threads waiting for calls: whether or not the kernel
    // lets the mount go, which a copy of it still in a run's namespace keeps.
    const auto until = std::chrono::steady_clock::now() + kServerEnds;
    std::unique_lock g(loop_lock);
    while (!loop_ended) {
      ::pthread_kill(loop.native_handle(), loop_wake_signal());
      // A call of the server's stuck in the real disk: whoever called waits for it elsewhere.
      if (std::chrono::steady_clock::now() >= until) return false;
      loop_done.wait_for(g, std::chrono::milliseconds(20), [&] { return loop_ended; });
    }
    g.unlock();
    loop.join();
  }
  now_live(this, false);
  if (std::exchange(counted_serving, false)) --mounts_serving;
  close_wakes();
  // The device closes with the session: a copy of the mount still left in a run's namespace is cut
  // off from it.
  if (session) fuse_session_destroy(std::exchange(session, nullptr));
  {
    std::lock_guard g(nodes_lock);
    by_name.clear();
    nodes.clear();
  }
  {
    std::lock_guard g(read_lock);
    read_ids.clear();
  }
  // A mount fusermount3 made that was never served goes first.
  pending = AccountMount();
  if (!mount_point.empty()) serving::give_back(mount_point);
  if (root >= 0) ::close(std::exchange(root, -1));
  return true;
}

ServedFolder::~ServedFolder() {
  // The run is over: none of its locks waits on, and a mount where one still did is never lent.
  state_->lock_waits.end_all();
  if (state_->mounted) {
    if (!program_ends && state_->serving() && state_->rules()->shared()) {
      // What the run read, the kernel holds current again before the folder's next run.
      state_->refresh_read();
      serving::keep_mount(std::move(state_));
      return;
    }
    fuse_session_exit(state_->session);
    serving::end_mount(std::move(state_));
    return;
  }
  if (!state_->let_go()) finish_later(std::move(state_));
}

namespace serving {

void end_mount(std::unique_ptr<ServedFolder::State> s) {
  if (!program_ends) return Endings::all().take(std::move(s));
  if (!s->let_go()) finish_later(std::move(s));
}

void endings_first() {
  if (!endings_gone) Endings::all();
}

bool program_ending() { return program_ends; }

}  // namespace serving

void settle_served() {
  serving::drain_kept();
  if (!endings_gone) Endings::all().settle();
}

void end_served() {
  // Nothing is kept from now on: a run's mount that ends meanwhile goes at once.
  program_ends = true;
  // Every mount's connection ended first, while its mount point still reaches it: nothing of the
  // program waits on a mount after, the preparation's walk neither.
  {
    Live& l = live();
    std::lock_guard g(l.lock);
    for (ServedFolder::State* s : l.states) s->abort_connection();
  }
  serving::stop_preparing();
  serving::drain_kept();
  // Taken off with no lock held: an ordinary account's unmount waits for fusermount3, and the
  // endings' thread takes this lock meanwhile.
  std::vector<fs::path> points;
  {
    Live& l = live();
    std::lock_guard g(l.lock);
    for (ServedFolder::State* s : l.states) points.push_back(s->mount_point);
  }
  for (const fs::path& p : points) unmount(p);
  if (!endings_gone) Endings::all().settle();
}

void ServedFolder::take_changes() { state_->catch_up(); }

void ServedFolder::settle_trims() {
  State& s = *state_;
  // A few below the half kept, so that the first run finds room at once.
  s.trim_margin = 8;
  s.trim();
  s.catch_up();
  {
    std::unique_lock g(s.held_lock);
    s.held_less.wait_for(g, std::chrono::seconds(2), [&] { return s.folders_held.load() <= s.folder_bound() / 2; });
  }
  s.trim_margin = 0;
}

void ServedFolder::hold_for_first_run() { state_->prepared = true; }

bool ServedFolder::out_of_room() const { return state_->out_of_room; }

std::vector<fs::path> ServedFolder::unheard() const {
  std::lock_guard g(state_->lock);
  return state_->unheard;
}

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
