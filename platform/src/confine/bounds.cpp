#include "confine/bounds.hpp"
#include "files/stream.hpp"

#include "files/entries.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

namespace tolvet::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGroupPrefix = "tolvet-sandbox-";

std::string read_small(const fs::path& p) {
  InFile in(p);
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

const fs::path kCgroupRoot = "/sys/fs/cgroup";

// The controllers cgroup v2's root hands to its children; none on a v1 system.
std::string unified_controllers() { return read_small(kCgroupRoot / "cgroup.subtree_control"); }

// A v1 hierarchy of one controller, when it is there.
std::optional<fs::path> v1_hierarchy(std::string_view controller) {
  const fs::path dir = kCgroupRoot / std::string(controller);
  std::error_code ec;
  if (fs::exists(dir / "cgroup.procs", ec)) return dir;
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

std::string processes_bounded() {
  const std::string n = std::to_string(kMaxProcesses);
  return "{ ulimit -p " + n + " 2>/dev/null || ulimit -u " + n + " 2>/dev/null || { echo \"" +
         std::string(kProcessesUnbounded) + " its processes\" >&2; exit 126; }; }";
}

namespace {

// A new group under `root` named `name`, or none when this user cannot make one there.
std::optional<fs::path> new_group(const fs::path& root, const std::string& name) {
  const fs::path dir = root / name;
  std::lock_guard lock(live_mutex);
  remove_orphaned_groups(root);
  if (::mkdir(dir.c_str(), 0755) != 0) return std::nullopt;
  live.insert(name);
  return dir;
}

void drop_group(const fs::path& dir) {
  std::lock_guard lock(live_mutex);
  ::rmdir(dir.c_str());
  live.erase(dir.filename().string());
}

// Removes a finished run's group once the kernel has let its last processes go, which may come a
// moment after the run's first process was reaped; waits at most `kExitWait`, unlocked, so that
// other runs go on meanwhile. A group that outlasts it is left for the next `make`.
constexpr std::chrono::milliseconds kExitWait{2000};

void drop_when_empty(const fs::path& dir) {
  const auto until = std::chrono::steady_clock::now() + kExitWait;
  std::chrono::microseconds pause{50};
  while (::rmdir(dir.c_str()) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds{10000});
  }
  drop_group(dir);
}

}  // namespace

std::unique_ptr<RunGroup> RunGroup::make(unsigned max, std::uint64_t memory) {
  static std::atomic<unsigned> serial{0};
  const std::string name = kGroupPrefix + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
  const std::string mem = std::to_string(memory);
  std::unique_ptr<RunGroup> g(new RunGroup());
  // Keeps the group when its process list opens and `setup` succeeds; removes it otherwise.
  auto keep = [&](const fs::path& dir, auto setup) {
    Fd procs(::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (procs.get() < 0 || !setup()) {
      drop_group(dir);
      return false;
    }
    g->parts_.push_back({dir, std::move(procs)});
    return true;
  };
  const std::string unified = unified_controllers();
  const bool v2_pids = has_word(unified, "pids"), v2_memory = has_word(unified, "memory");
  if (v2_pids || v2_memory) {
    if (auto dir = new_group(kCgroupRoot, name)) {
      keep(*dir, [&] {
        if (v2_pids && !write_text(*dir / "pids.max", std::to_string(max))) return false;
        if (v2_memory) {
          if (!write_text(*dir / "memory.max", mem)) return false;
          write_text(*dir / "memory.swap.max", "0");  // absent without swap accounting
          // One process past the bound ends the whole command, not a random part of it.
          write_text(*dir / "memory.oom.group", "1");
          g->oom_counter_ = *dir / "memory.events";
        }
        g->pids_ = v2_pids;
        g->memory_ = v2_memory;
        return true;
      });
    }
  } else {
    if (auto root = v1_hierarchy("pids"))
      if (auto dir = new_group(*root, name))
        g->pids_ = keep(*dir, [&] { return write_text(*dir / "pids.max", std::to_string(max)); });
    if (auto root = v1_hierarchy("memory"))
      if (auto dir = new_group(*root, name))
        g->memory_ = keep(*dir, [&] {
          if (!write_text(*dir / "memory.limit_in_bytes", mem)) return false;
          write_text(*dir / "memory.memsw.limit_in_bytes", mem);  // absent without swap accounting
          g->oom_counter_ = *dir / "memory.oom_control";
          return true;
        });
  }
  if (g->parts_.empty()) return nullptr;
  return g;
}

RunGroup::~RunGroup() {
  for (auto& p : parts_) {
    p.procs.reset();
    drop_when_empty(p.dir);
  }
}

std::vector<int> RunGroup::procs() const {
  std::vector<int> out;
  for (const auto& p : parts_) out.push_back(p.procs.get());
  return out;
}

bool RunGroup::memory_met() const { return memory_ && oom_kills(oom_counter_) > 0; }

namespace {

std::uint64_t oom_kills_in(const std::string& text) {
  std::istringstream in(text);
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == "oom_kill") return value;
  return 0;
}

}  // namespace

std::uint64_t oom_kills(const fs::path& counter) { return counter.empty() ? 0 : oom_kills_in(read_small(counter)); }

std::uint64_t oom_kills(int fd) {
  char buf[1024];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  return n > 0 ? oom_kills_in(std::string(buf, static_cast<std::size_t>(n))) : 0;
}

// ---- systemd user scopes ----

namespace {

fs::path runtime_dir() { return fs::path("/run/user") / std::to_string(::getuid()); }

// The folder of this user's manager in the unified hierarchy, from this process's own group:
// "/user.slice/user-1000.slice/user@1000.service/app.slice/..." up to "user@1000.service".
std::optional<fs::path> user_manager_group() {
  std::istringstream in(read_small("/proc/self/cgroup"));
  std::string line;
  const std::string manager = "user@" + std::to_string(::getuid()) + ".service";
  while (std::getline(in, line)) {
    if (!line.starts_with("0::/")) continue;
    fs::path g = kCgroupRoot;
    for (const auto& part : fs::path(line.substr(4))) {
      g /= part;
      if (part == manager) return g;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> user_scope_env() {
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime_dir().native(), "PATH=/usr/bin:/bin"};
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); bus && *bus)
    env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
  return env;
}

std::string new_scope_unit() {
  static std::atomic<unsigned> serial{0};
  return kGroupPrefix + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1)) + ".scope";
}

std::vector<std::string> user_scope_prefix(const std::string& unit, unsigned max, std::uint64_t memory) {
  return {kSystemdRun,
          "--user",
          "--scope",
          "--quiet",
          "--collect",
          "--unit=" + unit,
          "--property=MemoryMax=" + std::to_string(memory),
          "--property=MemorySwapMax=0",
          "--property=TasksMax=" + std::to_string(max),
          "--"};
}

bool user_scope_available() {
  static const bool available = [] {
    if (::geteuid() == 0) return false;
    std::error_code ec;
    if (!fs::exists(kSystemdRun, ec) || !fs::exists(runtime_dir() / "systemd" / "private", ec)) return false;
    // The user manager must have the memory controller, or the scope's bound would be ignored.
    auto manager = user_manager_group();
    if (!manager || !has_word(read_small(*manager / "cgroup.subtree_control"), "memory")) return false;
    std::vector<std::string> argv = user_scope_prefix(
        std::string(kGroupPrefix) + std::to_string(::getpid()) + "-probe.scope", 16, 64ull << 20);
    argv.push_back("/bin/true");
    Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    try {
      const pid_t pid = spawn(argv, user_scope_env(), "/", null.get(), null.get(), null.get(), {});
      // A user manager that does not answer in a few seconds holds no run's scope either.
      const Fd ended(pidfd_open(pid));
      pollfd p{ended.get(), POLLIN, 0};
      int r = -1;
      while (ended.get() >= 0 && (r = ::poll(&p, 1, 5000)) < 0 && errno == EINTR) {
      }
      const bool answered = ended.get() < 0 || r > 0;
      if (!answered) ::kill(-pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return answered && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    } catch (const std::exception&) {
      return false;
    }
  }();
  return available;
}

std::optional<fs::path> scope_oom_counter(pid_t pid, const std::string& unit) {
  std::istringstream in(read_small(fs::path("/proc") / std::to_string(pid) / "cgroup"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("0::/")) continue;
    const fs::path g = line.substr(4);
    if (g.filename() != unit) return std::nullopt;
    return kCgroupRoot / g.relative_path() / "memory.events";
  }
  return std::nullopt;
}

}  // namespace tolvet::platform
