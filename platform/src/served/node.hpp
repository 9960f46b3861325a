#pragma once

// An entry of a served folder the kernel holds (`Node`): what it is on the real disk, where it was
// found, and what is kept of it between the kernel's calls.

#define FUSE_USE_VERSION 312

#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <forward_list>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvet::platform::serving {

inline std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A short string, held in place where no longer than 23 bytes (most names of entries, and most file
// handles), else in a block of its own; always followed by a NUL.
class Short {
 public:
  Short() { put({}); }
  Short(std::string_view v) { put(v); }
  Short(const Short& o) { put(o.view()); }
  Short& operator=(const Short& o) { return *this = o.view(); }
  Short& operator=(std::string_view v) {
    Short made(v);
    std::swap(bytes_, made.bytes_);
    return *this;
  }
  ~Short() {
    if (far()) std::free(far_at());
  }
  std::string_view view() const {
    if (far()) {
      std::size_t n = 0;
      std::memcpy(&n, bytes_ + sizeof(char*), sizeof n);
      return {far_at(), n};
    }
    return {bytes_, kHere - static_cast<unsigned char>(bytes_[kHere])};
  }
  operator std::string_view() const { return view(); }
  const char* c_str() const { return far() ? far_at() : bytes_; }
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  bool starts_with(char c) const { return view().starts_with(c); }
  friend bool operator==(const Short& a, std::string_view b) { return a.view() == b; }

 private:
  // In place, its last byte says how far short of the most it is (0 for the most, then the NUL that
  // follows it); held apart, it is `kFar`, with the block and its size first.
  static constexpr std::size_t kHere = 23;
  static constexpr unsigned char kFar = 0x80;
  bool far() const { return static_cast<unsigned char>(bytes_[kHere]) == kFar; }
  char* far_at() const {
    char* at = nullptr;
    std::memcpy(&at, bytes_, sizeof at);
    return at;
  }
  void put(std::string_view v) {
    if (v.size() <= kHere) {
      std::memcpy(bytes_, v.data(), v.size());
      bytes_[v.size()] = '\0';
      bytes_[kHere] = static_cast<char>(kHere - v.size());
      return;
    }
    char* at = static_cast<char*>(std::malloc(v.size() + 1));
    if (!at) throw std::bad_alloc();
    std::memcpy(at, v.data(), v.size());
    at[v.size()] = '\0';
    const std::size_t n = v.size();
    std::memcpy(bytes_, &at, sizeof at);
    std::memcpy(bytes_ + sizeof at, &n, sizeof n);
    bytes_[kHere] = static_cast<char>(kFar);
  }
  alignas(8) char bytes_[kHere + 1];
};

// An entry of the real folder the kernel holds: its descriptor (O_PATH, the entry itself, never a
// link followed), the folder entry it was found in and its name there. Its folder's own entry lives
// as long as it does.
struct Node {
  fuse_ino_t id = 0;
  int fd = -1;       // held of a folder only
  mode_t kind = 0;  // S_IFMT of the entry
  dev_t dev = 0;
  ino_t ino = 0;
  // The real file's handle (`identity_of`): with the device and inode number, what it is, so that a
  // number the disk gives anew to another file is another entry. Empty where the disk gives none.
  Short handle;
  std::shared_ptr<Node> parent;  // none for the served folder itself
  Short name;
  std::uint64_t lookups = 0;  // the kernel's count of it
  std::atomic<int> watch{-1};  // the watch on it, a folder
  bool keyed = false;         // found under (parent, name) still
  std::atomic<bool> dots{false};  // a folder whose listing held a hidden name (one starting with ".")
  std::atomic<bool> read{false};  // read from (a file's pages, a folder's listing) since the last refresh
  // Its other names (a file's second link, found under another folder or name), each there still,
  // the last found first. Each stays where it is while it is kept: the mount's map of names points
  // at it.
  std::forward_list<std::pair<std::shared_ptr<Node>, std::string>> also;
  // Its attributes when last seen, for a run's open file whose names are gone, and the mount's count
  // of changes (`attrs_epoch`) they were seen at, one past it: while no change came since, in a folder
  // watched, they stand for the real entry's. Kept as `stat` tells of it, but for its device and inode
  // number, which are the entry's own (`last_stat`).
  struct Seen {
    std::int64_t atime = 0, mtime = 0, ctime = 0;  // in nanoseconds
    off_t size = 0;
    blkcnt_t blocks = 0;
    // A device's number as the kernel holds it, in 32 bits (12 of its major number, 20 of its minor),
    // which every device number it tells of fits.
    std::uint32_t rdev = 0;
    mode_t mode = 0;  // none before it was seen
    uid_t uid = 0;
    gid_t gid = 0;
    std::uint32_t nlink = 0, blksize = 0;
    void keep(const struct stat& st) {
      atime = nanoseconds(st.st_atim);
      mtime = nanoseconds(st.st_mtim);
      ctime = nanoseconds(st.st_ctim);
      size = st.st_size;
      blocks = st.st_blocks;
      rdev = static_cast<std::uint32_t>((major(st.st_rdev) & 0xfffu) << 20 | (minor(st.st_rdev) & 0xfffffu));
      mode = st.st_mode;
      uid = st.st_uid;
      gid = st.st_gid;
      nlink = static_cast<std::uint32_t>(st.st_nlink);
      blksize = static_cast<std::uint32_t>(st.st_blksize);
    }
  } last;
  std::uint64_t last_epoch = 0;
  struct stat last_stat() const {
    struct stat st {};
    const auto time = [](std::int64_t ns) {
      return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    };
    st.st_dev = dev;
    st.st_ino = ino;
    st.st_atim = time(last.atime);
    st.st_mtim = time(last.mtime);
    st.st_ctim = time(last.ctime);
    st.st_size = last.size;
    st.st_blocks = last.blocks;
    st.st_rdev = makedev(last.rdev >> 20, last.rdev & 0xfffffu);
    st.st_mode = last.mode;
    st.st_uid = last.uid;
    st.st_gid = last.gid;
    st.st_nlink = last.nlink;
    st.st_blksize = static_cast<blksize_t>(last.blksize);
    return st;
  }
  // The text a rewritten file shows, made from the real file when it had this inode, size and
  // change time, under these rules; none for a file never shown rewritten.
  struct Shown {
    std::shared_ptr<const std::string> text;
    const void* rules = nullptr;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime {};
  };
  // What few entries need, made the first time one does (`State::rare_of`, under its `nodes_lock`)
  // and kept as long as the entry is, so that the many others never carry it.
  struct Rare {
    Shown shown;  // with no text where never shown rewritten
    // Its change time and size when last opened through the mount's own open: an open of an
    // unchanged file keeps the kernel's pages.
    struct timespec opened_mtime {};
    off_t opened_size = -1;
    // The size and change time (in nanoseconds) the run's last write through the mount left the file
    // with: a change the watch tells of that leaves it so is the run's own, which the kernel knows
    // already and is never told to forget.
    std::atomic<off_t> own_size{-1};
    std::atomic<std::int64_t> own_mtime{-1};
    std::atomic<int> own_writing{0};  // the run's writes to it under way: what changes now is its own
  };
  std::unique_ptr<Rare> rare;
  ~Node() {
    if (fd >= 0) ::close(fd);
  }
};

// A name in a folder, as the mount finds its entries: the folder's entry number and the name. Where
// kept in the mount's map, the name is the one its entry keeps (`Node::name`, or one of `also`), so
// that each name is held once.
struct NameKey {
  fuse_ino_t parent = 0;
  std::string_view name;
  bool operator==(const NameKey&) const = default;
};
struct NameHash {
  std::size_t operator()(const NameKey& k) const noexcept {
    return std::hash<std::string_view>()(k.name) ^ (static_cast<std::size_t>(k.parent) * 0x9e3779b97f4a7c15u);
  }
};

// The entries the kernel holds, each found by its own number (`Node::id`).
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(fuse_ino_t id) const noexcept { return std::hash<std::uint64_t>()(id); }
  std::size_t operator()(const std::shared_ptr<Node>& n) const noexcept { return (*this)(n->id); }
};
struct IdSame {
  using is_transparent = void;
  static fuse_ino_t of(fuse_ino_t id) { return id; }
  static fuse_ino_t of(const std::shared_ptr<Node>& n) { return n->id; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    return of(a) == of(b);
  }
};

// The mount's files by their device and inode number (`Node::dev`, `Node::ino`), found by those.
struct InodeKey {
  dev_t dev = 0;
  ino_t ino = 0;
};
struct InodeHash {
  using is_transparent = void;
  std::size_t operator()(InodeKey k) const noexcept {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.ino) * 1000003u ^ static_cast<std::uint64_t>(k.dev));
  }
  std::size_t operator()(const Node* n) const noexcept { return (*this)(InodeKey{n->dev, n->ino}); }
};
struct InodeSame {
  using is_transparent = void;
  static InodeKey of(InodeKey k) { return k; }
  static InodeKey of(const Node* n) { return {n->dev, n->ino}; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    const InodeKey x = of(a), y = of(b);
    return x.dev == y.dev && x.ino == y.ino;
  }
};

}  // namespace tolvet::platform::serving
