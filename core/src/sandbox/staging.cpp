#include "sandbox/staging.hpp"

#include "sandbox/precheck.hpp"
#include "sandbox/put_back.hpp"
#include "sandbox/refusals.hpp"

#include "desktop/data_home.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

namespace {

// Files past this size are bound on their own rather than copied for every run that names them: what
// programs save by a rename are settings files, far smaller.
constexpr std::uintmax_t kMostStaged = 4u << 20;

// Makes `to` anew with `from`'s bytes and mode, as long as `from` holds at most `kMostStaged`.
bool copy_new(const fs::path& from, const fs::path& to) {
  struct stat st {};
  UniqueFd in(open_file(from, st));
  if (!in) return false;
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return false;
  return copy_bytes(in.get(), out.get(), kMostStaged) && ::fchmod(out.get(), st.st_mode & 07777) == 0;
}

// A new folder of this run's in the data home's staging folder, mode 0700; none when there is no
// data home yet, or its staging folder is no folder of this user's.
std::optional<fs::path> make_run_folder() {
  const auto home = platform::data_home();
  if (!home || home->empty()) return std::nullopt;
  std::error_code ec;
  const fs::path top = fs::canonical(*home, ec) / kStagingFolder;
  if (ec) return std::nullopt;
  if (::mkdir(top.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  if (::lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  std::string name = (top / "run-XXXXXX").native();
  if (::mkdtemp(name.data()) == nullptr) return std::nullopt;
  return fs::path(name);
}

}  // namespace

fs::path kept_name(const fs::path& real, int n) {
  std::string name = real.filename().native() + ".from-agent";
  if (n > 1) name += "-" + std::to_string(n);
  return real.parent_path() / name;
}

Staging::Staging(std::vector<fs::path>& writable, const std::vector<fs::path>& shown, const std::vector<fs::path>& homes,
                 const std::vector<fs::path>& made, const std::vector<fs::path>& trees,
                 const std::vector<fs::path>& named) {
  std::vector<fs::path> folders;
  for (const fs::path& w : writable) {
    std::error_code ec;
    if (fs::is_directory(w, ec)) folders.push_back(w);
  }
  // The index of the staging folder that stands in for `folder`, made on first use, with the real
  // folder held open from now; none when the folder cannot be staged.
  const auto stage = [&](const fs::path& folder) -> std::optional<std::size_t> {
    if (in_any(folder, folders) || in_any(folder, shown)) return std::nullopt;
    auto at = std::find_if(folders_.begin(), folders_.end(), [&](const auto& f) { return f.second == folder; });
    if (at != folders_.end()) return static_cast<std::size_t>(at - folders_.begin());
    auto held = std::make_unique<HeldFolder>(folder);
    if (held->fd() < 0) return std::nullopt;
    if (root_.empty()) {
      auto r = make_run_folder();
      if (!r) return std::nullopt;
      root_ = *r;
    }
    const std::string i = std::to_string(folders_.size());
    const fs::path given = root_ / i, was = root_ / ("was-" + i);
    if (::mkdir(given.c_str(), 0700) != 0 || ::mkdir(was.c_str(), 0700) != 0) return std::nullopt;
    folders_.emplace_back(given, folder);
    held_.push_back(std::move(held));
    return folders_.size() - 1;
  };
  const auto was_of = [&](std::size_t i, const fs::path& file) {
    return root_ / ("was-" + std::to_string(i)) / file.filename();
  };

  std::erase_if(writable, [&](const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec)) || !in_any(file, homes)) return false;
    if (const auto size = fs::file_size(file, ec); ec || size > kMostStaged) return false;
    const auto i = stage(file.parent_path());
    if (!i) return false;
    // What the run is given is copied from what was staged, so that the two are the same bytes even
    // when the real file changes meanwhile.
    const fs::path was = was_of(*i, file), copy = folders_[*i].first / file.filename();
    if (!copy_new(file, was) || !copy_new(was, copy)) {
      fs::remove(was, ec);
      fs::remove(copy, ec);
      return false;
    }
    files_.push_back({copy, was, file, false, *i, {}});
    return true;
  });
  // What stays bound on its own is held open, with its size and time of change as they are now, and
  // its folder with it.
  for (const fs::path& file : writable) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const int fd = open_file(file, st);
    if (fd >= 0)
      bound_.push_back({file, fd, st.st_size, st.st_mtim, std::make_shared<HeldFolder>(file.parent_path())});
  }
  for (const fs::path& file : made) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(file, ec)) || !in_any(file, homes) || file.filename().empty()) continue;
    if (!fs::is_directory(fs::symlink_status(file.parent_path(), ec))) continue;
    const bool tree = std::find(trees.begin(), trees.end(), file) != trees.end();
    // The paths named below the new name: only they come back of what the run makes there (none: the
    // name itself, as where it is named itself).
    std::vector<fs::path> below;
    bool itself = false;
    for (const fs::path& n : named) {
      if (n == file) itself = true;
      else if (tree && within(n, file)) below.push_back(n.lexically_relative(file));
    }
    if (itself) below.clear();
    if (const auto i = stage(file.parent_path()))
      files_.push_back({folders_[*i].first / file.filename(), {}, file, tree, *i, std::move(below)});
  }
}

Staging::~Staging() {
  for (const Bound& b : bound_) ::close(b.fd);
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

std::vector<std::string> Staging::copy_back() const {
  NotKept out;
  for (const File& f : files_) {
    const HeldFolder& folder = *held_[f.folder];
    const fs::path name = f.real.filename();
    const bool made = f.was.empty();
    struct stat copy {};
    if (::lstat(f.copy.c_str(), &copy) != 0) continue;
    if (made && f.tree) {
      put_named(folder, name, f.copy, f.below, out);
      continue;
    }
    if (!S_ISREG(copy.st_mode)) {
      // Only a file is made at a new name: a link, or a folder, stays in the staging folder.
      if (made)
        out.said.push_back(why_refused(f.real, "").value_or(f.real.native() + " was not made: only a file is made there"));
      continue;
    }
    if (!made && same_bytes(f.copy, f.was)) continue;
    put_file(folder, name, f.copy, f.was, out);
  }
  // Whatever else the run made in a staging folder, beside the files staged or to be made there.
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    std::error_code ec;
    std::vector<fs::path> beside;
    for (fs::directory_iterator it(folders_[i].first, ec), end; !ec && it != end; it.increment(ec)) {
      const bool known = std::any_of(files_.begin(), files_.end(), [&](const File& f) { return f.copy == it->path(); });
      if (!known) beside.push_back(folders_[i].second / it->path().filename());
    }
    std::sort(beside.begin(), beside.end());
    out.paths.insert(out.paths.end(), beside.begin(), beside.end());
  }
  // A file bound on its own that another file replaced during the run (a save by a rename): what the
  // run wrote went to the replaced file, read back through the descriptor held on it.
  for (const Bound& b : bound_) {
    struct stat now {}, held {};
    if (::fstat(b.fd, &held) != 0) continue;
    const bool same_file = ::lstat(b.real.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
    const bool written = held.st_size != b.size || held.st_mtim.tv_sec != b.mtime.tv_sec ||
                         held.st_mtim.tv_nsec != b.mtime.tv_nsec;
    if (same_file || !written) continue;
    out.said.push_back(keep_beside(*b.folder, b.real.filename(), b.fd, held.st_mode & 07777));
  }
  if (auto line = not_kept_line(out.paths)) out.said.push_back(std::move(*line));
  return out.said;
}

void remove_staging_leftovers(const fs::path& data_home) {
  std::error_code ec;
  fs::remove_all(data_home / kStagingFolder, ec);
}

}  // namespace tolvet::sandbox
