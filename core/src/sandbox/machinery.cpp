#include "sandbox/machinery.hpp"

#include "desktop/data_home.hpp"
#include "files/path_parts.hpp"
#include "files/resolver.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/secrets.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

bool arms_a_repository(int dir, std::string_view name) {
  // A HEAD beside commondir or gitdir leads git to a repository elsewhere: each is enough alone.
  if (name == "HEAD" || name == "commondir" || name == "gitdir") return true;
  constexpr std::string_view kParts[] = {"HEAD", "objects", "refs"};
  if (std::find(std::begin(kParts), std::end(kParts), name) == std::end(kParts)) return false;
  return std::all_of(std::begin(kParts), std::end(kParts), [&](std::string_view part) {
    struct stat st {};
    return part == name || ::fstatat(dir, std::string(part).c_str(), &st, 0) == 0;
  });
}

bool in_machinery(const fs::path& p, const std::vector<fs::path>& homes, const std::vector<fs::path>& data) {
  if (in_any(p, data)) return false;
  return std::any_of(homes.begin(), homes.end(),
                     [&](const fs::path& h) { return within(p, h) && p != h && lies_in_machinery(p.lexically_relative(h)); });
}

namespace {

// `p` folded (`fold`), as text.
std::string folded(std::string_view p) {
  if (platform::names_only(p)) return std::string(p);
  return fold(fs::path(p)).native();
}

// Where a path reads, and where it really is where that differs; each folded.
struct Places {
  std::string read;
  std::optional<std::string> real;

  template <class Test>
  bool any(Test&& test) const {
    return test(read) || (real && test(*real));
  }
  void add_to(std::vector<std::string>& out) && {
    out.push_back(std::move(read));
    if (real) out.push_back(std::move(*real));
  }
};

}  // namespace

void drop_covered(std::vector<fs::path>& hidden, const std::vector<fs::path>& given) {
  // The folders on the way to the many paths are each looked at once.
  platform::Resolver resolver;
  const auto places = [&resolver](const fs::path& p) {
    Places out{folded(p.native()), std::nullopt};
    if (std::optional<std::string> r = resolver.weakly_text(p.native()))
      if (std::string at = folded(*r); at != out.read) out.real = std::move(at);
    return out;
  };
  std::vector<std::string> whole;  // the home folders hidden whole, at every place
  for (const fs::path& h : platform::home_folders())
    if (std::find(hidden.begin(), hidden.end(), h) != hidden.end()) places(h).add_to(whole);
  std::vector<std::string> seen;
  for (const fs::path& g : given) places(g).add_to(seen);
  std::erase_if(hidden, [&](const fs::path& p) {
    const Places at = places(p);
    const bool covered = at.any([&](const std::string& q) {
      return std::any_of(whole.begin(), whole.end(),
                         [&](const std::string& h) { return platform::names_lie_in(q, h, true); });
    });
    const bool near = at.any([&](const std::string& q) {
      return std::any_of(seen.begin(), seen.end(),
                         [&](const std::string& g) {
                           return platform::names_lie_in(q, g) || platform::names_lie_in(g, q);
                         });
    });
    return covered && !near;
  });
}

}  // namespace tolvet::sandbox
