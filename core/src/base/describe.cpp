/*
 * Turns JSON values into short texts for messages. `describe` picks the wording by type, passing
 * floats to `format_number` and strings to `quote_string`. Numbers are laid out again from their
 * shortest digits, while strings are walked one code point at a time with ICU, so that invisible
 * characters become readable.
 */
#include "base/describe.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tolvet {

std::string format_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";

  // Shortest round-trip digits in scientific form, e.g. "-1.5e-07".
  char buf[64];
  // Without a precision, `to_chars` gives the fewest digits that read back as the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  // The digits now stand without their point and the exponent as a number: "-1.5e-07" has its sign
  // already written, digits "15" and exponent -7, and ends as "-1.5e-7".
  int exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());

  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      // For 0.00015 the exponent is -4, so three zeros go between the point and "15".
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else {
      auto whole = static_cast<std::size_t>(exp) + 1;
      // 1500 has digits "15" and exponent 3, so four whole digits: two zeros are added, then ".0".
      // 12.5 has digits "125" and two whole digits, so the point falls inside them.
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, whole);
        out += '.';
        out += digits.substr(whole);
      }
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exp < 0 ? "e-" : "e+";
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

namespace {

bool shown_escaped(UChar32 c) {
  // The plain space is let through first, since its category is among the escaped ones below.
  if (c == U' ') return false;
  // A combining mark would otherwise attach itself to the character before it.
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string quote_string(std::string_view text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    // Moves `i` past the code point, or past the malformed bytes, for which `c` is negative.
    U8_NEXT(s, i, len, c);
    if (c < 0) c = 0xFFFD;  // bytes that are no UTF-8 show as the replacement character
    switch (c) {
      // `continue` goes on with the outer loop, skipping the general handling after the switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (shown_escaped(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else if (c == 0xFFFD && text.substr(start, i - start) != "\xEF\xBF\xBD") {
      // Reached for malformed bytes only; a replacement character really present in the text is
      // copied below.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float: return "floating point `" + format_number(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + quote_string(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "unit value";
}

}  // namespace tolvet
