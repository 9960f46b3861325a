#include "backup/file_source.hpp"

#include "base/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tolvet::backup {

namespace {

struct Source {
  int root = -1;
  std::filesystem::path rel;
  FileRead* read = nullptr;
  UniqueFd fd;
  std::uint64_t size = 0;  // the bytes given at most: the file's size when opened
  std::uint64_t done = 0;
  zip_error_t error{};
};

// A file that went away or changed kind since it was listed.
bool gone(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EXDEV || err == ENXIO; }

zip_int64_t fail(Source& s, Error e, int zip_code, int err) {
  s.read->error = std::move(e);
  zip_error_set(&s.error, zip_code, err);
  return -1;
}

zip_int64_t open_file(Source& s) {
  s.done = 0;
  s.fd.reset();
  if (s.read->left_out) return 0;
  // Non-blocking, so that a named pipe put in the file's place cannot hold the archive.
  UniqueFd fd(open_beneath_no_links(s.root, s.rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  const std::string cant = "can't read " + s.read->shown.string();
  if (!fd) {
    const int err = errno;
    if (gone(err)) {
      s.read->left_out = true;
      return 0;
    }
    return fail(s, Error(cant, {std::strerror(err)}, err), ZIP_ER_OPEN, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    return fail(s, Error(cant, {std::strerror(err)}, err), ZIP_ER_READ, err);
  }
  if (!S_ISREG(st.st_mode)) {
    s.read->left_out = true;
    return 0;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size >= kZip32Limit)
    return fail(s, Error(s.read->shown.string() + " is too large for a backup (4 GiB or more)"), ZIP_ER_INVAL, 0);
  s.size = size;
  s.fd = std::move(fd);
  return 0;
}

zip_int64_t read_file(Source& s, void* data, zip_uint64_t len) {
  if (!s.fd) return 0;
  // Never more than the size it had when opened: a file that grows meanwhile is cut there.
  const std::uint64_t want = std::min<std::uint64_t>(len, s.size - s.done);
  if (want == 0) return 0;
  for (;;) {
    const ssize_t n = ::read(s.fd.get(), data, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      return fail(s, Error("can't read " + s.read->shown.string(), {std::strerror(err)}, err), ZIP_ER_READ, err);
    }
    s.done += static_cast<std::uint64_t>(n);
    return n;
  }
}

zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto& s = *static_cast<Source*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      return open_file(s);
    case ZIP_SOURCE_READ:
      return read_file(s, data, len);
    case ZIP_SOURCE_CLOSE:
      s.fd.reset();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      // Before the file is opened, its size as listed; the bytes given are counted as they go.
      st->size = s.fd ? s.size : (s.read->left_out ? 0 : s.read->listed_size);
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s.error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s.error);
      delete &s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&s.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

zip_source_t* file_source(::zip* za, int root, const std::filesystem::path& rel, FileRead& read) {
  auto state = std::make_unique<Source>();
  state->root = root;
  state->rel = rel;
  state->read = &read;
  zip_error_init(&state->error);
  zip_source_t* src = zip_source_function(za, callback, state.get());
  if (!src) {
    zip_error_fini(&state->error);
    return nullptr;
  }
  state.release();
  return src;
}

}  // namespace tolvet::backup
