#include "store/search.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace tolvet::db {

namespace {

bool alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// Unicode lower-casing of valid UTF-8 (no locale rules).
std::string lower(std::string_view piece) {
  std::u16string wide(piece.size() + 1, u'\0');
  int32_t wide_len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, piece.data(),
                static_cast<int32_t>(piece.size()), &status);
  if (U_FAILURE(status)) return std::string(piece);
  std::u16string folded(static_cast<size_t>(wide_len) * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  int32_t folded_len = u_strToLower(folded.data(), static_cast<int32_t>(folded.size()), wide.data(), wide_len,
                                    "", &status);
  if (U_FAILURE(status)) return std::string(piece);
  std::string out(static_cast<size_t>(folded_len) * 3 + 1, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, folded.data(), folded_len, &status);
  if (U_FAILURE(status)) return std::string(piece);
  out.resize(static_cast<size_t>(out_len));
  return out;
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A text to find, ASCII letters folded, with its Knuth-Morris-Pratt table: `back[i]` is the length
// of the longest proper border of the first i + 1 bytes.
struct Needle {
  std::string bytes;
  std::vector<std::size_t> back;

  explicit Needle(std::string_view text) : bytes(text.size(), '\0'), back(text.size(), 0) {
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = fold(text[i]);
    std::size_t k = 0;
    for (std::size_t i = 1; i < bytes.size(); ++i) {
      while (k > 0 && bytes[i] != bytes[k]) k = back[k - 1];
      if (bytes[i] == bytes[k]) ++k;
      back[i] = k;
    }
  }

  // Where the first match begins, or npos. Byte by byte, so UTF-8 matches land on whole
  // characters: a well-formed needle starts with a lead byte, which no continuation byte equals.
  std::size_t find_in(std::string_view text) const {
    if (bytes.empty()) return 0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = fold(text[i]);
      while (k > 0 && c != bytes[k]) k = back[k - 1];
      if (c == bytes[k] && ++k == bytes.size()) return i + 1 - bytes.size();
    }
    return std::string_view::npos;
  }
  bool in(std::string_view text) const { return find_in(text) != std::string_view::npos; }
};

std::string_view arg_text(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  const int n = sqlite3_value_bytes(v);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

// contains_text(text, needle); the needle's table is kept with the statement while the needle is
// the same value (a bound parameter), so a scan builds it once.
void contains_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  auto* needle = static_cast<Needle*>(sqlite3_get_auxdata(ctx, 1));
  if (!needle) {
    needle = new Needle(arg_text(argv[1]));
    sqlite3_set_auxdata(ctx, 1, needle, [](void* p) { delete static_cast<Needle*>(p); });
    // SQLite may have dropped it at once (out of memory, or a value that is not constant).
    needle = static_cast<Needle*>(sqlite3_get_auxdata(ctx, 1));
  }
  const std::string_view text = arg_text(argv[0]);
  const bool found = needle ? needle->in(text) : Needle(arg_text(argv[1])).in(text);
  sqlite3_result_int(ctx, found ? 1 : 0);
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first character boundary at or after `at`.
std::size_t boundary(std::string_view text, std::size_t at) {
  while (at < text.size() && continuation(text[at])) ++at;
  return std::min(at, text.size());
}

// hit_text(text, needle): what a search answers of a hit's text (see `hit_text` below).
void hit_text_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const std::string out = hit_text(arg_text(argv[0]), arg_text(argv[1]));
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// piece_hit_text(before, piece, after, needle): what a search answers of a long message's hit from
// its pieces (see `piece_hit_text` below); `before` and `after` NULL where there is none.
void piece_hit_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  auto side = [&](int i) -> std::optional<std::string_view> {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return std::nullopt;
    return arg_text(argv[i]);
  };
  const std::string out = piece_hit_text(side(0), arg_text(argv[1]), side(2), arg_text(argv[3]));
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// text_pieces(text): a JSON array of the text's pieces. Bytes that are not ASCII pass as they are,
// which SQLite's JSON reader takes as part of the string.
void pieces_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string out = "[";
  if (sqlite3_value_type(argv[0]) != SQLITE_NULL) {
    const std::string_view text = arg_text(argv[0]);
    out.reserve(text.size() + text.size() / 16 + 16);
    bool first = true;
    for (std::string_view piece : text_pieces(text)) {
      if (!first) out += ',';
      first = false;
      out += '"';
      for (char c : piece) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
          out += '\\';
          out += c;
        } else if (u < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
      }
      out += '"';
    }
  }
  out += ']';
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

std::vector<std::string_view> text_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t next = boundary(text, start + kPieceBytes);
    const std::size_t end = next >= text.size() ? text.size() : boundary(text, next + kPieceOverlapBytes);
    out.push_back(text.substr(start, end - start));
    if (end == text.size()) break;  // the rest is in this piece already
    start = next;
  }
  return out;
}

void check_search_length(std::string_view text) {
  if (utf8::code_points(text) > kMostSearchChars)
    throw Error("a search can look for at most " + std::to_string(kMostSearchChars) +
                " characters; try a shorter one");
}

std::string gram_query(std::string_view text) {
  if (!utf8::valid(text) || text.find('\0') != std::string_view::npos) return {};
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < text.size();) {
    starts.push_back(at);
    at += utf8::sequence_length(text.data() + at, text.data() + text.size());
  }
  starts.push_back(text.size());
  std::set<std::string_view> grams;
  for (std::size_t i = 0; i + 3 < starts.size(); ++i) grams.insert(text.substr(starts[i], starts[i + 3] - starts[i]));
  std::string out;
  for (std::string_view gram : grams) {
    if (!out.empty()) out += " AND ";
    out += '"';
    for (char c : gram) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

bool contains_text(std::string_view text, std::string_view needle) { return Needle(needle).in(text); }

namespace {

// The stretch of a hit's text around `at`, cut from `window`: a stretch of the text that begins
// where the text does when `starts`, else at least `kHitLead` bytes before `at`; and that ends where
// the text does or runs on past the stretch. `at` is npos where there is no match.
std::string cut_hit(std::string_view window, std::size_t at, bool starts) {
  const std::size_t lead = at == std::string_view::npos || (starts && at < kHitLead) ? 0 : at - kHitLead;
  const std::size_t from = boundary(window, lead);
  const std::size_t to = boundary(window, std::min(window.size(), from + kHitBytes));
  std::string out;
  out.reserve(to - from + 6);
  if (from > 0 || !starts) out += "\u2026";
  out.append(window.substr(from, to - from));
  if (to < window.size()) out += "\u2026";
  return out;
}

}  // namespace

std::string hit_text(std::string_view text, std::string_view needle) {
  if (text.size() <= kHitBytes) return std::string(text);
  return cut_hit(text, Needle(needle).find_in(text), true);
}

std::string piece_hit_text(std::optional<std::string_view> before, std::string_view piece,
                           std::optional<std::string_view> after, std::string_view needle) {
  if (!before && !after) return hit_text(piece, needle);  // the piece is the whole text
  const std::size_t at = Needle(needle).find_in(piece);
  if (at == std::string_view::npos) return cut_hit(piece, at, !before);
  // The window: the lead's bytes of the text before this piece, from the end of the piece before's
  // own part (this piece begins where its first `kPieceBytes` end); the piece; and the text after
  // it, from the piece after past the bytes the two share (the piece after begins where this one's
  // first `kPieceBytes` end), as far as the stretch can reach and further, so that a window that
  // stops short of the stretch's end stops where the text does.
  std::string window;
  std::size_t lead = 0;
  if (before) {
    const std::string_view own = before->substr(0, boundary(*before, kPieceBytes));
    lead = std::min(own.size(), kHitLead);
    window.append(own.substr(own.size() - lead));
  }
  window.append(piece);
  if (after) {
    const std::size_t shared = piece.size() - boundary(piece, kPieceBytes);
    if (shared < after->size()) window.append(after->substr(shared, kHitBytes + 8));
  }
  return cut_hit(window, lead + at, !before);
}

void add_search_functions(sqlite3* db) {
  const int rc = sqlite3_create_function_v2(db, "contains_text", 2,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            &contains_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw Error(sqlite3_errstr(rc), {}, rc);
  const int pieces = sqlite3_create_function_v2(db, "text_pieces", 1,
                                                SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                                &pieces_function, nullptr, nullptr, nullptr);
  if (pieces != SQLITE_OK) throw Error(sqlite3_errstr(pieces), {}, pieces);
  const int hit = sqlite3_create_function_v2(db, "hit_text", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                             nullptr, &hit_text_function, nullptr, nullptr, nullptr);
  if (hit != SQLITE_OK) throw Error(sqlite3_errstr(hit), {}, hit);
  const int piece_hit = sqlite3_create_function_v2(db, "piece_hit_text", 4,
                                                   SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                                   &piece_hit_function, nullptr, nullptr, nullptr);
  if (piece_hit != SQLITE_OK) throw Error(sqlite3_errstr(piece_hit), {}, piece_hit);
}

std::string like_contains(std::string_view text) {
  std::string out = "%";
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

std::string fts_query(std::string_view text) {
  std::vector<std::string_view> pieces;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  int32_t start = 0;
  auto cut = [&](int32_t end) {
    if (end - start >= 2) pieces.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  };
  while (i < length) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // Malformed bytes separate pieces like punctuation does, so they never reach the query.
    if (c < 0 || !alphanumeric(c)) {
      cut(at);
      start = i;
    }
  }
  cut(length);
  std::string out;
  for (std::string_view piece : pieces) {
    if (!out.empty()) out += " OR ";
    out += '"';
    out += lower(piece);
    out += "\"*";
  }
  return out;
}

}  // namespace tolvet::db
