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

// Whether the parts of `text` begin with every part of `folder`: `text` is `folder` or lies in it.
// With `below`, it lies in it and is not it.
inline bool lies_in(std::string_view text, std::string_view folder, bool below = false) {
  PathParts a(text), b(folder);
  for (;;) {
    const auto want = b.next();
    if (!want) return !below || a.next().has_value();
    const auto have = a.next();
    if (!have || *have != *want) return false;
  }
}

// `lies_in` for two texts that are each `names_only` (folded or resolved paths), which spell their
// parts one way: one comparison of the texts, for the checks that make thousands.
inline bool names_lie_in(std::string_view text, std::string_view folder, bool below = false) {
  if (!text.starts_with(folder)) return false;
  if (text.size() == folder.size()) return !below;
  return folder.ends_with('/') || text[folder.size()] == '/';
}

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
