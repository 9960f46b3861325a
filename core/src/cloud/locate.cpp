/*
 * Finds a cloudflared program that passes the ownership and permission checks, and works out a
 * name for this computer. Both searches go through candidates in a fixed order and take the first
 * that fits.
 */
#include "cloud/locate.hpp"
#include "files/stream.hpp"

#include "base/text.hpp"

#include <cstdlib>
#include <sstream>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvet::cloud {

namespace fs = std::filesystem;

bool trusted_program(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return false;
  // A file of mode 0755 owned by root passes; the same file with mode 0775 fails the last test
  // because its group may write to it.
  if (st.st_uid != 0 && st.st_uid != ::getuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<fs::path> program_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> cloudflared() {
  std::vector<fs::path> candidates;
  if (auto dir = program_folder()) candidates.push_back(*dir / "cloudflared");
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      auto colon = rest.find(':');
      // Without a further colon `substr` takes the whole remainder, so the last entry is handled
      // before the loop ends. "/a::b:/c" yields the folders "/a" and "/c".
      std::string_view entry = rest.substr(0, colon);
      if (!entry.empty() && entry.front() == '/') candidates.push_back(fs::path(entry) / "cloudflared");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  candidates.emplace_back("/opt/homebrew/bin/cloudflared");
  candidates.emplace_back("/usr/local/bin/cloudflared");
  for (const auto& c : candidates)
    if (trusted_program(c)) return c;
  return std::nullopt;
}

std::string pretty_hostname(std::string_view info) {
  std::string found;
  std::istringstream lines{std::string(info)};
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view l = text::trim(line);
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (l.substr(0, key.size()) != key) continue;
    std::string_view v = l.substr(key.size());
    std::string out;
    // Shell-style: quotes removed, a backslash keeps the next character.
    char quote = 0;
    // The value "Dev \"A\"" with its outer quotes becomes Dev "A". Inside single quotes a
    // backslash is an ordinary character, as it is at the very end of the value.
    for (std::size_t i = 0; i < v.size(); ++i) {
      char c = v[i];
      if (c == '\\' && i + 1 < v.size() && quote != '\'') {
        out.push_back(v[++i]);
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else {
        out.push_back(c);
      }
    }
    // A later assignment replaces an earlier one, as it would in a shell.
    found = out;
  }
  return std::string(text::trim(found));
}

std::string computer_name() {
  platform::InFile in("/etc/machine-info");
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string pretty = pretty_hostname(ss.str());
    if (!pretty.empty()) return pretty;
  }
  char host[256] = {};
  // One byte is held back so that the zeroed array stays terminated even if the system cuts a long
  // name short without ending it.
  if (::gethostname(host, sizeof host - 1) == 0) {
    std::string name(text::trim(host));
    if (!name.empty()) return name;
  }
  return "tolvet";
}

}  // namespace tolvet::cloud
