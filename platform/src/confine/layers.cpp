#include "confine/layers.hpp"

#include "files/path_parts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string_view>

namespace tolvet::platform {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> failed{false};

// A folder of the layer, as the tree's own folder of that place is: its mode and owners.
struct Folder {
  fs::path rel;  // from the top of the layer; empty for the top itself
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Folder&) const = default;
};

// What a layer holds: its folders (the top first, parents before what lies in them) and stand-ins.
struct Contents {
  std::vector<Folder> folders;
  std::vector<fs::path> stand_ins;
};

std::optional<Folder> folder_of(const fs::path& real, fs::path rel) {
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Folder{std::move(rel), static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

std::optional<Contents> contents_of(const fs::path& tree, const std::vector<fs::path>& files) {
  Contents c;
  auto top = folder_of(tree, {});
  if (!top) return std::nullopt;
  c.folders.push_back(*top);
  for (const fs::path& f : files) {
    if (!path_below(f, tree)) return std::nullopt;
    const fs::path rel = f.lexically_relative(tree);
    fs::path at;
    for (auto part = rel.begin(); std::next(part) != rel.end(); ++part) {
      at /= *part;
      if (std::any_of(c.folders.begin(), c.folders.end(), [&](const Folder& d) { return d.rel == at; })) continue;
      auto d = folder_of(tree / at, at);
      if (!d) return std::nullopt;
      c.folders.push_back(*d);
    }
    if (std::find(c.stand_ins.begin(), c.stand_ins.end(), rel) == c.stand_ins.end()) c.stand_ins.push_back(rel);
  }
  std::stable_sort(c.folders.begin() + 1, c.folders.end(), [](const Folder& a, const Folder& b) {
    return std::distance(a.rel.begin(), a.rel.end()) < std::distance(b.rel.begin(), b.rel.end());
  });
  std::sort(c.stand_ins.begin(), c.stand_ins.end());
  return c;
}

// The layer's name: a hash (FNV-1a, 64 bits) of everything it holds, the tree's path included. A
// layer found under it is checked before it is used.
std::string name_of(const fs::path& tree, const Contents& c) {
  std::string text = tree.native() + '\0';
  std::vector<std::string> lines;
  for (const Folder& d : c.folders)
    lines.push_back("d " + d.rel.native() + ' ' + std::to_string(d.mode) + ' ' + std::to_string(d.uid) + ' ' +
                    std::to_string(d.gid));
  for (const fs::path& s : c.stand_ins) lines.push_back("f " + s.native());
  std::sort(lines.begin(), lines.end());
  for (const std::string& l : lines) text += l + '\0';
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char ch : text) {
    h ^= ch;
    h *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

// Whether the layer at `top` holds exactly what `c` says where it matters: each folder with its mode
// and owners, each stand-in an empty file nobody may open.
bool holds(const fs::path& top, const Contents& c) {
  for (const Folder& d : c.folders) {
    auto at = folder_of(d.rel.empty() ? top : top / d.rel, d.rel);
    if (!at || !(*at == d)) return false;
  }
  for (const fs::path& s : c.stand_ins) {
    struct stat st {};
    if (::lstat((top / s).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0 || st.st_size != 0)
      return false;
  }
  return true;
}

bool make_folder(const fs::path& p, const Folder& d) {
  return ::mkdir(p.c_str(), 0700) == 0 && ::lchown(p.c_str(), d.uid, d.gid) == 0 && ::chmod(p.c_str(), d.mode) == 0;
}

// The file of a layer's folder that names the tree it is laid over.
constexpr const char* kTreeFile = "tree";

// Makes the layer of `c` over `tree` in `at` (a new folder): `top`, the layer, `view`, where its
// overlay is mounted, and the file that names the tree.
bool make_layer(const fs::path& at, const fs::path& tree, const Contents& c) {
  if (::mkdir(at.c_str(), 0700) != 0 || ::mkdir((at / "view").c_str(), 0700) != 0) return false;
  {
    std::ofstream named(at / kTreeFile);
    named << tree.native();
    if (!named.flush()) return false;
  }
  const fs::path top = at / "top";
  for (const Folder& d : c.folders)
    if (!make_folder(d.rel.empty() ? top : top / d.rel, d)) return false;
  for (const fs::path& s : c.stand_ins) {
    const int fd = ::open((top / s).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool made = ::fchmod(fd, 0) == 0;
    ::close(fd);
    if (!made) return false;
  }
  return holds(top, c);
}

// The layers' folder, made when missing; none unless it is a folder of this account's alone.
bool layers_folder() {
  if (::mkdir(kLayersFolder, 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(kLayersFolder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Whether a path can be given in an overlay's options as it is.
bool sayable(const fs::path& p) { return p.native().find_first_of(":,\\=") == std::string::npos; }

// Octal escapes of the mount table ("\040" for a space) read back.
std::string unescaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view o = s.substr(i + 1, 3);
      if (std::all_of(o.begin(), o.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((o[0] - '0') * 64 + (o[1] - '0') * 8 + (o[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Removes the layers of trees that are gone (a program folder removed), which no run can be given
// again; a layer whose tree is there may be in a run's use, and stays.
void remove_orphans() {
  std::error_code ec;
  for (fs::directory_iterator it(kLayersFolder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().native().starts_with('.')) continue;
    std::ifstream named(it->path() / kTreeFile);
    std::string tree;
    if (!std::getline(named, tree) || tree.empty() || tree[0] != '/') continue;
    std::error_code gone;
    if (!fs::exists(fs::symlink_status(tree, gone)) && !gone) fs::remove_all(it->path(), gone);
  }
}

}  // namespace

bool layers_usable() { return ::geteuid() == 0 && !failed.load(); }

void layers_failed() { failed.store(true); }

std::optional<Overlay> overlay_for(const fs::path& tree, const std::vector<fs::path>& files) {
  if (files.empty() || !sayable(tree)) return std::nullopt;
  const std::optional<Contents> c = contents_of(tree, files);
  if (!c || !layers_folder()) return std::nullopt;
  const fs::path at = fs::path(kLayersFolder) / name_of(tree, *c);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(at, ec))) {
    // Made aside and put in place whole, so that no run finds a layer half made.
    static std::atomic<unsigned> made{0};
    const fs::path aside = fs::path(kLayersFolder) / ("." + at.filename().native() + "-" + std::to_string(::getpid()) +
                                                      "-" + std::to_string(made++));
    const bool ok = make_layer(aside, tree, *c);
    if (!ok || (::rename(aside.c_str(), at.c_str()) != 0)) fs::remove_all(aside, ec);
    remove_orphans();
  }
  if (!holds(at / "top", *c) || !fs::is_directory(fs::symlink_status(at / "view", ec))) return std::nullopt;
  return Overlay{at / "view", "lowerdir=" + (at / "top").native() + ":" + tree.native()};
}

std::vector<fs::path> mounts_below(const fs::path& tree) {
  std::vector<fs::path> out;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    // "id parent major:minor root mount-point options ...": the fifth field.
    std::size_t start = 0;
    for (int field = 0; field < 4 && start != std::string::npos; ++field) {
      start = line.find(' ', start);
      if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) continue;
    const std::size_t end = line.find(' ', start);
    const fs::path at(unescaped(std::string_view(line).substr(start, end == std::string::npos ? end : end - start)));
    if (path_below(at, tree) && std::find(out.begin(), out.end(), at) == out.end()) out.push_back(at);
  }
  return out;
}

bool path_below(const fs::path& p, const fs::path& folder) { return lies_in(p.native(), folder.native(), true); }

}  // namespace tolvet::platform
