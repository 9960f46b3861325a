/*
 * Turns the bytes of Word, PowerPoint and Excel files into plain text. `zip_entries` opens the
 * archive through `MemoryZip`, picks entries by name and inflates them in sorted order.
 * `docx_text` and `pptx_text` pass each entry through `xml_text`, while `xlsx_text` gathers the
 * shared strings and the sheets for `workbook_text`, which matches cells to strings by index.
 * Nothing is kept between calls, and an archive that can't be read ends in a thrown `Error`. Tags
 * are matched as literal text, so markup with another namespace prefix yields no text.
 */
#include "chats/office.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"

#include <zip.h>

#include <algorithm>
#include <optional>

namespace tolvet::attach {

namespace {

constexpr const char* kNotOffice = "not a readable Office file";

std::string zip_reason(zip_error_t* e) { return zip_error_strerror(e); }

// An archive opened over bytes the caller keeps alive.
class MemoryZip {
 public:
  // The 0 tells libzip not to free the buffer, so `bytes` must outlive this object. On success the
  // archive takes over `src`; when opening fails it does not, so `src` is freed here. A throwing
  // constructor gets no destructor call, so each failing path cleans up after itself, and copies
  // the reason before `zip_error_fini` can free it.
  explicit MemoryZip(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!src) {
      std::string reason = zip_reason(&error);
      zip_error_fini(&error);
      throw Error(kNotOffice, {reason});
    }
    za_ = zip_open_from_source(src, ZIP_RDONLY, &error);
    if (!za_) {
      std::string reason = zip_reason(&error);
      zip_error_fini(&error);
      zip_source_free(src);
      throw Error(kNotOffice, {reason});
    }
    zip_error_fini(&error);
  }
  MemoryZip(const MemoryZip&) = delete;
  MemoryZip& operator=(const MemoryZip&) = delete;
  // Closes the archive without writing anything back and releases the source it took over.
  ~MemoryZip() { zip_discard(za_); }

  zip_t* get() const { return za_; }

 private:
  zip_t* za_ = nullptr;
};

// At most `most` bytes of one entry; the reader's message when it cannot be read.
std::string read_entry(zip_t* za, zip_uint64_t index, std::size_t most) {
  zip_file_t* f = zip_fopen_index(za, index, 0);
  if (!f) throw Error(zip_error_strerror(zip_get_error(za)));
  std::string out;
  char buf[65536];
  while (out.size() < most) {
    // The last read asks only for what is left: with `most` at 100000, a full first read of 65536
    // bytes leaves 34464 to ask for. A longer entry is cut there without an error.
    const std::size_t want = std::min(sizeof buf, most - out.size());
    zip_int64_t n = zip_fread(f, buf, want);
    if (n < 0) {
      // The message is taken before `zip_fclose`, because the error belongs to the open entry and
      // goes away with it.
      Error e(zip_error_strerror(zip_file_get_error(f)));
      zip_fclose(f);
      throw e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  zip_fclose(f);
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Replaces every `from` with `to` in one pass.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // Text put in by `to` is not searched again, as the cursor moves on in `text` and not in `out`.
  // `from` must not be empty, or the cursor would stand still.
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    std::size_t hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// Splits at every `sep`, keeping the piece after the last one.
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  // The result has at least one piece, even for empty text, and its views point into `text`.
  // "a|b|" split at "|" gives "a", "b" and "". `sep` must not be empty.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    std::size_t hit = text.find(sep, at);
    if (hit == std::string_view::npos) break;
    out.push_back(text.substr(at, hit - at));
    at = hit + sep.size();
  }
  out.push_back(text.substr(at));
  return out;
}

// A non-negative decimal number with an optional leading "+"; none for anything else.
std::optional<std::size_t> parse_index(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // Eighteen digits stay below 2^63, so the sum can't overflow a 64-bit `size_t`.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

}  // namespace

// Works in two passes: the names are filtered and sorted first, then only the matching entries are
// inflated. `Found` keeps the archive's own index, since sorting moves an entry away from its
// position.
std::vector<std::pair<std::string, std::string>> zip_entries(std::string_view bytes, std::string_view prefix,
                                                             const ZipLimits& limits) {
  MemoryZip archive(bytes);
  zip_t* za = archive.get();
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) throw Error(kNotOffice, {zip_error_strerror(zip_get_error(za))});
  // This counts every entry, matching or not, before a single name is read.
  if (static_cast<std::uint64_t>(count) > limits.entries)
    throw Error(kNotOffice, {"it holds more than " + std::to_string(limits.entries) + " entries"});

  struct Found {
    std::string name;
    zip_uint64_t index;
  };
  std::vector<Found> found;
  for (zip_int64_t i = 0; i < count; ++i) {
    // UTF-8 names as they are; others are read as code page 437, the ZIP format's other encoding.
    const char* n = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!n) continue;
    std::string_view name(n);
    if (name.starts_with(prefix) && name.ends_with(".xml")) found.push_back({std::string(name), static_cast<zip_uint64_t>(i)});
  }
  // Shorter names first puts numbered parts in number order: "slide2.xml" comes before
  // "slide10.xml", which plain text order would reverse.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;
  });

  std::vector<std::pair<std::string, std::string>> out;
  std::size_t total = 0;
  for (Found& f : found) {
    std::string text = read_entry(za, f.index, limits.entry_bytes);
    // The sum is checked after each entry, so unpacking stops at the first one that passes the
    // limit.
    total += text.size();
    if (total > limits.total_bytes)
      throw Error("that Office file unpacks to more than " + std::to_string(limits.total_bytes >> 20) + " MB");
    if (!utf8::valid(text)) throw Error(f.name + " isn't UTF-8 text");
    out.emplace_back(std::move(f.name), std::move(text));
  }
  return out;
}

std::string unescape(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  // "&amp;" has to go last: "&amp;lt;" stands for the literal text "&lt;", and replacing the
  // ampersand first would turn it into "<".
  std::string s = replace_all(text, "&lt;", "<");
  s = replace_all(s, "&gt;", ">");
  s = replace_all(s, "&quot;", "\"");
  s = replace_all(s, "&apos;", "'");
  return replace_all(s, "&amp;", "&");
}

// Walks the markup with one cursor, `at`, and takes whichever comes first: the next text element
// or the next paragraph close. For tag "w:t" and para "w:p",
// "<w:p><w:t>Hi</w:t></w:p><w:p><w:t>Yo</w:t></w:p>" gives "Hi\nYo\n", with a newline after the
// last paragraph too.
std::string xml_text(std::string_view xml, std::string_view tag, std::string_view para) {
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  const std::string para_close = "</" + std::string(para) + ">";
  constexpr std::size_t npos = std::string_view::npos;

  // The next opening of exactly `tag` at or after `from`.
  auto next_open = [&](std::size_t from) {
    for (;;) {
      std::size_t p = xml.find(open, from);
      if (p == npos) return npos;
      std::size_t after = p + open.size();
      // "<w:t" also begins "<w:tab/>" and "<w:tbl>", so the next character must end the tag name;
      // otherwise the search moves on by one.
      if (after < xml.size()) {
        char c = xml[after];
        if (c == '>' || c == '/' || is_space(c)) return p;
      }
      from = p + 1;
    }
  };

  std::string out;
  std::size_t at = 0;
  // Both searches are remembered until the cursor passes them, so the scan stays linear.
  std::size_t opening = next_open(0);
  std::size_t pclose = xml.find(para_close, 0);
  for (;;) {
    if (opening != npos && opening < at) opening = next_open(at);
    if (pclose != npos && pclose < at) pclose = xml.find(para_close, at);
    if (opening != npos && (pclose == npos || opening < pclose)) {
      std::size_t gt = xml.find('>', opening);
      if (gt == npos) break;
      // A self-closed element such as "<w:t/>" has no text and no closing tag. Looking for one
      // would swallow everything up to the close of a later element.
      if (xml[gt - 1] == '/') {
        at = gt + 1;
        continue;
      }
      std::size_t end = xml.find(close, gt + 1);
      // An element without its close, as in an entry cut at the size limit, ends the scan; the
      // text gathered so far is still returned.
      if (end == npos) break;
      out += unescape(xml.substr(gt + 1, end - gt - 1));
      at = end + close.size();
    } else if (pclose != npos) {
      out += '\n';
      at = pclose + para_close.size();
    } else {
      break;
    }
  }
  return out;
}

std::string docx_text(std::string_view bytes) {
  std::string out;
  bool first = true;
  for (const auto& [name, xml] : zip_entries(bytes, "word/document")) {
    if (!first) out += '\n';
    first = false;
    out += xml_text(xml, "w:t", "w:p");
  }
  return out;
}

std::string pptx_text(std::string_view bytes) {
  std::string out;
  int k = 0;
  for (const auto& [name, xml] : zip_entries(bytes, "ppt/slides/slide")) {
    if (k) out += "\n\n";
    ++k;
    // The number counts slides in sorted order and is not read from the entry's name.
    out += "--- Slide " + std::to_string(k) + " ---\n";
    // Trimming drops the newline that the last paragraph close leaves. The view points into a
    // temporary string, which lives until this statement ends.
    out += trim(xml_text(xml, "a:t", "a:p"));
  }
  return out;
}

std::string workbook_text(const std::string* shared_strings, const std::vector<std::string>& sheets) {
  std::vector<std::string> strings;
  // A piece's position is the index that cells refer to, so pieces without text must stay in the
  // list. Several "t" runs in one item are joined into one string. Without shared strings the list
  // is empty, and cells that refer to it come out empty.
  if (shared_strings)
    for (std::string_view piece : split(*shared_strings, "</si>")) strings.push_back(xml_text(piece, "t", "si"));

  std::vector<std::string> lines;
  for (std::size_t k = 0; k < sheets.size(); ++k) {
    lines.push_back("--- Sheet " + std::to_string(k + 1) + " ---");
    for (std::string_view row : split(sheets[k], "</row>")) {
      // The space in "<c " keeps "<cols>" and "<col " from matching. Piece 0 is what stands before
      // the first cell, so fewer than two pieces means no cells, as in the tail after the last
      // "</row>".
      std::vector<std::string_view> cells = split(row, "<c ");
      if (cells.size() < 2) continue;
      std::vector<std::string> fields;
      bool any = false;
      for (std::size_t c = 1; c < cells.size(); ++c) {
        std::string_view cell = cells[c];
        std::size_t gt = cell.find('>');
        // Only the cell's opening tag is searched for its type, so the same characters in its
        // content can't match. The closing quote in the pattern keeps t="str" out.
        std::string_view tag = gt == std::string_view::npos ? std::string_view() : cell.substr(0, gt);
        std::optional<std::string_view> value;
        if (std::size_t v = cell.find("<v>"); v != std::string_view::npos) {
          if (std::size_t e = cell.find("</v>", v + 3); e != std::string_view::npos) value = cell.substr(v + 3, e - v - 3);
        }
        std::string text;
        if (tag.find("t=\"s\"") != std::string_view::npos) {
          if (value) {
            std::string unescaped = unescape(*value);
            // The value is an index here: "<v>1</v>" picks the second shared string. A value that
            // is no number, or lies past the end of the list, leaves the cell empty.
            if (auto i = parse_index(unescaped); i && *i < strings.size()) text = strings[*i];
          }
        } else if (cell.find("<is>") != std::string_view::npos) {
          text = xml_text(cell, "t", "is");
        } else if (value) {
          text = unescape(*value);
        }
        if (!text.empty()) any = true;
        // An empty cell still takes a field, so "a", "" and "b" become "a\t\tb".
        fields.push_back(std::move(text));
      }
      if (!any) continue;
      std::string line;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) line += '\t';
        line += fields[i];
      }
      lines.push_back(std::move(line));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string xlsx_text(std::string_view bytes) {
  // Each call opens the archive anew, so the limits apply to the strings and to the sheets
  // separately.
  auto shared = zip_entries(bytes, "xl/sharedStrings");
  auto sheets = zip_entries(bytes, "xl/worksheets/sheet");
  std::vector<std::string> xml;
  xml.reserve(sheets.size());
  for (auto& [name, text] : sheets) xml.push_back(std::move(text));
  // `shared` outlives the call, so the pointer stays good; null means the archive has no such
  // part.
  return workbook_text(shared.empty() ? nullptr : &shared.front().second, xml);
}

}  // namespace tolvet::attach
