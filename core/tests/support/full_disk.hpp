#pragma once

// A stand-in for a full disk under SQLite: while it lives, it is the default file layer of every
// connection opened after it, passing everything to the real one, except that while `full` is set
// each write to a file (database, journal, write-ahead log) fails as a full disk does.

#include <atomic>

struct sqlite3_vfs;

namespace tolvet::testing {

class FullDisk {
 public:
  FullDisk();
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  void set_full(bool full) { full_.store(full); }
  // Writes refused since the object was made.
  int refused() const { return refused_.load(); }

 private:
  static std::atomic<bool> full_;
  static std::atomic<int> refused_;
  static sqlite3_vfs* real_;
  friend struct FullDiskFile;
};

}  // namespace tolvet::testing
