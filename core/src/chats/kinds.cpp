/*
 * Sorts received files into kinds and gives them storable names, judging by the name alone and
 * never opening the file. Both kind_of and safe_name start from final_component and answer "file"
 * when it finds none. Extensions are matched after lowering ASCII letters, while safe_name goes
 * through the name by whole Unicode characters.
 */
#include "chats/kinds.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <optional>
#include <vector>

namespace tolvet::attach {

namespace {

// The final component of a "/"-separated name: empty parts and "." are skipped, and a name whose
// last part is ".." (or that has no part at all) has none.
std::optional<std::string_view> final_component(std::string_view name) {
  // "a/b/" and "a/b/." give "b"; "a/.." gives none.
  std::optional<std::string_view> last;
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(at, end - at);
    if (!part.empty() && part != ".") last = part;
    at = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

bool alphanumeric(UChar32 c) {
  // The alphabetic property covers letters; the number classes are added so that characters such
  // as "²" stay.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

struct KindRow {
  std::string_view kind;
  std::vector<std::string_view> extensions;
};

const std::array<KindRow, 6>& kinds() {
  // Built once. Entries must be lower case, since kind_of lowers only the name's extension.
  static const std::array<KindRow, 6> rows{{
      {"pdf", {"pdf"}},
      {"word", {"doc", "docx", "rtf", "odt"}},
      {"spreadsheet", {"xlsx"}},
      {"presentation", {"pptx"}},
      {"image", {"png", "jpg", "jpeg", "gif", "webp", "heic"}},
      {"text", {"txt", "md",  "csv", "tsv", "json", "yaml", "yml",   "toml", "xml", "html", "css",
                "js",  "jsx", "ts",  "tsx", "py",   "rs",   "go",    "java", "kt",  "swift", "rb",
                "c",   "h",   "cpp", "hpp", "php",  "sh",   "sql",   "log"}},
  }};
  return rows;
}

}  // namespace

std::string_view kind_of(std::string_view name) {
  auto component = final_component(name);
  if (!component) return "file";
  const std::size_t dot = component->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "file";
  // A name ending in a dot gives an empty extension, which matches no row.
  std::string ext(component->substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const KindRow& row : kinds())
    for (std::string_view e : row.extensions)
      if (e == ext) return row.kind;
  return "file";
}

std::string safe_name(std::string_view name) {
  auto component = final_component(name);
  if (!component) return "file";
  std::string replaced;
  std::vector<std::size_t> starts;  // where each character begins in `replaced`
  const auto* s = reinterpret_cast<const std::uint8_t*>(component->data());
  const std::int32_t length = static_cast<std::int32_t>(component->size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t begin = i;
    UChar32 c = 0;
    // U8_NEXT moves i past one character and yields a negative c for malformed bytes, which then
    // become "_".
    U8_NEXT(s, i, length, c);
    starts.push_back(replaced.size());
    if (c >= 0 && (alphanumeric(c) || c == '.' || c == '-' || c == '_' || c == ' '))
      replaced.append(component->substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin)));
    else
      replaced += '_';
  }
  std::size_t dots = 0;
  while (dots < replaced.size() && replaced[dots] == '.') ++dots;
  // Leading dots are one byte each: the characters left start at index `dots`.
  if (dots == replaced.size()) return "file";
  const std::size_t first = dots;
  const std::size_t last = first + 120;
  // last counts characters and starts turns it into a byte offset, so a multi-byte character is
  // not split. With 2 leading dots and 130 characters in all, the bytes from index 2 up to
  // starts[122] remain: 120 characters.
  if (last >= starts.size()) return replaced.substr(first);
  return replaced.substr(first, starts[last] - first);
}

std::filesystem::path model_copy(const std::filesystem::path& stored) {
  std::filesystem::path copy = stored;
  copy += ".model.jpg";
  return copy;
}

}  // namespace tolvet::attach
