#include "sandbox/run.hpp"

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
constexpr const char* kPlain[] = {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LC_ALL", "LC_CTYPE",
                                  "LC_MESSAGES", "TZ", "TERM", "TMPDIR", "SSH_AUTH_SOCK"};

// "300 seconds", or "250 milliseconds" for a deadline that is no whole number of seconds.
std::string deadline_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + (d.count() == 1000 ? " second" : " seconds");
  return std::to_string(d.count()) + " milliseconds";
}

// What a failed command's standard error says when the sandbox's bounds refused it a process or
// memory, and the line that then tells why.
struct BoundSign {
  std::vector<std::string_view> markers;
  std::string line;
};
const std::vector<BoundSign>& bound_signs() {
  static const std::vector<BoundSign> signs = {
      {{"Cannot fork", "fork: ", "Resource temporarily unavailable"},
       "the sandbox allows a command at most " + std::to_string(platform::kMaxProcesses) + " processes at once"},
      {{"memory exhausted", "Cannot allocate memory", "MemoryError", "bad_alloc", "out of memory", "Out of memory"},
       "the sandbox allows each process of a command at most " + std::to_string(platform::kMaxMemory >> 30) +
           " GiB of memory"},
  };
  return signs;
}

// Adds to a failed command's standard error the bound it seems to have met.
void explain_bounds(Output& out) {
  if (out.code == 0) return;
  for (const BoundSign& sign : bound_signs()) {
    const bool met = std::any_of(sign.markers.begin(), sign.markers.end(), [&](std::string_view m) {
      return out.stderr_text.find(m) != std::string::npos;
    });
    if (!met) continue;
    if (!out.stderr_text.empty() && !out.stderr_text.ends_with('\n')) out.stderr_text += '\n';
    out.stderr_text += sign.line + "\n";
  }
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

Output run(std::string_view mode, std::string_view command, const fs::path& folder, bool net, bool unconfined,
           const RunOptions& options) {
  platform::SandboxRun r;
  r.argv = {"/bin/sh", "-c", std::string(command)};
  r.folder = folder;
  r.deadline = options.deadline;
  r.stop = options.stop;
  r.max_output = options.max_output;
  r.network = net;
  if (mode == "off") {
    r.confinement = platform::Confinement::none;
    r.env = plain_env();
  } else if (unconfined) {
    // The file system as it is, but for the secret folders; the working folder stays reachable
    // when it lies in the data home, as a workspace does.
    r.confinement = platform::Confinement::network;
    r.env = plain_env();
    r.hidden = secret_folders();
    if (auto d = platform::data_home(); d && d->is_absolute()) {
      std::error_code e1, e2;
      const fs::path real_folder = fs::weakly_canonical(folder, e1), real_data = fs::weakly_canonical(*d, e2);
      if (!e1 && !e2 && within(real_folder, real_data)) r.writable = {folder};
    }
  } else if (mode == "seatbelt") {
    r.confinement = platform::Confinement::full;
    r.env = confined_env(folder);
    r.writable = {folder};
    for (const fs::path& h : platform::home_folders()) r.hidden.push_back(h);
    if (auto d = platform::data_home(); d && d->is_absolute()) r.hidden.push_back(*d);
    r.hidden.insert(r.hidden.end(), options.hide.begin(), options.hide.end());
  } else {
    r.confinement = platform::Confinement::network;
    r.env = confined_env(folder);
  }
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
  if (r.confinement != platform::Confinement::none) explain_bounds(out);
  return out;
}

}  // namespace tolvet::sandbox
