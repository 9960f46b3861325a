/*
 * Keeps one engine per data home with a non-blocking flock on a file there whose text is the
 * holder's pid. A start that gets the lock writes its own pid, then clears the port record of an
 * earlier run. One that loses reads both files to say who is running and where. The parsers give
 * nothing for text they can't accept, so the refusal still goes out, only without that detail.
 */
#include "engine/instance_lock.hpp"
#include "files/stream.hpp"

#include "base/json.hpp"

#include <openssl/rand.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>

namespace tolvet {

namespace fs = std::filesystem;

std::string AlreadyRunning::display(std::optional<std::uint32_t> pid, std::optional<std::uint16_t> port) {
  std::string text = "Wendle is already running this village";
  if (pid) text += " (pid " + std::to_string(*pid) + ")";
  if (port) text += "; open http://127.0.0.1:" + std::to_string(*port) + "/";
  return text;
}

AlreadyRunning::AlreadyRunning(std::optional<std::uint32_t> p, std::optional<std::uint16_t> q)
    : Error(display(p, q)), pid(p), port(q) {}

std::optional<std::uint32_t> parse_lock_pid(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // The largest 32-bit value, 4294967295, has 10 digits, so longer text can't fit, and the 64-bit
  // sum below can't overflow. "+42\n" arrives here as "42".
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint16_t> parse_running_port(std::string_view text) {
  auto v = json::try_parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("port");
  if (it == v->end()) return std::nullopt;
  if (!it->is_number_integer()) return std::nullopt;  // floats like 7777.5 are not a port
  // The two number forms are checked apart: an unsigned value needs only the upper bound, a signed
  // one may also be negative.
  if (it->is_number_unsigned()) {
    auto p = it->get<std::uint64_t>();
    if (p > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(p);
  }
  auto p = it->get<std::int64_t>();
  if (p < 0 || p > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(p);
}

namespace {
std::string slurp(const fs::path& p) {
  platform::InFile in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

// The source is left with -1, so only one object ever closes the descriptor.
InstanceLock::InstanceLock(InstanceLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    // A lock already held is let go before the new one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
InstanceLock::~InstanceLock() {
  // Closing the descriptor releases the lock; the file stays, and its mere presence blocks no
  // later start.
  if (fd_ >= 0) ::close(fd_);
}

InstanceLock InstanceLock::take(const fs::path& home) {
  fs::path file = home / "tolvet.lock";
  // Opened without truncating: until the lock is won, the text in the file is another engine's
  // pid.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw Error(std::strerror(errno), {}, errno);
  // Owns the descriptor from here on, so each throw below closes it.
  InstanceLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since the file reads below may change errno.
    int err = errno;
    if (err == EWOULDBLOCK) {
      auto pid = parse_lock_pid(slurp(file));
      std::error_code ec;
      std::optional<std::uint16_t> port;
      if (fs::exists(home / "running.json", ec)) port = parse_running_port(slurp(home / "running.json"));
      throw AlreadyRunning(pid, port);
    }
    throw Error(std::strerror(err), {}, err);
  }
  std::string pid = std::to_string(::getpid());
  // Written over the old number, then cut to its length: cutting a file to the size it has (the usual
  // case, numbers of the same width) frees no blocks.
  if (::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()) ||
      ::ftruncate(fd, static_cast<off_t>(pid.size())) != 0)
    throw Error(std::strerror(errno), {}, errno);
  // Deleted only under the lock, or a losing start would remove the running engine's port. The
  // error code keeps a failed delete from stopping the start.
  std::error_code ec;
  fs::remove(home / "running.json", ec);
  return lock;
}

std::string new_boot_id() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Error("no random bytes for the boot id");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first, so the byte 0x0a becomes "0a" and the id keeps its fixed width.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace tolvet
