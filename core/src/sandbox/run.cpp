#include "sandbox/run.hpp"

#include "sandbox/precheck.hpp"
#include "sandbox/changed.hpp"
#include "sandbox/git_identity.hpp"
#include "sandbox/managers.hpp"
#include "sandbox/home_rules.hpp"
#include "sandbox/machinery.hpp"
#include "sandbox/refusals.hpp"
#include "sandbox/secrets.hpp"
#include "sandbox/staging.hpp"
#include "sandbox/view.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "pricing/model.hpp"
#include "base/utf8.hpp"
#include "confine/sandbox.hpp"
#include "confine/bounds.hpp"
#include "confine/sockets.hpp"
#include "desktop/data_home.hpp"
#include "served/folder.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>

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

// Adds to a command's standard error the line that names the bound it met: the control group's
// count of out-of-memory kills tells for itself; otherwise a failed command's own words tell.
void explain_bounds(Output& out, const platform::SandboxResult& res, std::uint64_t memory,
                    const std::vector<fs::path>& full) {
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
    add_line("the sandbox allows a command at most " + text::exact_size(memory) + " of memory");
  else if (memory_said)
    add_line("the sandbox allows each process of a command at most " + text::exact_size(memory) + " of memory");
  else if (says({"No space left on device"}) && !full.empty())
    // The person's own disk under a served folder, not a bound of the sandbox's.
    for (const fs::path& f : full) add_line("the disk that holds " + f.native() + " is full");
  else if (says({"No space left on device"}))
    add_line("the sandbox allows a command at most " + text::exact_size(memory) +
             " in each of /tmp, /var/tmp and /dev/shm");
}

// A secret folder of a home is not in the run at all, so a shell's write into it reads as a missing
// folder ("cannot create ~/.ssh/config: Directory nonexistent"): that too is the view's refusal.
std::vector<fs::path> secret_writes(std::string_view text) {
  // Listed only once a line names such a write: most failures hold none.
  std::optional<std::vector<fs::path>> secrets;
  std::vector<fs::path> out;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t at = line.find("cannot create /");
    if (at == std::string_view::npos || line.find(": Directory nonexistent") == std::string_view::npos) continue;
    const std::string_view rest = line.substr(at + std::string_view("cannot create ").size());
    const fs::path p = fold(fs::path(rest.substr(0, rest.rfind(": Directory nonexistent"))));
    if (!secrets) secrets = secret_paths(Homes::hidden_whole);
    if (std::any_of(secrets->begin(), secrets->end(), [&](const fs::path& s) { return within(p, fold(s)); })) out.push_back(p);
  }
  return out;
}

// Adds to a command's standard error the line that names the file size bound, when its words (or
// the shell's for a process the bound ended) say a file would have grown past it.
void explain_file_size(Output& out, std::optional<std::uint64_t> file_size) {
  if (!file_size) return;
  if (out.stderr_text.find("File too large") == std::string::npos &&
      out.stderr_text.find("File size limit exceeded") == std::string::npos && out.code != 128 + SIGXFSZ)
    return;
  if (!out.stderr_text.empty() && !out.stderr_text.ends_with('\n')) out.stderr_text += '\n';
  out.stderr_text += "the sandbox allows each file a command writes at most " + text::exact_size(*file_size) +
                     " now: the room on the disk that holds its workspace and Tolvet's data above what is kept free "
                     "for Tolvet and the computer's other programs\n";
}

// Adds to a failed command's standard error why the file system refused a write, where the run's
// view of the home folders is the reason, from the first path its words name that the view kept.
// Says whether it added one.
bool explain_refusal(Output& out, std::string_view search) {
  if (out.code == 0) return false;
  std::vector<fs::path> refused = refused_paths(out.stderr_text);
  for (fs::path& p : secret_writes(out.stderr_text)) refused.push_back(std::move(p));
  for (const fs::path& p : refused) {
    if (auto why = why_refused(p, search)) {
      if (!out.stderr_text.empty() && !out.stderr_text.ends_with('\n')) out.stderr_text += '\n';
      out.stderr_text += *why + "\n";
      return true;
    }
  }
  return false;
}

// The paths a failed command's words say are missing, folded, in order, to a bound. A path that
// follows a quote runs to the same quote (a name may hold spaces); the shell's `cd` names its path
// bare, to the end of the line.
std::vector<fs::path> said_missing(std::string_view text) {
  const auto ends = [](char c) { return c == '\'' || c == '"' || c == ':' || c == ',' || c == ' ' || c == '\t'; };
  constexpr std::size_t kMostLookedAt = 64;
  constexpr std::string_view kCd = "can't cd to ";
  std::vector<fs::path> out;
  for (std::size_t start = 0; start < text.size() && out.size() < kMostLookedAt;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::string low(line);
    for (char& c : low) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (const std::size_t cd = line.find(kCd); cd != std::string_view::npos) {
      if (const std::string_view rest = trim_end(line.substr(cd + kCd.size())); rest.starts_with('/'))
        out.push_back(fold(fs::path(rest)));
      continue;
    }
    if (low.find("no such file or directory") == std::string::npos &&
        low.find("directory nonexistent") == std::string::npos)
      continue;
    for (std::size_t i = 0; i < line.size() && out.size() < kMostLookedAt; ++i) {
      if (line[i] != '/' || (i > 0 && !ends(line[i - 1]))) continue;
      const char quote = i > 0 && (line[i - 1] == '\'' || line[i - 1] == '"') ? line[i - 1] : '\0';
      std::size_t j = i;
      if (quote != '\0' && line.find(quote, i) != std::string_view::npos) j = line.find(quote, i);
      else
        while (j < line.size() && !ends(line[j])) ++j;
      out.push_back(fold(fs::path(line.substr(i, j - i))));
      i = j;
    }
  }
  return out;
}

// The home folders, each as given and at its real place, paired with that real place.
std::vector<std::pair<fs::path, fs::path>> homes_and_places() {
  std::vector<std::pair<fs::path, fs::path>> out;
  for (const fs::path& h : platform::home_folders()) {
    std::error_code ec;
    const fs::path real = fs::canonical(h, ec);
    const fs::path place = ec ? fold(h) : real;
    out.emplace_back(fold(h), place);
    if (place != fold(h)) out.emplace_back(place, place);
  }
  return out;
}

// Adds to a command's standard error, where its words say a path is missing that the machine has
// but the run's root leaves out (not one it hides), or one in a home folder that the run hides
// (whether the machine has it or not, which is never looked at), that the sandbox kept it out (its
// first such path), and keeps that path in `out.unseen`: a refusal the human can lift, not a
// mistake of the command's. A command that ended well is read too: the program that was refused may
// be one a pipeline or an `||` let fail unseen in the exit status. `named_paths`: what its words say
// is missing (`said_missing`).
void explain_unseen(Output& out, const platform::SandboxRun& r, const std::vector<fs::path>& named_paths) {
  if (named_paths.empty()) return;
  const auto homes = homes_and_places();
  // Outside the homes: each path's nearest part the machine has. In a home: the path itself, at the
  // home's real place, no link in it followed.
  std::vector<fs::path> nearest, in_homes;
  std::vector<std::size_t> nearest_of, in_homes_of;
  for (std::size_t k = 0; k < named_paths.size(); ++k) {
    const fs::path& named = named_paths[k];
    const auto home = std::find_if(homes.begin(), homes.end(), [&](const auto& h) { return within(named, h.first); });
    if (home != homes.end()) {
      in_homes.push_back(home->second / named.lexically_relative(home->first));
      in_homes_of.push_back(k);
      continue;
    }
    fs::path at = named;
    std::error_code ec;
    while (at != at.root_path() && !fs::exists(fs::symlink_status(at, ec))) at = at.parent_path();
    if (at == at.root_path()) continue;
    nearest.push_back(at);
    nearest_of.push_back(k);
  }
  // The run's mounts are planned once for every path of each kind its words name.
  std::optional<std::size_t> first;
  if (const auto i = platform::left_out_of(r, nearest)) first = nearest_of[*i];
  if (const auto i = platform::hidden_of(r, in_homes); i && (!first || in_homes_of[*i] < *first)) first = in_homes_of[*i];
  if (!first) return;
  if (!out.stderr_text.empty() && !out.stderr_text.ends_with('\n')) out.stderr_text += '\n';
  out.stderr_text += named_paths[*first].native() + " lies " + std::string(kOutsideTheView) + "\n";
  out.unseen.push_back(named_paths[*first]);
}

// Adds to a failed confined command's standard error, where its words say a path is missing under
// its HOME, which the sandbox makes its own folder, and the first part of that path under it is
// missing too (as `~/Documents/notes.txt` meant of the home folder reads there), the home folder's
// path of that name, which a command reaches only by naming it. Nothing of the home folder is looked at.
// `named_paths`: what its words say is missing (`said_missing`).
void explain_home(Output& out, const platform::SandboxRun& r, const std::vector<fs::path>& named_paths) {
  if (out.code == 0 || !out.unseen.empty()) return;
  const auto home = std::find_if(r.env.begin(), r.env.end(), [](const auto& kv) { return kv.first == "HOME"; });
  const std::optional<fs::path> person = platform::user_home();
  if (home == r.env.end() || fs::path(home->second) != r.folder || !person) return;
  const fs::path folder = fold(r.folder);
  for (const fs::path& named : named_paths) {
    if (named == folder || !within(named, folder)) continue;
    const fs::path rel = named.lexically_relative(folder);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder / *rel.begin(), ec))) continue;
    if (!out.stderr_text.empty() && !out.stderr_text.ends_with('\n')) out.stderr_text += '\n';
    out.stderr_text += "HOME is " + folder.native() + " in the sandbox, not the home folder: the home folder's ~/" +
                       rel.native() + " is " + (fold(*person) / rel).native() +
                       ", which a command reaches only by naming it, once the human approves\n";
    return;
  }
}

// Adds to a failed command's standard error, where its words say it found no network, that it ran
// without the network it was given because this machine lets the account make none for its
// commands (`why`, the device's refusal).
void explain_no_network(Output& out, const std::string& why) {
  if (out.code == 0 || why.empty()) return;
  constexpr std::string_view kNoNetwork[] = {"resolve host", "resolve address", "name resolution",
                                             "Name or service not known", "Network is unreachable",
                                             "No address associated with hostname", "getaddrinfo", "ENOTFOUND",
                                             "EAI_AGAIN", "ENETUNREACH", "NewConnectionError"};
  if (std::none_of(std::begin(kNoNetwork), std::end(kNoNetwork),
                   [&](std::string_view m) { return out.stderr_text.find(m) != std::string::npos; }))
    return;
  if (!out.stderr_text.empty() && !out.stderr_text.ends_with('\n')) out.stderr_text += '\n';
  out.stderr_text += "this command ran without the network: this computer lets the sandbox make none for this account (" +
                     why + ")\n";
}

// The search path without the folders the run could put a program into before the shell looks
// there: those in a folder it may write or in its own temporary folders (but in a home folder kept
// there, which it sees only as `view` shows it), made or not.
std::string unfillable(std::string_view search, const std::vector<fs::path>& writable) {
  const std::vector<fs::path> homes = platform::home_folders();
  const auto in = [](const fs::path& p, const std::vector<fs::path>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return within(p, f); });
  };
  std::string out;
  bool first = true;
  for (std::size_t start = 0; start <= search.size();) {
    std::size_t end = search.find(':', start);
    if (end == std::string_view::npos) end = search.size();
    const std::string_view entry = search.substr(start, end - start);
    start = end + 1;
    const fs::path dir(entry);
    std::error_code ec;
    const fs::path at = fs::weakly_canonical(dir, ec);
    bool fillable = false;
    for (const fs::path& p : {fold(dir), ec ? fold(dir) : at})
      fillable = fillable || (dir.is_absolute() && (in(p, writable) || (in(p, temporary_folders()) && !in(p, homes))));
    if (fillable) continue;
    if (!first) out += ':';
    out += entry;
    first = false;
  }
  return out;
}

// Adds to `seen` the paths a command names outside the home folders and the temporary folders,
// which the run's root does not hold by itself (its data under /srv, /mnt, /var, a socket it
// talks to): for an approved run writable at their real places (a missing one's folder), as the
// account may write them; for a rule run read-only, and never a socket nor a folder holding one,
// which a read-only bind would still let it connect to. Never the root, a secret path, nor what is
// or holds a home folder, a temporary folder or the run's own /proc, /sys and /dev.
void show_named_outside(const std::vector<fs::path>& named, bool approved, const std::vector<fs::path>& homes,
                        View& seen) {
  std::vector<fs::path> kept = homes;
  for (const fs::path& t : temporary_folders()) kept.push_back(t);
  for (const char* own : {"/proc", "/sys", "/dev"}) kept.emplace_back(own);
  const std::vector<fs::path> secrets = secret_paths(Homes::hidden_whole);
  for (const fs::path& n : named) {
    std::error_code ec;
    const bool missing = !fs::exists(fs::symlink_status(n, ec));
    fs::path at = fs::canonical(missing ? n.parent_path() : n, ec);
    if (ec || at == at.root_path()) continue;
    if (touches(at, kept) || touches(at, secrets) || (!missing && touches(fold(n), secrets))) continue;
    if (approved) {
      if (std::find(seen.writable.begin(), seen.writable.end(), at) == seen.writable.end()) seen.writable.push_back(at);
    } else if (!platform::holds_a_socket(at)) {
      if (std::find(seen.shown.begin(), seen.shown.end(), at) == seen.shown.end()) seen.shown.push_back(at);
    }
  }
}

// The data home at its places, as given and real.
std::vector<fs::path> data_places() {
  std::vector<fs::path> out;
  const auto d = platform::data_home();
  if (!d || d->empty()) return out;
  std::error_code ec;
  out.push_back(fold(fs::absolute(*d, ec)));
  if (fs::path r = fs::weakly_canonical(out.front(), ec); !ec && r != out.front()) out.push_back(fold(r));
  return out;
}

// The folders of a home a run is given, served to it through this program's own file system, which
// decides each of its calls there as it makes it (`HomeRules`).
class Served {
 public:
  // Serves each folder of `writable` (writable) and `shown` (read-only) that lies in a home folder
  // and not in the data home (`data`), taking it out of those lists and into `served`. An ordinary
  // account's mounts are made meanwhile, and waited for at `ready`.
  void serve(std::vector<fs::path>& list, bool writable, const std::vector<fs::path>& homes,
             const std::vector<fs::path>& data, std::vector<std::pair<fs::path, fs::path>>& served) {
    std::erase_if(list, [&](const fs::path& p) {
      std::error_code ec;
      if (!fs::is_directory(fs::symlink_status(p, ec)) || in_any(p, data)) return false;
      const auto home = std::find_if(homes.begin(), homes.end(), [&](const fs::path& h) { return within(p, h); });
      if (home == homes.end()) return false;
      const auto data_dir = platform::data_home();
      if (!data_dir || data_dir->empty()) throw Error("the sandbox has no data home to serve " + p.native() + " from");
      try {
        folders_.push_back({std::make_unique<platform::ServedFolder>(
                                p, writable, std::make_shared<HomeRules>(p.lexically_relative(*home), p),
                                *data_dir / platform::kServedFolder, platform::ServedFolder::Start::later),
                            writable || must_, writable});
      } catch (const std::runtime_error& e) {
        failed(p, writable || must_, e);
        return false;
      }
      served.emplace_back(folders_.back().served->mount_point(), p);
      return true;
    });
  }

  // Waits for the mounts begun: a folder whose mount could not be made is left out of `served` and
  // said, or fails the run where it must be served. Before anything looks at a mount point.
  void ready(std::vector<std::pair<fs::path, fs::path>>& served) {
    for (auto it = folders_.begin(); it != folders_.end();) {
      try {
        it->served->ready();
        ++it;
      } catch (const std::runtime_error& e) {
        failed(it->served->folder(), it->must, e);
        const fs::path at = it->served->mount_point();
        std::erase_if(served, [&](const auto& s) { return s.first == at; });
        it = folders_.erase(it);
      }
    }
  }

  // Whether a read-only folder that cannot be served fails the run (else it is left out, and said).
  void must(bool m) { must_ = m; }
  // The folders left out, one sentence each.
  const std::vector<std::string>& unlisted() const { return unlisted_; }

  bool serves(const fs::path& folder) const {
    return std::any_of(folders_.begin(), folders_.end(), [&](const auto& f) { return f.served->folder() == folder; });
  }

  // The folders served writable, at their real places.
  std::vector<fs::path> writable() const {
    std::vector<fs::path> out;
    for (const auto& f : folders_)
      if (f.writable) out.push_back(f.served->folder());
    return out;
  }

  // The folders whose disk refused a write of the run's for want of room.
  std::vector<fs::path> out_of_room() const {
    std::vector<fs::path> out;
    for (const auto& f : folders_)
      if (f.served->out_of_room()) out.push_back(f.served->folder());
    return out;
  }

  // What the rules refused the run, one sentence each, as its exit status and standard error tell of it:
  // `changes`, the changes and links it was refused, each of which its approval opens; `looks`, the
  // entries it looked for and was not shown, where its words name one.
  struct Said {
    std::vector<std::string> changes, looks;
  };
  Said refused(int code, std::string_view err) const {
    Said out;
    const auto add = [](std::vector<std::string>& to, std::string line) {
      if (std::find(to.begin(), to.end(), line) == to.end()) to.push_back(std::move(line));
    };
    for (const auto& f : folders_)
      for (const platform::ServedRefusal& r : f.served->refusals()) {
        if (r.tried == platform::ServedRefusal::Tried::look) {
          if (err.find(r.path.filename().native()) != std::string_view::npos) add(out.looks, refusal_line(r));
          continue;
        }
        if (quiet(f.served->folder(), r, code, err)) continue;
        add(out.changes, refusal_line(r));
      }
    return out;
  }

 private:
  struct Folder {
    std::unique_ptr<platform::ServedFolder> served;
    bool must;  // a run without it fails
    bool writable;
  };

  // Whether a refused change is one git makes only where it can, and goes on without: the index
  // refreshed by `git status` and `git diff`, whose lock, refused, they leave unsaid. A command that
  // needed it fails, or names the lock ("Unable to create '.../.git/index.lock'").
  static bool quiet(const fs::path& folder, const platform::ServedRefusal& r, int code, std::string_view err) {
    return code == 0 && r.path == folder / ".git" / "index.lock" && err.find("index.lock") == std::string_view::npos;
  }

  // A folder that cannot be served fails the run where it `must` be (`CannotServe`); else it is left
  // out, and said.
  void failed(const fs::path& folder, bool must, const std::runtime_error& e) {
    if (must) throw CannotServe(e.what());
    unlisted_.push_back(folder.native() + " is not shown to this command: " + e.what());
  }

  std::vector<Folder> folders_;
  bool must_ = true;
  std::vector<std::string> unlisted_;
};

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

std::string search_path() {
  for (const auto& [k, v] : plain_env())
    if (k == "PATH") return v;
  return kPath;
}

Output run(std::string_view mode, std::string_view command, const fs::path& given_folder, bool net, bool unconfined,
           const RunOptions& options) {
  // The folder at its real place: a link to it may lie in a folder the sandbox hides.
  std::error_code ec;
  fs::path folder = fs::canonical(given_folder, ec);
  if (ec) folder = given_folder;
  platform::SandboxRun r;
  std::optional<Staging> staging;
  Served served;
  const bool guarded = !unconfined || options.by_rule;
  std::string search_path;  // the run's PATH as given
  r.argv = {"/bin/sh", "-c", std::string(command)};
  r.folder = folder;
  r.deadline = options.deadline;
  r.stop = options.stop;
  r.max_output = options.max_output;
  r.network = net;
  if (options.tun) r.tun = *options.tun;
  if (options.memory) r.memory = *options.memory;
  r.file_size = options.file_size;
  if (mode == "off") {
    r.confinement = platform::Confinement::none;
    r.env = plain_env();
  } else if (unconfined || mode != "seatbelt") {
    // The file system as it is but for the home folders, the data home and the temporary folders:
    // of those the run sees only what it needs (`view`).
    r.confinement = platform::Confinement::network;
    r.env = unconfined ? plain_env() : confined_env(folder);
    // Made for a run the human did not approve only where it names a path there: one working in a
    // folder of a home makes nothing beside it in the home.
    const bool desktop_made = (!guarded || names_the_desktop(options.named)) && make_desktop_folder();
    std::string* search = nullptr;
    std::string* home = nullptr;
    for (auto& [k, v] : r.env) {
      if (k == "PATH") search = &v;
      if (k == "HOME") home = &v;
    }
    if (search) search_path = *search;
    const std::vector<fs::path> named = unconfined ? options.named : std::vector<fs::path>{};
    const bool judged = unconfined && !desktop_made && options.judged && options.judged->folder == given_folder &&
                        options.judged->named == named && options.judged->search_path == search_path;
    View seen = judged ? options.judged->view : view(folder, named, search_path);
    // An approved run is given the new names it names alone; one the human did not approve (a rule's)
    // their folders, as its rule stands for them.
    if (!options.approved)
      for (fs::path& f : seen.folders_of_new)
        if (std::find(seen.writable.begin(), seen.writable.end(), f) == seen.writable.end())
          seen.writable.push_back(std::move(f));
    // A folder the run could fill leaves its search path; what the human approved it to install
    // into stays on it.
    if (search) {
      std::vector<fs::path> fillable = seen.writable;
      if (unconfined && options.approved) fillable.insert(fillable.end(), seen.made.begin(), seen.made.end());
      *search = unfillable(*search, fillable);
    }
    if (unconfined && options.approved) {
      std::vector<fs::path> opened = options.installs;
      if (home && fs::path(*home).is_absolute())
        for (fs::path& c : manager_caches(command, *home)) opened.push_back(std::move(c));
      for (const fs::path& o : opened) {
        fs::create_directories(o, ec);
        if (auto real = fs::canonical(o, ec); !ec) seen.writable.push_back(std::move(real));
      }
      ec.clear();
    }
    std::vector<fs::path> homes;
    for (const fs::path& h : platform::home_folders())
      if (auto real = fs::canonical(h, ec); !ec) homes.push_back(std::move(real));
    ec.clear();
    if (unconfined) show_named_outside(options.named, options.approved, homes, seen);
    // A new path of a home folder the human saw named is made by an approved run alone, at its one
    // name: its folder is never opened to it.
    staging.emplace(seen.writable, seen.shown, homes, options.approved ? seen.made : std::vector<fs::path>{},
                    options.approved ? seen.trees : std::vector<fs::path>{}, seen.named_new);
    const std::vector<fs::path> data = data_places();
    // What a run the human did not approve is given of a home it reaches through the rules alone; a
    // home folder an approved one names, it lists without the home's machinery.
    if (guarded) {
      served.serve(seen.writable, true, homes, data, r.served);
      std::vector<fs::path> folder_shown;
      if (std::find(seen.shown.begin(), seen.shown.end(), folder) != seen.shown.end()) {
        folder_shown.push_back(folder);
        std::erase(seen.shown, folder);
        served.serve(folder_shown, false, homes, data, r.served);
        for (fs::path& f : folder_shown) seen.shown.push_back(std::move(f));
      }
    }
    // A home folder it names that cannot be listed is left out, and said.
    served.must(false);
    served.serve(seen.listed, false, homes, data, r.served);
    r.staged = staging->folders();
    r.hidden = std::move(seen.hidden);
    r.writable = std::move(seen.writable);
    r.shown = std::move(seen.shown);
  } else {
    r.confinement = platform::Confinement::full;
    r.env = confined_env(folder);
    r.writable = {folder};
    std::vector<fs::path> homes;
    for (const fs::path& h : platform::home_folders()) {
      r.hidden.push_back(h);
      if (auto real = fs::canonical(h, ec); !ec) homes.push_back(std::move(real));
    }
    ec.clear();
    served.serve(r.writable, true, homes, data_places(), r.served);
    // The homes are hidden whole: what of them leads elsewhere (a key folder that is a link) is
    // hidden where it is, but they are not looked through for sockets, which lie inside them.
    for (auto& s : secret_paths(Homes::hidden_whole)) r.hidden.push_back(std::move(s));
  }
  r.hidden.insert(r.hidden.end(), options.hide.begin(), options.hide.end());
  if (r.confinement != platform::Confinement::none) {
    // What lies in a hidden home where the run is given nothing is covered by the home's own mount.
    std::vector<fs::path> given = r.writable;
    given.insert(given.end(), r.shown.begin(), r.shown.end());
    for (const auto& [from, at] : r.staged) given.push_back(at);
    for (const auto& [from, at] : r.served) given.push_back(at);
    given.push_back(folder);
    drop_covered(r.hidden, given);
    // Its temporary files go to its own /tmp where the folder's ".tmp" would be a hidden entry of a home.
    for (auto& [k, v] : r.env)
      if (k == "TMPDIR" && v == (folder / ".tmp").native() && served.serves(folder)) v = "/tmp";
    // So do its HOME, where that is the served folder, and its programs' caches.
    if (!r.served.empty()) caches_in_run(r.env, served.serves(folder) ? folder : fs::path());
  }
  // The run sees nothing of the person's git configuration: its commits get their name and address.
  if (r.confinement != platform::Confinement::none)
    for (auto& kv : git_identity_env(known_git_identity())) r.env.push_back(std::move(kv));
  // Nothing looks at a mount point before its mount is served.
  served.ready(r.served);
  platform::SandboxResult res;
  timespec started{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &started);
  try {
    res = platform::run_sandboxed(r);
  } catch (const platform::SandboxError& e) {
    throw Error(e.what(), {}, e.os_error());
  }
  if (res.stopped) throw Error("the command was stopped");
  if (res.timed_out)
    throw Error("the command ran past " + deadline_text(options.deadline) + " and was stopped");
  // What a finished command left in the files it named is theirs; a stopped one's is dropped.
  const std::vector<std::string> kept_apart = staging ? staging->copy_back() : std::vector<std::string>{};
  Output out;
  const Served::Said said_served = served.refused(res.code, res.err);
  out.refused_home = said_served.changes;
  out.stdout_text = utf8::lossy(res.out);
  out.stderr_text = utf8::lossy(res.err);
  out.code = res.code;
  out.dropped = res.out_dropped + res.err_dropped;
  if (r.confinement != platform::Confinement::none)
    explain_bounds(out, res, r.memory, served.out_of_room());
  explain_file_size(out, options.file_size);
  const bool refused = r.confinement == platform::Confinement::network && explain_refusal(out, search_path);
  if (r.confinement != platform::Confinement::none && !refused) {
    // Read once for both: explain_home adds its line only where explain_unseen added none.
    const std::vector<fs::path> missing = said_missing(out.stderr_text);
    explain_unseen(out, r, missing);
    explain_home(out, r, missing);
  }
  explain_no_network(out, res.no_network);
  if (!out.refused_home.empty() || !out.unseen.empty() || refused) out.changed = changed_since(served.writable(), started);
  // What was not put back is said first, where no clipping of a long output hides it.
  std::string said;
  for (const std::string& line : kept_apart) said += line + "\n";
  for (const std::string& line : out.refused_home) said += line + "\n";
  for (const std::string& line : said_served.looks) said += line + "\n";
  for (const std::string& line : served.unlisted()) said += line + "\n";
  out.stderr_text.insert(0, said);
  return out;
}

}  // namespace tolvet::sandbox
