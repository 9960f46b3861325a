// Temporary files that a killed copy, save or export leaves behind, and their removal.
#include "backup/backup.hpp"

#include "store/db.hpp"

#include <charconv>
#include <system_error>

namespace tolvet::backup {

namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

void remove_matching(const fs::path& dir, bool (*matches)(std::string_view)) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!matches(name)) continue;
    if (!fs::is_regular_file(it->symlink_status(ec)) || ec) continue;
    found.push_back(it->path());
  }
  for (const auto& p : found) fs::remove(p, ec);
}

bool is_export_copy(std::string_view name) {
  if (!name.starts_with(".export-")) return false;
  if (name.ends_with("-journal")) name.remove_suffix(8);
  return name.ends_with(".sqlite");
}

}  // namespace

bool is_copy_part(std::string_view name) {
  if (name.ends_with("-journal")) name.remove_suffix(8);
  auto at = name.rfind(".part-");
  return at != std::string_view::npos && at > 0 && all_digits(name.substr(at + 6));
}

void remove_leftovers(const Paths& paths) {
  remove_matching(paths.home, is_export_copy);
  remove_matching(backups_dir(paths.database), is_copy_part);
  remove_matching(paths.saves, is_copy_part);
}

void remove_export_parts(const fs::path& part) {
  // libzip writes through "<part>.XXXXXX" before it renames onto the part file.
  const std::string prefix = part.filename().string() + ".";
  std::error_code ec;
  fs::remove(part, ec);
  fs::path dir = part.has_parent_path() ? part.parent_path() : fs::path(".");
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
        fs::is_regular_file(it->symlink_status(ec)))
      found.push_back(it->path());
  }
  for (const auto& p : found) fs::remove(p, ec);
}

}  // namespace tolvet::backup
