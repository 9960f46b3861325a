#include "sandbox/machinery.hpp"

#include "data_home.hpp"
#include "path_resolver.hpp"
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

void drop_covered(std::vector<fs::path>& hidden, const std::vector<fs::path>& given) {
  // The folders on the way to the many paths are each looked at once.
  platform::Resolver resolver;
  const auto places = [&resolver](const fs::path& p) {
    std::vector<fs::path> out{fold(p)};
    if (const std::optional<fs::path> r = resolver.weakly(p); r && *r != out.front()) out.push_back(fold(*r));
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
