#include "settings/vault.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <system_error>

#include "base/error.hpp"
#include "desktop/keyring.hpp"

namespace fs = std::filesystem;

namespace tolvet::vault {
namespace {

std::atomic<std::uint64_t> change_count{0};

// Replaces the shared mark with a new random one: a temporary file renamed over it, so a reader
// finds the old text or the new, whole. Not flushed to disk: a mark lost in a crash only costs a
// reader one fresh read. Failures are silent (a data home that is not there has no readers).
void renew_mark(const fs::path& home) noexcept {
  try {
    std::uint64_t value = 0;
    while (value == 0)
      if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) return;
    const std::string text = fmt::format("{:016x}", value);
    const fs::path path = home / kMarkFile;
    std::string tmpl = (home / ("." + std::string(kMarkFile) + ".tmp-XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmpl.c_str(), path.c_str()) != 0) ::unlink(tmpl.c_str());
  } catch (...) {
  }
}

// Counts one change when it goes out of scope, after the change it stands for, and renews the
// shared mark.
struct Counted {
  const fs::path& home;
  ~Counted() {
    ++change_count;
    renew_mark(home);
  }
};

constexpr std::size_t kMaxNameBytes = 80;
// A secret file larger than this is not a secret of ours; it reads as missing.
constexpr std::size_t kMaxFileBytes = 1 << 20;
constexpr std::string_view kTokenSuffix = ".token";

// A string that is wiped when it goes out of scope (raw keyring data, text read from a file).
struct WipedBuffer {
  std::string bytes;
  WipedBuffer() = default;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

Error system_error(int err) { return Error(std::generic_category().message(err), {}, err); }

// Reads a regular file whole into `out`, following links. False when it is missing, unreadable, not a
// regular file or larger than the bound.
bool read_small_file(const fs::path& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    return false;
  }
  // One buffer sized up front, so no reallocation leaves a copy of the secret behind.
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  bool ok = true;
  while (got < out.size()) {
    ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  // A file that grew past its size while being read is refused rather than cut.
  if (!ok || got == out.size()) {
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return false;
  }
  out.resize(got);
  return true;
}

// The trimmed secret held in `raw`, or none when it is not UTF-8 or blank.
std::optional<Secret> secret_from(const std::string& raw) {
  if (!utf8::valid(raw)) return std::nullopt;
  std::string_view t = trim(raw);
  if (t.empty()) return std::nullopt;
  return Secret(t);
}

platform::KeyringItemId item_id(const fs::path& home, std::string_view name) {
  return {std::string(kService), account(home, name)};
}

bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  if (name.front() == '.' || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool file_store() {
  const char* v = std::getenv("TOLVET_VAULT");
  return v != nullptr && std::string_view(v) == "file";
}


std::string_view trim(std::string_view text) { return text::trim(text); }

std::string home_tag(const fs::path& home) {
  std::error_code ec;
  fs::path canonical = fs::canonical(home, ec);
  std::string text = utf8::lossy((ec ? home : canonical).native());
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  std::string tag;
  for (int i = 0; i < 6; ++i) tag += fmt::format("{:02x}", digest[static_cast<std::size_t>(i)]);
  return tag;
}

std::string account(const fs::path& home, std::string_view name) {
  return home_tag(home) + "/" + std::string(name);
}

fs::path file(const fs::path& home, std::string_view name) {
  std::string stem = valid_name(name) ? std::string(name) : std::string("invalid");
  return home / "connectors" / (stem + std::string(kTokenSuffix));
}

std::optional<Secret> get(const fs::path& home, std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  WipedBuffer raw;
  if (file_store()) {
    if (!read_small_file(file(home, name), raw.bytes)) return std::nullopt;
  } else {
    if (!platform::keyring().read(item_id(home, name), raw.bytes)) return std::nullopt;
  }
  return secret_from(raw.bytes);
}

bool has(const fs::path& home, std::string_view name) {
  if (!valid_name(name)) return false;
  if (file_store()) return get(home, name).has_value();
  return platform::keyring().exists(item_id(home, name));
}

std::uint64_t changes() { return change_count.load(); }

Mark mark(const fs::path& home) {
  Mark m;
  m.here = change_count.load();
  // The mark file read last stays open: its text never changes, only a new file takes its name,
  // which leaves the open one without a link. So while nothing changes a call costs one `fstat`.
  // (Held open, the old file's number cannot be given to the new one.)
  struct Kept {
    std::mutex mu;
    std::string home;
    int fd = -1;
    std::uint64_t value = 0;
  };
  static Kept* kept = new Kept();  // never destroyed: threads may read marks while the program ends
  std::lock_guard lock(kept->mu);
  if (kept->fd >= 0 && kept->home == home.native()) {
    struct stat st {};
    if (::fstat(kept->fd, &st) == 0 && st.st_nlink > 0) {
      m.shared = kept->value;
      return m;
    }
  }
  if (kept->fd >= 0) ::close(kept->fd);
  kept->fd = -1;
  kept->home = home.native();
  const fs::path path = home / kMarkFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return m;
  char text[16] = {};
  const ssize_t got = ::pread(fd, text, sizeof text, 0);
  std::uint64_t value = 0;
  bool ok = got == static_cast<ssize_t>(sizeof text);
  for (std::size_t i = 0; ok && i < sizeof text; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    ok = digit >= 0;
    value = value << 4 | static_cast<std::uint64_t>(ok ? digit : 0);
  }
  if (!ok) {
    ::close(fd);
    return m;
  }
  kept->fd = fd;
  kept->value = value;
  m.shared = value;
  return m;
}

void put(const fs::path& home, std::string_view name, const Secret& value) {
  // Counted on every way out: a refused store may still have touched the item.
  Counted counted{home};
  if (!valid_name(name)) throw Error("that isn't a login name");
  std::string_view trimmed = trim(value.expose());
  if (trimmed.empty()) throw Error("that's empty");
  fs::path path = file(home, name);
  if (file_store()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw Error(ec.message(), {}, ec.value());
    write_private(path, trimmed);
    return;
  }
  // The Secret Service replaces an item with the same attributes in one step, so the earlier value
  // stays until the new one is kept. (Programs allowed to read the item: see `mac::trusted`; the
  // Secret Service has no such list, so none is attached.)
  std::string label = "Wendle: " + std::string(name);
  if (auto refusal = platform::keyring().store(item_id(home, name), label, trimmed)) {
    std::vector<std::string> causes;
    if (!refusal->message.empty()) causes.push_back(refusal->message);
    throw Error(fmt::format("the Keychain wouldn't keep it (status {})", refusal->status), std::move(causes),
                refusal->status);
  }
  // A plain copy must not outlive the keyring item.
  erase_file(path);
}

void remove(const fs::path& home, std::string_view name) {
  if (!valid_name(name)) return;
  Counted counted{home};
  if (!file_store()) platform::keyring().erase(item_id(home, name));
  erase_file(file(home, name));
}

std::size_t migrate(const fs::path& home) {
  if (file_store()) return 0;
  std::error_code ec;
  fs::directory_iterator it(home / "connectors", ec);
  if (ec) return 0;
  std::size_t count = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::string file_name = path.filename().native();
    if (!utf8::valid(file_name) || file_name.size() <= kTokenSuffix.size() ||
        !file_name.ends_with(kTokenSuffix))
      continue;
    std::string name = file_name.substr(0, file_name.size() - kTokenSuffix.size());
    WipedBuffer text;
    if (!read_small_file(path, text.bytes) || !utf8::valid(text.bytes)) continue;
    if (trim(text.bytes).empty()) {
      erase_file(path);
      ++count;
      continue;
    }
    try {
      put(home, name, Secret(text.bytes));
    } catch (const Error&) {
      continue;  // stays for the next start
    }
    erase_file(path);
    ++count;
  }
  return count;
}

void write_private(const fs::path& path, std::string_view bytes) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp creates the file with O_EXCL and mode 0600: it is never readable by others.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw system_error(errno);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return system_error(err);
  };
  if (::fchmod(fd, 0600) != 0) throw fail(errno);
  errno = 0;
  if (!write_all(fd, bytes)) throw fail(errno ? errno : EIO);
  if (::fsync(fd) != 0) throw fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    throw system_error(err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    throw system_error(err);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void erase_file(const fs::path& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    // Opened without O_TRUNC so the zeros land on the blocks that held the secret.
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      static const std::array<char, 4096> zeros{};
      auto left = static_cast<std::size_t>(st.st_size);
      while (left > 0) {
        std::size_t n = std::min(left, zeros.size());
        if (!write_all(fd, std::string_view(zeros.data(), n))) break;
        left -= n;
      }
      ::fsync(fd);
      ::close(fd);
    }
  }
  ::unlink(path.c_str());
}

namespace mac {

std::vector<fs::path> trusted() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return {};
  std::vector<fs::path> list{exe};
  for (const char* sibling : {"tolvet", "tolvet-app"}) {
    fs::path p = exe.parent_path() / sibling;
    if (fs::is_regular_file(p, ec) && p != exe) list.push_back(p);
  }
  return list;
}

}  // namespace mac
}  // namespace tolvet::vault
