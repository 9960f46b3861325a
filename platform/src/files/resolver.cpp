#include "files/resolver.hpp"

#include "files/path_parts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace tolvet::platform {

namespace fs = std::filesystem;

namespace {

// Links followed on the way to one place before it counts as a loop, as the kernel counts them.
constexpr int kMostLinks = 40;

// `name` in the real folder `folder`.
std::string joined(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out += folder;
  if (!folder.ends_with('/')) out += '/';
  out += name;
  return out;
}

// What the link `at` holds; none where it cannot be read.
std::optional<std::string> link_of(const std::string& at) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(at.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// What the library's own resolving gives for a path this one does not take part by part.
std::optional<fs::path> by_library(fs::path (*resolve)(const fs::path&, std::error_code&), const fs::path& p) {
  std::error_code ec;
  fs::path r = resolve(p, ec);
  if (ec) return std::nullopt;
  return r;
}

}  // namespace

Resolver::Place Resolver::real(std::string_view p, int links) {
  if (p == "/") return {Found::there, "/"};
  if (const auto k = known_.find(p); k != known_.end()) return k->second;
  Place out{Found::missing, {}};
  const std::size_t cut = p.rfind('/');
  const Place parent = real(cut == 0 ? std::string_view("/") : p.substr(0, cut), links);
  if (parent.found != Found::there) {
    out.found = parent.found;
  } else {
    std::string at = joined(parent.real, p.substr(cut + 1));
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      out.found = errno == ENOENT || errno == ENOTDIR ? Found::missing : Found::unknown;
    } else if (!S_ISLNK(st.st_mode)) {
      out = {Found::there, std::move(at)};
    } else if (links >= kMostLinks) {
      out.found = Found::unknown;
    } else if (const std::optional<std::string> target = link_of(at); !target) {
      out.found = Found::unknown;
    } else {
      out = follow(target->starts_with('/') ? *target : joined(parent.real, *target), links + 1);
    }
  }
  // A place reached through many links is not kept: the same path reached with fewer may resolve.
  if (links == 0) known_.emplace(std::string(p), out);
  return out;
}

Resolver::Place Resolver::follow(std::string_view p, int links) {
  Place at{Found::there, "/"};
  PathParts parts(p);
  for (auto next = parts.next(); next; next = parts.next()) {
    const std::string_view part = *next;
    if (part == "/" || part == ".") continue;
    // `at` is real, with no link in it: its parent is the folder ".." leads to.
    if (part == "..") {
      if (const std::size_t cut = at.real.rfind('/'); cut != std::string::npos) at.real.resize(cut == 0 ? 1 : cut);
      continue;
    }
    at = real(joined(at.real, part), links);
    if (at.found != Found::there) return at;
  }
  return at;
}

std::optional<fs::path> Resolver::weakly(const fs::path& p) {
  if (std::optional<std::string> r = weakly_text(p.native())) return fs::path(std::move(*r));
  return std::nullopt;
}

std::optional<std::string> Resolver::weakly_text(std::string_view text) {
  if (!text.starts_with('/') || !names_only(text)) {
    if (std::optional<fs::path> r = by_library(fs::weakly_canonical, fs::path(text))) return r->native();
    return std::nullopt;
  }
  // The longest part that is there, followed to its real place; the rest as it reads.
  for (std::size_t end = text.size();;) {
    const std::string_view prefix = end == 0 ? std::string_view("/") : text.substr(0, end);
    const Place place = real(prefix, 0);
    if (place.found == Found::unknown) return std::nullopt;
    if (place.found == Found::there) {
      if (end == text.size()) return place.real;
      return joined(place.real, text.substr(end + 1));
    }
    end = text.rfind('/', end - 1);
  }
}

std::optional<fs::path> Resolver::strictly(const fs::path& p) {
  if (!p.native().starts_with('/') || !names_only(p.native())) return by_library(fs::canonical, p);
  const Place place = real(p.native(), 0);
  if (place.found != Found::there) return std::nullopt;
  return fs::path(place.real);
}

}  // namespace tolvet::platform
