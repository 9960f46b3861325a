#include "sandbox/secrets.hpp"

#include "data_home.hpp"
#include "sandbox/precheck.hpp"

#include <unistd.h>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

std::vector<fs::path> secret_folders() {
  std::vector<fs::path> out;
  for (const fs::path& h : platform::home_folders())
    for (std::string_view s : kSecretHomeFolders) out.push_back(h / fs::path(s));
  if (auto d = platform::data_home(); d && d->is_absolute()) out.push_back(fold(*d));
  out.push_back(fs::path("/run/user") / std::to_string(::getuid()));
  return out;
}

}  // namespace tolvet::sandbox
