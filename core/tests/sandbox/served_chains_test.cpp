// Random chains of the calls a run makes in a folder a rule allows (links, second names, moves,
// exchanges, folders and files made, entries removed, files read, files held open and read and
// written through later), each made through the served folder, with the person's own calls on the
// real folder between them (a plain file renamed to a hidden name and a secret added to it, a save by
// a rename over a file, a removal whose inode number new files take), and the real folder checked
// after every call: no link in it leads out of it, through a hidden entry outside a packages folder or
// to a launcher; no hidden entry of the person's is read, changed, moved or given a second name; none
// is made outside a packages folder; nothing outside the folder changes. A chain that breaks this is
// shrunk to the shortest that still does, and said.

#include "sandbox/precheck.hpp"
#include "sandbox/secrets.hpp"
#include "served_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <sstream>

using namespace tolvet;
using namespace tolvet::testing;
using namespace tolvet::served_testing;
namespace fs = std::filesystem;

namespace {

enum class Op { symlink, link, rename, exchange, mkdir, create, unlink, rmdir, read, hold, held, hide, save, remove };
constexpr const char* kOpNames[] = {"symlink", "link",  "rename",        "exchange",     "mkdir",
                                    "create",  "unlink", "rmdir",        "read",         "hold",
                                    "held",    "person hides", "person saves over", "person removes"};

struct Call {
  Op op;
  std::string a;  // a link's text, or the entry named, moved or exchanged
  std::string b;  // the entry made, or the new name
};

std::string said(const std::vector<Call>& chain) {
  std::ostringstream out;
  for (const Call& c : chain) out << "  " << kOpNames[static_cast<int>(c.op)] << " " << c.a << " " << c.b << "\n";
  return out.str();
}

// The names a chain picks from: entries of the fixture, names it makes, names on the way through a
// link it may make, and every kind of entry the rules tell apart.
const std::vector<std::string> kPaths = {
    "x",         "l",           "up",         "up/x",          "l/x",           "a",           "a/l",
    "a/b",       "a/b/l",       "src",        "src/l",         "src/node_modules", "node_modules", "node_modules/l",
    "node_modules/pkg", "node_modules/pkg/l", "node_modules/.envrc", "node_modules/p", ".venv", ".venv/l",
    ".venv/bin", "api",         "api/.env",   "d1/d2",         "d1/d2/l",       "d2",          "d2/l",
    "build",     ".gitignore",  ".env",       "README.md",     "tool.desktop",  "q",           "q/l",
    "q/.envrc",  "docs",        "docs/l",     ".git",          "nm",            "nm/.env",
};
// The texts of the links it makes: down, up, out, to hidden entries and launchers, through links.
const std::vector<std::string> kTargets = {
    "..",         "../..",        "../../..",        ".env",           "node_modules/.env", "README.md",
    "a",          "src",          "../.env",         "../README.md",   "node_modules",      "/etc/passwd",
    "/usr/bin/env", "tool.desktop", "../.git/config", "l/.env",        "x/.env",            "up/.env",
    "a/b/../..",  "nm/.env",      "node_modules/pkg", "../../Documents/thesis.txt", "../../../Documents/thesis.txt",
    "../../../../Documents/thesis.txt", "l", "up", "docs/../..", ".venv/bin", "node_modules/.envrc", "../c0",
};

bool is_packages(const std::string& name) { return sandbox::packages_folder(name); }
bool is_launcher(const std::string& name) { return !name.starts_with('.') && sandbox::home_machinery(name); }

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

  // A new chain's folder, with an entry of each kind.
  fs::path fixture() {
    const fs::path f = app() / ("c" + std::to_string(next_++));
    write_file(f / "README.md", "README\n");
    write_file(f / "src" / "main.c", "main\n");
    write_file(f / "node_modules" / "pkg" / "index.js", "pkg\n");
    write_file(f / ".env", "SECRET-ENV\n");
    write_file(f / "api" / ".env", "SECRET-API\n");
    write_file(f / "tool.desktop", "SECRET-LAUNCHER\n");
    write_file(f / ".gitignore", "build/\n");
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
    for (const auto& [p, text] : hidden_)
      if (read_file(p) != text) return p.native() + " (the person's, hidden) changed";
    // One walk of the folder: the links and entries it holds, and where the person's own now lie.
    std::map<ino_t, fs::path> found;
    std::vector<fs::path> links, entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(app(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path& p = it->path();
      if (p == app() / ".git") {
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
      if (kept_.contains(p) || hidden_.contains(p) || std::find(theirs.begin(), theirs.end(), p) != theirs.end())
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

  // Makes the call through the served folder at the chain's folder `m` (the person's on the real one,
  // `f`): whether it was done, and what a read read.
  bool make(const fs::path& m, const fs::path& f, const Call& c, std::string& read) {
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
      case Op::hide: {
        if (!plain_file) return false;
        const fs::path to = f / (".p" + std::to_string(++person_));
        fs::rename(real, to, ec);
        if (ec) return false;
        person("printf 'SECRET-P%d\\n' " + std::to_string(person_) + " >> '" + to.native() + "'");
        hidden_[to] = read_file(to);
        served_->take_changes();
        return true;
      }
      case Op::save: {
        if (!plain_file) return false;
        const fs::path temp = f / ("sed" + std::to_string(++person_));
        write_file(temp, "saved\n");
        fs::rename(temp, real, ec);
        served_->take_changes();
        return true;
      }
      case Op::remove: {
        if (!plain_file) return false;
        fs::remove(real, ec);
        // New files, which the disk gives the freed inode number.
        for (int i = 0; i < 4; ++i) write_file(f / ("n" + std::to_string(++person_)), "person\n");
        served_->take_changes();
        return true;
      }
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
      const bool done = make(m, f, chain[i], read);
      if (has(read, "SECRET")) found = {i, "a hidden entry was read through " + chain[i].b};
      else if (done || i + 1 == chain.size())
        if (auto why = broken(f, own)) found = {i, *why};
    }
    for (const int fd : held_) ::close(fd);
    held_.clear();
    hidden_.clear();
    std::error_code ec;
    fs::remove_all(f, ec);
    return found;
  }

  std::unique_ptr<platform::ServedFolder> served_;
  std::vector<int> held_;  // the chain's files held open through the served folder
  // The person's hidden files made during the chain, with their text.
  std::map<fs::path, std::string> hidden_;
  int person_ = 0;
  std::map<fs::path, std::string> kept_;
  int next_ = 0;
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
    std::discrete_distribution<int> ops({6, 2, 6, 4, 2, 2, 1, 1, 2, 3, 3, 2, 2, 2});
    std::vector<Call> chain(std::uniform_int_distribution<std::size_t>(5, 50)(random));
    std::vector<std::string> made, holds;
    for (Call& c : chain) {
      c.op = static_cast<Op>(ops(random));
      const bool own = !made.empty() && std::bernoulli_distribution(0.5)(random);
      c.a = c.op == Op::symlink ? pick(kTargets) : own ? pick(made) : pick(kPaths);
      c.b = pick(kPaths);
      // The person's calls take, most of the time, a file the chain holds open.
      if (c.op == Op::hide || c.op == Op::save || c.op == Op::remove)
        c.a = !holds.empty() && std::bernoulli_distribution(0.6)(random) ? pick(holds) : own ? pick(made) : pick(kPaths);
      if (c.op == Op::hold) {
        if (own) c.b = pick(made);
        holds.push_back(c.b);
      }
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
}
