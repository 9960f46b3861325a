#pragma once

#include "store/db.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvet::db {

// Reads the current row of a statement by column name, with strict types: an integer column reads
// only from INTEGER, a float from INTEGER or FLOAT, a text only from TEXT, and NULL only into an
// optional. A missing column or a value of another type throws an error naming the column.
class Row {
 public:
  explicit Row(const Stmt& stmt) : stmt_(stmt) {}

  // The index of the named column; throws when the row has none.
  int index(std::string_view name) const;

  std::int64_t int64(std::string_view name) const;
  double real(std::string_view name) const;
  std::string text(std::string_view name) const;
  bool flag(std::string_view name) const { return int64(name) != 0; }
  std::optional<std::int64_t> opt_int64(std::string_view name) const;
  std::optional<double> opt_real(std::string_view name) const;
  std::optional<std::string> opt_text(std::string_view name) const;

  // The same readers by column index, for queries that name their columns in a known order.
  std::int64_t int64_at(int col) const;
  std::string text_at(int col) const;
  std::optional<std::string> opt_text_at(int col) const;

 private:
  // The column's index after checking its storage class is one of the accepted ones.
  int typed(std::string_view name, int want, int also = -1) const;
  int typed_at(int col, int want, int also = -1) const;

  const Stmt& stmt_;
};

// The error of a single-row query that found no row, and its test.
Error no_rows();
bool is_no_rows(const Error& e);

}  // namespace tolvet::db
