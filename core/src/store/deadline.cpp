#include "store/deadline.hpp"

#include "base/error.hpp"
#include "store/db.hpp"

#include <sqlite3.h>

namespace tolvet::db {

namespace {
// Steps between two readings of the clock: often enough that a scan stops within a few
// milliseconds of its time, seldom enough that reading the clock costs nothing noticeable.
constexpr int kSteps = 500;
}  // namespace

Deadline::Deadline(Db& db, clock::Time at) : db_(db.raw()), at_(at) {
  sqlite3_progress_handler(db_, kSteps, &Deadline::check, this);
}

Deadline::~Deadline() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

int Deadline::check(void* self) {
  auto* d = static_cast<Deadline*>(self);
  if (clock::now() < d->at_) return 0;
  d->passed_ = true;
  return 1;
}

bool interrupted(const Error& e) { return (e.code() & 0xff) == SQLITE_INTERRUPT; }

}  // namespace tolvet::db
