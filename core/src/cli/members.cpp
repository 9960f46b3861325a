/*
 * Reads optional members out of JSON lines leniently: what is missing or of the wrong type yields
 * nothing instead of an exception.
 */
#include "cli/members.hpp"

#include "base/text.hpp"

namespace tolvet::claude_code {

std::optional<std::uint64_t> whole_count(const Json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A number of at least zero can also be held as a signed integer, so both forms are accepted. A
  // value of -3 is refused here, and 2.0 is a float and matches neither test.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> text_member(const Json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void each_json_line(std::string_view out, const std::function<void(const Json&)>& each) {
  while (!out.empty()) {
    auto nl = out.find('\n');
    // Without a line feed, `nl` is npos and the line is all that remains. For "{}\n[1]" the first
    // line is passed on, and the second is skipped because it is an array.
    std::string_view line = out.substr(0, nl);
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    auto v = json::try_parse(text::trim(line));
    if (v && v->is_object()) each(*v);
  }
}

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 characters stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tolvet::claude_code
