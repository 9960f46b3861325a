#include "base/ui_dir.hpp"

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace tolvet {

fs::path default_ui_dir() {
  if (const char* v = std::getenv("TOLVET_UI_DIR")) return fs::path(v);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    fs::path dir = exe.parent_path() / ".." / "share" / "tolvet" / "ui";
    if (fs::is_regular_file(dir / "index.html", ec)) {
      fs::path canonical = fs::canonical(dir, ec);
      return ec ? dir : canonical;
    }
  }
  return fs::path(TOLVET_SOURCE_ROOT) / "ui" / "dist";
}

}  // namespace tolvet
