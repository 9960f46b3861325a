/*
 * Edits TOML text in place, so that comments and layout outside the touched spot survive. toml++
 * decides whether a text is valid and what it means, but the byte positions for cutting and
 * splicing come from a small scanner that runs over the same text afterwards. An edit scans the
 * current text into a layout of offsets, builds a new string from it and hands that to
 * `replace_text`, which parses and scans the result before it takes the old text's place. Offsets
 * therefore hold for one edit only. Text that may carry secrets is overwritten before it is let
 * go.
 */
#include "settings/toml_edit.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <sstream>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace tolvet::toml_edit {
namespace {

// The cleanse has to come before `clear`, which only resets the length and leaves the bytes in the
// buffer. `OPENSSL_cleanse` is used because a plain memset on a buffer that is about to die may be
// optimised away.
void wipe(std::string& s) noexcept {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// ---- The layout of a text: where its headers, key lines and inline tables are. -----------------

enum class Kind { other, array, inline_table };

// One `key = value`, on a line of its own or inside an inline table. The positions are byte
// offsets into the scanned text. For `  a.b = 1 # x` under `[t]`, `path` is t, a, b, `key_parts`
// is 2, `line_begin` is 0, `key_begin` is 2, `value_begin` is 8 and `value_end` is 9, while
// `content_end` lies after the comment.
struct Pair {
  TablePath path;            // full path of the key: its table's path and the key's own parts
  std::size_t key_parts = 0;  // how many of `path` the key itself spells (more than one: dotted)
  std::size_t line_begin = 0;  // start of the key's line (a line pair) or of the key (inline member)
  std::size_t key_begin = 0;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  std::size_t content_end = 0;  // end of the line before its line break (line pairs)
  std::size_t end = 0;          // after the line break of the value's last line (line pairs)
  Kind kind = Kind::other;
  int inline_table = -1;  // index into `Layout::inlines` when the value is an inline table
  // Stays -1 for members of inline tables that sit inside an array, which have no path of their
  // own and so must not be found by one.
  int section = -1;       // the section holding the key line, or the one holding its inline table
  bool inline_member = false;
};

// `members` holds indexes into `Layout::pairs` in the order written; `close` is 0 until the
// scanner has reached the closing brace.
struct InlineTable {
  std::size_t open = 0;   // the "{"
  std::size_t close = 0;  // the "}"
  std::vector<int> members;
};

// A header and the key lines up to the next header. The top level is a section too, with an empty
// path and no header line, so code that looks for headers has to test `top`.
struct Section {
  TablePath path;
  bool array = false;       // "[[x]]", or a table below one: its keys are not addressed here
  std::size_t header_begin = 0;  // start of the header line (0 for the top level)
  std::size_t header_end = 0;    // after the header line's line break
  std::vector<int> pairs;        // its own key lines, in order
  bool top = false;
};

// Sections, pairs and inline tables refer to each other by index, not pointer, because the vectors
// grow and move while the scan is still running.
struct Layout {
  std::vector<Section> sections;  // the top level first
  std::vector<Pair> pairs;
  std::vector<InlineTable> inlines;
};

Error layout_error() { return Error("this TOML text has a layout the editor can't follow"); }

// Compares whole key parts, so the path `ab` doesn't start with `a`. A path starts with itself,
// and any path starts with the empty one.
bool starts_with(const TablePath& path, const TablePath& prefix) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (path[i] != prefix[i]) return false;
  return true;
}

// Reads the layout of a text that toml++ has already accepted.
class Scanner {
 public:
  // Keeps only a view: the text has to outlive the scanner.
  explicit Scanner(std::string_view s) : s_(s) {}

  // Goes line by line: blank and comment lines are passed over, a "[" opens a new section, and
  // anything else is a key of the latest section. The layout is moved out at the end, so a scanner
  // can run once.
  Layout run() {
    Section top;
    top.top = true;
    out_.sections.push_back(top);
    // Without the skip the mark's three bytes would be taken for the start of the first key and
    // refused.
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;  // a byte-order mark
    while (i_ < s_.size()) {
      std::size_t line_begin = i_;
      skip_ws();
      if (at_end_of_line()) {
        skip_comment();
        take_newline();
        continue;
      }
      if (peek() == '[')
        header(line_begin);
      else
        key_line(line_begin);
    }
    return std::move(out_);
  }

 private:
  // Past the end this answers a zero byte, which matches none of the characters the scanner looks
  // for, so most callers need no bounds check of their own.
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool at(std::string_view w) const { return s_.substr(i_, w.size()) == w; }
  void expect(char c) {
    if (peek() != c) throw layout_error();
    ++i_;
  }
  void skip_ws() {
    while (peek() == ' ' || peek() == '\t') ++i_;
  }
  // A carriage return counts only together with the line feed after it.
  bool at_end_of_line() const {
    return i_ >= s_.size() || peek() == '\n' || peek() == '#' || (peek() == '\r' && peek(1) == '\n');
  }
  void skip_comment() {
    if (peek() != '#') return;
    while (i_ < s_.size() && peek() != '\n' && !(peek() == '\r' && peek(1) == '\n')) ++i_;
  }
  // Reaching the end of the text is fine, since the last line needs no line break. Anything else
  // left on the line is an error.
  void take_newline() {
    if (peek() == '\r' && peek(1) == '\n')
      i_ += 2;
    else if (peek() == '\n')
      ++i_;
    else if (i_ < s_.size())
      throw layout_error();
  }
  // White space, line breaks and comments, as arrays allow between their values.
  void skip_blank() {
    for (;;) {
      skip_ws();
      if (peek() == '#') skip_comment();
      if (peek() == '\n') {
        ++i_;
      } else if (peek() == '\r' && peek(1) == '\n') {
        i_ += 2;
      } else {
        return;
      }
    }
  }

  // Takes the whole header line, including a comment after it, so that `header_end` is where a
  // first key line can be inserted.
  void header(std::size_t line_begin) {
    expect('[');
    bool array = peek() == '[';
    if (array) ++i_;
    skip_ws();
    TablePath path = key();
    skip_ws();
    expect(']');
    if (array) expect(']');
    skip_ws();
    skip_comment();
    take_newline();
    Section sec;
    sec.path = std::move(path);
    sec.array = array;
    // `[a.b]` after `[[a]]` belongs to one element of the array, so its path alone doesn't say
    // which table is meant. Marking it as array keeps path lookups away from it.
    for (const Section& earlier : out_.sections)
      if (earlier.array && starts_with(sec.path, earlier.path)) sec.array = true;
    sec.header_begin = line_begin;
    sec.header_end = i_;
    out_.sections.push_back(std::move(sec));
  }

  // `pair` knows only the key and value; the line's own bounds are added here. They are reached by
  // index each time, since scanning an inline value may have moved `out_.pairs`.
  void key_line(std::size_t line_begin) {
    int section = static_cast<int>(out_.sections.size()) - 1;
    TablePath base = out_.sections.back().path;
    int index = pair(base, section, false);
    out_.pairs[static_cast<std::size_t>(index)].line_begin = line_begin;
    skip_ws();
    skip_comment();
    out_.pairs[static_cast<std::size_t>(index)].content_end = i_;
    take_newline();
    out_.pairs[static_cast<std::size_t>(index)].end = i_;
    out_.sections.back().pairs.push_back(index);
  }

  // One `key = value`; answers its index in `out_.pairs`.
  int pair(const TablePath& base, int section, bool inline_member) {
    Pair p;
    p.key_begin = p.line_begin = i_;
    TablePath k = key();
    p.path = base;
    p.path.insert(p.path.end(), k.begin(), k.end());
    p.key_parts = k.size();
    p.section = section;
    p.inline_member = inline_member;
    skip_ws();
    expect('=');
    skip_ws();
    p.value_begin = i_;
    // The pair is stored before its value is read, so an inline table's own pair comes ahead of
    // its members. Its end and kind are filled in afterwards.
    int index = static_cast<int>(out_.pairs.size());
    TablePath path = p.path;  // members of an inline value are added to `out_.pairs` meanwhile
    out_.pairs.push_back(std::move(p));
    Kind kind = Kind::other;
    int table = -1;
    value(path, section, kind, table);
    Pair& stored = out_.pairs[static_cast<std::size_t>(index)];
    stored.value_end = i_;
    stored.kind = kind;
    stored.inline_table = table;
    return index;
  }

  // Splits at dots outside quotes and allows white space around them: `a . "b.c"` gives the two
  // parts a and b.c.
  TablePath key() {
    TablePath parts;
    for (;;) {
      parts.push_back(simple_key());
      skip_ws();
      if (peek() != '.') return parts;
      ++i_;
      skip_ws();
    }
  }

  std::string simple_key() {
    if (peek() == '"') return basic_string();
    // A literal key has no escapes, so the bytes between the single quotes are the key as it
    // stands.
    if (peek() == '\'') {
      ++i_;
      std::size_t start = i_;
      while (i_ < s_.size() && peek() != '\'') ++i_;
      std::string k(s_.substr(start, i_ - start));
      expect('\'');
      return k;
    }
    std::size_t start = i_;
    while (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_' || peek() == '-') ++i_;
    if (start == i_) throw layout_error();
    return std::string(s_.substr(start, i_ - start));
  }

  // A single-line basic string, decoded (keys only).
  std::string basic_string() {
    expect('"');
    std::string out;
    while (i_ < s_.size() && peek() != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = peek();
      ++i_;
      switch (e) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u':
        case 'U': {
          std::size_t digits = e == 'u' ? 4 : 8;
          if (i_ + digits > s_.size()) throw layout_error();
          utf8::append(out, static_cast<char32_t>(std::stoul(std::string(s_.substr(i_, digits)), nullptr, 16)));
          i_ += digits;
          break;
        }
        default: throw layout_error();
      }
    }
    expect('"');
    return out;
  }

  // Skips a string of any of the four kinds.
  void skip_string() {
    char q = peek();
    bool multi = at(q == '"' ? "\"\"\"" : "'''");
    if (!multi) {
      ++i_;
      while (i_ < s_.size() && peek() != q) {
        // A backslash takes the character after it along, so an escaped quote doesn't end the
        // string. Literal strings, in single quotes, have no escapes.
        if (q == '"' && peek() == '\\') ++i_;
        ++i_;
      }
      expect(q);
      return;
    }
    i_ += 3;
    for (;;) {
      if (i_ >= s_.size()) throw layout_error();
      if (q == '"' && peek() == '\\') {
        i_ += 2;
        continue;
      }
      if (peek() == q && peek(1) == q && peek(2) == q) {
        // Up to two more quotes right before the closing three belong to the content.
        std::size_t run = 3;
        while (run < 5 && peek(run) == q) ++run;
        // For `"""a"""""` the run after the a is five quotes long: two are content and three close
        // the string. Stopping after three would leave two quotes to be read as something else.
        i_ += run;
        return;
      }
      ++i_;
    }
  }

  // Moves past one value of any type and reports its kind; the value itself isn't decoded. Only
  // inline tables leave entries in the layout, one for the table and one for each member, with
  // `path` as the members' base.
  void value(const TablePath& path, int section, Kind& kind, int& table) {
    char c = peek();
    if (c == '"' || c == '\'') {
      skip_string();
    } else if (c == '[') {
      kind = Kind::array;
      ++i_;
      for (;;) {
        skip_blank();
        if (peek() == ']') break;
        Kind k;
        int t;
        // Array elements get an empty path and section -1, so inline tables among them are scanned
        // for their extent but can't be addressed.
        value({}, -1, k, t);
        skip_blank();
        if (peek() == ',') {
          ++i_;
          continue;
        }
        if (peek() != ']') throw layout_error();
      }
      ++i_;
    } else if (c == '{') {
      kind = Kind::inline_table;
      table = static_cast<int>(out_.inlines.size());
      out_.inlines.push_back(InlineTable{i_, 0, {}});
      ++i_;
      for (;;) {
        skip_blank();
        if (peek() == '}') break;
        int member = pair(path, section, true);
        // Looked up by index after `pair` returns, because a nested inline table may have grown
        // `out_.inlines`.
        out_.inlines[static_cast<std::size_t>(table)].members.push_back(member);
        skip_blank();
        if (peek() == ',') {
          ++i_;
          continue;
        }
        if (peek() != '}') throw layout_error();
      }
      out_.inlines[static_cast<std::size_t>(table)].close = i_;
      ++i_;
    } else {
      // Numbers, booleans and date-times; a date and a time may be joined by one space.
      std::size_t start = i_;
      auto bare_end = [&] {
        while (i_ < s_.size()) {
          char d = peek();
          if (d == ' ' || d == '\t' || d == '\r' || d == '\n' || d == ',' || d == ']' || d == '}' || d == '#') break;
          ++i_;
        }
      };
      bare_end();
      // In `1979-05-27 07:32:00` the first word is 10 long with dashes at 4 and 7, and a digit
      // follows the space, so the time is taken as part of the value. Otherwise `value_end` would
      // fall in the middle of it.
      if (i_ - start == 10 && s_[start + 4] == '-' && s_[start + 7] == '-' && peek() == ' ' &&
          std::isdigit(static_cast<unsigned char>(peek(1)))) {
        ++i_;
        bare_end();
      }
      if (i_ == start) throw layout_error();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  Layout out_;
};

// ---- Reading and checking with toml++. ---------------------------------------------------------

std::optional<toml::table> try_parse(std::string_view text, std::string* why) {
#if TOML_EXCEPTIONS
  // toml++ reports errors by throwing or through its result, depending on how it is built; both
  // branches answer nothing on a syntax error and fill `why` if the caller gave one.
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    if (why)
      *why = fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line, e.source().begin.column);
    return std::nullopt;
  }
#else
  toml::parse_result r = toml::parse(text);
  if (!r) {
    const auto& e = r.error();
    if (why)
      *why = fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line, e.source().begin.column);
    return std::nullopt;
  }
  return std::move(r).table();
#endif
}

// Answers null as soon as a part is missing or the path runs into something that isn't a table. An
// empty path gives the root.
const toml::node* find_node(const toml::table& root, const TablePath& path) {
  const toml::node* node = &root;
  for (const std::string& k : path) {
    const toml::table* t = node->as_table();
    if (!t) return nullptr;
    node = t->get(k);
    if (!node) return nullptr;
  }
  return node;
}

// Quotes the parts that need it, so the result can be written as a header or dotted key: the parts
// a and b.c give `a."b.c"`.
std::string dotted(const TablePath& path) {
  std::string out;
  for (const std::string& k : path) {
    if (!out.empty()) out += '.';
    out += format_key(k);
  }
  return out;
}

// The first line break decides for the whole text, so inserted lines match the file's style. A
// text without any gets a plain line feed.
std::string newline_of(std::string_view text) {
  std::size_t nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

bool ends_with_newline(std::string_view text) { return !text.empty() && text.back() == '\n'; }

// The first pair whose full path is `path`, outside array tables.
const Pair* find_pair(const Layout& layout, const TablePath& path) {
  for (const Pair& p : layout.pairs)
    if (p.section >= 0 && !layout.sections[static_cast<std::size_t>(p.section)].array && p.path == path) return &p;
  return nullptr;
}

// Array headers are found too; the caller has to check `array`.
const Section* find_header(const Layout& layout, const TablePath& path) {
  for (const Section& s : layout.sections)
    if (!s.top && s.path == path) return &s;
  return nullptr;
}

// Where the comment lines just above a header begin (they belong to it).
std::size_t comment_block_start(std::string_view text, std::size_t line_begin) {
  std::size_t pos = line_begin;
  while (pos > 0) {
    std::size_t prev_end = pos - 1;  // the '\n' ending the previous line
    // The first line of the text has no line break before it; searching from npos would wrap round
    // to the last line of the text.
    std::size_t prev_begin = prev_end == 0 ? std::string_view::npos : text.rfind('\n', prev_end - 1);
    prev_begin = prev_begin == std::string_view::npos ? 0 : prev_begin + 1;
    std::string_view line = text.substr(prev_begin, prev_end - prev_begin);
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] != '#') break;
    pos = prev_begin;
  }
  return pos;
}

}  // namespace

// ---- Formatting. -------------------------------------------------------------------------------

std::string format_key(std::string_view key) {
  // An empty key must be quoted as well, since nothing at all isn't a bare key.
  bool bare = !key.empty();
  for (char c : key)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) bare = false;
  return bare ? std::string(key) : format_string(key);
}

std::string format_string(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7F)
          out += fmt::format("\\u{:04X}", u);
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

std::string format_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", value);
  // A whole number needs the ".0", or TOML would read it back as an integer: 5 is written as
  // "5.0", while 0.25 and exponent forms are left alone.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// ---- Document. ---------------------------------------------------------------------------------

Document Document::parse(std::string text) {
  std::string why;
  if (!try_parse(text, &why)) {
    wipe(text);
    throw Error("that isn't valid TOML", {why});
  }
  try {
    Scanner(text).run();  // a text whose layout cannot be followed is refused now, not at the first edit
  } catch (...) {
    wipe(text);
    throw;
  }
  return Document(std::move(text));
}

Document::Document(const Document& other) : text_(other.text_) {}
// Moving a short string copies its bytes and may leave them behind in the source, so the source is
// wiped explicitly.
Document::Document(Document&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
Document& Document::operator=(const Document& other) {
  if (this != &other) {
    // Wiped first, because the assignment may free the old buffer with its bytes still in it. The
    // self-check above keeps this from destroying the text being copied.
    wipe(text_);
    text_ = other.text_;
  }
  return *this;
}
Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    wipe(text_);
    text_ = std::move(other.text_);
    wipe(other.text_);
  }
  return *this;
}
Document::~Document() { wipe(text_); }

toml::table Document::table() const {
  std::string why;
  auto t = try_parse(text_, &why);
  if (!t) throw Error("that isn't valid TOML", {why});
  return std::move(*t);
}

// Also true for a table that exists only through dotted keys, an inline value or a deeper header
// such as `[a.b]` for a.
bool Document::has_table(const TablePath& table) const {
  auto t = try_parse(text_, nullptr);
  if (!t) return false;
  const toml::node* n = find_node(*t, table);
  return n && n->is_table();
}

// The quoted form is a second copy of a value that may be a secret, so it is wiped on success and
// on failure alike.
void Document::set_string(const TablePath& table, std::string_view key, std::string_view value) {
  std::string text = format_string(value);
  try {
    set_value(table, key, text);
  } catch (...) {
    wipe(text);
    throw;
  }
  wipe(text);
}

void Document::set_integer(const TablePath& table, std::string_view key, std::int64_t value) {
  set_value(table, key, std::to_string(value));
}

void Document::set_float(const TablePath& table, std::string_view key, double value) {
  set_value(table, key, format_float(value));
}

void Document::set_bool(const TablePath& table, std::string_view key, bool value) {
  set_value(table, key, value ? "true" : "false");
}

// Tries the places a key can live in order: an existing pair, the table's inline form, its header,
// its dotted keys, and last a new table at the end. `value_text` must already be TOML. Nothing
// changes in the document until `replace_text` accepts the result.
void Document::set_value(const TablePath& table, std::string_view key, const std::string& value_text) {
  Layout layout = Scanner(text_).run();
  const std::string nl = newline_of(text_);
  TablePath full = table;
  full.emplace_back(key);
  std::string next;

  auto splice = [&](std::size_t from, std::size_t to, std::string_view with) {
    // Reserves the exact final size, so the appends don't reallocate and leave a partial copy of
    // the text behind.
    next.reserve(text_.size() - (to - from) + with.size());
    next.append(text_, 0, from);
    next.append(with);
    next.append(text_, to, std::string::npos);
  };
  // A new key line after `at` (the end of a key line or a header line), indented like `like`.
  auto insert_line = [&](std::size_t at, std::string_view indent, const TablePath& key_path) {
    std::string line;
    // A last line without a line break has to be ended first: adding b to `a = 1` would otherwise
    // put both keys on one line.
    if (at == text_.size() && !text_.empty() && !ends_with_newline(text_)) line += nl;
    line += std::string(indent) + dotted(key_path) + " = " + value_text + nl;
    splice(at, at, line);
    wipe(line);
  };

  if (const Pair* existing = find_pair(layout, full)) {
    // The old value goes, with any comment after it on its line.
    std::size_t to = existing->inline_member ? existing->value_end : existing->content_end;
    splice(existing->value_begin, to, value_text);
  } else if (const Pair* owner = find_pair(layout, table); owner && !table.empty()) {
    // The path is already a key with a plain value or an array, and a header of the same name
    // would define it twice.
    if (owner->kind != Kind::inline_table) throw Error(fmt::format("{} isn't a table", dotted(table)));
    const InlineTable& t = layout.inlines[static_cast<std::size_t>(owner->inline_table)];
    std::string member = format_key(key) + " = " + value_text;
    if (t.members.empty())
      splice(t.open + 1, t.close, " " + member + " ");
    else
      splice(layout.pairs[static_cast<std::size_t>(t.members.back())].value_end,
             layout.pairs[static_cast<std::size_t>(t.members.back())].value_end, ", " + member);
    wipe(member);
  } else if (const Section* header = table.empty() ? &layout.sections.front() : find_header(layout, table)) {
    if (header->array) throw Error(fmt::format("{} isn't a table", dotted(table)));
    // The new key follows the section's last one and takes over its indentation. For the top level
    // this also keeps it above the first header, below which it would belong to that table.
    if (!header->pairs.empty()) {
      const Pair& last = layout.pairs[static_cast<std::size_t>(header->pairs.back())];
      std::string_view indent = std::string_view(text_).substr(last.line_begin, last.key_begin - last.line_begin);
      insert_line(last.end, indent, {std::string(key)});
    } else if (!header->top) {
      insert_line(header->header_end, "", {std::string(key)});
    } else if (layout.sections.size() > 1) {
      // A top level without keys: before the first header and the comments that lead into it.
      std::size_t at = comment_block_start(text_, layout.sections[1].header_begin);
      insert_line(at, "", {std::string(key)});
    } else {
      insert_line(text_.size(), "", {std::string(key)});
    }
  } else {
    // A table made of dotted keys gets one more dotted key, after the last line that spells it.
    const Pair* last_dotted = nullptr;
    for (const Pair& p : layout.pairs) {
      if (p.inline_member || p.section < 0) continue;
      const Section& s = layout.sections[static_cast<std::size_t>(p.section)];
      // Only lines whose section lies above the table count, as those spell part of the table's
      // path in the key. With `b.c = 1` under `[a]` and the table a.b, the section path has one
      // part, so a new key d is written as `b.d` right after that line.
      if (!s.array && p.path.size() > table.size() && starts_with(p.path, table) && s.path.size() < table.size())
        last_dotted = &p;
    }
    if (last_dotted) {
      const Section& s = layout.sections[static_cast<std::size_t>(last_dotted->section)];
      TablePath rel(full.begin() + static_cast<std::ptrdiff_t>(s.path.size()), full.end());
      std::string_view indent =
          std::string_view(text_).substr(last_dotted->line_begin, last_dotted->key_begin - last_dotted->line_begin);
      insert_line(last_dotted->end, indent, rel);
    } else {
      std::string block;
      // Ends an unfinished last line, then leaves one blank line before the new header unless
      // there is one already.
      if (!text_.empty()) {
        if (!ends_with_newline(text_)) block += nl;
        if (!text_.ends_with(nl + nl)) block += nl;
      }
      block += "[" + dotted(table) + "]" + nl + format_key(key) + " = " + value_text + nl;
      splice(text_.size(), text_.size(), block);
      wipe(block);
    }
  }
  replace_text(std::move(next), full);
}

// Answers false and leaves the text alone when no pair has this path; a table that has its own
// header isn't a pair and needs `remove_table`. For a key line the whole line goes with its
// comment, and a value over several lines goes entirely.
bool Document::remove(const TablePath& table, std::string_view key) {
  Layout layout = Scanner(text_).run();
  TablePath full = table;
  full.emplace_back(key);
  const Pair* p = find_pair(layout, full);
  if (!p) return false;
  std::size_t from = p->line_begin;
  std::size_t to = p->end;
  if (p->inline_member) {
    const InlineTable* owner = nullptr;
    std::size_t pos = 0;
    int index = static_cast<int>(p - layout.pairs.data());
    for (const InlineTable& t : layout.inlines)
      for (std::size_t m = 0; m < t.members.size(); ++m)
        if (t.members[m] == index) owner = &t, pos = m;
    if (!owner) throw layout_error();
    const auto& members = owner->members;
    auto at = [&](std::size_t m) -> const Pair& { return layout.pairs[static_cast<std::size_t>(members[m])]; };
    // In `{ a = 1, b = 2 }`, removing a cuts from its key to the key of b and leaves `{ b = 2 }`;
    // removing b cuts from after the 1 to after the 2 and leaves `{ a = 1 }`. A sole member leaves
    // empty braces.
    if (members.size() == 1) {
      from = owner->open + 1;
      to = owner->close;
    } else if (pos + 1 < members.size()) {
      from = p->key_begin;
      to = at(pos + 1).key_begin;  // the member, its comma and the space after it
    } else {
      from = at(pos - 1).value_end;  // the comma before the last member, and the member
      to = p->value_end;
    }
  }
  std::string next;
  next.reserve(text_.size());
  next.append(text_, 0, from);
  next.append(text_, to, std::string::npos);
  replace_text(std::move(next), {});
  return true;
}

// Collects cuts for every form the table may take: its header and those below it, array headers
// included, then dotted or inline key lines in other sections. Answers false when none is found.
bool Document::remove_table(const TablePath& table) {
  if (table.empty()) return false;
  Layout layout = Scanner(text_).run();
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  for (std::size_t i = 0; i < layout.sections.size(); ++i) {
    const Section& s = layout.sections[i];
    if (s.top || !starts_with(s.path, table)) continue;
    std::size_t end = text_.size();
    if (i + 1 < layout.sections.size())
      end = comment_block_start(text_, layout.sections[i + 1].header_begin);
    // The comments just above the header go with it, while those just above the next header stay,
    // since they belong to that one.
    cuts.emplace_back(comment_block_start(text_, s.header_begin), std::max(end, s.header_end));
  }
  bool inline_member = false;
  for (const Pair& p : layout.pairs) {
    if (!starts_with(p.path, table) || p.section < 0) continue;
    // Already covered by the cut of its section.
    if (starts_with(layout.sections[static_cast<std::size_t>(p.section)].path, table)) continue;
    if (p.inline_member) {
      inline_member = inline_member || p.path == table;
      continue;
    }
    cuts.emplace_back(p.line_begin, p.end);
  }
  if (cuts.empty() && !inline_member) return false;
  // What lies between the sorted cuts is kept. With cuts 10 to 40 and 40 to 60 in a text of 80
  // bytes, bytes 0 to 10 and 60 to 80 remain; `at` never moves backwards, so overlapping cuts
  // would do no harm.
  std::sort(cuts.begin(), cuts.end());
  std::string next;
  next.reserve(text_.size());
  std::size_t at = 0;
  for (const auto& [from, to] : cuts) {
    if (from > at) next.append(text_, at, from - at);
    at = std::max(at, to);
  }
  next.append(text_, at, std::string::npos);
  replace_text(std::move(next), {});
  if (inline_member) {
    // A table written inline inside its parent's inline table is one member there.
    TablePath parent(table.begin(), table.end() - 1);
    // Done as a second edit, because the text has been replaced and `remove` scans it afresh.
    // Whole-line cuts can't take out a single member.
    remove(parent, table.back());
  }
  return true;
}

// Does nothing if the table exists in any form, as a second definition could make the text
// invalid. The new header goes at the end, where it can't capture keys of another section.
void Document::add_table(const TablePath& table) {
  if (table.empty() || has_table(table)) return;
  const std::string nl = newline_of(text_);
  std::string next = text_;
  if (!next.empty()) {
    if (!ends_with_newline(next)) next += nl;
    if (!next.ends_with(nl + nl)) next += nl;
  }
  next += "[" + dotted(table) + "]" + nl;
  replace_text(std::move(next), table);
}

// `must_exist` is the path the edit was meant to create, and is empty for removals, which then
// need only a result that parses and scans. Its presence is checked, not its value.
void Document::replace_text(std::string next, const TablePath& must_exist) {
  // Every edit is checked by reading the result back: a change that would break the text, or that
  // toml++ would read differently than meant, leaves the document as it was.
  std::string why;
  auto parsed = try_parse(next, &why);
  bool ok = parsed && (must_exist.empty() || find_node(*parsed, must_exist) != nullptr);
  if (ok) {
    try {
      Scanner(next).run();
    } catch (const Error&) {
      ok = false;
    }
  }
  if (!ok) {
    wipe(next);
    std::vector<std::string> causes;
    if (!why.empty()) causes.push_back(why);
    throw Error(fmt::format("couldn't change {} without breaking the text", dotted(must_exist)), causes);
  }
  // Reached only once the new text has passed, so a failed edit throws with `text_` untouched.
  wipe(text_);
  text_ = std::move(next);
}

}  // namespace tolvet::toml_edit
