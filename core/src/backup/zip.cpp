/*
 * Opens a ZIP archive through libzip and hands out entry names, sizes and content under a byte
 * limit. The constructor accepts a regular file only and turns its descriptor into the libzip
 * handle that the other methods share and the destructor discards. Callers turn a name into an
 * index with `find`, then pass it to `read`, or to `read_all`, which gathers the same pieces into
 * one string.
 */
#include "backup/zip.hpp"

#include "base/error.hpp"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tolvet::backup {

namespace {

std::string zip_reason(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

Error archive_error(::zip* za) { return Error(zip_error_strerror(zip_get_error(za))); }

}  // namespace

ArchiveReader::ArchiveReader(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("can't open " + path.string(), {std::strerror(errno)}, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // `close` may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    throw Error("can't open " + path.string(), {std::strerror(err)}, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Error("that isn't a Wendle backup", {"not a regular file"});
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  int code = 0;
  // On success libzip owns the descriptor and closes it with the archive; on failure it is still
  // ours to close. ZIP_CHECKCONS adds consistency checks that refuse a malformed archive here.
  za_ = zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!za_) {
    ::close(fd);
    throw Error("that isn't a Wendle backup", {zip_reason(code)});
  }
}

ArchiveReader::~ArchiveReader() {
  if (za_) zip_discard(za_);
}

std::uint64_t ArchiveReader::count() const {
  zip_int64_t n = zip_get_num_entries(za_, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::string ArchiveReader::name(std::uint64_t index) const {
  const char* n = zip_get_name(za_, index, ZIP_FL_ENC_GUESS);
  if (!n) throw archive_error(za_);
  return n;
}

// The copy supplies the terminating NUL that a string_view need not have.
std::int64_t ArchiveReader::find(std::string_view name) const {
  return zip_name_locate(za_, std::string(name).c_str(), ZIP_FL_ENC_GUESS);
}

std::uint64_t ArchiveReader::declared_size(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za_, index, 0, &st) != 0) throw archive_error(za_);
  // An entry without a known size counts as 0, which passes the first check in `read` and leaves
  // the bound to its loop.
  return (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
}

void ArchiveReader::read(std::uint64_t index, std::uint64_t limit, const std::string& too_large,
                         const std::function<void(std::string_view)>& sink) const {
  // Refuses an entry that admits to being too large before anything is inflated.
  if (declared_size(index) > limit) throw Error(too_large);
  zip_file_t* f = zip_fopen_index(za_, index, 0);
  if (!f) throw archive_error(za_);
  // Closes the entry on every way out, including an exception thrown by `sink`.
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{f};
  std::array<char, 64 * 1024> buf;
  std::uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) throw Error(zip_error_strerror(zip_file_get_error(f)));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The declared size is the archive's word only: the bound holds for what is really inflated.
    if (total > limit) throw Error(too_large);
    // Reached only after the total is checked, so `sink` never gets more than `limit` bytes,
    // though it may already hold earlier pieces when the error comes.
    sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

std::string ArchiveReader::read_all(std::uint64_t index, std::uint64_t limit, const std::string& too_large) const {
  std::string out;
  read(index, limit, too_large, [&](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace tolvet::backup
