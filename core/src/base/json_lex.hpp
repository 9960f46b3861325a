// Pieces of JSON's grammar read straight from text, for readers that take the usual shapes of a
// document quickly and leave anything else to the JSON library. Each piece reads at `p` and moves
// it past what it read; false means the text there is not of the form it reads (nothing is said
// about where `p` stands then).
#pragma once

#include "base/utf8.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace tolvet::json_lex {

// The character `c` at `p`, passed over.
inline bool eat(const char*& p, const char* end, char c) {
  if (p == end || *p != c) return false;
  ++p;
  return true;
}

// The word `w` (true, false, null) at `p`, passed over.
inline bool word(const char*& p, const char* end, std::string_view w) {
  if (static_cast<std::size_t>(end - p) < w.size() || std::string_view(p, w.size()) != w) return false;
  p += w.size();
  return true;
}

// Blanks JSON allows between tokens.
inline void skip_space(const char*& p, const char* end) {
  while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
}

// The UTF-8 byte order mark a text may begin with, which readers pass over as the JSON library
// does. Fed the text's first bytes, in one piece or in several, it tells how many of them are the
// mark's; a text that begins like the mark and then leaves it is no JSON (`broken`).
class ByteOrderMark {
 public:
  // How many bytes at the front of `piece` belong to the mark; none once the text went past it.
  std::size_t skip(std::string_view piece) {
    constexpr std::string_view kMark = "\xEF\xBB\xBF";
    std::size_t n = 0;
    while (!done_ && n < piece.size()) {
      if (piece[n] != kMark[matched_]) {
        broken_ = matched_ > 0;
        done_ = true;
        break;
      }
      ++n;
      done_ = ++matched_ == kMark.size();
    }
    return n;
  }
  bool broken() const { return broken_; }

 private:
  std::size_t matched_ = 0;
  bool done_ = false;
  bool broken_ = false;
};

namespace detail {

// Bytes that end a plain run inside a string: the quote, the backslash, control characters and
// the lead bytes of multi-byte sequences (checked one by one).
struct Plain {
  bool table[256];
  constexpr Plain() : table() {
    for (int c = 0; c < 256; ++c) table[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  }
};
inline constexpr Plain kPlain;

inline int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool code_unit(const char*& p, const char* end, unsigned& out) {
  if (end - p < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex(p[i]);
    if (h < 0) return false;
    out = out * 16 + static_cast<unsigned>(h);
  }
  p += 4;
  return true;
}

}  // namespace detail

namespace detail {

// Where decoded string bytes go: a text, or nowhere when a string is only checked.
struct Discard {
  void append(const char*, const char*) {}
  void append(const char*, std::size_t) {}
  Discard& operator+=(char) { return *this; }
};
inline void append_code_point(std::string& out, char32_t cp) { utf8::append(out, cp); }
inline void append_code_point(Discard&, char32_t) {}

// A string at `p` (its opening quote) decoded into `out`, as `string` below reads it.
template <class Out>
bool string_into(const char*& p, const char* end, Out& out) {
  if (p == end || *p != '"') return false;
  ++p;
  while (true) {
    const char* run = p;
    while (p != end && kPlain.table[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, p);
    if (p == end) return false;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      return true;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8::sequence_length(p, end);
      if (n == 0) return false;
      out.append(p, n);
      p += n;
      continue;
    }
    if (c != '\\') return false;  // a control character
    ++p;
    if (p == end) return false;
    switch (*p++) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned cp = 0;
        if (!code_unit(p, end, cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low = 0;
          if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
          p += 2;
          if (!code_unit(p, end, low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_code_point(out, cp);
        break;
      }
      default: return false;
    }
  }
}

}  // namespace detail

// A string at `p` (its opening quote) decoded into `out`: escapes (surrogate pairs joined; a lone
// surrogate is refused), well-formed UTF-8 copied, control characters and other bytes refused.
inline bool string(const char*& p, const char* end, std::string& out) {
  out.clear();
  return detail::string_into(p, end, out);
}

// A string at `p` read and checked as `string` reads it, its bytes kept nowhere.
inline bool skip_string(const char*& p, const char* end) {
  detail::Discard nowhere;
  return detail::string_into(p, end, nowhere);
}

// The extent of a number in JSON's grammar at `p`: optional minus, integer part without leading
// zeros, optional fraction, optional exponent. `is_integer` tells whether it had neither.
inline bool number_extent(const char*& p, const char* end, bool& is_integer) {
  auto digit = [&] { return p != end && *p >= '0' && *p <= '9'; };
  if (p != end && *p == '-') ++p;
  if (!digit()) return false;
  if (*p == '0') {
    ++p;
  } else {
    while (digit()) ++p;
  }
  is_integer = true;
  if (p != end && *p == '.') {
    ++p;
    if (!digit()) return false;
    while (digit()) ++p;
    is_integer = false;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (!digit()) return false;
    while (digit()) ++p;
    is_integer = false;
  }
  return true;
}

// An integer `number_extent` found in [first, last), as the JSON library reads one: written
// without a minus as unsigned, with one as signed, each when it fits in 64 bits; none otherwise.
using Integer = std::variant<std::monostate, std::uint64_t, std::int64_t>;
inline Integer integer(const char* first, const char* last) {
  if (*first != '-') {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(first, last, v);
    if (ec == std::errc() && end == last) return v;
  } else {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(first, last, v);
    if (ec == std::errc() && end == last) return v;
  }
  return std::monostate();
}

}  // namespace tolvet::json_lex
