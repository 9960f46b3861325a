#pragma once

// What a served folder's file system works with, shared by its operations (`ops`), its
// watch on the real folder (`watch`) and its mount's life (`folder`): the state of one
// served folder, the entries the kernel holds (each an inode number with a descriptor of the real
// entry held open, its folder and its name), and the open files and listings of its run.

#define FUSE_USE_VERSION 312

#include "served/fuse_mount.hpp"
#include "served/folder.hpp"
#include "served/lock_waits.hpp"
#include "served/node.hpp"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <dirent.h>

namespace tolvet::platform {

namespace serving {

// Refusals kept of one run: enough to name what it reached for, never a list that grows with it.
constexpr std::size_t kMostRefusals = 32;
// Bytes of a file read to be shown rewritten (a repository's settings, its index of a few hundred
// thousand entries): one past it reads empty.
constexpr off_t kMostRewritten = 32 << 20;
// How long the kernel may keep what a lookup or an attribute call answered, where the real folder
// is watched (every change made there by anyone tells the kernel to forget what it kept), and
// where it is not.
constexpr double kWatchedSeconds = 3600.0;
constexpr double kUnwatchedSeconds = 1.0;
// Files kept open for the run's reads and writes, which come by inode with no open of their own:
// the last few used, each closed when it is not one of them, or when the kernel forgets the entry.
constexpr std::size_t kHeldFiles = 32;
// Names the rules hide that the kernel is told to keep as absent, where the folder is watched, and
// told to forget when what the rules show of hidden names changes: past it, kept not at all.
constexpr std::size_t kMostHiddenKept = 4096;
// Files seen at a hidden name with more than one name, whose other names are never read through:
// the last this many.
constexpr std::size_t kMostHiddenFiles = 4096;
// Real files kept open for entries whose names went while the kernel held them (a run's open file
// of a file removed or saved over): past it, such a file is reached by its names alone.
constexpr std::size_t kMostKept = 256;
// Entries read from that are looked at again once a run ends.
constexpr std::size_t kMostRefreshed = 200000;

// The account's allowance of inotify watches (fs.inotify.max_user_watches), read once.
std::size_t watch_allowance();
// The watches all mounts together keep to, a share of the allowance: the rest is the person's
// other programs'.
std::size_t watches_for_all();

enum class Request : std::size_t;
// The name of a kind of request (`Request`), as the FUSE protocol names its opcode.
const char* request_name(std::size_t kind);
struct Serving;
// A serving thread's call begins, and is answered (`notices`: the mount's watchdog looks at those
// under way). The request is no longer there once answered: its end is told by the slot.
Serving* call_begins(fuse_req_t req, Request kind, fuse_ino_t ino);
void call_ends(Serving* slot);
// The device number of the mount at `at`, from this process's table of mounts (0 where not there).
dev_t device_of_mount(const std::filesystem::path& at);

// The closing of a descriptor at the end of a scope.
struct Fd {
  int fd = -1;
  bool own = true;
  ~Fd() {
    if (own && fd >= 0) ::close(fd);
  }
};

// Where a real file handed to the run stood when last looked at, and what the rules said of it there
// (0, or the errno refused with) for a read and for a write: asked again once it stands elsewhere.
struct Place {
  std::mutex lock;
  std::string path;
  const void* rules = nullptr;
  std::optional<int> read, write;
  std::vector<std::string> parts;
};

// An open file or listing of the run's.
struct Handle {
  Place place;
  int fd = -1;
  std::optional<std::string> text;  // what it reads in place of the file's own
  DIR* dir = nullptr;               // a listing, read a piece at a time
  off_t at = 0;                     // where the listing's next piece starts
  std::mutex lock;
  ~Handle() {
    if (dir) ::closedir(dir);
    else if (fd >= 0) ::close(fd);
  }
};

// A real file held open for the run's reads and writes of the entry `id`: read and written
// (`write`) where it was opened so, the rules' leave to write judged under `judged`.
struct Held {
  Place place;
  fuse_ino_t id = 0;
  int fd = -1;
  bool write = false;
  bool readable = true;
  const void* judged = nullptr;
  // Of a lock owner's: whether it is a `flock`'s, the pid namespace of the process that took its lock
  // (0 where not known), the inode number the run's processes see the file by, and whether it ever
  // held a lock.
  bool flock = false;
  ino_t taker_ns = 0;
  ino_t seen_ino = 0;
  std::atomic<bool> holding{false};  // one of its locks was taken
  ~Held() {
    if (fd >= 0) ::close(fd);
  }
};

// A count of the requests the kernel sent, by kind.
enum class Request : std::size_t {
  lookup, forget, getattr, setattr, readlink, mknod, mkdir, unlink, rmdir, symlink, rename, link, open, create,
  read, write, release, fsync, fallocate, lseek, statfs, flock, getlk, setlk, opendir, readdir, readdirplus,
  releasedir, fsyncdir, flush, count
};

// What the kernel is told of an entry, by the mount's notifier (`notices`): an entry of a folder to
// look up again (`dir`, `name`), or one gone (with `gone`, the entry it led to, where the kernel held
// it), and what it kept of an entry itself (`node`, with its pages where `pages`).
struct Notice {
  fuse_ino_t dir = 0;
  std::string name;
  fuse_ino_t node = 0;
  bool pages = false;
  fuse_ino_t gone = 0;
  bool trim = false;  // with no entry: the folders held longest to be forgotten
};

// A serving thread's call under way, for the mount's watchdog: when it began (steady nanoseconds, 0
// when none is), its kind and entry.
struct Serving {
  std::atomic<std::int64_t> since{0};
  std::atomic<std::size_t> kind{0};
  std::atomic<fuse_ino_t> ino{0};
  std::atomic<bool> used{true};
  std::atomic<bool> said{false};
};

// Whether this thread is answering a listing: the folder listed is held by the kernel until the
// listing is answered, so nothing done for it waits for the kernel to let entries go.
inline thread_local bool answering_listing = false;

// Entries changed unheard by a run's watchers, kept to be said: enough to name what changed.
constexpr std::size_t kMostUnheard = 8;

// How long a call may go unanswered before the mount's log says so.
constexpr std::chrono::seconds kUnanswered{1};

// The names of an entry below the served folder, and the parts the rules are given of them.
struct Parts {
  std::vector<std::string> names;
  std::vector<std::string_view> view;
  void seal() {
    view.clear();
    for (const std::string& n : names) view.emplace_back(n);
  }
};

}  // namespace serving

struct ServedFolder::State {
  using Fd = serving::Fd;
  using Node = serving::Node;
  using Parts = serving::Parts;
  std::filesystem::path folder;
  std::filesystem::path mount_point;
  bool writable = false;
  // The rules of the run the mount serves now: a mount kept between runs serves each with its own.
  // Kept alive: the last few runs' rules, which a call still being answered may use.
  std::atomic<const ServeRules*> rules_now{nullptr};
  std::vector<std::shared_ptr<const ServeRules>> rules_kept;
  const ServeRules* rules() const { return rules_now.load(std::memory_order_acquire); }
  void use_rules(std::shared_ptr<const ServeRules> r) {
    rules_now.store(r.get(), std::memory_order_release);
    std::lock_guard g(lock);
    if (rules_kept.size() >= 3) rules_kept.erase(rules_kept.begin());
    rules_kept.push_back(std::move(r));
  }
  int root = -1;
  struct fuse_session* session = nullptr;
  bool mounted = false;
  // Made ahead of the folder's first run: kept for it longer than a run's mount (`hold_for_first_run`).
  std::atomic<bool> prepared{false};
  bool by_account = false;  // mounted through fusermount3, by an ordinary account
  std::string options;      // the mount's
  AccountMount pending;     // fusermount3's mount, until it is served
  std::thread loop;
  // Whether the serving loop has ended, told to whoever waits for it.
  std::mutex loop_lock;
  std::condition_variable loop_done;
  bool loop_ended = false;
  mutable std::mutex lock;
  std::vector<ServedRefusal> refusals;
  // The entries changed by others while a watcher of the run's watched the mount (`unheard`), under
  // `lock`; and when the run's watchers were last looked for (steady nanoseconds), under `catch_lock`.
  std::vector<std::filesystem::path> unheard;
  std::int64_t watchers_looked = 0;
  bool watchers_seen = false;
  // Notes `changed` (real paths) as unheard where some process watches an entry of the mount.
  void note_unheard(const std::vector<std::filesystem::path>& changed);
  std::atomic<bool> out_of_room{false};  // the real disk said it was full

  // The run's changes of names, each judged and made as one step with what it races: taken shared
  // by each call that makes, names, moves or removes an entry, and whole by a folder's move, which
  // changes where every entry below it stands.
  std::shared_mutex names_order;
  // The entries the kernel holds, by inode number and by their folder's number and name.
  mutable std::mutex nodes_lock;
  ServeBounds bounds;
  std::atomic<std::size_t> folders_held{0};  // folder entries with their descriptor held, the root's too
  std::mutex held_lock;                      // with `held_less`, told as one is let go
  std::condition_variable held_less;
  std::unordered_set<std::shared_ptr<Node>, serving::IdHash, serving::IdSame> nodes;
  std::unordered_map<serving::NameKey, Node*, serving::NameHash> by_name;
  // Keeps that the name `name` in the folder `parent` leads to `n`: a name `n` keeps (its own, or one
  // of its others), which the map's key then points at.
  void name_entry(fuse_ino_t parent, std::string_view name, Node* n) {
    const serving::NameKey k{parent, name};
    if (auto kept = by_name.extract(k)) {
      kept.key() = k;
      kept.mapped() = n;
      by_name.insert(std::move(kept));
    } else {
      by_name.emplace(k, n);
    }
  }
  // Files (never folders) by their device and inode, so that a file's every name is one entry.
  std::unordered_set<Node*, serving::InodeHash, serving::InodeSame> by_inode;
  fuse_ino_t next_id = FUSE_ROOT_ID + 1;
  // The kernel opens files and folders itself (it was told the file system has no open of its own):
  // reads, writes and listings come with no open file, by inode.
  std::atomic<bool> no_open{false};
  std::atomic<bool> no_opendir{false};
  // Files held open for reads and writes by inode, the last used last.
  mutable std::mutex files_lock;
  std::vector<std::shared_ptr<serving::Held>> held;
  // Real files kept of entries whose names went while the kernel held them, by entry (`files_lock`).
  std::unordered_map<fuse_ino_t, std::shared_ptr<serving::Held>> kept;
  // Files seen at a hidden name that have other names (their device and handle), oldest first.
  std::mutex hidden_files_lock;
  std::vector<std::string> hidden_files;
  // The served folder's real path, as the kernel names its descriptor.
  std::mutex root_path_lock;
  std::string root_path;
  // Files held open for the locks of each (entry, lock owner) of the run's that may hold one
  // (`files_lock`), and how many, read with no lock by each close the kernel tells of.
  std::map<std::pair<fuse_ino_t, std::uint64_t>, std::shared_ptr<serving::Held>> locked;
  std::atomic<std::size_t> lock_owners{0};
  ~State() { stop_refreshing(); }
  // Hidden names the kernel keeps as absent: (folder, name).
  std::mutex hidden_lock;
  std::vector<std::pair<fuse_ino_t, std::string>> hidden_kept;
  // The device number the mount's entries have, once known (0 before).
  std::atomic<dev_t> mount_dev{0};
  // The requests served, by kind.
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(serving::Request::count)> requests{};

  // The watch on the real folder (inotify): its descriptor, its folders by watch, and the thread that
  // tells the kernel what changed.
  int watch_fd = -1;
  int watch_stop = -1;  // an eventfd that ends the thread
  int trim_wake = -1;   // an eventfd that has it ask the kernel to forget the folders held longest
  std::atomic<int> git_watch{-1};  // the folder's own repository's folder, whose index decides what hidden entries show
  std::unordered_map<int, std::vector<fuse_ino_t>> watched;
  std::thread watcher;
  std::mutex watch_lock;  // `watched`, and `watch_fd` while it is open
  // Locks taken, answered by the watch's thread once it has told the kernel every change it learnt
  // of before (`answer_taken`): what the person changed before letting a lock go is what the run that
  // takes it sees.
  std::mutex taken_lock;
  std::vector<fuse_req_t> taken;
  bool answering_taken = false;  // the watch's thread answers them
  int taken_wake = -1;           // an eventfd that has it
  void answer_taken(fuse_req_t req);
  void answer_all_taken();
  // The run's blocking locks that could not be taken at once.
  serving::LockWaits lock_waits;
  std::mutex catch_lock;  // reading and answering events, one at a time
  std::atomic<std::size_t> changes_told{0};  // what the watch told the kernel to forget, in all
  // What the kernel is to be told, and the thread that tells it: never one that answers the kernel's
  // calls, which the kernel may be waiting on while it takes a notice (a folder's listing holds the
  // folder's lock that telling it of the folder's entries needs).
  std::mutex notice_lock;
  std::condition_variable notice_wake, notice_told;
  std::deque<serving::Notice> notices;
  std::uint64_t notices_queued = 0, notices_told = 0;
  bool notices_stop = false;
  std::atomic<std::size_t> trims_pending{0};  // a trim asked of the notifier and not yet begun
  std::atomic<fuse_ino_t> trimming_in{0};     // the folder whose entry the notifier's trim tells of now
  std::atomic<std::size_t> trim_margin{0};    // folders trimmed below half the bound (a preparation's end)
  std::thread notifier;
  std::atomic<bool> expire_only{true};  // the kernel marks an entry for a new look-up without dropping it
  void start_notifying();
  void stop_notifying();
  // Queues `told` for the notifier; where `wait`, returns once it is told (within a bound).
  void tell(std::vector<serving::Notice> told, bool wait = false);
  // The calls under way on the serving threads, and the watchdog's look at them.
  std::mutex serving_lock;
  std::deque<serving::Serving> serving_calls;
  serving::Serving* serving_slot();
  void look_for_stuck_calls();

  // Mounts the file system at `where` (a mount point, or "/dev/fd/N" for the `device` fusermount3
  // handed back, which it takes) and starts serving it. Throws `std::runtime_error` saying why not.
  void serve(const std::string& where, int device);
  std::runtime_error cannot_mount() const;
  // Raises how far the kernel reads ahead of the run's reads in the mount, where the account may.
  void read_ahead() const;
  // Whether the mount is there and served still (its server has not ended).
  bool serving() {
    if (!mounted || fuse_session_exited(session)) return false;
    std::lock_guard g(loop_lock);
    return !loop_ended;
  }
  // Takes the mount off, ends the server, and removes the mount point; each once. False where the
  // server did not end in time: the state must then be left as it is, never freed.
  bool let_go();

  static serving::NameKey key(fuse_ino_t parent, std::string_view name) { return {parent, name}; }

  // What few entries need of `n`, made the first time (`nodes_lock` held).
  static Node::Rare& rare_of(Node& n) {
    if (!n.rare) n.rare = std::make_unique<Node::Rare>();
    return *n.rare;
  }

  // The names on the way to `n`, from the entry's own up (`nodes_lock` held), and the parts made of
  // them in order, with `last` after them where given.
  static void names_of(const Node& n, Parts& p) {
    for (const Node* at = &n; at->parent; at = at->parent.get()) p.names.emplace_back(at->name);
  }
  static void sealed(Parts& p, std::string_view last) {
    std::reverse(p.names.begin(), p.names.end());
    if (!last.empty()) p.names.emplace_back(last);
    p.seal();
  }

  std::shared_ptr<Node> node(fuse_ino_t id) const {
    std::lock_guard g(nodes_lock);
    const auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : *it;
  }

  // The folder entry that holds `n` now (none for the served folder).
  std::shared_ptr<Node> parent_of(const Node& n) const {
    std::lock_guard g(nodes_lock);
    return n.parent;
  }

  // The parts of `n` below the served folder, with `last` after them where given.
  Parts parts_of(const Node& n, std::string_view last = {}) const {
    Parts p;
    {
      std::lock_guard g(nodes_lock);
      names_of(n, p);
    }
    sealed(p, last);
    return p;
  }

  // The entry numbered `id` (none where the kernel holds no such entry), with its parts below the
  // served folder and `last` after them in `p`, looked up together.
  std::shared_ptr<Node> node_with_parts(fuse_ino_t id, std::string_view last, Parts& p) const {
    std::shared_ptr<Node> n;
    {
      std::lock_guard g(nodes_lock);
      const auto it = nodes.find(id);
      if (it == nodes.end()) return nullptr;
      n = *it;
      names_of(*n, p);
    }
    sealed(p, last);
    return n;
  }

  // The real path of an entry, for the refusals it is named in.
  std::filesystem::path real_path(const std::vector<std::string_view>& parts) const {
    std::filesystem::path p = folder;
    for (std::string_view part : parts) p /= std::string(part);
    return p;
  }

  void refused(const std::vector<std::string_view>& parts, Reach reach,
               ServedRefusal::Tried tried = ServedRefusal::Tried::change) {
    ServedRefusal r{real_path(parts), reach, tried};
    std::lock_guard g(lock);
    // Looks are bounded apart from changes, so that a run that first looks for many hidden entries
    // still has each change it was refused said.
    const bool look = tried == ServedRefusal::Tried::look;
    const auto same_kind = std::count_if(refusals.begin(), refusals.end(), [&](const ServedRefusal& k) {
      return (k.tried == ServedRefusal::Tried::look) == look;
    });
    if (static_cast<std::size_t>(same_kind) >= serving::kMostRefusals) return;
    if (std::find(refusals.begin(), refusals.end(), r) == refusals.end()) refusals.push_back(std::move(r));
  }

  // Whether every folder on the way to the entry at `parts` is one the run may see: -ENOENT if not.
  int way_seen(const std::vector<std::string_view>& parts) const {
    const auto r = rules();
    std::vector<std::string_view> way;
    way.reserve(parts.size());
    for (std::size_t i = 1; i < parts.size(); ++i) {
      way.push_back(parts[i - 1]);
      if (r->reach(-1, way) == Reach::absent) return -ENOENT;
    }
    return 0;
  }

  // Whether the run may see the entry at `parts` (not the root): -ENOENT if not. Looking needs only
  // whether the entry is there for the run, which its names decide: the rules are not asked to look
  // at the folder.
  int seen(const std::vector<std::string_view>& parts) const {
    if (parts.empty()) return 0;
    if (const int e = way_seen(parts); e < 0) return e;
    return rules()->reach(-1, parts) == Reach::absent ? -ENOENT : 0;
  }

  // Whether the run may change the entry at `parts` (making it, changing or removing it), which
  // `dir` (the real folder that holds it) holds: refused unless the folder is writable and the rules
  // let the run write it. A refusal is kept, to be said. `reach_out` gets the rules' answer.
  int change(const std::vector<std::string_view>& parts, int dir, Reach* reach_out = nullptr) {
    if (!writable) return -EROFS;
    if (parts.empty()) return -EACCES;
    if (const int e = way_seen(parts); e < 0) return e;
    const Reach reach = rules()->reach(dir, parts);
    if (reach_out) *reach_out = reach;
    if (reach == Reach::write) return 0;
    refused(parts, reach);
    return -EACCES;
  }

  // The text a rewritten file shows, from its real text; none when it is not one.
  std::optional<std::string> shown(const std::vector<std::string_view>& parts, int fd) const {
    if (!rules()->rewritten(parts)) return std::nullopt;
    std::string real;
    char buf[65536];
    for (off_t at = 0; at < serving::kMostRewritten;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      real.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    if (static_cast<off_t>(real.size()) >= serving::kMostRewritten) return std::string();
    return rules()->shown_text(parts, real);
  }

  // Begins watching the real folder of the entry `n`, where the account may (`watch`).
  void watch(Node& n);
  // Ends the watch of the entry `n` the kernel forgot.
  void unwatch(Node& n);
  // Starts and ends the thread that tells the kernel what changed in the real folder.
  void start_watching();
  void stop_watching();
  void close_wakes();
  void watch_repository();
  // Reads every change the real folder told of so far and tells the kernel to forget what it kept
  // of each.
  void catch_up(bool told_first = true);
  // Tells the kernel to forget what it kept that rules other than those it was kept under may show
  // otherwise: every hidden name, the listings that hold one, the rewritten files' text, and the
  // entries on the way to each of `paths` (each as its names below the served folder) with their
  // folders' listings.
  void forget_apart(const std::vector<std::vector<std::string>>& paths);
  // A count of the changes made in the folder, through the mount or told by the watch: attributes
  // seen before the last are not answered again unseen.
  std::atomic<std::uint64_t> attrs_epoch{0};
  void attrs_void() { attrs_epoch.fetch_add(1, std::memory_order_acq_rel); }
  // The run's changes being made through the mount now: meanwhile no attributes are answered unseen.
  std::atomic<int> changing{0};
  // The entries the kernel read from (files' pages, folders' listings) since the last refresh: the
  // kernel takes each one's access time as stale after it reads, and asks for its attributes at the
  // next look. Once a run ends, the program looks at each through the mount itself, on a thread of
  // its own (`refresh_read`), so that the folder's next run finds them current. Each is marked so
  // (`Node::read`), and listed once (`read_ids`), so that the refresh goes through those alone
  // rather than through every entry held: as many as it looks at at most, however many entries a
  // long run reads as the kernel forgets and finds them again.
  void read_from(fuse_ino_t id) {
    const std::shared_ptr<Node> n = node(id);
    if (!n || n->read.load(std::memory_order_relaxed)) return;
    std::lock_guard g(read_lock);
    if (read_ids.size() >= serving::kMostRefreshed || n->read.exchange(true, std::memory_order_relaxed)) return;
    read_ids.push_back(id);
  }
  std::mutex read_lock;
  std::vector<fuse_ino_t> read_ids;  // `read_lock`
  std::thread refresher;
  std::atomic<bool> refresh_stop{false};
  void refresh_read();
  void stop_refreshing();
  // Folders no watch tells of whose entries the kernel keeps long (found while the mount was being
  // prepared, for the folder's first run), each with its change time then: each run's start looks at
  // each of these folders (`check_unwatched`), never at their files, whose attributes the kernel asks
  // for again a moment after each answer.
  std::unordered_map<fuse_ino_t, timespec> kept_unwatched;  // `nodes_lock`
  void keep_unwatched(const Node& dir);
  void check_unwatched();
  // Asks the kernel to forget the folders it has held longest, where the mount holds nearly as many
  // open as it may; those it no longer uses it forgets, and their descriptors close.
  void trim();
  void trim_now();  // the notifier's
  // Whether one more folder may be held open; asks for a trim where the mount nears its bound, and
  // at the bound waits a moment for the kernel to let some go.
  bool may_hold_folder();
  // Whether none of the folders queued to be forgotten lies in the folder this serving thread's call
  // comes in (which the kernel holds until the call is answered).
  bool trims_elsewhere();
  void folder_let_go();
  // Ends the mount's connection with the kernel: every call waiting on it is answered with an error,
  // and nothing waits on the mount after.
  void abort_connection();
  // The folders the mount may hold open now: its share of all mounts' (`bounds` at most).
  std::size_t folder_bound() const;
  // The most folders held past `bound`, for a look-up the trims could not make room for in time.
  static std::size_t folders_over(std::size_t bound) { return bound + std::max<std::size_t>(bound / 4, 8); }
  bool counted_serving = false;  // among the mounts serving, which share the folders held
};

// The operations a served folder's file system answers the kernel with.
const fuse_lowlevel_ops& served_operations();

}  // namespace tolvet::platform
