#pragma once

#include "store/db.hpp"

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvet {

// Read-only connections to the engine's database file for long reads (searches, the pages of a
// chat), so that those reads never take the engine's own connection or its lock: the log mode lets
// them read while that connection writes, each seeing what was committed when its read began.
// At most `most` are open; a reader beyond them waits for one to come back. Remote callers (see
// `RemoteReads`) together hold at most half of them, so a caller on this computer never waits
// behind a phone's long reads.
class Readers {
  struct Pool;

 public:
  // One connection, lent until dropped.
  class Lease {
   public:
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Db> db, bool remote)
        : pool_(std::move(pool)), db_(std::move(db)), remote_(remote) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    Db* operator->() const { return db_.get(); }
    Db& operator*() const { return *db_; }

   private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Db> db_;
    bool remote_ = false;  // lent to a remote caller
  };

  Readers(std::filesystem::path database, std::size_t most);

  // An idle connection, a new one while fewer than `most` are open, else the next one given back;
  // for a remote caller only while remote callers hold fewer than half (at least one). Fails with
  // SQLite's error when a connection cannot be opened.
  Lease take() const;
  // How many callers wait in `take` now.
  std::size_t waiting() const;

 private:
  struct Pool {
    std::filesystem::path database;
    std::size_t most = 1;
    std::size_t remote_most = 1;  // lent to remote callers at once
    std::size_t remote_lent = 0;
    std::mutex mu;
    std::condition_variable given_back;
    std::vector<std::unique_ptr<Db>> idle;
    std::size_t open = 0;
    std::size_t waiting = 0;
  };
  std::shared_ptr<Pool> pool_;
};

// While one lives on a thread, the reads that thread starts are a remote caller's (a phone through
// the bridge).
class RemoteReads {
 public:
  RemoteReads();
  ~RemoteReads();
  RemoteReads(const RemoteReads&) = delete;
  RemoteReads& operator=(const RemoteReads&) = delete;
  // Whether one lives on this thread.
  static bool here();

 private:
  bool before_;
};

class Tolvet;

// A read-only connection of the engine's own pool (4 at most) to its database file, for reads that
// may take long (searches, a long chat): it never waits for `Tolvet::db()`'s lock nor holds it,
// and sees what was committed when each of its reads began. Waits while every one is lent.
Readers::Lease reader(const Tolvet& t);

}  // namespace tolvet
