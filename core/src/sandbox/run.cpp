#include "sandbox/run.hpp"

#include "sandbox/links.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/secrets.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "pricing/model.hpp"
#include "base/utf8.hpp"
#include "sandbox.hpp"
#include "sandbox_bounds.hpp"
#include "data_home.hpp"

#include <algorithm>
#include <cstdlib>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

namespace {

// The text without white space at its end.
std::string_view trim_end(std::string_view s) {
  std::string_view t = text::trim(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

constexpr const char* kPath = "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// The variables an unconfined command may see of the engine's own environment.
// No key agent's socket (SSH_AUTH_SOCK, GPG_AGENT_INFO) is among them.
constexpr const char* kPlain[] = {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LC_ALL", "LC_CTYPE",
                                  "LC_MESSAGES", "TZ", "TERM", "TMPDIR"};

// "300 seconds", or "250 milliseconds" for a deadline that is no whole number of seconds.
std::string deadline_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + (d.count() == 1000 ? " second" : " seconds");
  return std::to_string(d.count()) + " milliseconds";
}

// "2 GiB", "64 MiB", or a number of bytes.
std::string size_text(std::uint64_t bytes) {
  if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Adds to a command's standard error the line that names the bound it met: the control group's
// count of out-of-memory kills tells for itself; otherwise a failed command's own words tell.
void explain_bounds(Output& out, const platform::SandboxResult& res, std::uint64_t memory, bool private_tmp) {
  const auto says = [&](std::initializer_list<std::string_view> markers) {
    return out.code != 0 && std::any_of(markers.begin(), markers.end(), [&](std::string_view m) {
             return out.stderr_text.find(m) != std::string::npos;
           });
  };
  const auto add_line = [&](const std::string& line) {
    if (!out.stderr_text.empty() && !out.stderr_text.ends_with('\n')) out.stderr_text += '\n';
    out.stderr_text += line + "\n";
  };
  if (says({"Cannot fork", "fork: ", "Resource temporarily unavailable"}))
    add_line("the sandbox allows a command at most " + std::to_string(platform::kMaxProcesses) + " processes at once");
  const bool memory_said =
      says({"memory exhausted", "Cannot allocate memory", "MemoryError", "bad_alloc", "out of memory", "Out of memory"});
  if (res.memory_met || (memory_said && res.memory_whole))
    add_line("the sandbox allows a command at most " + size_text(memory) + " of memory");
  else if (memory_said)
    add_line("the sandbox allows each process of a command at most " + size_text(memory) + " of memory");
  else if (private_tmp && says({"No space left on device"}))
    add_line("the sandbox allows a command at most " + size_text(memory) + " in each of /tmp, /var/tmp and /dev/shm");
}

// Adds to a failed command's standard error why the file system refused it, where the sandbox's
// own rule is the reason: something new at the top of the home folder.
void explain_home(Output& out, std::string_view command, const fs::path& folder) {
  if (out.code == 0 || out.stderr_text.find("Read-only file system") == std::string::npos) return;
  const std::vector<std::string> tops = new_at_home_top(command, folder);
  if (tops.empty()) return;
  if (!out.stderr_text.empty() && !out.stderr_text.ends_with('\n')) out.stderr_text += '\n';
  out.stderr_text += tops.front() +
                     " was not made: the top of the home folder is closed to commands, but the folders already there "
                     "stay open\n";
}

// The paths of `named` that the shield's read-only hidden entries would otherwise keep from the
// command: each at its real place, a missing one's folder in its place, never one in a secret
// path, a start file or the top of the home folder, nor one that holds any of them. A secret path
// or start file is taken where it is or would be made, so that a missing one is not made through a
// folder opened above it.
std::vector<fs::path> opened(const std::vector<fs::path>& named, const HomeShield& shield) {
  auto real_of = [](const fs::path& p) -> std::optional<fs::path> {
    std::error_code ec;
    fs::path r = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return r;
  };
  // Where a path is or would be: its existing part followed to its real place, and as it reads.
  auto places_of = [](const std::vector<fs::path>& v) {
    std::vector<fs::path> out;
    for (const fs::path& p : v) {
      out.push_back(fold(p));
      std::error_code ec;
      if (fs::path r = fs::weakly_canonical(p, ec); !ec) out.push_back(fold(r));
    }
    return out;
  };
  const std::vector<fs::path> hidden = places_of(shield.hidden), sealed = places_of(shield.sealed);
  std::vector<fs::path> start_given, dots;
  for (const fs::path& p : shield.read_only) {
    const bool is_start = std::any_of(kStartHomePaths.begin(), kStartHomePaths.end(), [&](std::string_view s) {
      return p.native().ends_with("/" + std::string(s));
    });
    if (is_start) {
      start_given.push_back(p);
    } else if (auto r = real_of(p)) {
      dots.push_back(*r);
    }
  }
  const std::vector<fs::path> start = places_of(start_given);
  std::vector<fs::path> out;
  for (const fs::path& n : named) {
    std::error_code ec;
    std::optional<fs::path> at = real_of(n);
    if (!at && !fs::exists(fs::symlink_status(n, ec))) at = real_of(n.parent_path());
    if (!at) continue;
    auto touches = [&](const std::vector<fs::path>& v) {
      return std::any_of(v.begin(), v.end(), [&](const fs::path& p) { return within(*at, p) || within(p, *at); });
    };
    const bool in_dot = std::any_of(dots.begin(), dots.end(), [&](const fs::path& d) { return within(*at, d); });
    const bool top = std::find(sealed.begin(), sealed.end(), *at) != sealed.end();
    if (in_dot && !top && !touches(hidden) && !touches(start) &&
        std::find(out.begin(), out.end(), *at) == out.end())
      out.push_back(*at);
  }
  return out;
}

}  // namespace

std::string Output::render() const {
  std::string out = "exit " + std::to_string(code);
  if (!text::trim(stdout_text).empty()) out += "\n" + model::clip(trim_end(stdout_text), 4000);
  if (!text::trim(stderr_text).empty()) out += "\n[stderr]\n" + model::clip(trim_end(stderr_text), 1500);
  return out;
}

std::vector<std::pair<std::string, std::string>> confined_env(const fs::path& folder) {
  return {{"PATH", kPath}, {"HOME", folder.native()}, {"TMPDIR", (folder / ".tmp").native()}, {"LANG", "en_US.UTF-8"}};
}

std::vector<std::pair<std::string, std::string>> plain_env() {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : kPlain)
    if (const char* v = std::getenv(name)) env.emplace_back(name, v);
  bool has_path = false;
  for (const auto& [k, v] : env) has_path = has_path || k == "PATH";
  if (!has_path) env.emplace_back("PATH", kPath);
  return env;
}

Output run(std::string_view mode, std::string_view command, const fs::path& given_folder, bool net, bool unconfined,
           const RunOptions& options) {
  // The folder at its real place: a link to it may lie in a folder the sandbox hides.
  std::error_code ec;
  fs::path folder = fs::canonical(given_folder, ec);
  if (ec) folder = given_folder;
  platform::SandboxRun r;
  r.argv = {"/bin/sh", "-c", std::string(command)};
  r.folder = folder;
  r.deadline = options.deadline;
  r.stop = options.stop;
  r.max_output = options.max_output;
  r.network = net;
  if (options.memory) r.memory = *options.memory;
  if (mode == "off") {
    r.confinement = platform::Confinement::none;
    r.env = plain_env();
  } else if (unconfined || mode != "seatbelt") {
    // The file system as it is, but for the home folder's shield; the working folder stays
    // reachable when it lies in the data home, as a workspace does.
    r.confinement = platform::Confinement::network;
    r.env = unconfined ? plain_env() : confined_env(folder);
    HomeShield shield = home_shield();
    if (unconfined) r.writable = opened(options.named, shield);
    // A hidden entry the command names itself is opened rather than kept read-only.
    std::erase_if(shield.read_only, [&](const fs::path& p) {
      std::error_code real_ec;
      const fs::path real = fs::canonical(p, real_ec);
      return !real_ec && std::find(r.writable.begin(), r.writable.end(), real) != r.writable.end();
    });
    r.hidden = std::move(shield.hidden);
    r.read_only = std::move(shield.read_only);
    r.sealed = std::move(shield.sealed);
    if (auto d = platform::data_home()) {
      const fs::path real_data = fs::weakly_canonical(fs::absolute(*d, ec), ec);
      if (!ec && within(folder, real_data)) r.writable.push_back(folder);
    }
  } else {
    r.confinement = platform::Confinement::full;
    r.env = confined_env(folder);
    r.writable = {folder};
    for (const fs::path& h : platform::home_folders()) r.hidden.push_back(h);
    // The homes are hidden whole: what of them leads elsewhere (a key folder that is a link) is
    // hidden where it is, but they are not looked through for sockets, which lie inside them.
    for (auto& s : secret_paths(Homes::hidden_whole)) r.hidden.push_back(std::move(s));
  }
  r.hidden.insert(r.hidden.end(), options.hide.begin(), options.hide.end());
  platform::SandboxResult res;
  try {
    res = platform::run_sandboxed(r);
  } catch (const platform::SandboxError& e) {
    throw Error(e.what(), {}, e.os_error());
  }
  if (res.stopped) throw Error("the command was stopped");
  if (res.timed_out)
    throw Error("the command ran past " + deadline_text(options.deadline) + " and was stopped");
  Output out;
  out.stdout_text = utf8::lossy(res.out);
  out.stderr_text = utf8::lossy(res.err);
  out.code = res.code;
  out.dropped = res.out_dropped + res.err_dropped;
  if (r.confinement != platform::Confinement::none)
    explain_bounds(out, res, r.memory, r.confinement == platform::Confinement::full);
  if (r.confinement == platform::Confinement::network) explain_home(out, command, folder);
  return out;
}

}  // namespace tolvet::sandbox
