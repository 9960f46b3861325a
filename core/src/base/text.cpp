/*
 * Trims, measures, escapes and shortens UTF-8 text without splitting a well-formed character. The
 * trimming functions return views into the caller's buffer, which must outlive them, while the
 * others build new strings. The functions share no state, and `trim_end` rests on `trim`.
 */
#include "base/text.hpp"

#include "base/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tolvet::text {

std::string_view trim(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    // An ill-formed sequence gives a negative `c`, so it stops the trimming and stays in the text.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = n;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    // Bounded by `begin`, so the backward scan never re-reads the white space already dropped in
    // front.
    U8_PREV(p, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string_view trim_end(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return {};
  // `t` points into `text`, so the pointer difference is the white space `trim` took from the
  // front: "  a " gives 2 + 1, keeping "  a".
  return text.substr(0, static_cast<std::size_t>(t.data() - text.data()) + t.size());
}

std::string exact_size(std::uint64_t bytes) {
  // The lower bound keeps 0, which every unit divides, at "0 bytes". 1.5 GiB is no whole number of
  // GiB and comes out as "1536 MiB".
  if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

namespace {

// Whether a character acts on the text around it rather than shows.
bool acts(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

void append_hex(std::string& out, std::uint32_t value, int digits) {
  constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(value >> (4 * i)) & 0xF];
}

}  // namespace

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const std::size_t len = utf8::sequence_length(p, end);
    if (len == 0) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(*p), 2);
      // Moves on by one byte only, so a valid character right after a bad byte is still
      // recognised.
      ++p;
      continue;
    }
    UChar32 c;
    std::int32_t i = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(p), i, static_cast<std::int32_t>(len), c);
    const auto cp = static_cast<char32_t>(c);
    if (!acts(cp)) {
      out.append(p, len);
    } else if (cp < 0x80) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else {
      out += "\\u";
      // Four digits are enough, as the highest character `acts` accepts is U+2069.
      append_hex(out, cp, 4);
    }
    p += len;
  }
  return out;
}

std::string middle_cut(std::string_view text, std::size_t n) {
  if (utf8::code_points(text) <= n) return std::string(text);
  // Needed before `n - 1` below, which would wrap around at zero.
  if (n == 0) return {};
  // The byte offset after the first `k` characters (a character starts at any byte but a
  // continuation byte).
  const auto after_first = [&](std::size_t k) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size(); ++i) {
      // Stops at the start of character `k` + 1, so the continuation bytes of character `k` stay
      // with it.
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == k) break;
    }
    return i;
  };
  const auto before_last = [&](std::size_t k) {
    std::size_t i = text.size();
    for (std::size_t seen = 0; i > 0 && seen < k;) {
      --i;
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++seen;
    }
    return i;
  };
  const std::size_t keep = n - 1;  // "…" takes one
  // The head gets the odd character: "abcdefghij" cut to 6 keeps 5, 3 in front and 2 behind,
  // giving "abc…ij".
  const std::size_t head = keep - keep / 2, tail = keep / 2;
  return std::string(text.substr(0, after_first(head))) + "\u2026" + std::string(text.substr(before_last(tail)));
}

}  // namespace tolvet::text
