// The table of a served folder's calls given to libfuse, what the connection asks of the kernel at its
// start, and the file system's own figures; the calls themselves are in `entries`, `names`, `files`
// and `listings`.
#include "served/ops.hpp"
#include "served/prepare.hpp"

#include <sys/statvfs.h>

#include <array>
#include <atomic>
#include <tuple>

namespace tolvet::platform {

namespace serving {

void op_statfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs st {};
  if (::fstatvfs(of(req).root, &st) < 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_statfs(req, &st);
}

}  // namespace serving

namespace {

using namespace serving;

// The requests of every mount so far, by kind.
std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Request::count)> all_requests{};

void op_init(void* data, fuse_conn_info* conn) {
  State& s = *static_cast<State*>(data);
  // Files and folders opened by the kernel itself, with no call here for each: their pages and
  // listings kept while unchanged, their reads, writes and listings served by inode.
  s.no_open = (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0;
  s.no_opendir = (conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) != 0;
  // An open that empties the file is then the kernel's truncation (a change of size, judged by the
  // rules), never left to an open that is not sent.
  if (s.no_open) conn->want &= ~static_cast<unsigned>(FUSE_CAP_ATOMIC_O_TRUNC);
  // Reads answered from the real file by splice, writes taken the same way where the kernel can.
  for (const unsigned cap : {FUSE_CAP_SPLICE_WRITE, FUSE_CAP_SPLICE_READ, FUSE_CAP_SPLICE_MOVE})
    if (conn->capable & cap) conn->want |= cap;
  // Pages kept while a file has not changed; the kernel's own times and sizes never stand for the
  // real file's, which the person's programs change too.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
  for (const unsigned cap : {FUSE_CAP_AUTO_INVAL_DATA, FUSE_CAP_READDIRPLUS, FUSE_CAP_READDIRPLUS_AUTO,
                             FUSE_CAP_PARALLEL_DIROPS, FUSE_CAP_FLOCK_LOCKS, FUSE_CAP_POSIX_LOCKS})
    if (conn->capable & cap) conn->want |= cap;
}

// The entry a call comes for, where its first argument names one.
inline fuse_ino_t first_ino() { return 0; }
template <typename B, typename... R>
fuse_ino_t first_ino(B b, R...) {
  if constexpr (std::is_same_v<B, fuse_ino_t>) return b;
  else return 0;
}

// Whether a call of the kind may change an entry's attributes.
constexpr bool changes(Request k) {
  switch (k) {
    case Request::setattr: case Request::mknod: case Request::mkdir: case Request::unlink: case Request::rmdir:
    case Request::symlink: case Request::rename: case Request::link: case Request::create:
    case Request::write: case Request::fallocate:
      return true;
    default:
      return false;
  }
}

// A call counted by its kind before it is answered, and watched while it is. One that may change an entry has the attributes
// seen before it, and while it is under way, looked at again.
template <Request K, auto F>
struct Counted;
template <Request K, typename... A, void (*F)(fuse_req_t, A...)>
struct Counted<K, F> {
  static void call(fuse_req_t req, A... a) {
    State& s = of(req);
    s.requests[static_cast<std::size_t>(K)].fetch_add(1, std::memory_order_relaxed);
    all_requests[static_cast<std::size_t>(K)].fetch_add(1, std::memory_order_relaxed);
    Serving* const slot = call_begins(req, K, first_ino(a...));
    if constexpr (K == Request::read || K == Request::readdir || K == Request::readdirplus)
      s.read_from(std::get<0>(std::tie(a...)));
    bool change = changes(K);
    // An open changes the file only where it empties it.
    if constexpr (K == Request::open) change = (std::get<1>(std::tie(a...))->flags & O_TRUNC) != 0;
    if (!change) {
      F(req, a...);
      call_ends(slot);
      return;
    }
    s.changing.fetch_add(1, std::memory_order_acq_rel);
    s.attrs_void();
    F(req, a...);
    s.attrs_void();
    s.changing.fetch_sub(1, std::memory_order_acq_rel);
    call_ends(slot);
  }
};

fuse_lowlevel_ops make_operations() {
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = Counted<Request::lookup, op_lookup>::call;
  ops.forget = Counted<Request::forget, op_forget>::call;
  ops.forget_multi = Counted<Request::forget, op_forget_multi>::call;
  ops.getattr = Counted<Request::getattr, op_getattr>::call;
  ops.setattr = Counted<Request::setattr, op_setattr>::call;
  ops.readlink = Counted<Request::readlink, op_readlink>::call;
  ops.mknod = Counted<Request::mknod, op_mknod>::call;
  ops.mkdir = Counted<Request::mkdir, op_mkdir>::call;
  ops.unlink = Counted<Request::unlink, op_unlink>::call;
  ops.rmdir = Counted<Request::rmdir, op_rmdir>::call;
  ops.symlink = Counted<Request::symlink, op_symlink>::call;
  ops.rename = Counted<Request::rename, op_rename>::call;
  ops.link = Counted<Request::link, op_link>::call;
  ops.open = Counted<Request::open, op_open>::call;
  ops.create = Counted<Request::create, op_create>::call;
  ops.read = Counted<Request::read, op_read>::call;
  ops.write_buf = Counted<Request::write, op_write_buf>::call;
  ops.release = Counted<Request::release, op_release>::call;
  ops.fsync = Counted<Request::fsync, op_fsync>::call;
  ops.fallocate = Counted<Request::fallocate, op_fallocate>::call;
  ops.lseek = Counted<Request::lseek, op_lseek>::call;
  ops.statfs = Counted<Request::statfs, op_statfs>::call;
  ops.flock = Counted<Request::flock, op_flock>::call;
  ops.getlk = Counted<Request::getlk, op_getlk>::call;
  ops.setlk = Counted<Request::setlk, op_setlk>::call;
  ops.opendir = Counted<Request::opendir, op_opendir>::call;
  ops.readdir = Counted<Request::readdir, op_readdir>::call;
  ops.readdirplus = Counted<Request::readdirplus, op_readdirplus>::call;
  ops.releasedir = Counted<Request::releasedir, op_releasedir>::call;
  ops.fsyncdir = Counted<Request::fsyncdir, op_fsyncdir>::call;
  ops.flush = Counted<Request::flush, op_flush>::call;
  return ops;
}

}  // namespace

namespace {

// The names of the kinds of requests, as the FUSE protocol's opcodes are named.
constexpr const char* kNames[] = {
      "LOOKUP", "FORGET", "GETATTR", "SETATTR", "READLINK", "MKNOD", "MKDIR", "UNLINK", "RMDIR", "SYMLINK",
      "RENAME", "LINK", "OPEN", "CREATE", "READ", "WRITE", "RELEASE", "FSYNC", "FALLOCATE", "LSEEK",
      "STATFS", "FLOCK", "GETLK", "SETLK", "OPENDIR", "READDIR", "READDIRPLUS", "RELEASEDIR", "FSYNCDIR", "FLUSH"};
static_assert(std::size(kNames) == static_cast<std::size_t>(Request::count));

}  // namespace

const char* serving::request_name(std::size_t kind) { return kind < std::size(kNames) ? kNames[kind] : "?"; }

std::vector<std::pair<std::string, std::uint64_t>> ServedFolder::requests() const {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    out.emplace_back(kNames[i], state_->requests[i].load(std::memory_order_relaxed));
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> serving::requests_served() {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    out.emplace_back(kNames[i], all_requests[i].load(std::memory_order_relaxed));
  return out;
}

const fuse_lowlevel_ops& served_operations() {
  static const fuse_lowlevel_ops ops = make_operations();
  return ops;
}

}  // namespace tolvet::platform
