/*
 * Finds what a command wrote by walking a folder for regular files with a recent enough change
 * time, then words the result as one line. The walk fills a `Written` with totals and a short list
 * of the largest files, and the text is made from that alone.
 */
#include "tools/disk_left.hpp"

#include "base/disk.hpp"
#include "base/utf8.hpp"

#include <algorithm>

namespace tolvet::tools {

namespace fs = std::filesystem;

Written written_since(const fs::path& folder, fs::file_time_type since, std::size_t most, std::size_t visit) {
  Written w;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  std::size_t seen = 0;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Counts every entry, folders included: with `visit` at 2, a third entry sets `cut`, while a
    // folder of exactly two does not.
    if (++seen > visit) {
      w.cut = true;
      break;
    }
    std::error_code e;
    const fs::file_status st = it->symlink_status(e);
    if (e || !fs::is_regular_file(st)) continue;
    const auto changed = it->last_write_time(e);
    if (e || changed < since) continue;
    const std::uint64_t size = it->file_size(e);
    if (e) continue;
    ++w.files;
    w.bytes += size;
    w.largest.emplace_back(it->path().lexically_relative(folder), size);
    // The list never holds more than `most` + 1 entries here, so sorting each time stays cheap.
    // With `most` at 3, adding 115 to 120, 119, 110 drops 110.
    std::stable_sort(w.largest.begin(), w.largest.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (w.largest.size() > most) w.largest.pop_back();
  }
  return w;
}

std::string written_text(const Written& w) {
  if (w.files == 0) return {};
  std::string out = "what it wrote is still there: " + std::string(w.cut ? "at least " : "") + std::to_string(w.files) +
                    (w.files == 1 ? " file, " : " files, ") + disk::size_text(w.bytes) + (w.files == 1 ? "" : " in all");
  if (w.largest.empty()) return out;
  out += w.files == 1 ? ": " : ", the largest ";
  for (std::size_t i = 0; i < w.largest.size(); ++i) {
    if (i > 0) out += i + 1 == w.largest.size() ? " and " : ", ";
    out += utf8::lossy(w.largest[i].first.string());
    // A single file's size is already the total given above, so it is not repeated.
    if (w.files > 1) out += " (" + disk::size_text(w.largest[i].second) + ")";
  }
  return out;
}

}  // namespace tolvet::tools
