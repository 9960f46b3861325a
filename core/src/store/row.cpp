/*
 * Turns a column name into an index, checks the storage class SQLite reports for the value there,
 * and only then reads it, so SQLite's silent conversions (text 'abc' read as the integer 0) never
 * happen. The optional readers test for NULL first and hand everything else to the strict ones.
 * Failures are thrown as `Error` with an SQLite result code, which callers can tell apart.
 */
#include "store/row.hpp"

#include <sqlite3.h>

namespace tolvet::db {

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

}  // namespace

// SQLITE_DONE is what a step returns when no row is left; `is_no_rows` knows the error by this
// code, not by its text.
Error no_rows() { return Error("Query returned no rows", {}, SQLITE_DONE); }
bool is_no_rows(const Error& e) { return e.code() == SQLITE_DONE; }

int Row::index(std::string_view name) const {
  for (int i = 0, n = stmt_.columns(); i < n; ++i)
    if (stmt_.column_name(i) == name) return i;
  throw Error("invalid column name: " + std::string(name), {}, SQLITE_RANGE);
}

int Row::typed(std::string_view name, int want, int also) const { return typed_at(index(name), want, also); }

int Row::typed_at(int i, int want, int also) const {
  int type = stmt_.column_type(i);
  // When `also` is left at -1 it matches no storage class, so only `want` passes. NULL is refused
  // here too.
  if (type != want && type != also)
    throw Error("invalid column type " + std::string(type_name(type)) + " at index " + std::to_string(i) +
                    ", name " + std::string(stmt_.column_name(i)),
                {}, SQLITE_MISMATCH);
  return i;
}

std::int64_t Row::int64(std::string_view name) const { return stmt_.int64(typed(name, SQLITE_INTEGER)); }
double Row::real(std::string_view name) const { return stmt_.real(typed(name, SQLITE_FLOAT, SQLITE_INTEGER)); }
std::string Row::text(std::string_view name) const { return stmt_.text(typed(name, SQLITE_TEXT)); }

std::int64_t Row::int64_at(int col) const { return stmt_.int64(typed_at(col, SQLITE_INTEGER)); }
std::string Row::text_at(int col) const { return stmt_.text(typed_at(col, SQLITE_TEXT)); }
std::optional<std::string> Row::opt_text_at(int col) const {
  // Must come before `text_at`, which throws on NULL.
  if (stmt_.is_null(col)) return std::nullopt;
  return text_at(col);
}

std::optional<std::int64_t> Row::opt_int64(std::string_view name) const {
  if (stmt_.is_null(index(name))) return std::nullopt;
  return int64(name);
}
std::optional<double> Row::opt_real(std::string_view name) const {
  if (stmt_.is_null(index(name))) return std::nullopt;
  return real(name);
}
std::optional<std::string> Row::opt_text(std::string_view name) const {
  if (stmt_.is_null(index(name))) return std::nullopt;
  return text(name);
}

}  // namespace tolvet::db
