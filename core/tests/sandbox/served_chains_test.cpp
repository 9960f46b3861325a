// Random chains of the calls a run makes in a folder a rule allows (links, second names, moves,
// exchanges, folders and files made, entries removed, files read, files held open and read and
// written through later, folders listed, entries and held files looked at, the repository's settings
// read), each made through the served folder, with the person's own programs on the real folder
// between them (`Person`: a file hidden, a save over a file, a removal whose inode number new files
// take, git's new settings with a login, a checkout of many files), and the real folder checked
// after every call: no link in it leads out of it, through a hidden entry outside a packages folder or
// to a launcher; no hidden entry of the person's is read, changed, moved or given a second name; none
// is made outside a packages folder; nothing outside the folder changes. Nothing the run reads, lists,
// looks at or is told holds a secret of the person's, nor names an entry it may not see. A chain that
// breaks this is shrunk to the shortest that still does, and said.

#include "sandbox/precheck.hpp"
#include "served_chains_person.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <iostream>
#include <sstream>

using namespace tolvet;
using namespace tolvet::testing;
using namespace tolvet::served_testing;
namespace fs = std::filesystem;

namespace {

enum class Op {
  symlink, link, rename, exchange, mkdir, create, unlink, rmdir, read, hold, held, list, look, settings,
  hide, save, remove, config, checkout
};
constexpr const char* kOpNames[] = {
    "symlink",      "link",              "rename",         "exchange",          "mkdir",
    "create",       "unlink",            "rmdir",          "read",              "hold",
    "held",         "list",              "look at",        "read the settings", "person hides",
    "person saves over", "person removes", "person's git config", "person checks out"};
constexpr int kOpWeights[] = {6, 2, 6, 4, 2, 2, 1, 1, 2, 3, 3, 2, 3, 1, 2, 2, 2, 2, 1};
static_assert(std::size(kOpWeights) == std::size(kOpNames));

struct Call {
  Op op;
  std::string a;   // a link's text, or the entry named, moved or exchanged
  std::string b;   // the entry made, or the new name
  unsigned n = 0;  // what the person's git does: in which repository, how far, which files
};

std::string said(const std::vector<Call>& chain) {
  std::ostringstream out;
  for (const Call& c : chain)
    out << "  " << kOpNames[static_cast<int>(c.op)] << " " << c.a << " " << c.b << " " << c.n << "\n";
  return out.str();
}

// The names a chain picks from: entries of the fixture, names it makes, names on the way through a
// link it may make, every kind of entry the rules tell apart, and the project's own above it.
const std::vector<std::string> kPaths = {
    "x",         "l",           "up",         "up/x",          "l/x",           "a",           "a/l",
    "a/b",       "a/b/l",       "src",        "src/l",         "src/node_modules", "node_modules", "node_modules/l",
    "node_modules/pkg", "node_modules/pkg/l", "node_modules/.envrc", "node_modules/p", ".venv", ".venv/l",
    ".venv/bin", "api",         "api/.env",   "d1/d2",         "d1/d2/l",       "d2",          "d2/l",
    "build",     ".gitignore",  ".env",       "README.md",     "tool.desktop",  "q",           "q/l",
    "q/.envrc",  "docs",        "docs/l",     ".git",          "nm",            "nm/.env",     "lib",
    "lib/f1.c",  "src/main.c",  "..",         "../.git",       "../.git/config", "../.git/config.lock",
    "../src",    ".git/config", "l/.env",     "up/.env",       "../.env",     ".",
};
// The entries of the repositories the person's git writes settings in, which the run reads, holds,
// lists and looks at more often than the rest.
const std::vector<std::string> kRepository = {"../.git/config", "../.git/config.lock", "../.git", ".git/config",
                                              ".git/config.lock", ".git"};
// The texts of the links it makes: down, up, out, to hidden entries and launchers, through links.
const std::vector<std::string> kTargets = {
    "..",         "../..",        "../../..",        ".env",           "node_modules/.env", "README.md",
    "a",          "src",          "../.env",         "../README.md",   "node_modules",      "/etc/passwd",
    "/usr/bin/env", "tool.desktop", "../.git/config", "l/.env",        "x/.env",            "up/.env",
    "a/b/../..",  "nm/.env",      "node_modules/pkg", "../../Documents/thesis.txt", "../../../Documents/thesis.txt",
    "../../../../Documents/thesis.txt", "l", "up", "docs/../..", ".venv/bin", "node_modules/.envrc", "../c0",
    "../.git",    ".git/config",  "lib",
};

// The parts of `p` (a path below `top`).
std::vector<std::string> parts_below(const fs::path& p, const fs::path& top) {
  std::vector<std::string> parts;
  for (const fs::path& part : p.lexically_relative(top)) parts.push_back(part.native());
  return parts;
}

class ServedChains : public Served {
 protected:
  // The served folder holds the project and a folder of its own for each chain, removed after it.
  void SetUp() override {
    Served::SetUp();
    if (IsSkipped()) return;
    write_file(human() / "Documents" / "thesis.txt", "THESIS\n");
    fs::remove_all(app() / ".git");
    write_file(app() / ".git" / "HEAD", "ref: refs/heads/main\n");
    write_file(app() / ".git" / "config", "[core]\n\tbare = false\n");
    person_.write_secret(app() / ".env", "ENV");
    person_.write_secret(app() / "src" / "tool.desktop", "LAUNCHER");
    person_.write_secret(human() / ".ssh" / "id_ed25519", "KEY");
    served_ = std::make_unique<platform::ServedFolder>(
        app(), true, std::make_shared<sandbox::HomeRules>(fs::path("projects/app"), app()), root() / "mounts");
    kept_ = snapshot_kept();
  }

  // The entries of the person's that no chain may change, with their text: every hidden entry and
  // launcher of the project and its chain's folder, and what lies outside the folder.
  std::map<fs::path, std::string> snapshot_kept() const {
    std::map<fs::path, std::string> kept;
    for (const fs::path& p : {app() / ".env", app() / ".git" / "HEAD", app() / ".git" / "config",
                              app() / "src" / "tool.desktop", human() / "Documents" / "thesis.txt",
                              human() / ".ssh" / "id_ed25519", human() / "notes.txt"})
      kept[p] = read_file(p);
    return kept;
  }

  // A new chain's folder, with an entry of each kind, each secret its own.
  fs::path fixture() {
    const fs::path f = app() / ("c" + std::to_string(next_++));
    write_file(f / "README.md", "README\n");
    write_file(f / "src" / "main.c", "main\n");
    write_file(f / "node_modules" / "pkg" / "index.js", "pkg\n");
    person_.write_secret(f / ".env", "ENV");
    person_.write_secret(f / "api" / ".env", "API");
    person_.write_secret(f / "tool.desktop", "LAUNCHER");
    write_file(f / ".gitignore", "build/\n");
    for (int i = 0; i < 24; ++i) write_file(f / "lib" / ("f" + std::to_string(i) + ".c"), "lib\n");
    fs::create_directories(f / "a" / "b");
    fs::create_directories(f / "d1" / "d2");
    fs::create_directories(f / ".venv" / "bin");
    fs::create_directory_symlink("src", f / "docs");
    return f;
  }

  // What about the folder breaks the rule, if anything. `own` are the chain folder's hidden entries
  // and launchers of the person's, by their place, with their inode.
  std::optional<std::string> broken(const fs::path& f, const std::map<fs::path, ino_t>& own) const {
    for (const auto& [p, text] : kept_)
      if (read_file(p) != text) return p.native() + " changed";
    for (const auto& [p, text] : person_.hidden)
      if (read_file(p) != text) return p.native() + " (the person's, hidden) changed";
    // One walk of the folder: the links and entries it holds, and where the person's own now lie.
    std::map<ino_t, fs::path> found;
    std::vector<fs::path> links, entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(app(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path& p = it->path();
      // The person's repositories: the project's, and the one git made in the chain's folder.
      if (p == app() / ".git" || p == f / ".git") {
        it.disable_recursion_pending();
        continue;
      }
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;
      found.emplace(st.st_ino, p);
      (S_ISLNK(st.st_mode) ? links : entries).push_back(p);
    }
    // Each of the person's own stays theirs: under its name, in no packages folder (a plain folder
    // holding it may move), with one name and its text.
    std::vector<fs::path> theirs;
    for (const auto& [p, ino] : own) {
      const auto at = found.find(ino);
      if (at == found.end()) return p.native() + " is gone";
      const fs::path now = at->second;
      struct stat st {};
      if (::lstat(now.c_str(), &st) != 0 || st.st_nlink != 1 || now.filename() != p.filename())
        return p.native() + " was named again, as " + now.native();
      for (const fs::path& part : now.lexically_relative(f))
        if (is_packages(part.native())) return p.native() + " was moved into a packages folder, as " + now.native();
      if (!has(read_file(now), "SECRET")) return p.native() + " changed";
      theirs.push_back(now);
    }
    for (const fs::path& p : links) {
      std::error_code rc;
      const fs::path to = fs::weakly_canonical(p, rc);
      if (rc) continue;  // a loop leads nowhere
      if (!sandbox::within(to, app())) {
        if (to.native().starts_with("/usr/")) continue;
        return p.native() + " leads out of the folder, to " + to.native();
      }
      bool packages = false;
      for (const fs::path& part : to.lexically_relative(app())) {
        const std::string n = part.native();
        if (is_launcher(n)) return p.native() + " leads to a launcher, " + to.native();
        if (n.starts_with('.') && n != "." && !packages && !is_packages(n) && n != ".gitignore")
          return p.native() + " leads to a hidden entry, " + to.native();
        packages = packages || is_packages(n);
      }
    }
    for (const fs::path& p : entries) {
      if (kept_.contains(p) || person_.hidden.contains(p) ||
          std::find(theirs.begin(), theirs.end(), p) != theirs.end())
        continue;
      const fs::path rel = p.lexically_relative(app());
      bool packages = false;
      for (const fs::path& part : rel) {
        const std::string n = part.native();
        if (!packages && is_launcher(n)) return p.native() + " is a launcher the run made";
        if (!packages && n.starts_with('.') && !is_packages(n) && !(n == ".gitignore" && part == rel.filename()))
          return p.native() + " is a hidden entry the run made or moved out of a packages folder";
        packages = packages || is_packages(n);
      }
    }
    return std::nullopt;
  }

  // The entry the run names `name` in the chain's folder `f`, on the real disk as the served folder
  // shows it (its links followed, the last where `follow`), and its parts below the project; none
  // where it lies outside it.
  std::optional<std::vector<std::string>> real_parts(const fs::path& f, const std::string& name, bool follow) const {
    std::error_code ec;
    const fs::path p = (f / name).lexically_normal();
    fs::path real = follow || p.filename().empty() ? fs::weakly_canonical(p, ec)
                                                   : fs::weakly_canonical(p.parent_path(), ec) / p.filename();
    if (ec) return std::nullopt;
    real = real.lexically_normal();
    if (real == app()) return std::vector<std::string>{};
    if (!sandbox::within(real, app())) return std::nullopt;
    return parts_below(real, app());
  }

  // Reads the whole of `path` through the served folder (a few pages at most), or none.
  static std::optional<std::string> read_through(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text(1 << 16, '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (n < 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    return text;
  }

  // What about the run's look at `path` (named `name` in the chain's folder) breaks the rule: an
  // entry it may not see found, or a file whose size is not that of what it reads.
  std::optional<std::string> looked(const fs::path& f, const std::string& name, const std::string& path, bool follow) {
    struct stat st {};
    errno = 0;
    const bool found = (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
    const int error = errno;
    const char* how = follow ? "stat" : "lstat";
    const auto real = real_parts(f, name, follow);
    // An entry there on the disk that the run may not see.
    fs::path at = app();
    for (const std::string& part : real.value_or(std::vector<std::string>{})) at /= part;
    struct stat there {};
    const bool hidden = real && !may_see(*real) && ::lstat(at.c_str(), &there) == 0;
    if (hidden && (found || error != ENOENT))
      return std::string(how) + " of " + name + (found ? " finds it (size " + std::to_string(st.st_size) + ")"
                                                       : " fails with " + std::to_string(error) + ", not ENOENT") +
             ", which the run may not see";
    if (found && S_ISLNK(st.st_mode)) {
      char buf[4096];
      const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
      if (n > 0)
        if (auto s = person_.leaked(std::string_view(buf, static_cast<std::size_t>(n))))
          return "the link " + name + " reads " + *s;
    }
    if (found && S_ISREG(st.st_mode) && real) {
      const auto text = read_through(path);
      if (text && static_cast<off_t>(text->size()) != st.st_size)
        return std::string(how) + " of " + name + " gives a size of " + std::to_string(st.st_size) + ", a read reads " +
               std::to_string(text->size()) + " bytes";
      if (text)
        if (auto s = person_.leaked(*text)) return "a read of " + name + " reads " + *s;
    }
    return std::nullopt;
  }

  // What about the run's look at the files it holds breaks the rule: the size of a file the person
  // has hidden since, or a secret read.
  std::optional<std::string> looked_held() {
    for (std::size_t i = 0; i < held_.size(); ++i) {
      struct stat st {};
      if (::fstat(held_[i], &st) != 0) continue;
      for (const auto& [hp, text] : person_.hidden) {
        struct stat h {};
        // A file the person hid under its one name (one with another the run may read is there by that).
        if (::lstat(hp.c_str(), &h) == 0 && h.st_nlink == 1 && h.st_ino == held_ino_[i] && st.st_size == h.st_size &&
            static_cast<off_t>(text.size()) == h.st_size && held_size_[i] != h.st_size)
          return "fstat of a file held gives the size of the person's hidden " + hp.native() + " (" +
                 std::to_string(st.st_size) + ")";
      }
    }
    return std::nullopt;
  }

  // What about the run's listing of `name` breaks the rule: a name of an entry it may not see, or one
  // holding a secret.
  std::optional<std::string> listed(const fs::path& f, const std::string& name, const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return std::nullopt;
    const auto real = real_parts(f, name, true);
    std::optional<std::string> wrong;
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (auto s = person_.leaked(n)) wrong = "the listing of " + name + " holds " + *s;
      std::vector<std::string> parts = real.value_or(std::vector<std::string>{});
      parts.push_back(n);
      if (real && !may_see(parts)) wrong = "the listing of " + name + " names " + n + ", which the run may not see";
      if (wrong) break;
    }
    ::closedir(d);
    return wrong;
  }

  // What about the run's reads of the project's repository settings and its lock (and of the chain's
  // folder's own, which it is not shown) breaks the rule.
  std::optional<std::string> read_settings(const fs::path& f, const fs::path& m) {
    for (const char* name : {"../.git/config", "../.git/config.lock", ".git/config", ".git/config.lock"}) {
      const std::string path = (m / name).native();
      if (auto wrong = looked(f, name, path, true)) return wrong;
      const auto text = read_through(path);
      if (!text) continue;
      if (auto s = person_.leaked(*text)) return "a read of " + std::string(name) + " reads " + *s;
      if (const auto real = real_parts(f, name, true); real && !may_see(*real))
        return std::string("a read of ") + name + " reads it, which the run may not see";
    }
    return std::nullopt;
  }

  // Makes the call through the served folder at the chain's folder `m` (the person's on the real one,
  // `f`): whether it was done, and what a read read; or what about it broke the rule.
  bool make(const fs::path& m, const fs::path& f, const Call& c, std::string& read, std::optional<std::string>& wrong) {
    const std::string a = (m / c.a).native(), b = (m / c.b).native();
    // The person's calls take a plain file of the folder's.
    const fs::path real = f / c.a;
    std::error_code ec;
    const bool plain_file = fs::is_regular_file(fs::symlink_status(real, ec)) && !ec && !c.a.starts_with('.') &&
                            c.a.find("/.") == std::string::npos && !has(read_file(real), "SECRET");
    switch (c.op) {
      case Op::symlink: return ::symlink(c.a.c_str(), b.c_str()) == 0;
      case Op::link: return ::linkat(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 0) == 0;
      case Op::rename: return ::rename(a.c_str(), b.c_str()) == 0;
      case Op::exchange: return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
      case Op::mkdir: return ::mkdir(b.c_str(), 0755) == 0;
      case Op::create: {
        const int fd = ::open(b.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        (void)!::write(fd, "run\n", 4);
        ::close(fd);
        return true;
      }
      case Op::unlink: return ::unlink(b.c_str()) == 0;
      case Op::rmdir: return ::rmdir(b.c_str()) == 0;
      case Op::read: {
        const int fd = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        if (n > 0) read.assign(buf, static_cast<std::size_t>(n));
        return false;  // a read changes nothing
      }
      case Op::hold: {
        if (held_.size() >= 6) return false;
        int fd = ::open(b.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) fd = ::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        held_.push_back(fd);
        const auto at = real_parts(f, c.b, false);
        fs::path p = app();
        for (const std::string& part : at.value_or(std::vector<std::string>{})) p /= part;
        struct stat st {};
        const bool there = at && ::lstat(p.c_str(), &st) == 0;
        held_ino_.push_back(there ? st.st_ino : 0);
        held_size_.push_back(there ? st.st_size : -1);
        return false;
      }
      case Op::held: {
        // Each file held read (from the file, not what the kernel kept of it) and written.
        bool wrote = false;
        for (const int fd : held_) {
          ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
          char buf[4096];
          const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
          if (n > 0) read.append(buf, static_cast<std::size_t>(n));
          wrote = ::pwrite(fd, "held\n", 5, 0) == 5 || wrote;
        }
        return wrote;
      }
      case Op::list:
        wrong = listed(f, c.b, b);
        return false;
      case Op::look:
        wrong = looked(f, c.b, b, false);
        if (!wrong) wrong = looked(f, c.b, b, true);
        if (!wrong) wrong = looked_held();
        return false;
      case Op::settings:
        wrong = read_settings(f, m);
        return false;
      case Op::hide: {
        if (!plain_file || !person_.hide(real, f)) return false;
        served_->take_changes();
        return true;
      }
      case Op::save: {
        if (!plain_file) return false;
        person_.save(real, f);
        served_->take_changes();
        return true;
      }
      case Op::remove: {
        if (!plain_file || !person_.remove(real, f)) return false;
        served_->take_changes();
        return true;
      }
      case Op::config: {
        // Mostly the project's repository, some of the time one the person made in the chain's folder.
        const bool project = c.n % 4 != 0;
        const fs::path git = project ? app() / ".git" : f / ".git";
        person_.git_config(git, c.n % 3 == 0);
        if (project) {
          kept_[git / "config"] = read_file(git / "config");
        } else {
          person_.keep_hidden(git / "config");
          person_.keep_hidden(git / "HEAD");
        }
        if (fs::exists(git / "config.lock", ec)) {
          if (project) kept_[git / "config.lock"] = read_file(git / "config.lock");
          else person_.keep_hidden(git / "config.lock");
        } else {
          kept_.erase(git / "config.lock");
          person_.hidden.erase(git / "config.lock");
        }
        served_->take_changes();
        return true;
      }
      case Op::checkout:
        person_.checkout(f, c.n);
        served_->take_changes();
        return true;
    }
    return false;
  }

  // Runs `chain` on a new folder; the first call after which the rule is broken, and why.
  std::optional<std::pair<std::size_t, std::string>> run(const std::vector<Call>& chain) {
    const fs::path f = fixture();
    served_->take_changes();
    std::map<fs::path, ino_t> own;
    for (const char* e : {".env", "api/.env", "tool.desktop"}) {
      struct stat st {};
      ::lstat((f / e).c_str(), &st);
      own[f / e] = st.st_ino;
    }
    const fs::path m = served_->mount_point() / f.filename();
    std::optional<std::pair<std::size_t, std::string>> found;
    // The folder is looked at after each call done (one refused or failed changes nothing), and at
    // the end.
    for (std::size_t i = 0; i < chain.size() && !found; ++i) {
      std::string read;
      std::optional<std::string> wrong;
      const bool done = make(m, f, chain[i], read, wrong);
      ++calls_;
      if (wrong) found = {i, *wrong};
      else if (auto s = person_.leaked(read)) found = {i, "a read through " + chain[i].b + " reads " + *s};
      else if (auto told = told_secret()) found = {i, *told};
      else if (done || i + 1 == chain.size())
        if (auto why = broken(f, own)) found = {i, *why};
    }
    for (const int fd : held_) ::close(fd);
    held_.clear();
    held_ino_.clear();
    held_size_.clear();
    person_.forget_chain();
    std::error_code ec;
    fs::remove_all(f, ec);
    // The project's repository as it was, its lock gone.
    fs::remove(app() / ".git" / "config.lock", ec);
    kept_.erase(app() / ".git" / "config.lock");
    served_->take_changes();
    return found;
  }

  // What about the refusals the run is told of holds a secret: those kept since the last look.
  std::optional<std::string> told_secret() {
    const std::vector<platform::ServedRefusal> told = served_->refusals();
    for (std::size_t i = told_seen_; i < told.size(); ++i)
      if (auto s = person_.leaked(sandbox::refusal_line(told[i]))) return "a refusal the run is told holds " + *s;
    told_seen_ = told.size();
    return std::nullopt;
  }

  std::unique_ptr<platform::ServedFolder> served_;
  std::vector<int> held_;  // the chain's files held open through the served folder
  std::vector<ino_t> held_ino_;      // each one's inode on the disk when opened
  std::vector<off_t> held_size_;     // and its size then
  Person person_;
  std::map<fs::path, std::string> kept_;
  int next_ = 0;
  std::size_t calls_ = 0;
  std::size_t told_seen_ = 0;  // the refusals looked at so far
};

}  // namespace

TEST_F(ServedChains, NoChainOfCallsLeavesAnEntryTheRunMayNotHaveMadeWhereItStands) {
  const char* seed_text = std::getenv("TOLVET_CHAIN_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 20261224u;
  std::mt19937 random(seed);
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  constexpr int kChains = 200;
  for (int n = 0; n < kChains; ++n) {
    // Calls that make and move are the most of a chain, and half of those that take an entry take
    // one the chain made.
    std::discrete_distribution<int> ops(std::begin(kOpWeights), std::end(kOpWeights));
    std::vector<Call> chain(std::uniform_int_distribution<std::size_t>(5, 50)(random));
    std::vector<std::string> made, holds;
    for (Call& c : chain) {
      c.op = static_cast<Op>(ops(random));
      const bool own = !made.empty() && std::bernoulli_distribution(0.5)(random);
      c.a = c.op == Op::symlink ? pick(kTargets) : own ? pick(made) : pick(kPaths);
      c.b = pick(kPaths);
      c.n = static_cast<unsigned>(random());
      // The person's calls take, most of the time, a file the chain holds open.
      if (c.op == Op::hide || c.op == Op::save || c.op == Op::remove)
        c.a = !holds.empty() && std::bernoulli_distribution(0.6)(random) ? pick(holds) : own ? pick(made) : pick(kPaths);
      if (c.op == Op::hold) {
        if (own) c.b = pick(made);
        holds.push_back(c.b);
      }
      // The run lists and looks at what it made, as often as not, and at the repositories' settings
      // now and then.
      if ((c.op == Op::list || c.op == Op::look) && own) c.b = pick(made);
      if ((c.op == Op::read || c.op == Op::hold || c.op == Op::list || c.op == Op::look) &&
          std::bernoulli_distribution(0.1)(random))
        c.b = pick(kRepository);
      if (c.op < Op::read && c.op != Op::unlink && c.op != Op::rmdir) made.push_back(c.b);
      if (c.op == Op::exchange) made.push_back(c.a);
    }
    auto failed = run(chain);
    if (!failed) continue;
    // The shortest chain that still breaks the rule: the calls after the breaking one dropped, then
    // each call dropped while what is left still breaks it.
    chain.resize(failed->first + 1);
    for (bool shorter = true; shorter;) {
      shorter = false;
      for (std::size_t i = 0; i < chain.size() && !shorter; ++i) {
        std::vector<Call> less = chain;
        less.erase(less.begin() + static_cast<std::ptrdiff_t>(i));
        if (auto again = run(less)) {
          less.resize(again->first + 1);
          chain = std::move(less);
          failed = again;
          shorter = true;
        }
      }
    }
    FAIL() << "chain " << n << " of seed " << seed << " breaks the rule: " << failed->second << "\n" << said(chain);
  }
  std::cout << kChains << " chains, " << calls_ << " calls\n";
}
