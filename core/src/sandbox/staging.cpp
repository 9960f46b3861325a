#include "sandbox/staging.hpp"

#include "sandbox/precheck.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool in_any(const fs::path& p, const std::vector<fs::path>& v) {
  return std::any_of(v.begin(), v.end(), [&](const fs::path& f) { return within(p, f); });
}

}  // namespace

Staging::Staging(std::vector<fs::path>& writable, const std::vector<fs::path>& shown, const std::vector<fs::path>& homes) {
  std::vector<fs::path> folders;
  for (const fs::path& w : writable) {
    std::error_code ec;
    if (fs::is_directory(w, ec)) folders.push_back(w);
  }
  std::erase_if(writable, [&](const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec)) || !in_any(file, homes)) return false;
    const fs::path folder = file.parent_path();
    if (in_any(folder, folders) || in_any(folder, shown)) return false;
    auto at = std::find_if(folders_.begin(), folders_.end(), [&](const auto& f) { return f.second == folder; });
    if (at == folders_.end()) {
      std::string name = (fs::temp_directory_path(ec) / "tolvet-staged-XXXXXX").native();
      if (ec || ::mkdtemp(name.data()) == nullptr) return false;
      folders_.emplace_back(name, folder);
      at = folders_.end() - 1;
    }
    const fs::path copy = at->first / file.filename();
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    files_.emplace_back(copy, file);
    return true;
  });
}

Staging::~Staging() {
  for (const auto& [staging, folder] : folders_) {
    std::error_code ec;
    fs::remove_all(staging, ec);
  }
}

void Staging::copy_back() const {
  for (const auto& [copy, real] : files_) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(copy, ec))) continue;
    if (contents(copy) == contents(real)) continue;
    // Written in place: the real file keeps its links and its owner.
    std::ofstream(real, std::ios::binary | std::ios::trunc) << contents(copy);
  }
}

}  // namespace tolvet::sandbox
