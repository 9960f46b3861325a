#include "sandbox/explain.hpp"

#include "sandbox/named_paths.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/refusals.hpp"
#include "sandbox/secrets.hpp"

#include "base/text.hpp"
#include "desktop/data_home.hpp"

#include <algorithm>
#include <csignal>
#include <initializer_list>
#include <utility>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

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
      if (const std::string_view rest = text::trim_end(line.substr(cd + kCd.size())); rest.starts_with('/'))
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

// The pages of such a mapping in the run are the served folder's own, never the ones the person's
// programs share through the disk: it is refused rather than let part from them.
std::vector<std::string> shared_map_lines(const std::vector<fs::path>& refused) {
  std::vector<std::string> out;
  const std::vector<fs::path> homes = platform::home_folders();
  for (const fs::path& p : refused) {
    fs::path shown = p;
    if (!homes.empty()) {
      std::error_code ec;
      for (const fs::path& at : {fold(homes.front()), fs::weakly_canonical(homes.front(), ec)})
        if (!at.empty() && within(p, at) && p != at) {
          shown = "~" / p.lexically_relative(at);
          break;
        }
    }
    out.push_back(shown_path(shown) +
                  ": a shared mapping of a file in an allowed folder is not kept in step with your own programs: it "
                  "works on a file in the agent's workspace, and a SQLite database here works in its default journal "
                  "mode, not WAL");
  }
  return out;
}

void explain_unheard(Output& out, const std::vector<std::filesystem::path>& changed) {
  if (changed.empty()) return;
  std::string named;
  for (const fs::path& p : changed) named += (named.empty() ? "" : ", ") + p.native();
  if (!out.stderr_text.empty() && !out.stderr_text.ends_with('\n')) out.stderr_text += '\n';
  out.stderr_text += "a watcher in this command (inotify, fs.watch) is not told of changes made outside it to the "
                     "folders the sandbox serves it; changed meanwhile: " + named + "\n";
}

}  // namespace tolvet::sandbox
