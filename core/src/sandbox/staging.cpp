#include "sandbox/staging.hpp"

#include "sandbox/precheck.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

namespace {

// Files past this size are bound on their own rather than copied for every run that names them: what
// programs save by a rename are settings files, far smaller.
constexpr std::uintmax_t kMostStaged = 4u << 20;

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Reads up to `n` bytes; fewer only at the end of the file. -1 on an error.
ssize_t read_full(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Whether two files hold the same bytes, read piece by piece; false when either cannot be read.
bool same_bytes(const fs::path& a, const fs::path& b) {
  Fd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)), fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (fa.fd < 0 || fb.fd < 0) return false;
  std::array<char, 65536> x{}, y{};
  for (;;) {
    const ssize_t n = read_full(fa.fd, x.data(), x.size()), m = read_full(fb.fd, y.data(), y.size());
    if (n < 0 || m < 0 || n != m || !std::equal(x.begin(), x.begin() + n, y.begin())) return false;
    if (n == 0) return true;
  }
}

// Puts the copy's bytes in place of the real file: written beside it with its mode, flushed, then
// renamed over it, so that a failure part way leaves the real file whole.
void replace_with(const fs::path& copy, const fs::path& real) {
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return;
  Fd in(::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.fd < 0) return;
  std::string tmp = real.native() + ".tolvet-XXXXXX";
  Fd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (out.fd < 0) return;
  bool ok = ::fchmod(out.fd, st.st_mode & 07777) == 0;
  std::array<char, 65536> buf{};
  for (ssize_t n; ok && (n = read_full(in.fd, buf.data(), buf.size())) != 0;) {
    if (n < 0) {
      ok = false;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(out.fd, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      done += w > 0 ? w : 0;
    }
  }
  ok = ok && ::fsync(out.fd) == 0 && ::rename(tmp.c_str(), real.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
}

bool in_any(const fs::path& p, const std::vector<fs::path>& v) {
  return std::any_of(v.begin(), v.end(), [&](const fs::path& f) { return within(p, f); });
}

}  // namespace

Staging::Staging(std::vector<fs::path>& writable, const std::vector<fs::path>& shown, const std::vector<fs::path>& homes) {
  std::vector<fs::path> folders;
  for (const fs::path& w : writable) {
    std::error_code ec;
    if (fs::is_directory(w, ec)) folders.push_back(w);
  }
  std::erase_if(writable, [&](const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec)) || !in_any(file, homes)) return false;
    if (const auto size = fs::file_size(file, ec); ec || size > kMostStaged) return false;
    const fs::path folder = file.parent_path();
    if (in_any(folder, folders) || in_any(folder, shown)) return false;
    auto at = std::find_if(folders_.begin(), folders_.end(), [&](const auto& f) { return f.second == folder; });
    if (at == folders_.end()) {
      std::string name = (fs::temp_directory_path(ec) / "tolvet-staged-XXXXXX").native();
      if (ec || ::mkdtemp(name.data()) == nullptr) return false;
      folders_.emplace_back(name, folder);
      at = folders_.end() - 1;
    }
    const fs::path copy = at->first / file.filename();
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    files_.emplace_back(copy, file);
    return true;
  });
}

Staging::~Staging() {
  for (const auto& [staging, folder] : folders_) {
    std::error_code ec;
    fs::remove_all(staging, ec);
  }
}

void Staging::copy_back() const {
  for (const auto& [copy, real] : files_) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(copy, ec))) continue;
    if (same_bytes(copy, real)) continue;
    replace_with(copy, real);
  }
}

}  // namespace tolvet::sandbox
