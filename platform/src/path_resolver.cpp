#include "path_resolver.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace tolvet::platform {

namespace fs = std::filesystem;

namespace {

// Links followed on the way to one place before it counts as a loop, as the kernel counts them.
constexpr int kMostLinks = 40;

// Whether `p` is absolute and holds no "." nor ".." (nor an empty part from a trailing separator).
bool plain(const fs::path& p) {
  if (!p.is_absolute()) return false;
  return std::none_of(p.begin(), p.end(), [](const fs::path& part) { return part == "." || part == ".." || part.empty(); });
}

// What the library's own resolving gives for a path this one does not take part by part.
std::optional<fs::path> by_library(fs::path (*resolve)(const fs::path&, std::error_code&), const fs::path& p) {
  std::error_code ec;
  fs::path r = resolve(p, ec);
  if (ec) return std::nullopt;
  return r;
}

}  // namespace

Resolver::Place Resolver::real(const fs::path& p, int links) {
  if (!p.has_relative_path()) return {Found::there, p};
  if (const auto k = known_.find(p.native()); k != known_.end()) return k->second;
  Place out{Found::missing, {}};
  const Place parent = real(p.parent_path(), links);
  if (parent.found != Found::there) {
    out.found = parent.found;
  } else {
    const fs::path at = parent.real / p.filename();
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      out.found = errno == ENOENT || errno == ENOTDIR ? Found::missing : Found::unknown;
    } else if (!S_ISLNK(st.st_mode)) {
      out = {Found::there, at};
    } else if (links >= kMostLinks) {
      out.found = Found::unknown;
    } else {
      std::error_code ec;
      const fs::path target = fs::read_symlink(at, ec);
      if (ec) out.found = Found::unknown;
      else out = follow(target.is_absolute() ? target : parent.real / target, links + 1);
    }
  }
  // A place reached through many links is not kept: the same path reached with fewer may resolve.
  if (links == 0) known_.emplace(p.native(), out);
  return out;
}

Resolver::Place Resolver::follow(const fs::path& p, int links) {
  Place at{Found::there, p.root_path()};
  for (const fs::path& part : p.relative_path()) {
    if (part.empty() || part == ".") continue;
    // `at` is real, with no link in it: its parent is the folder ".." leads to.
    if (part == "..") {
      at.real = at.real.parent_path();
      continue;
    }
    at = real(at.real / part, links);
    if (at.found != Found::there) return at;
  }
  return at;
}

std::optional<fs::path> Resolver::weakly(const fs::path& p) {
  if (!plain(p)) return by_library(fs::weakly_canonical, p);
  // The longest part that is there, followed to its real place; the rest as it reads.
  std::vector<fs::path> rest;
  for (fs::path prefix = p;; prefix = prefix.parent_path()) {
    const Place place = real(prefix, 0);
    if (place.found == Found::unknown) return std::nullopt;
    if (place.found == Found::there) {
      fs::path out = place.real;
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
      return out;
    }
    rest.push_back(prefix.filename());
  }
}

std::optional<fs::path> Resolver::strictly(const fs::path& p) {
  if (!plain(p)) return by_library(fs::canonical, p);
  const Place place = real(p, 0);
  if (place.found != Found::there) return std::nullopt;
  return place.real;
}

}  // namespace tolvet::platform
