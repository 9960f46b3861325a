#include "store/read_group.hpp"

#include <sqlite3.h>

namespace tolvet::db {

ReadGroup::ReadGroup(Db& db) : db_(db) {
  if (!sqlite3_get_autocommit(db_.raw())) return;
  db_.prepare("BEGIN").run();
  open_ = true;
}

ReadGroup::~ReadGroup() {
  if (!open_) return;
  try {
    db_.prepare("COMMIT").run();
    return;
  } catch (...) {
  }
  // Never leave the connection inside a transaction that later writes would join.
  try {
    db_.prepare("ROLLBACK").run();
  } catch (...) {
  }
}

}  // namespace tolvet::db
