// Counts the work SQLite does on one connection: the virtual machine instructions it runs while a
// piece of code uses the connection. A figure that does not depend on the machine's speed, so tests
// can tell whether a read grows with the rows a table holds without timing it.
#pragma once

#include "store/db.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <utility>

namespace tolvet::testing {

template <typename F>
std::int64_t vm_steps(Db& db, F&& f) {
  std::int64_t steps = 0;
  sqlite3_progress_handler(
      db.raw(), 1,
      [](void* p) {
        ++*static_cast<std::int64_t*>(p);
        return 0;
      },
      &steps);
  try {
    std::forward<F>(f)();
  } catch (...) {
    sqlite3_progress_handler(db.raw(), 0, nullptr, nullptr);
    throw;
  }
  sqlite3_progress_handler(db.raw(), 0, nullptr, nullptr);
  return steps;
}

}  // namespace tolvet::testing
