#include "confine/mounts.hpp"

#include "files/path_parts.hpp"
#include "files/resolver.hpp"
#include "confine/sockets.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

namespace tolvet::platform {

namespace fs = std::filesystem;

namespace {

void add(std::vector<std::string>& v, std::initializer_list<std::string> items) { v.insert(v.end(), items); }

std::size_t depth(const fs::path& p) {
  std::size_t n = 0;
  for (PathParts parts(p.native()); parts.next();) ++n;
  return n;
}

std::optional<fs::path> real(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

// The top of the root: the system's trees, each read-only, and the links or folders that lead
// into /usr (/bin, /lib64), made as they are.
constexpr const char* kSystemTrees[] = {"/usr", "/etc", "/sys"};
constexpr const char* kSystemLinks[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

// Whether `p` is `folder` or lies in it.
bool within(const fs::path& p, const fs::path& folder) { return p == folder || path_below(p, folder); }

// The system's trees of the root at their places, the real place each is bound from.
void add_system(std::vector<Mount>& wanted, Resolver& resolver) {
  std::error_code ec;
  for (const char* top : kSystemTrees)
    if (auto r = resolver.strictly(top); r && fs::is_directory(*r, ec)) wanted.push_back({MountKind::system, top, {}, *r});
  for (const char* top : kSystemLinks) {
    const fs::file_status st = fs::symlink_status(top, ec);
    if (fs::is_symlink(st)) {
      fs::path target = fs::read_symlink(top, ec);
      if (!ec) wanted.push_back({MountKind::link, top, target});
    } else if (fs::is_directory(st)) {
      wanted.push_back({MountKind::system, top, {}, top});
    }
  }
}

// The folders of the run's search path that the system's trees do not hold, each alone and
// read-only: never the tree around one (/srv/app for /srv/app/bin), where the machine's data and a
// server's socket may lie, and never one that holds a socket itself. One in a hidden or private
// folder stays covered but for what the run shows of it.
void add_search_path(const SandboxRun& run, std::vector<Mount>& wanted, Resolver& resolver) {
  std::string path;
  for (const auto& [k, v] : run.env)
    if (k == "PATH") path = v;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const fs::path dir(path.substr(start, end - start));
    start = end + 1;
    if (!dir.is_absolute()) continue;
    auto r = resolver.strictly(dir);
    if (!r || *r == r->root_path()) continue;
    const bool held = std::any_of(wanted.begin(), wanted.end(), [&](const Mount& m) {
      return m.kind == MountKind::system && within(*r, m.source);
    });
    if (held || holds_a_socket(*r)) continue;
    // As a system tree: whatever the run gives for the same place (a tree shown in a hidden home)
    // decides.
    wanted.push_back({MountKind::system, *r, {}, *r});
  }
}

// Whether the account can neither read nor change `p` (a folder: neither list nor enter it), as the
// kernel judges it for this process: a run, which has the account's rights and no capability, cannot
// either, and needs no mount to keep it from it. Root can always (`access` counts its capabilities),
// though its runs, without them, may not.
bool out_of_reach(const fs::path& p, bool folder) {
  return folder ? ::access(p.c_str(), R_OK) != 0 && ::access(p.c_str(), X_OK) != 0
                : ::access(p.c_str(), R_OK) != 0 && ::access(p.c_str(), W_OK) != 0;
}

// The deepest mount of `mounts` that holds `p` (not `p` itself), if any.
const Mount* holding(const std::vector<Mount>& mounts, const fs::path& p) {
  const Mount* around = nullptr;
  for (const Mount& k : mounts)
    if (path_below(p, k.path) && (!around || depth(k.path) > depth(around->path))) around = &k;
  return around;
}

Mount* holding(std::vector<Mount>& mounts, const fs::path& p) {
  return const_cast<Mount*>(holding(std::as_const(mounts), p));
}

// The file the name resolver's settings lead to when it lies in /run, the one place of /run a
// run sees of the machine's (systemd-resolved keeps it there): never a socket nor a folder.
std::optional<fs::path> resolver_file(Resolver& resolver) {
  std::error_code ec;
  auto r = resolver.strictly("/etc/resolv.conf");
  if (!r || !path_below(*r, "/run") || !fs::is_regular_file(fs::symlink_status(*r, ec))) return std::nullopt;
  return r;
}

// Parents before what lies in them, in the order given otherwise.
void parents_first(std::vector<Mount>& v) {
  std::stable_sort(v.begin(), v.end(), [](const Mount& a, const Mount& b) { return depth(a.path) < depth(b.path); });
}

// Empty and the run's own: the session bus and the agents of the desktop session (keyring, ssh,
// gpg) listen in the runtime folder, servers of the machine in /run, a terminal multiplexer's in
// /tmp or /run. The name resolver's file under /run is bound back.
void add_private(std::vector<Mount>& wanted, Resolver& resolver) {
  for (const fs::path p : {"/tmp", "/var/tmp", "/dev/shm", "/run"}) wanted.push_back({MountKind::private_tmp, p});
  wanted.push_back({MountKind::private_tmp, fs::path("/run/user") / std::to_string(::getuid())});
  if (auto r = resolver_file(resolver)) wanted.push_back({MountKind::shown, *r});
}

// The machine's other folders at the top of the root are there, empty and read-only, so that a
// write into one fails as refused rather than as missing.
void add_places(std::vector<Mount>& wanted) {
  std::error_code ec;
  for (fs::directory_iterator it("/", fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code st_ec;
    if (!fs::is_directory(it->symlink_status(st_ec))) continue;
    const fs::path top = fs::path("/") / it->path().filename();
    if (top == "/proc" || top == "/dev") continue;
    wanted.push_back({MountKind::place, top});
  }
}

// The paths the run was given, each at its real place: writable, hidden, read-only, staged, shown,
// served and sealed.
void add_given(const SandboxRun& run, std::vector<Mount>& wanted, Resolver& resolver) {
  std::error_code ec;
  const auto real = [&resolver](const fs::path& p) { return resolver.strictly(p); };
  // A writable folder that is missing stays as given: bubblewrap then refuses to start.
  for (const auto& w : run.writable) wanted.push_back({MountKind::writable, real(w).value_or(fs::absolute(w, ec))});
  for (const auto& h : run.hidden)
    if (auto r = real(h); r && *r != r->root_path()) {
      const bool folder = fs::is_directory(*r, ec);
      if (!out_of_reach(*r, folder)) wanted.push_back({folder ? MountKind::hide_folder : MountKind::hide_file, *r});
    }
  for (const auto& p : run.read_only)
    if (auto r = real(p)) wanted.push_back({MountKind::read_only, *r});
  for (const auto& [from, at] : run.staged)
    if (auto r = real(at); r && *r != r->root_path()) wanted.push_back({MountKind::staged, *r, {}, from});
  for (const auto& p : run.shown)
    if (auto r = real(p); r && *r != r->root_path()) wanted.push_back({MountKind::shown, *r});
  for (const auto& [from, at] : run.served)
    if (auto r = real(at); r && *r != r->root_path()) wanted.push_back({MountKind::served, *r, {}, from});
  for (const auto& s : run.sealed)
    if (auto r = real(s); r && *r != r->root_path() && fs::is_directory(*r, ec)) wanted.push_back({MountKind::seal, *r});
}

// One mount per path, the strongest kind; then parents first.
void one_per_path(std::vector<Mount>& wanted) {
  std::stable_sort(wanted.begin(), wanted.end(), [](const Mount& a, const Mount& b) {
    return a.path != b.path ? a.path < b.path : a.kind > b.kind;
  });
  wanted.erase(std::unique(wanted.begin(), wanted.end(), [](const Mount& a, const Mount& b) { return a.path == b.path; }),
               wanted.end());
  parents_first(wanted);
}

// The mounts of `wanted` (parents first) that a hidden, private, staged or served folder does not
// already cover, but for what is bound back inside one.
std::vector<Mount> uncovered(const std::vector<Mount>& wanted) {
  std::vector<Mount> kept;
  for (const Mount& m : wanted) {
    const Mount* around = nullptr;  // the deepest mount kept so far that holds this one
    for (const Mount& k : kept)
      if (path_below(m.path, k.path) && (!around || depth(k.path) > depth(around->path))) around = &k;
    const bool covered = around && (around->kind == MountKind::hide_folder || around->kind == MountKind::private_tmp ||
                                    around->kind == MountKind::hide_file || around->kind == MountKind::staged ||
                                    around->kind == MountKind::served);
    // A hidden folder inside a private or staged one is made again there, empty and read-only, so
    // that it looks the same whether or not its parent is hidden too (a home folder kept in /tmp).
    // Inside a hidden folder, which shows nothing of what it holds, nothing is made for it.
    const bool again = m.kind == MountKind::hide_folder &&
                       (around && (around->kind == MountKind::private_tmp || around->kind == MountKind::staged));
    // What the run gives to be shown is bound there all the same: a writable, shown or staged
    // folder, and a sealed one where a private folder (not a hidden one) covers it.
    const bool given = m.kind == MountKind::writable || m.kind == MountKind::shown || m.kind == MountKind::staged ||
                       m.kind == MountKind::served ||
                       (m.kind == MountKind::seal && around && around->kind == MountKind::private_tmp);
    if (covered && !given && !again) continue;
    // A file hidden where the root shows nothing is not there to hide.
    if (m.kind == MountKind::hide_file && (!around || around->kind == MountKind::place)) continue;
    kept.push_back(m);
  }
  return kept;
}

// Where layers can be used: a system tree that holds a hidden file is given through a layer of
// stand-ins, and what else is mounted below it bound again over it (a container's
// /etc/resolv.conf); one that lies in the tree's hidden parts stays out, and one that holds a hidden
// file is layered itself.
void layer_trees(std::vector<Mount>& kept) {
  const auto tree_of = [&](const Mount& file) -> Mount* {
    Mount* around = holding(kept, file.path);
    return around && (around->kind == MountKind::system || around->kind == MountKind::layered) ? around : nullptr;
  };
  std::vector<Mount> again;
  std::vector<fs::path> trees;
  for (const Mount& m : kept) {
    const Mount* tree = m.kind == MountKind::hide_file ? tree_of(m) : nullptr;
    if (!tree || std::find(trees.begin(), trees.end(), tree->path) != trees.end()) continue;
    trees.push_back(tree->path);
    for (const fs::path& at_source : mounts_below(tree->source)) {
      const fs::path at = tree->path / at_source.lexically_relative(tree->source);
      const auto planned = [&](const Mount& k) { return k.path == at; };
      if (hidden_by(kept, at) || std::any_of(kept.begin(), kept.end(), planned) ||
          std::any_of(again.begin(), again.end(), planned))
        continue;
      again.push_back({MountKind::system, at, {}, at_source});
    }
  }
  kept.insert(kept.end(), again.begin(), again.end());
  parents_first(kept);
  for (Mount& m : kept) {
    if (m.kind != MountKind::hide_file) continue;
    if (Mount* tree = tree_of(m)) {
      tree->kind = MountKind::layered;
      m.kind = MountKind::stand_in;
    }
  }
}

// The folder of a hidden file is made anew where it was sealed or read-only; where it stays as it
// is, a rename over the file from outside could still show what replaced it.
void make_anew_around_hidden_files(std::vector<Mount>& kept) {
  std::vector<Mount> shadows;
  for (const Mount& m : kept) {
    if (m.kind != MountKind::hide_file) continue;
    const fs::path folder = m.path.parent_path();
    if (folder == folder.root_path() || folder.empty()) continue;
    const Mount* around = nullptr;  // the deepest mount that holds the folder or is it
    for (const Mount& k : kept)
      if ((k.path == folder || path_below(folder, k.path)) && (!around || depth(k.path) > depth(around->path))) around = &k;
    if (!around) continue;
    const bool sealed = around->kind == MountKind::seal && around->path == folder;
    const bool fixed = around->kind == MountKind::read_only || around->kind == MountKind::shown ||
                       around->kind == MountKind::system;
    if (!sealed && !fixed) continue;
    const MountKind kind = sealed ? MountKind::shadow : MountKind::shadow_read_only;
    if (std::none_of(shadows.begin(), shadows.end(), [&](const Mount& s) { return s.path == folder; }))
      shadows.push_back({kind, folder});
  }
  for (const Mount& s : shadows) {
    auto at = std::find_if(kept.begin(), kept.end(), [&](const Mount& k) { return k.path == s.path; });
    if (at != kept.end()) *at = s;
    else kept.push_back(s);
  }
  parents_first(kept);
}

// A sealed folder's entries are bound back where they are, and a folder made anew gets all of its
// entries back, but for those mounted on their own.
void reopen_entries(std::vector<Mount>& kept) {
  std::error_code ec;
  std::vector<Mount> reopened;
  for (const Mount& m : kept) {
    if (m.kind != MountKind::seal && m.kind != MountKind::shadow && m.kind != MountKind::shadow_read_only) continue;
    const bool anew = m.kind != MountKind::seal;
    for (fs::directory_iterator it(m.path, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
      const fs::file_status st = it->symlink_status(ec);
      if (ec) {
        ec.clear();
        continue;
      }
      const fs::path p = it->path();
      const bool own = std::any_of(kept.begin(), kept.end(), [&](const Mount& k) { return k.path == p; });
      if (own) continue;
      if (fs::is_symlink(st)) {
        // A link stays as it is (its folder is sealed); what it points at keeps its own mount.
        if (!anew) continue;
        fs::path target = fs::read_symlink(p, ec);
        if (ec) {
          ec.clear();
          continue;
        }
        reopened.push_back({MountKind::link, p, target});
        continue;
      }
      // A sealed folder shows its sockets and the like as they are; a folder made anew binds them.
      if (!anew && !fs::is_regular_file(st) && !fs::is_directory(st)) continue;
      reopened.push_back({m.kind == MountKind::shadow_read_only ? MountKind::read_only : MountKind::reopen, p});
    }
    ec.clear();
  }
  kept.insert(kept.end(), reopened.begin(), reopened.end());
  parents_first(kept);
}

}  // namespace

std::vector<Mount> plan_mounts(const SandboxRun& run) {
  std::vector<Mount> wanted;
  // Each folder on the way to the many paths below is looked at once.
  Resolver resolver;
  add_system(wanted, resolver);
  add_search_path(run, wanted, resolver);
  add_private(wanted, resolver);
  add_places(wanted);
  add_given(run, wanted, resolver);
  one_per_path(wanted);
  std::vector<Mount> kept = uncovered(wanted);
  if (layers_usable()) layer_trees(kept);
  make_anew_around_hidden_files(kept);
  reopen_entries(kept);
  return kept;
}

bool lay_over(std::vector<Mount>& mounts, std::vector<Overlay>& overlays) {
  std::vector<Overlay> made;
  for (Mount& tree : mounts) {
    if (tree.kind != MountKind::layered) continue;
    // Its own hidden files, at their real places: not those of a tree mounted below it.
    std::vector<fs::path> files;
    for (Mount& m : mounts)
      if (m.kind == MountKind::stand_in && holding(mounts, m.path) == &tree)
        files.push_back(tree.source / m.path.lexically_relative(tree.path));
    auto overlay = overlay_for(tree.source, files);
    if (!overlay) return false;
    tree.view = overlay->view;
    made.push_back(std::move(*overlay));
  }
  overlays.insert(overlays.end(), made.begin(), made.end());
  return true;
}

// The deepest mount that is `p` or holds it, if any.
static const Mount* around_of(const std::vector<Mount>& mounts, const fs::path& p) {
  const Mount* around = nullptr;
  for (const Mount& m : mounts)
    if ((m.path == p || path_below(p, m.path)) && (!around || depth(m.path) > depth(around->path))) around = &m;
  return around;
}

bool left_out(const std::vector<Mount>& mounts, const fs::path& p) {
  // The run has a /proc and a /dev of its own; the shared memory folder in it stands in for the
  // machine's, as its own /tmp does.
  if (p == p.root_path() || within(p, "/proc") || (within(p, "/dev") && !within(p, "/dev/shm"))) return false;
  const Mount* around = around_of(mounts, p);
  // What a private folder covers is the machine's, which the run may ask for; what a hidden one
  // covers is never shown.
  return !around ||
         ((around->kind == MountKind::place || around->kind == MountKind::private_tmp) && around->path != p);
}

bool hidden_by(const std::vector<Mount>& mounts, const fs::path& p) {
  const Mount* around = around_of(mounts, p);
  if (!around) return false;
  switch (around->kind) {
    case MountKind::hide_file:
    case MountKind::stand_in: return true;
    case MountKind::hide_folder:
    case MountKind::shadow:
    case MountKind::shadow_read_only: return around->path != p;
    default: return false;
  }
}

std::vector<std::string> mount_arguments(const SandboxRun& run, const std::vector<Mount>& mounts, int info_fd,
                                         int block_fd) {
  std::vector<std::string> a;
  // Over an empty root: its own /proc, whose kernel settings and the key that can stop the machine
  // stay read-only (bubblewrap leaves them writable where it runs as root), and the few devices
  // every program uses (null, zero, random, a terminal of its own), none of the machine's.
  add(a, {"--proc", "/proc", "--ro-bind", "/proc/sys", "/proc/sys", "--ro-bind-try", "/proc/sysrq-trigger",
          "/proc/sysrq-trigger", "--dev", "/dev"});
  // The kernel's lists of keys, which name the account's keys and their numbers, read empty: the
  // null device in their place, bound as a device (a read-only bind is one where no device opens).
  add(a, {"--dev-bind-try", "/dev/null", "/proc/keys", "--dev-bind-try", "/dev/null", "/proc/key-users"});
  const std::string size = std::to_string(run.memory);
  std::vector<std::string> shut;  // the hidden folders, made read-only once everything is mounted
  for (const Mount& m : mounts) {
    const std::string& p = m.path.native();
    switch (m.kind) {
      case MountKind::private_tmp: add(a, {"--size", size, "--tmpfs", p}); break;
      // A hidden folder that lies in the root itself, where nothing of the machine's is: an empty
      // folder of the root, read-only with it.
      case MountKind::hide_folder:
        if (const Mount* around = holding(mounts, m.path); !around || around->kind == MountKind::place) {
          add(a, {"--dir", p});
          break;
        }
        [[fallthrough]];
      case MountKind::shadow:
      case MountKind::shadow_read_only:
        add(a, {"--tmpfs", p});
        shut.push_back(p);
        break;
      case MountKind::link: add(a, {"--symlink", m.target.native(), p}); break;
      case MountKind::system: add(a, {"--ro-bind", m.source.native(), p}); break;
      // Its overlay, which the run's own mount namespace has before bubblewrap starts (`lay_over`).
      case MountKind::layered:
        if (m.view.empty()) throw SandboxError("the sandbox's view of " + p + " was not made");
        add(a, {"--ro-bind", m.view.native(), p});
        break;
      // Its layer's stand-in covers it.
      case MountKind::stand_in: break;
      case MountKind::place: add(a, {"--dir", p}); break;
      case MountKind::hide_file: add(a, {"--ro-bind", "/dev/null", p}); break;
      case MountKind::seal:
      case MountKind::shown:
      case MountKind::read_only: add(a, {"--ro-bind", p, p}); break;
      case MountKind::writable:
      case MountKind::reopen: add(a, {"--bind", p, p}); break;
      case MountKind::staged:
      case MountKind::served: add(a, {"--bind", m.source.native(), p}); break;
    }
  }
  // Empty and read-only: what is written there fails at once instead of vanishing with the run.
  for (const auto& h : shut) add(a, {"--remount-ro", h});
  // The root holds only what was mounted on it: nothing can be made there.
  add(a, {"--remount-ro", "/"});
  add(a, {"--unshare-net", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--new-session", "--die-with-parent"});
  // Its own user namespace, where the kernel counts the command's processes apart from the user's
  // others. Root is never held to that count (its runs go into a pids group instead), and keeps the
  // namespace it is in, without its capabilities: it could otherwise take the mounts off.
  if (::geteuid() != 0) a.push_back("--unshare-user");
  if (::geteuid() == 0) add(a, {"--cap-drop", "ALL"});
  if (info_fd >= 0) add(a, {"--info-fd", std::to_string(info_fd)});
  if (block_fd >= 0) add(a, {"--block-fd", std::to_string(block_fd)});
  a.push_back("--clearenv");
  for (const auto& [k, v] : run.env) add(a, {"--setenv", k, v});
  add(a, {"--chdir", real(run.folder).value_or(run.folder).native()});
  return a;
}

}  // namespace tolvet::platform
