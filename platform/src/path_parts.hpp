#pragma once

// A path's text taken part by part, with no path object made for each part: for the checks and
// walks that look at many paths in one go.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tolvet::platform {

// The parts of a path's text one by one, as path iteration gives them but for a trailing empty one:
// "/" first where it is absolute, then each name between separators, however many separators.
class PathParts {
 public:
  explicit PathParts(std::string_view text) : text_(text), rooted_(text.starts_with('/')) {}
  // The next part, or none at the end.
  std::optional<std::string_view> next() {
    if (rooted_) {
      rooted_ = false;
      return std::string_view("/");
    }
    while (at_ < text_.size() && text_[at_] == '/') ++at_;
    if (at_ == text_.size()) return std::nullopt;
    const std::size_t end = std::min(text_.find('/', at_), text_.size());
    const std::string_view part = text_.substr(at_, end - at_);
    at_ = end;
    return part;
  }

 private:
  std::string_view text_;
  bool rooted_;
  std::size_t at_ = 0;
};

// Whether each part of `text` is a name: no doubled or trailing separator (but for the root alone),
// no "." nor "..". Such a text reads the same taken part by part as folded.
inline bool names_only(std::string_view text) {
  if (text == "/") return true;
  if (text.ends_with('/') || text.find("//") != std::string_view::npos) return false;
  PathParts parts(text);
  for (auto part = parts.next(); part; part = parts.next())
    if (*part == "." || *part == "..") return false;
  return true;
}

}  // namespace tolvet::platform
