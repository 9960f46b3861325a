/*
 * Both functions turn an allowed folder into its real path and pass that to the platform's served
 * mounts, one to prepare, one to keep or let go. Preparing first rules out the data home and
 * anything outside a home. Neither reports a failure.
 */
#include "sandbox/prepare.hpp"

#include "desktop/data_home.hpp"
#include "sandbox/home_rules.hpp"
#include "sandbox/precheck.hpp"
#include "served/folder.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

void prepare_allowed(const fs::path& folder) {
  std::error_code ec;
  // At its real place, as a run there serves it.
  const fs::path at = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(fs::symlink_status(at, ec))) return;
  const auto data = platform::data_home();
  if (!data || data->empty()) return;
  // `at` has its links resolved, so the data home is compared in its resolved form too.
  std::vector<fs::path> data_places{fold(fs::absolute(*data, ec))};
  if (fs::path r = fs::weakly_canonical(data_places.front(), ec); !ec) data_places.push_back(fold(r));
  if (in_any(at, data_places)) return;
  std::optional<fs::path> home;
  for (const fs::path& h : platform::home_folders())
    if (fs::path real = fs::canonical(h, ec); !ec && within(at, real)) {
      home = std::move(real);
      break;
    }
  if (!home) return;
  // For home /home/ann and folder /home/ann/src this is "src"; for the home itself, ".".
  const fs::path part = at.lexically_relative(*home);
  platform::prepare_served(
      at, true, [part, at] { return std::make_shared<HomeRules>(part, at, std::nullopt); },
      *data / platform::kServedFolder);
}

void allowed_folder_kept(const fs::path& folder, bool stands) {
  std::error_code ec;
  // At its real place, as a run there serves it.
  fs::path at = fs::canonical(folder, ec);
  // A folder already deleted has no canonical path; the given one still lets its mounts go.
  if (ec) at = folder;
  platform::keep_served(at, stands);
}

}  // namespace tolvet::sandbox
