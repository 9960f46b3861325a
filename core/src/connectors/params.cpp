/*
 * Turns members of an action's JSON parameters into checked strings. The public functions all
 * start from `text_param`, which finds, trims and measures the value; the stricter ones then test
 * its form with the helpers above them. A value that fails throws an `Error` naming the parameter,
 * and one that passes is returned as trimmed, not rewritten.
 */
#include "base/error.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "connectors/writes.hpp"

#include <fmt/format.h>

namespace tolvet::connectors {

namespace {

// "%" and "/" are not in the set, so a segment can neither carry an encoded character nor open
// another path level.
bool segment_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The character test of a path segment (no trimming: a blank inside is refused too).
bool plain_segment(std::string_view s) {
  // Both dot names pass the character test but would move within the path; "..." is accepted.
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s)
    if (!segment_char(c)) return false;
  return true;
}

// Reads exactly `n` digits from `at`, so signs and blanks fail: on "2026-11-02", at 5 with length
// 2, it gives 11.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// `month` must be 1 to 12, as it indexes the table. 2000 and 2024 are leap years, 1900 is not.
int days_in(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)", every field in range.
bool rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test must stand before the first `s[...]`: 20 bytes, 19 of date and time plus "Z",
  // cover the fixed positions read here.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return false;
  // The month is tested before `days_in` uses it. Second 60 allows for a leap second.
  if (month < 1 || month > 12 || day < 1 || day > days_in(year, month) || hour > 23 || minute > 59 || second > 60)
    return false;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  int oh, om;
  if (i >= s.size() || (s[i] != '+' && s[i] != '-') || !digits(s, i + 1, 2, oh) || i + 3 >= s.size() ||
      s[i + 3] != ':' || !digits(s, i + 4, 2, om))
    return false;
  // The offset takes six bytes: in "2026-11-02T15:00:00+00:00" `i` is 19 and the size 25. Trailing
  // text fails here.
  return i + 6 == s.size() && oh <= 23 && om <= 59;
}

}  // namespace

std::string text_param(const Json& params, std::string_view name, std::size_t max) {
  // Stays null when the member is missing or `params` is no object, and so ends in the "should be
  // text" error.
  Json value;
  if (params.is_object())
    if (auto it = params.find(std::string(name)); it != params.end()) value = *it;
  std::string text;
  if (value.is_string())
    text = std::string(text::trim(value.get_ref<const std::string&>()));
  else if (value.is_number())
    text = value.dump();
  else
    throw Error(fmt::format("{} should be text", name));
  if (text.empty()) throw Error(fmt::format("{} is empty", name));
  // Measured after trimming and in code points, so an accented letter of two bytes can count once.
  if (utf8::code_points(text) > max) throw Error(fmt::format("{} is longer than {} characters", name, max));
  return text;
}

std::string path_param(const Json& params, std::string_view name) {
  std::string text = text_param(params, name, 200);
  if (!plain_segment(text)) throw Error(fmt::format("{} has characters an address can't take", name));
  return text;
}

std::string repo_param(const Json& params) {
  std::string text = text_param(params, "repo", 200);
  // Splitting at the first slash leaves "b/c" as the right side of "a/b/c", which the segment test
  // refuses.
  const auto slash = text.find('/');
  // Each side is one path segment as it stands: a blank inside ("owner /name") would end up in the
  // request's path, so it is refused rather than trimmed away.
  if (slash == std::string::npos || !plain_segment(std::string_view(text).substr(0, slash)) ||
      !plain_segment(std::string_view(text).substr(slash + 1)))
    throw Error("repo should be owner/name");
  return text;
}

std::string time_param(const Json& params, std::string_view name) {
  std::string text = text_param(params, name, 40);
  if (!rfc3339(text)) throw Error(fmt::format("{} should be a time like 2026-11-02T15:00:00+00:00", name));
  return text;
}

std::string header_param(const Json& params, std::string_view name, std::size_t max) {
  std::string text = text_param(params, name, max);
  // A line break inside a header value would end that header and start another.
  if (text.find_first_of("\r\n") != std::string::npos) throw Error(fmt::format("{} must be one line", name));
  return text;
}

}  // namespace tolvet::connectors
