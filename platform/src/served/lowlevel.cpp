// The table of a served folder's calls given to libfuse, what the connection asks of the kernel at its
// start, and the file system's own figures; the calls themselves are in `entries`, `names`, `files`
// and `listings`.
#include "served/ops.hpp"

#include <sys/statvfs.h>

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

void op_init(void*, fuse_conn_info* conn) {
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

fuse_lowlevel_ops make_operations() {
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.forget = op_forget;
  ops.forget_multi = op_forget_multi;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.readlink = op_readlink;
  ops.mknod = op_mknod;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.open = op_open;
  ops.create = op_create;
  ops.read = op_read;
  ops.write_buf = op_write_buf;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.fallocate = op_fallocate;
  ops.lseek = op_lseek;
  ops.statfs = op_statfs;
  ops.flock = op_flock;
  ops.getlk = op_getlk;
  ops.setlk = op_setlk;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.readdirplus = op_readdirplus;
  ops.releasedir = op_releasedir;
  ops.fsyncdir = op_fsyncdir;
  return ops;
}

}  // namespace

const fuse_lowlevel_ops& served_operations() {
  static const fuse_lowlevel_ops ops = make_operations();
  return ops;
}

}  // namespace tolvet::platform
