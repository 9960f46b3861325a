#include "sandbox/machinery.hpp"

#include "data_home.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/secrets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

namespace {

// Folders looked into below a given one: a deeper tree is not looked through whole.
constexpr int kDeepest = 64;

std::vector<fs::path> real_homes() {
  std::vector<fs::path> out;
  for (const fs::path& h : platform::home_folders()) {
    std::error_code ec;
    fs::path r = fs::canonical(h, ec);
    out.push_back(ec ? fold(h) : r);
  }
  return out;
}

std::vector<fs::path> real_data_home() {
  std::vector<fs::path> out;
  auto d = platform::data_home();
  if (!d || d->empty()) return out;
  std::error_code ec;
  const fs::path abs = fold(fs::absolute(*d, ec));
  out.push_back(abs);
  if (fs::path r = fs::weakly_canonical(abs, ec); !ec && r != abs) out.push_back(fold(r));
  return out;
}

// One walk of a few folders to a bound of entries, each opened beneath the one above it.
struct Walk {
  std::size_t most;
  std::size_t looked_at = 0;
  bool met = false;
  std::vector<MachineryEntry>* found;
  std::vector<fs::path>* too_deep;  // none: a folder too deep ends the walk

  // Looks through the open folder `fd` (taken over) at `at`.
  void folder(int fd, const fs::path& at, int depth) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      met = true;
      return;
    }
    while (!met) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) met = true;
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++looked_at > most) {
        met = true;
        break;
      }
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) met = true;
        continue;
      }
      if (home_machinery(name) || (name == "HEAD" && arms_a_repository(::dirfd(d), name))) {
        found->push_back({at / name, st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT)});
        continue;
      }
      if (!S_ISDIR(st.st_mode)) continue;
      if (depth >= kDeepest) {
        if (too_deep) {
          too_deep->push_back(at / name);
          continue;
        }
        met = true;
        break;
      }
      const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        met = met || errno != ENOENT;
        continue;
      }
      folder(sub, at / name, depth + 1);
    }
    ::closedir(d);
  }
};

// Where a made entry is kept: the data home's folder for them, one folder per run, the entry's whole
// path below it.
fs::path kept_place(const fs::path& data, const fs::path& run, const fs::path& entry) {
  return data / kKeptApartFolder / run / entry.relative_path();
}

std::string run_name() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(now.count()) + "-" + std::to_string(rng() % 1000000000);
}

}  // namespace

void sweep_kept_apart(const fs::path& kept, std::chrono::system_clock::time_point now) {
  std::vector<std::pair<long long, fs::path>> runs;
  std::error_code ec;
  for (fs::directory_iterator it(kept, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const std::size_t dash = name.find('-');
    if (dash == 0 || dash == std::string::npos ||
        !std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dash), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    runs.emplace_back(std::stoll(name.substr(0, std::min<std::size_t>(dash, 18))), it->path());
  }
  std::sort(runs.begin(), runs.end());
  const long long oldest_kept =
      std::chrono::duration_cast<std::chrono::seconds>((now - kKeptApartFor).time_since_epoch()).count();
  for (std::size_t k = 0; k < runs.size(); ++k)
    if (runs[k].first < oldest_kept || runs.size() - k >= kMostRunsKeptApart) fs::remove_all(runs[k].second, ec);
}

bool arms_a_repository(int dir, std::string_view name) {
  constexpr std::string_view kParts[] = {"HEAD", "objects", "refs"};
  if (std::find(std::begin(kParts), std::end(kParts), name) == std::end(kParts)) return false;
  return std::all_of(std::begin(kParts), std::end(kParts), [&](std::string_view part) {
    struct stat st {};
    return part == name || ::fstatat(dir, std::string(part).c_str(), &st, 0) == 0;
  });
}

Machinery find_machinery(const std::vector<fs::path>& folders, std::size_t most, bool past_deep) {
  Machinery m;
  Walk w{most, 0, false, &m.found, past_deep ? &m.too_deep : nullptr};
  for (const fs::path& f : folders) {
    if (w.met) {
      m.unsure.push_back(f);
      continue;
    }
    const int fd = ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      m.unsure.push_back(f);
      continue;
    }
    w.folder(fd, f, 0);
    if (w.met) m.unsure.push_back(f);
  }
  return m;
}

bool looked_through(const std::vector<fs::path>& folders) {
  return find_machinery(folders, kMostMachineryLookedAt).unsure.empty();
}

bool in_machinery(const fs::path& p, const std::vector<fs::path>& homes, const std::vector<fs::path>& data) {
  if (in_any(p, data)) return false;
  return std::any_of(homes.begin(), homes.end(),
                     [&](const fs::path& h) { return within(p, h) && p != h && lies_in_machinery(p.lexically_relative(h)); });
}

MachineryGuard::MachineryGuard(std::vector<fs::path>& writable, const std::optional<fs::path>& read_folder,
                               std::vector<fs::path>& hidden) {
  const std::vector<fs::path> homes = real_homes();
  const std::vector<fs::path> data = real_data_home();
  const auto at_real = [](const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::canonical(p, ec);
    return ec ? fold(p) : r;
  };
  const auto a_home_folder = [&](const fs::path& at) {
    std::error_code ec;
    return in_any(at, homes) && !in_any(at, data) && fs::is_directory(fs::symlink_status(at, ec));
  };
  std::vector<fs::path> kept, looked;
  for (const fs::path& w : writable) {
    const fs::path at = at_real(w);
    if (in_machinery(at, homes, data) || in_machinery(fold(w), homes, data)) continue;
    kept.push_back(w);
    if (a_home_folder(at)) looked.push_back(at);
  }
  watched_ = looked;
  if (read_folder) {
    const fs::path at = at_real(*read_folder);
    if (a_home_folder(at) && !in_machinery(at, homes, data)) looked.push_back(at);
  }
  looked_ = looked;
  before_ = find_machinery(looked, kMostMachineryLookedAt);
  for (const MachineryEntry& e : before_.found) {
    // A link is hidden where it leads; one that leads nowhere yet is watched for what the run makes
    // there through it.
    hidden.push_back(e.path);
    std::error_code ec;
    if (S_ISLNK(e.kind) && !fs::exists(e.path, ec) && !ec) dangling_.push_back(e.path);
  }
  for (const fs::path& u : before_.unsure) {
    // The given folder the unsure one lies in goes whole.
    for (const fs::path& l : looked) {
      if (!within(u, l)) continue;
      hidden.push_back(l);
      std::erase(watched_, l);
      std::erase_if(kept, [&](const fs::path& k) { return at_real(k) == l; });
    }
  }
  writable = std::move(kept);
}

bool MachineryGuard::watches(const fs::path& folder) const {
  return std::find(looked_.begin(), looked_.end(), folder) != looked_.end();
}

std::vector<std::string> MachineryGuard::made_since() const {
  std::vector<std::string> said;
  if (watched_.empty()) return said;
  const Machinery after = find_machinery(watched_, kMostMachineryLookedAtAfter, true);
  const std::vector<fs::path> data = real_data_home();
  const std::string run = run_name();
  std::vector<MachineryEntry> made;
  for (const MachineryEntry& e : after.found) {
    const bool was = std::any_of(before_.found.begin(), before_.found.end(), [&](const MachineryEntry& b) {
      return b.dev == e.dev && b.ino == e.ino && b.kind == e.kind;
    });
    if (!was) made.push_back(e);
  }
  const std::size_t first_through_a_link = made.size();
  // What a hidden link that led nowhere leads to now, the run made through it.
  for (const fs::path& link : dangling_) {
    std::error_code ec;
    const fs::path to = fs::canonical(link, ec);
    if (ec) continue;
    const bool in_watched = std::any_of(watched_.begin(), watched_.end(), [&](const fs::path& w) { return within(to, w); });
    if (in_watched) made.push_back({to});
  }
  // A folder too deep to look into was not there before (the given folder would have been hidden
  // whole): what it holds is out of sight, so it goes whole.
  const std::size_t first_deep = made.size();
  for (const fs::path& deep : after.too_deep) made.push_back({deep});
  // Room for this run's among what earlier runs left: the oldest go.
  if (!made.empty() && !data.empty()) sweep_kept_apart(data.front() / kKeptApartFolder, std::chrono::system_clock::now());
  for (std::size_t k = 0; k < made.size(); ++k) {
    const MachineryEntry& e = made[k];
    const bool repository = k < first_through_a_link && !home_machinery(e.path.filename().native());
    const std::string what = k >= first_deep ? " lies too deep to look through for hidden entries and "
                             : repository    ? " made its folder a repository's own while this command ran and "
                                             : " appeared while this command ran and ";
    std::error_code ec;
    if (!data.empty()) {
      const fs::path to = kept_place(data.front(), run, e.path);
      fs::create_directories(to.parent_path(), ec);
      if (!ec) fs::permissions(data.front() / kKeptApartFolder, fs::perms::owner_all, ec);
      if (!ec) fs::rename(e.path, to, ec);
      // Another file system: copied as it is (links as links), then taken out of the home.
      if (ec == std::errc::cross_device_link) {
        ec.clear();
        fs::copy(e.path, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (!ec) fs::remove_all(e.path, ec);
      }
      if (!ec) {
        said.push_back(e.path.native() + what + "is kept apart in " + to.native() +
                       ": only a command the human approves makes a hidden entry or a launcher in a home folder");
        continue;
      }
    }
    ec.clear();
    fs::remove_all(e.path, ec);
    said.push_back(e.path.native() + what + (ec ? "could not be removed" : "was removed") +
                   ": only a command the human approves makes a hidden entry or a launcher in a home folder");
  }
  for (const fs::path& u : after.unsure)
    said.push_back(u.native() + " holds too many entries to look through for hidden ones this command made");
  return said;
}

void drop_covered(std::vector<fs::path>& hidden, const std::vector<fs::path>& given) {
  const auto places = [](const fs::path& p) {
    std::vector<fs::path> out{fold(p)};
    std::error_code ec;
    if (fs::path r = fs::weakly_canonical(p, ec); !ec && r != out.front()) out.push_back(fold(r));
    return out;
  };
  std::vector<fs::path> whole;  // the home folders hidden whole, at every place
  for (const fs::path& h : platform::home_folders())
    if (std::find(hidden.begin(), hidden.end(), h) != hidden.end())
      for (fs::path& at : places(h)) whole.push_back(std::move(at));
  std::vector<fs::path> seen;
  for (const fs::path& g : given)
    for (fs::path& at : places(g)) seen.push_back(std::move(at));
  std::erase_if(hidden, [&](const fs::path& p) {
    const std::vector<fs::path> at = places(p);
    const bool covered = std::any_of(at.begin(), at.end(), [&](const fs::path& q) {
      return std::any_of(whole.begin(), whole.end(), [&](const fs::path& h) { return within(q, h) && q != h; });
    });
    const bool near = std::any_of(at.begin(), at.end(), [&](const fs::path& q) {
      return std::any_of(seen.begin(), seen.end(), [&](const fs::path& g) { return within(q, g) || within(g, q); });
    });
    return covered && !near;
  });
}

}  // namespace tolvet::sandbox
