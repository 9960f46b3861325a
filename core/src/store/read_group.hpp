#pragma once

#include "store/db.hpp"

// Several reads of one connection made as one read transaction: they see one state of the file, and
// SQLite takes and drops its read lock once for all of them instead of once per statement. Only for
// reads: nothing may be written through the connection while the group is open. Inside a transaction
// (a `Tx`, or another group) it does nothing.
namespace tolvet::db {

class ReadGroup {
 public:
  explicit ReadGroup(Db& db);
  ReadGroup(const ReadGroup&) = delete;
  ReadGroup& operator=(const ReadGroup&) = delete;
  // Ends the read transaction. Never throws: a transaction that will not end is rolled back.
  ~ReadGroup();

 private:
  Db& db_;
  bool open_ = false;
};

}  // namespace tolvet::db
