#pragma once

// The time limit of a long read: a statement still running at its deadline is stopped, and the
// search that ran it answers what it found so far.

#include "base/clock.hpp"
#include "base/error.hpp"

#include <chrono>
#include <string_view>

struct sqlite3;

namespace tolvet {

class Db;

namespace db {

// While it lives, every statement of the connection that is still running at `at` (by the
// injectable clock, read every few hundred virtual-machine steps) stops with SQLITE_INTERRUPT.
// One at a time on a connection.
class Deadline {
 public:
  Deadline(Db& db, clock::Time at);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline();

  // Whether a statement was stopped because the time was up.
  bool passed() const { return passed_; }

 private:
  static int check(void* self);

  sqlite3* db_;
  clock::Time at_;
  bool passed_ = false;
};

// How long one search of messages and notes, or of the archive, may read: 5 seconds.
inline constexpr std::chrono::milliseconds kSearchTime{5000};

// What a search stopped at its time answers.
inline constexpr std::string_view kSearchTooLong = "the search took too long; try a longer, more exact search";

// Whether `e` is a statement stopped by `Deadline` (or `sqlite3_interrupt`).
bool interrupted(const Error& e);

}  // namespace db
}  // namespace tolvet
