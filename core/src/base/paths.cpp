#include "base/paths.hpp"

#include "data_home.hpp"
#include "base/error.hpp"

#include <sys/stat.h>

#include <iterator>
#include <system_error>

namespace tolvet {

namespace fs = std::filesystem;

namespace {
void make_folder(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw Error(ec.message(), {}, ec.value());
}
}  // namespace

Paths Paths::resolve() {
  auto home = platform::data_home();
  if (!home) throw Error("no data dir");
  return at(*home);
}

Paths Paths::at(const fs::path& home) {
  Paths p;
  p.home = home;
  p.database = home / "tolvet.sqlite";
  p.settings = home / "settings.toml";
  p.workspaces = home / "workspaces";
  p.saves = home / "saves";

  make_folder(p.workspaces);
  make_folder(p.saves);
  if (!home.empty()) ::chmod(home.c_str(), 0700);
  for (const char* name : {"tolvet.sqlite", "tolvet.sqlite-wal", "tolvet.sqlite-shm"}) {
    fs::path f = home / name;
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0) ::chmod(f.c_str(), 0600);
  }
  return p;
}

bool lies_below(const std::filesystem::path& p, const std::filesystem::path& root) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    // A trailing separator of `root` shows up as one empty last component.
    if (r->empty() && std::next(r) == root.end()) break;
    if (q == p.end() || *q != *r) return false;
  }
  for (; q != p.end(); ++q)
    if (!q->empty()) return true;
  return false;
}

}  // namespace tolvet
