#include "store/search.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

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

}  // namespace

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
