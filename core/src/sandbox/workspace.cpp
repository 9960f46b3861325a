#include "sandbox/workspace.hpp"

#include "base/error.hpp"

#include <string>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

std::filesystem::path workspace(const fs::path& root, std::int64_t tolvet_id, std::string_view slug) {
  // Slugs come from the database, which a restored archive may have filled: one that could name
  // another folder is refused.
  if (slug.empty() || slug.find('/') != std::string_view::npos || slug.find('\0') != std::string_view::npos)
    throw Error("that cottage has no usable name");
  fs::path ws = root / (std::to_string(tolvet_id) + "-" + std::string(slug));
  std::error_code ec;
  fs::create_directories(ws / ".tmp", ec);
  if (ec) throw Error(ec.message(), {}, ec.value());
  fs::path canon = fs::canonical(ws, ec);
  if (ec) throw Error(ec.message(), {}, ec.value());
  return canon;
}

}  // namespace tolvet::sandbox
