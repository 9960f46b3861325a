// Where a real file handed to a run stands now: what an entry is beyond its inode number, the look at
// the names a held file has now (the person's renames carry it, their removals take its names) before
// it is read or written, and the real files kept of entries whose names go while the run holds them.
#include "served/ops.hpp"

#include <climits>

namespace tolvet::platform::serving {

namespace {

// The handle the disk gave for `name` in `dir` (`flags` as `name_to_handle_at` takes them), encoded;
// `err` gets the error where there is none.
std::string handle_at(int dir, const char* name, int flags, int& err) {
  alignas(file_handle) unsigned char buf[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* h = reinterpret_cast<file_handle*>(buf);
  h->handle_bytes = MAX_HANDLE_SZ;
  int mount = 0;
  err = 0;
  if (::name_to_handle_at(dir, name, h, &mount, flags) < 0) {
    err = errno;
    return {};
  }
  // Its kind in one byte where it fits one (as every file system's common kinds do), so that most
  // handles are held in place (`Short`).
  std::string out;
  if (h->handle_type >= 0 && h->handle_type < 0xff) {
    out += static_cast<char>(h->handle_type);
  } else {
    out += '\xff';
    out.append(reinterpret_cast<const char*>(&h->handle_type), sizeof h->handle_type);
  }
  out.append(reinterpret_cast<const char*>(h->f_handle), h->handle_bytes);
  return out;
}

}  // namespace

std::string identity_of(int fd) {
  int err = 0;
  return handle_at(fd, "", AT_EMPTY_PATH, err);
}

std::string identity_at(int dir, const char* name, int& err) { return handle_at(dir, name, 0, err); }

bool same_entry(const Node& n, const struct stat& st, int fd) {
  if (st.st_dev != n.dev || st.st_ino != n.ino) return false;
  if (n.handle.empty()) return true;
  const std::string id = identity_of(fd);
  return id.empty() || id == n.handle;
}

namespace {

// The path the kernel names the descriptor `fd` by, or empty.
std::string link_of(int fd) {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(proc_path(fd).c_str(), buf, sizeof buf - 1);
  return n <= 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// The real file `fd` (now `st`) as the hidden files are noted: its device and handle.
std::string file_key(int fd, const struct stat& st) {
  std::string id = identity_of(fd);
  if (id.empty()) id = std::to_string(st.st_ino);
  return std::to_string(st.st_dev) + '/' + id;
}

bool hidden_before(State& s, const std::string& key) {
  std::lock_guard g(s.hidden_files_lock);
  return std::find(s.hidden_files.begin(), s.hidden_files.end(), key) != s.hidden_files.end();
}

void note_hidden(State& s, std::string key) {
  std::lock_guard g(s.hidden_files_lock);
  if (std::find(s.hidden_files.begin(), s.hidden_files.end(), key) != s.hidden_files.end()) return;
  if (s.hidden_files.size() >= kMostHiddenFiles) s.hidden_files.erase(s.hidden_files.begin());
  s.hidden_files.push_back(std::move(key));
}

// `path` below the served folder, by its names there; false where it lies elsewhere.
bool below_root(State& s, const std::string& path, std::vector<std::string>& names) {
  for (int tries = 0; tries < 2; ++tries) {
    std::string root;
    {
      std::lock_guard g(s.root_path_lock);
      if (tries == 0) root = s.root_path;
    }
    if (root.empty()) {
      // The folder's own place, asked again where a path is not below the one kept (it moved).
      root = link_of(s.root);
      std::lock_guard g(s.root_path_lock);
      s.root_path = root;
    }
    if (root.empty()) return false;
    const std::size_t skip = root == "/" ? 1 : root.size() + 1;
    if (path.size() <= skip || path.compare(0, root.size(), root) != 0 || (root != "/" && path[root.size()] != '/'))
      continue;
    names.clear();
    for (std::size_t at = skip; at < path.size();) {
      const std::size_t end = std::min(path.find('/', at), path.size());
      names.emplace_back(path, at, end - at);
      at = end + 1;
    }
    return !names.empty();
  }
  return false;
}

// What the rules let the run do with the file at `p` below the served folder, in the real folder
// `dir` (or, at -1, the one its names lead to from the served folder): 0 where they let it read (or
// write), else -EACCES, the refusal kept.
int judge_name(State& s, const Parts& p, int dir, bool write) {
  if (!write) {
    if (s.seen(p.view) == 0) return 0;
    s.refused(p.view, Reach::absent, ServedRefusal::Tried::look);
    return -EACCES;
  }
  if (s.way_seen(p.view) < 0) return -EACCES;
  // The folder that holds it, beneath the served folder.
  Fd held{dir, false};
  if (dir < 0 && p.names.size() == 1) {
    held.fd = s.root;
  } else if (dir < 0) {
    std::string up;
    for (std::size_t i = 0; i + 1 < p.names.size(); ++i) up += (up.empty() ? "" : "/") + p.names[i];
    held = Fd{::openat(s.root, up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (held.fd < 0) return -EACCES;
  }
  const Reach reach = s.rules()->reach(held.fd, p.view);
  if (reach == Reach::write) return 0;
  if (reach != Reach::absent) s.refused(p.view, reach);
  return -EACCES;
}

std::string joined(const std::vector<std::string>& names) {
  std::string rel;
  for (const std::string& part : names) rel += (rel.empty() ? "" : "/") + part;
  return rel;
}

// The look itself (see `standing`), at the file `fd` (now `st`), which the kernel names `path` (empty
// where it cannot, past the longest path it tells).
int look(State& s, const Node& n, int fd, const struct stat& st, const std::string& path, bool write,
         std::vector<std::string>& names) {
  names.clear();
  constexpr std::string_view kGone = " (deleted)";
  // The names that lead to it now (each with the folder that holds it, where known), and whether it
  // may have one not known here.
  std::vector<std::pair<Parts, int>> now;
  bool unknown = path.empty();
  std::vector<std::string> at;
  if (!path.empty()) {
    bool named = below_root(s, path, at);
    if (named) {
      struct stat there {};
      named = ::fstatat(s.root, joined(at).c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == st.st_dev &&
              there.st_ino == st.st_ino;
    }
    if (named) {
      Parts p;
      p.names = at;
      now.emplace_back(std::move(p), -1);
    } else if (path.ends_with(kGone) && below_root(s, path.substr(0, path.size() - kGone.size()), at)) {
      // The name the kernel had for it is gone: where no other is left, the file is the run's still,
      // as on the disk, judged by that last name, unless it was hidden before.
      if (st.st_nlink == 0) {
        if (hidden_before(s, file_key(fd, st))) return -EACCES;
        Parts p;
        p.names = at;
        p.seal();
        if (const int e = judge_name(s, p, -1, write); e < 0) return e;
        names = std::move(at);
        return 0;
      }
      unknown = true;
    } else {
      // Outside the served folder: not the run's.
      return -EACCES;
    }
  }
  // The names the kernel knew it by: each that leads to it still is one of its names now.
  std::vector<std::pair<std::shared_ptr<Node>, std::string>> known;
  {
    std::lock_guard g(s.nodes_lock);
    if (n.parent) known.emplace_back(n.parent, n.name);
    known.insert(known.end(), n.also.begin(), n.also.end());
  }
  bool moved = false;
  for (const auto& [dir, name] : known) {
    Parts p = s.parts_of(*dir, name);
    if (std::any_of(now.begin(), now.end(), [&](const auto& k) { return k.first.names == p.names; })) continue;
    struct stat there {};
    if (dir->fd < 0 || ::fstatat(dir->fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        there.st_dev != st.st_dev || there.st_ino != st.st_ino) {
      moved = true;
      continue;
    }
    now.emplace_back(std::move(p), dir->fd);
  }
  if (now.empty()) {
    // A file whose names the kernel cannot tell, none known any more: the run's, as its last known name
    // is, where it has none left.
    if (st.st_nlink != 0 || known.empty() || hidden_before(s, file_key(fd, st))) return -EACCES;
    Parts p = s.parts_of(*known.front().first, known.front().second);
    if (const int e = judge_name(s, p, -1, write); e < 0) return e;
    names = std::move(p.names);
    return 0;
  }
  // A name of it may lie where the run is not shown it: one seen hidden, or one not known here.
  if (st.st_nlink > 1 && hidden_before(s, file_key(fd, st))) return -EACCES;
  if (now.size() < st.st_nlink && (unknown || moved)) return -EACCES;
  for (auto& [p, dir] : now) {
    p.seal();
    if (const int e = judge_name(s, p, dir, write); e < 0) {
      // Noted hidden, so that once its names are gone it is not read as the run's either.
      if (s.seen(p.view) < 0) note_hidden(s, file_key(fd, st));
      return e;
    }
  }
  names = std::move(now.front().first.names);
  return 0;
}

}  // namespace

void seen_hidden(State& s, int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink < 2) return;
  note_hidden(s, file_key(fd, st));
}

int standing(State& s, const Node& n, int fd, bool write, Place& place, Parts* parts) {
  if (write && !s.writable) return -EROFS;
  const std::string path = link_of(fd);
  struct stat st {};
  if (::fstat(fd, &st) < 0) return -errno;
  const void* rules = s.rules();
  std::lock_guard g(place.lock);
  if (place.path != path || place.rules != rules) {
    place.path = path;
    place.rules = rules;
    place.read.reset();
    place.write.reset();
    place.parts.clear();
  }
  std::optional<int>& kept = write ? place.write : place.read;
  // A file of more than one name is looked at every time (its other names change unseen), and so is
  // one the kernel cannot name.
  if (!kept || st.st_nlink > 1 || path.empty()) {
    std::vector<std::string> names;
    kept = look(s, n, fd, st, path, write, names);
    if (*kept == 0) place.parts = std::move(names);
  }
  if (parts && *kept == 0) {
    parts->names = place.parts;
    parts->seal();
  }
  return *kept;
}

void keep_file(State& s, fuse_ino_t ino, std::shared_ptr<Held> h) {
  if (!h || !s.node(ino)) return;
  std::lock_guard g(s.files_lock);
  if (s.kept.size() >= kMostKept && !s.kept.contains(ino)) return;
  s.kept[ino] = std::move(h);
}

void keep_before_gone(State& s, fuse_ino_t parent, const char* name) {
  std::shared_ptr<Node> n;
  {
    std::lock_guard g(s.nodes_lock);
    const auto it = s.by_name.find(State::key(parent, name));
    if (it == s.by_name.end() || !S_ISREG(it->second->kind)) return;
    n = *s.nodes.find(it->second->id);
  }
  {
    std::lock_guard g(s.files_lock);
    if (s.kept.contains(n->id) || s.kept.size() >= kMostKept) return;
  }
  std::shared_ptr<Held> h = held_now(s, n->id);
  if (!h) {
    // Not read nor written yet: the entry itself, opened again for the run's first read or write.
    Fd at;
    if (reach_node(s, *n, at) < 0 || at.own == false) return;
    h = std::make_shared<Held>();
    h->id = n->id;
    h->fd = std::exchange(at.fd, -1);
    h->readable = false;
  }
  keep_file(s, n->id, std::move(h));
}

}  // namespace tolvet::platform::serving
