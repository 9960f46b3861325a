/*
 * Lists the files under a folder, newest first, as JSON with relative path and size. The walk
 * keeps its own stack of folders instead of recursing, gathers the entries, and only then sorts
 * and cuts them to the limit. What can't be read is passed over, so one bad folder doesn't spoil
 * the listing.
 */
#include "dispatch/listing.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

namespace tolvet::dispatch {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMostExamined = 20000;

// Applies to files and folders alike; a skipped folder is never entered, so its contents don't use
// up the budget.
bool skipped(const std::string& name) {
  return name.starts_with('.') || name == "venv" || name == "target" || name == "__pycache__" ||
         name == "node_modules";
}

struct Entry {
  fs::file_time_type modified;
  std::string path;
  std::uintmax_t size = 0;
};

}  // namespace

Json workspace_files(const fs::path& root, std::size_t limit) {
  std::vector<Entry> found;
  std::vector<fs::path> folders{root};
  std::size_t examined = 0;
  bool full = false;
  while (!folders.empty() && !full) {
    fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      // Skipped entries count too. The 20001st entry ends the whole walk, and the result is then
      // the newest of what was seen so far.
      if (++examined > kMostExamined) {
        full = true;
        break;
      }
      const fs::path p = it->path();
      const std::string name = utf8::lossy(p.filename().string());
      if (skipped(name)) continue;
      std::error_code sec;
      // Doesn't follow links: a symbolic link is neither a regular file nor a directory here, so
      // the walk can't leave the root or go round in a loop through one.
      fs::file_status st = fs::symlink_status(p, sec);
      if (sec) continue;
      if (fs::is_regular_file(st)) {
        fs::path rel = p.lexically_relative(root);
        if (rel.empty() || *rel.begin() == "..") continue;
        std::error_code tec, zec;
        fs::file_time_type modified = fs::last_write_time(p, tec);
        // A file without a readable time is dated 1970, which puts it behind recently changed
        // ones.
        if (tec) modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
        std::uintmax_t size = fs::file_size(p, zec);
        if (zec) size = 0;
        found.push_back({modified, utf8::lossy(rel.generic_string()), size});
      } else if (fs::is_directory(st)) {
        folders.push_back(p);
      }
    }
  }
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    // Equal times are ordered by path, so the same files give the same list each time.
    return a.path < b.path;
  });
  if (found.size() > limit) found.resize(limit);
  Json out = Json::array();
  for (const Entry& e : found) out.push_back({{"path", e.path}, {"size", e.size}});
  return out;
}

}  // namespace tolvet::dispatch
