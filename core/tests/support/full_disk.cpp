/*
 * Copies SQLite's default VFS, replaces its open call and registers the copy as the new default,
 * so later connections get files with this layer's methods. Each such file is a small wrapper with
 * the real layer's file right behind it, and the methods reach the second through the first. The
 * flag and the counter are static because SQLite calls plain functions that know no `FullDisk`
 * object.
 */
#include "full_disk.hpp"

#include <sqlite3.h>

#include <cassert>
#include <cstring>

namespace tolvet::testing {

std::atomic<bool> FullDisk::full_{false};
std::atomic<int> FullDisk::refused_{0};
sqlite3_vfs* FullDisk::real_ = nullptr;

// The file as the shim hands it to SQLite: its own methods, then the real layer's file.
struct FullDiskFile {
  // Must stay first: SQLite's `sqlite3_file*` is cast to `FullDiskFile*`, which works only while
  // both share one address.
  sqlite3_file base;
  sqlite3_file* real;

  static sqlite3_file* of(sqlite3_file* f) { return reinterpret_cast<FullDiskFile*>(f)->real; }

  static int close(sqlite3_file* f) { return of(f)->pMethods->xClose(of(f)); }
  static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return of(f)->pMethods->xRead(of(f), p, n, at); }
  static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    // Tested before forwarding, so a refused write leaves the real file untouched.
    if (FullDisk::full_.load()) {
      ++FullDisk::refused_;
      return SQLITE_FULL;
    }
    return of(f)->pMethods->xWrite(of(f), p, n, at);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) { return of(f)->pMethods->xTruncate(of(f), size); }
  static int sync(sqlite3_file* f, int flags) { return of(f)->pMethods->xSync(of(f), flags); }
  static int size(sqlite3_file* f, sqlite3_int64* out) { return of(f)->pMethods->xFileSize(of(f), out); }
  static int lock(sqlite3_file* f, int l) { return of(f)->pMethods->xLock(of(f), l); }
  static int unlock(sqlite3_file* f, int l) { return of(f)->pMethods->xUnlock(of(f), l); }
  static int reserved(sqlite3_file* f, int* out) { return of(f)->pMethods->xCheckReservedLock(of(f), out); }
  static int control(sqlite3_file* f, int op, void* arg) { return of(f)->pMethods->xFileControl(of(f), op, arg); }
  static int sector(sqlite3_file* f) { return of(f)->pMethods->xSectorSize(of(f)); }
  static int device(sqlite3_file* f) { return of(f)->pMethods->xDeviceCharacteristics(of(f)); }
  static int shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return of(f)->pMethods->xShmMap(of(f), page, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return of(f)->pMethods->xShmLock(of(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { of(f)->pMethods->xShmBarrier(of(f)); }
  static int shm_unmap(sqlite3_file* f, int remove) { return of(f)->pMethods->xShmUnmap(of(f), remove); }
  // No memory-mapped reads: every page goes through `read`.
  static int fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
    *out = nullptr;
    // Success with a null pointer makes SQLite fall back to `xRead`; an error code would fail the
    // read instead.
    return SQLITE_OK;
  }
  static int unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

  static const sqlite3_io_methods methods;
};

// Filled by position, so the order must follow `sqlite3_io_methods`. Version 3 announces the
// shared-memory and fetch entries.
const sqlite3_io_methods FullDiskFile::methods = {
    3,          &FullDiskFile::close,    &FullDiskFile::read,        &FullDiskFile::write,
    &FullDiskFile::truncate, &FullDiskFile::sync, &FullDiskFile::size,  &FullDiskFile::lock,
    &FullDiskFile::unlock,   &FullDiskFile::reserved, &FullDiskFile::control, &FullDiskFile::sector,
    &FullDiskFile::device,   &FullDiskFile::shm_map,  &FullDiskFile::shm_lock, &FullDiskFile::shm_barrier,
    &FullDiskFile::shm_unmap, &FullDiskFile::fetch,   &FullDiskFile::unfetch,
};

namespace {

sqlite3_vfs shim{};

int open_file(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  sqlite3_vfs* real = static_cast<sqlite3_vfs*>(vfs->pAppData);
  auto* file = reinterpret_cast<FullDiskFile*>(f);
  // The first byte after the wrapper, inside the room that `szOsFile` reserves.
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  int rc = real->xOpen(real, name, file->real, flags, out_flags);
  // Closed through the real layer's own methods when it opened nothing.
  file->base.pMethods = file->real->pMethods ? &FullDiskFile::methods : nullptr;
  return rc;
}

}  // namespace

FullDisk::FullDisk() {
  // A second living object would find the shim as the default and forward its opens to itself.
  assert(real_ == nullptr);
  full_ = false;
  refused_ = 0;
  // Looked up before registering, while the default is still the real layer.
  real_ = sqlite3_vfs_find(nullptr);
  shim = *real_;
  shim.zName = "tolvet-full-disk";
  shim.pAppData = real_;
  // SQLite allocates this much per file: a 16-byte wrapper and a 120-byte real file make 136.
  shim.szOsFile = static_cast<int>(sizeof(FullDiskFile)) + real_->szOsFile;
  shim.xOpen = &open_file;
  shim.pNext = nullptr;
  sqlite3_vfs_register(&shim, 1);
}

FullDisk::~FullDisk() {
  full_ = false;
  sqlite3_vfs_unregister(&shim);
  // Lets a later object pass the constructor's assert.
  real_ = nullptr;
}

}  // namespace tolvet::testing
