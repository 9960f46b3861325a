/*
 * Finds tunnel programs that an earlier run left behind and asks them to end. The process table is
 * first turned into text, one "pid ppid command" line per process, and the choice is then made on
 * that text alone, so it can be checked without real processes. A process is picked when its
 * parent is one that adopts orphans and its command equals one that this program starts.
 */
#include "cloud/strays.hpp"
#include "files/stream.hpp"

#include "cloud/locate.hpp"

#include <charconv>
#include <csignal>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvet::cloud {

namespace fs = std::filesystem;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view next_word(std::string_view& rest) {
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end);
  return word;
}

// The whole word must be a number that fits: "+12" gives 12, while "12a", "-5" and "4294967296"
// give nothing. The plus sign is removed by hand because `from_chars` doesn't accept it.
std::optional<std::uint32_t> read_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Line {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  // Points into the listing passed to `read_listing`, so that text must outlive the line.
  std::string_view command;
};

std::vector<Line> read_listing(std::string_view listing) {
  std::vector<Line> out;
  while (!listing.empty()) {
    auto nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing.remove_prefix(nl == std::string_view::npos ? listing.size() : nl + 1);
    std::string_view rest = line;
    auto pid = read_u32(next_word(rest));
    auto ppid = read_u32(next_word(rest));
    std::string_view command = trim_blanks(rest);
    if (!pid || !ppid || command.empty()) continue;
    out.push_back({*pid, *ppid, command});
  }
  return out;
}

// "…/systemd --user": the user's service manager.
bool user_manager(std::string_view command) {
  std::string_view rest = command;
  std::string_view program = next_word(rest);
  std::string_view arg = next_word(rest);
  const std::string_view name = "systemd";
  // "/usr/lib/systemd/systemd --user" matches, "mysystemd --user" doesn't, because a longer
  // program path must have a slash right before the name.
  bool is_systemd = program == name ||
                    (program.size() > name.size() && program.substr(program.size() - name.size()) == name &&
                     program[program.size() - name.size() - 1] == '/');
  return is_systemd && arg == "--user" && trim_blanks(rest).empty();
}

std::optional<std::string> read_small(const fs::path& p) {
  platform::InFile in(p);
  if (!in) return std::nullopt;
  std::string s;
  char buf[4096];
  // The last, shorter read sets the stream's fail state but still delivers bytes, so the count is
  // tested too; otherwise the end of the file would be lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    s.append(buf, static_cast<std::size_t>(in.gcount()));
    // The cap is tested after appending, so a huge file stops at 1052672 bytes, one buffer past 1
    // MiB.
    if (s.size() > (1u << 20)) break;
  }
  return s;
}

}  // namespace

TunnelCommands tunnel_commands(const fs::path& cloudflared, const fs::path& pid_file, const fs::path& program_folder) {
  TunnelCommands c;
  c.with_pid_file = cloudflared.string() + " tunnel --no-autoupdate --pidfile " + pid_file.string() + " run";
  c.without_pid_file = cloudflared.string() + " tunnel --no-autoupdate run";
  // The command without a pid file doesn't show whose tunnel it is, so it counts only when the
  // program lies in this program's own folder.
  c.second_counts = !program_folder.empty() && cloudflared.parent_path() == program_folder;
  return c;
}

std::vector<std::uint32_t> stray_tunnels(std::string_view listing, const TunnelCommands& commands) {
  const std::vector<Line> lines = read_listing(listing);
  // An orphan is handed to process 1 or to the user's service manager; a tunnel with any other
  // parent still has its owner and is left alone. The managers are collected in a pass of their
  // own because one may be listed after its tunnel.
  std::set<std::uint32_t> adopters{1};
  for (const Line& l : lines)
    if (user_manager(l.command)) adopters.insert(l.pid);
  std::vector<std::uint32_t> out;
  for (const Line& l : lines) {
    if (!adopters.count(l.ppid)) continue;
    if (l.command == commands.with_pid_file || (commands.second_counts && l.command == commands.without_pid_file))
      out.push_back(l.pid);
  }
  return out;
}

std::string process_listing() {
  std::string out;
  std::error_code ec;
  const uid_t me = ::getuid();
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!read_u32(name)) continue;
    struct stat st {};
    // A process can end between being listed and being read, so each failed step skips that entry
    // instead of ending the scan.
    if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != me) continue;
    auto stat = read_small(it->path() / "stat");
    auto cmdline = read_small(it->path() / "cmdline");
    if (!stat || !cmdline) continue;
    // "pid (comm) state ppid …": the name may hold blanks and parentheses, so read after the last ")".
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    // For "812 (a) b) S 1 812" the remainder is " S 1 812": the state is read and dropped, and the
    // parent is 1.
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    next_word(rest);  // state
    std::string_view ppid = next_word(rest);
    while (!cmdline->empty() && cmdline->back() == '\0') cmdline->pop_back();
    // Arguments are separated by zero bytes, and spaces make the command comparable with the texts
    // from `tunnel_commands`. Newlines are replaced as well, because one inside an argument would
    // split the entry into two lines.
    for (char& c : *cmdline)
      if (c == '\0' || c == '\n') c = ' ';
    if (cmdline->empty()) continue;
    out += name + " " + std::string(ppid) + " " + *cmdline + "\n";
  }
  return out;
}

std::size_t reap_stray_tunnels(const fs::path& cloudflared, const fs::path& pid_file) {
  auto folder = program_folder();
  // An unknown program folder is passed as an empty path, which rules out the command without a
  // pid file.
  auto strays = stray_tunnels(process_listing(), tunnel_commands(cloudflared, pid_file, folder ? *folder : fs::path()));
  // SIGTERM lets the program shut down by itself and nothing waits for that here, so the number
  // answered is of strays found, not of strays already gone.
  for (std::uint32_t pid : strays) ::kill(static_cast<pid_t>(pid), SIGTERM);
  return strays.size();
}

}  // namespace tolvet::cloud
