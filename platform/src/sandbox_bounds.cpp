#include "sandbox_bounds.hpp"

#include "entries.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

namespace tolvet::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGroupPrefix = "tolvet-sandbox-";

std::string read_small(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool has_word(const std::string& text, std::string_view word) {
  std::istringstream in(text);
  std::string w;
  while (in >> w)
    if (w == word) return true;
  return false;
}

// The folder under which a pids group can be made: the unified hierarchy's root when it hands the
// pids controller to its children, else the v1 pids hierarchy.
std::optional<fs::path> pids_hierarchy() {
  const fs::path unified = "/sys/fs/cgroup";
  if (has_word(read_small(unified / "cgroup.subtree_control"), "pids")) return unified;
  const fs::path v1 = unified / "pids";
  std::error_code ec;
  if (fs::exists(v1 / "pids.max", ec) || fs::exists(v1 / "cgroup.procs", ec)) return v1;
  return std::nullopt;
}

// The groups of this program's runs in progress, by name.
std::mutex live_mutex;
std::set<std::string> live;

// The groups of programs that have ended and of this program's finished runs
// ("tolvet-sandbox-<pid>-<n>"); a group that still holds processes refuses to go. Another living
// program's groups are its own to remove. Called with `live_mutex` held.
void remove_orphaned_groups(const fs::path& root) {
  const auto orphaned = [](const fs::directory_entry& e) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kGroupPrefix)) return false;
    const std::string rest = name.substr(std::string_view(kGroupPrefix).size());
    const auto dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") != dash) return false;
    const pid_t owner = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    return owner == ::getpid() ? !live.contains(name) : (::kill(owner, 0) != 0 && errno == ESRCH);
  };
  for (const auto& p : entries(root, orphaned)) ::rmdir(p.c_str());
}

bool write_text(const fs::path& p, const std::string& text) {
  Fd fd(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace

std::vector<std::string> bounded(const std::vector<std::string>& argv) {
  std::vector<std::string> out = {kPrlimit, "--nproc=" + std::to_string(kMaxProcesses),
                                  "--data=" + std::to_string(kMaxMemory), "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::unique_ptr<PidsGroup> PidsGroup::make(unsigned max) {
  auto root = pids_hierarchy();
  if (!root) return nullptr;
  static std::atomic<unsigned> serial{0};
  const std::string name = kGroupPrefix + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
  const fs::path dir = *root / name;
  {
    std::lock_guard lock(live_mutex);
    remove_orphaned_groups(*root);
    if (::mkdir(dir.c_str(), 0755) != 0) return nullptr;
    live.insert(name);
  }
  Fd procs(::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  if (procs.get() < 0 || !write_text(dir / "pids.max", std::to_string(max))) {
    std::lock_guard lock(live_mutex);
    ::rmdir(dir.c_str());
    live.erase(name);
    return nullptr;
  }
  return std::unique_ptr<PidsGroup>(new PidsGroup(dir, std::move(procs)));
}

PidsGroup::~PidsGroup() {
  procs_.reset();
  std::lock_guard lock(live_mutex);
  // The run's last processes may still be on their way out: then the next `make` removes it.
  ::rmdir(dir_.c_str());
  live.erase(dir_.filename().string());
}

}  // namespace tolvet::platform
