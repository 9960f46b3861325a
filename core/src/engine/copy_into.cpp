#include "engine/copy_into.hpp"

#include "base/error.hpp"

#include <system_error>

namespace fs = std::filesystem;

namespace tolvet::merge {

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, const std::error_code& ec) {
  throw Error(what + " " + path.string(), {ec.message()}, ec.value());
}

std::int64_t copy_tree(const fs::path& src, const fs::path& dst, const fs::path& root_dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) fail("couldn't make the folder", dst, ec);
  std::int64_t copied = 0;
  fs::directory_iterator it(src, ec);
  if (ec) fail("couldn't read the folder", src, ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) fail("couldn't read the folder", src, ec);
    const fs::path from = it->path();
    const fs::path name = from.filename();
    if (name == ".tmp") continue;
    const fs::file_status st = fs::symlink_status(from, ec);
    if (ec) fail("couldn't look at", from, ec);
    const fs::path to = dst / name;
    if (fs::is_regular_file(st)) {
      std::error_code exists_ec;
      if (fs::exists(fs::symlink_status(to, exists_ec))) continue;
      fs::copy_file(from, to, fs::copy_options::none, ec);
      if (ec) fail("couldn't copy", from, ec);
      ++copied;
    } else if (fs::is_directory(st)) {
      // The destination may lie inside the source: it is never copied into itself.
      std::error_code same_ec;
      if (fs::equivalent(from, root_dst, same_ec)) continue;
      copied += copy_tree(from, to, root_dst);
    }
  }
  return copied;
}

}  // namespace

std::int64_t copy_into(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(src, ec))) return 0;
  fs::create_directories(dst, ec);
  if (ec) fail("couldn't make the folder", dst, ec);
  return copy_tree(src, dst, dst);
}

}  // namespace tolvet::merge
