#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

// A TOML editor that keeps the text's comments and layout. Edits are made on the text itself:
// everything an edit does not touch stays byte for byte as it was.
namespace tolvet::toml_edit {

// A table's place: its keys from the top level down; empty for the top level itself.
using TablePath = std::vector<std::string>;

class Document {
 public:
  // Reads a TOML text. Throws `Error` with the parser's description and position when it is not
  // valid TOML; the caller's text is never changed then.
  static Document parse(std::string text);

  Document(const Document& other);
  Document(Document&& other) noexcept;
  Document& operator=(const Document& other);
  Document& operator=(Document&& other) noexcept;
  // The text may hold secrets: it is wiped when dropped.
  ~Document();

  // The current text.
  const std::string& text() const noexcept { return text_; }

  // The current text read as TOML values.
  toml::table table() const;

  // Sets `key` of `table` to a value. An existing key keeps its place, the comment lines above it and
  // the blank lines around it; its value is replaced, together with any comment at the end of the
  // value's line. A new key goes after the last key line of its table (inside the braces of an inline
  // table, as a dotted key where the table is made of dotted keys). A missing table is added as a
  // standard table with its header at the end of the text. Throws `Error` when `table` holds something
  // other than a table, or when the change cannot be made without breaking the text (the document is
  // unchanged then).
  void set_string(const TablePath& table, std::string_view key, std::string_view value);
  void set_integer(const TablePath& table, std::string_view key, std::int64_t value);
  void set_float(const TablePath& table, std::string_view key, double value);
  void set_bool(const TablePath& table, std::string_view key, bool value);

  // Removes `key` from `table`, whether it stands on its own line (a standard table or a dotted key) or
  // inside an inline table. Comment lines around it stay. Answers whether there was such a key.
  bool remove(const TablePath& table, std::string_view key);

  // Removes the table at `table` with everything it holds: its header lines and their keys, its
  // sub-tables, dotted keys that spell it, and an inline table assigned to it. The comment lines just
  // above a removed header go with it. Answers whether the text defined such a key.
  bool remove_table(const TablePath& table);

  // Adds `table` as a standard table at the end of the text when the text does not define it yet.
  // Throws `Error` like the setters.
  void add_table(const TablePath& table);

  // Whether the text defines `table` (by a header, dotted keys, an inline table or a sub-table).
  bool has_table(const TablePath& table) const;

 private:
  explicit Document(std::string text) : text_(std::move(text)) {}
  void set_value(const TablePath& table, std::string_view key, const std::string& value_text);
  void replace_text(std::string next, const TablePath& must_exist);

  std::string text_;
};

// A key as TOML writes it: bare when it can be, else a quoted basic string.
std::string format_key(std::string_view key);
// A basic string with TOML escapes.
std::string format_string(std::string_view value);
// A float that reads back as the same float ("5.0", "0.1", "1e+20", "inf", "nan").
std::string format_float(double value);

}  // namespace tolvet::toml_edit
