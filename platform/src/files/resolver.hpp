#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// Many paths resolved to their real places at once, as std::filesystem::weakly_canonical resolves
// each: one view of the home folders resolves hundreds of paths that lie in the same few folders,
// and each folder on the way is looked at once (a stat, and a link read where it is one) rather than
// once for every path in it. What it found is kept for the life of the object alone. A run's mount
// plan and the view of the homes resolve their paths through it.
namespace tolvet::platform {

class Resolver {
 public:
  // The real place of `p` as weakly_canonical gives it: its longest existing part followed to its
  // real place (every link on the way followed), the rest appended as it reads; none where a part
  // cannot be looked at (a folder that cannot be searched, a loop of links), where weakly_canonical
  // fails.
  std::optional<std::filesystem::path> weakly(const std::filesystem::path& p);
  // The same, as text: for the many paths looked at in one go, with no path object made for each.
  std::optional<std::string> weakly_text(std::string_view p);
  // The real place of `p` as std::filesystem::canonical gives it: none where any part is missing
  // or cannot be looked at.
  std::optional<std::filesystem::path> strictly(const std::filesystem::path& p);

 private:
  enum class Found { there, missing, unknown };
  struct Place {
    Found found;
    std::string real;  // where it is there
  };
  // `p` (absolute, each part a name) at its real place.
  Place real(std::string_view p, int links);
  // An absolute path that may hold ".", ".." and doubled separators, taken part by part from the
  // root as the kernel does.
  Place follow(std::string_view p, int links);

  // By the path's text, which is quicker to compare than its parts: the same path spelled another
  // way ("a//b") is merely found again.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view t) const { return std::hash<std::string_view>{}(t); }
  };
  std::unordered_map<std::string, Place, TextHash, std::equal_to<>> known_;
};

}  // namespace tolvet::platform
