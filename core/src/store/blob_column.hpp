#pragma once

// One column of a table read through SQLite's incremental reading: a row's value's size and any
// stretch of it, without loading the rest of a long value.

#include "store/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace tolvet::db {

class BlobColumn {
 public:
  BlobColumn(Db& db, const char* table, const char* name) : db_(db), table_(table), name_(name) {}
  BlobColumn(const BlobColumn&) = delete;
  BlobColumn& operator=(const BlobColumn&) = delete;
  ~BlobColumn() { sqlite3_blob_close(blob_); }

  // Moves to row `id`: false when there is none.
  bool at(std::int64_t id) {
    const int rc = blob_ ? sqlite3_blob_reopen(blob_, id)
                         : sqlite3_blob_open(db_.raw(), "main", table_, name_, id, 0, &blob_);
    if (rc == SQLITE_OK) return true;
    sqlite3_blob_close(blob_);
    blob_ = nullptr;
    if (rc == SQLITE_ERROR) return false;  // no such row
    throw sqlite_error(db_.raw(), rc);
  }
  std::int64_t size() const { return sqlite3_blob_bytes(blob_); }
  // At most `most` bytes from byte `offset` (none past the end).
  std::string read(std::int64_t offset, std::int64_t most) const {
    const std::int64_t from = std::clamp<std::int64_t>(offset, 0, size());
    std::string out(static_cast<std::size_t>(std::clamp<std::int64_t>(most, 0, size() - from)), '\0');
    if (out.empty()) return out;
    const int rc = sqlite3_blob_read(blob_, out.data(), static_cast<int>(out.size()), static_cast<int>(from));
    if (rc != SQLITE_OK) throw sqlite_error(db_.raw(), rc);
    return out;
  }

 private:
  Db& db_;
  const char* table_;
  const char* name_;
  sqlite3_blob* blob_ = nullptr;
};

}  // namespace tolvet::db
