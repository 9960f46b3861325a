#pragma once

// The calls of a served folder's run as the kernel passes them on, by inode number: each decided by
// the rules, then carried out on the descriptor held of the real entry, or of the real folder that
// holds it, one name below it and through no link. No path is ever made again or opened whole, so a
// path of any depth serves as a plain folder's does.
//
// What the files of these calls share: how a call reaches its folder's state and its open file, the
// real entries it works on, and the calls themselves, which `lowlevel` puts in the table given to libfuse.
#include "served/state.hpp"

#include <string>

namespace tolvet::platform::serving {

using State = ServedFolder::State;
using Held = serving::Held;

inline State& of(fuse_req_t req) { return *static_cast<State*>(fuse_req_userdata(req)); }

inline Handle* handle_of(const fuse_file_info* fi) { return fi ? reinterpret_cast<Handle*>(fi->fh) : nullptr; }

// The entry a descriptor holds, by its path in /proc, which reaches that entry itself and nothing a
// name now leads to.
inline std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Mode bits a run may give what it makes or changes: never set-user-id, nor set-group-id on a file.
inline mode_t kept_mode(mode_t mode, bool folder) {
  mode &= 07777 & ~static_cast<mode_t>(S_ISUID);
  if (!folder) mode &= ~static_cast<mode_t>(S_ISGID);
  return mode;
}

// A failure of the real disk for want of room is kept, to be told as the person's full disk.
inline int disk_error(State& s, int e) {
  if (e == ENOSPC || e == EDQUOT) s.out_of_room = true;
  return e;
}

// What the real entry `fd` (O_PATH will do) is beyond its inode number: its handle at the disk,
// which holds the generation the disk gave that inode, so that a number used again is told apart.
// Empty where the disk gives no handles.
std::string identity_of(int fd);
// The same of the entry `name` in the real folder `dir` (a link itself, not what it leads to), with
// no descriptor of it opened; `err` gets the error where there is none (ENOENT: gone meanwhile).
std::string identity_at(int dir, const char* name, int& err);
// Whether the real entry `fd`, now `st`, is the entry `n`: its device, inode and handle.
bool same_entry(const Node& n, const struct stat& st, int fd);

// The look at where the real file `fd`, handed to the run for the entry `n`, stands now: its name as
// the kernel has it (which follows every rename, and is gone where the file's names are), judged by
// the rules for a read or (`write`) a write as the lookup of that name is. 0 where the run may, else
// -errno, the refusal kept. A file no name leads to any more is the run's as on the disk, unless its
// last name was hidden; a file with more than one name is refused where another may be hidden.
// `place` keeps what was found, asked again when the file moves or the rules change; `parts` gets
// its names where it has them.
int standing(State& s, const Node& n, int fd, bool write, Place& place, Parts* parts = nullptr);
// Notes that the real file `fd` (now `st`) was seen at a hidden name: where it has other names, none
// of them is read through.
void seen_hidden(State& s, int fd, const struct stat& st);
// Keeps the real file of the entry `ino` open, where it is held and the kernel holds the entry: its
// names are about to go (the run removes or replaces it), or have gone.
void keep_file(State& s, fuse_ino_t ino, std::shared_ptr<Held> h);
// The run is about to remove or replace the name `name` of the folder `parent`: the real file of the
// entry the kernel holds there is kept, for the run's open files of it.
void keep_before_gone(State& s, fuse_ino_t parent, const char* name);

// A descriptor (O_PATH) of the entry `n` itself: the one held of a folder, else its name opened again
// in its folder (a descriptor held of every file would take the process past its limit of open
// files), refused where that name now holds another entry than the one the kernel was told of.
// `seen`, where given, gets the entry's attributes as found: true where it did (the name was opened),
// false where the caller has yet to look (the folder's descriptor held).
int reach_node(const State& s, const Node& n, Fd& out, struct stat* seen = nullptr, bool* looked = nullptr);

// The real file held open for the run's reads (or writes, where `write`, judged by the rules then)
// of the entry `ino`, which the kernel reaches with no open file: one of the last few used, else
// opened now, and handed out once where it stands now lets the run (`standing`; `now` gets its names).
// Null, with `err`, where the entry is not a file the run may read (or write).
std::shared_ptr<Held> hold(State& s, fuse_ino_t ino, bool write, int& err, Parts* now = nullptr);
// One held of the entry `ino` already, if any.
std::shared_ptr<Held> held_now(State& s, fuse_ino_t ino);
// Keeps `fd`, the real file of the entry `ino` just made, among the real files held, for the writes
// and reads the kernel then sends by inode.
void keep_held(State& s, fuse_ino_t ino, int fd);
// Closes what is held of the entry `ino`, which the kernel forgot.
void let_go_of(State& s, fuse_ino_t ino);

// The text the rewritten file `n` (now `st`) shows under the run's rules, made once for each change
// of the real file, from `fd` (readable) or else from `at` (its entry, O_PATH). Null where the run
// reads it as it is.
std::shared_ptr<const std::string> shown_of(State& s, Node& n, const std::vector<std::string_view>& parts,
                                            const struct stat& st, int fd, int at);

// What a lock call does: takes a lock, tests for one, undoes one of an owner's or every one.
enum class Locking { take, test, some_off, all_off };
// The real file a lock call of the run's works on: its open file's, else the entry's for its lock
// owner (kept by `keep` meanwhile). -1 with `err` where there is none (with no error where an owner
// that holds nothing undoes its locks).
int lock_file(fuse_req_t req, State& s, fuse_ino_t ino, fuse_file_info* fi, Locking how, std::shared_ptr<Held>& keep,
              int& err, bool flock = false);

// The name keyed `k` leads no longer to `n` (`nodes_lock` held): where it was its first, another of
// its names stands for it.
void unkey(State& s, Node& n, NameKey k);
// The name keyed `k` of `n` is now `name` in `dir` (`nodes_lock` held).
void rekey(State& s, Node& n, NameKey k, const std::shared_ptr<Node>& dir, const std::string& name);

// The kernel forgets `count` lookups of the entry `id`; the entry goes at none.
void forget_one(State& s, fuse_ino_t id, std::uint64_t count);

// Finds `name` in the folder `dir` (the rules already asked) and counts a lookup of it: its entry
// for the kernel, the entry made the first time. -errno where it is not there.
int find(State& s, const std::shared_ptr<Node>& dir, std::string_view name, const std::vector<std::string_view>& parts,
         fuse_entry_param& e);

// The folder `parent` and the parts of `name` in it, where the run may make or change that entry;
// else the kernel is answered and none is given.
std::shared_ptr<Node> changing(fuse_req_t req, State& s, fuse_ino_t parent, const char* name, Parts& p,
                               Reach* reach = nullptr);

// The entries the kernel holds, their attributes and links (`entries`).
void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
void op_forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t count);
void op_forget_multi(fuse_req_t req, std::size_t count, fuse_forget_data* list);
void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi);
void op_readlink(fuse_req_t req, fuse_ino_t ino);

// Making, removing, linking and moving names (`names`).
void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev);
void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
void op_symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name);
void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned int flags);
void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname);

// Open files: reads and writes (`files`).
void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi);
void op_read(fuse_req_t req, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi);
void op_write_buf(fuse_req_t req, fuse_ino_t, fuse_bufvec* in, off_t off, fuse_file_info* fi);
void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);
void op_fsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi);
void op_fallocate(fuse_req_t req, fuse_ino_t, int mode, off_t off, off_t len, fuse_file_info* fi);
void op_lseek(fuse_req_t req, fuse_ino_t, off_t off, int whence, fuse_file_info* fi);

// Locks (`locks`), and the close of a descriptor, which lets go of its owner's.
void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);
void op_flock(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, int op);
void op_getlk(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, struct flock* lock);
void op_setlk(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, struct flock* lock, int sleep);

// Listings of folders (`listings`).
void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void op_readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi);
void op_readdirplus(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi);
void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);
void op_fsyncdir(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi);

// The file system as a whole (`lowlevel`).
void op_statfs(fuse_req_t req, fuse_ino_t);

}  // namespace tolvet::platform::serving
