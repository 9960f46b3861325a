#pragma once

#include "base/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Lenient reading of provider answers: a missing member or one of another kind reads as absent.
namespace tolvet::providers::json_read {

// The member, or null when the value is not an object or has no such member.
inline const Json& at(const Json& obj, std::string_view name) {
  static const Json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(name);
  return it == obj.end() ? null : *it;
}

// A whole number of zero or more.
inline std::optional<std::uint64_t> whole(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

inline const std::string* text(const Json& v) { return v.is_string() ? &v.get_ref<const std::string&>() : nullptr; }

// The text, or the fallback when the value is not a text.
inline std::string text_or(const Json& v, std::string_view fallback = {}) {
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

inline std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace tolvet::providers::json_read
