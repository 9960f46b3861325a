#include "sandbox/run.hpp"

#include "sandbox/precheck.hpp"
#include "sandbox/prepare.hpp"
#include "sandbox/changed.hpp"
#include "sandbox/explain.hpp"
#include "sandbox/git_identity.hpp"
#include "sandbox/managers.hpp"
#include "sandbox/person_shell.hpp"
#include "sandbox/home_rules.hpp"
#include "sandbox/machinery.hpp"
#include "sandbox/refusals.hpp"
#include "sandbox/repository_card.hpp"
#include "sandbox/run_served.hpp"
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
#include <functional>
#include <cstdlib>
#include <memory>
#include <optional>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

namespace {

// "300 seconds", or "250 milliseconds" for a deadline that is no whole number of seconds.
std::string deadline_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + (d.count() == 1000 ? " second" : " seconds");
  return std::to_string(d.count()) + " milliseconds";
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

}  // namespace

std::string Output::render() const {
  std::string out = "exit " + std::to_string(code);
  if (!text::trim(stdout_text).empty()) out += "\n" + model::clip(text::trim_end(stdout_text), 4000);
  if (!text::trim(stderr_text).empty()) out += "\n[stderr]\n" + model::clip(text::trim_end(stderr_text), 1500);
  return out;
}

namespace {

// One command's run, step by step: what it is given of the machine (by its confinement), the run
// itself, and what its result says beside the command's own words.
class OneRun {
 public:
  OneRun(std::string_view command, const fs::path& given_folder, bool net, bool unconfined, const RunOptions& options)
      : command_(command), given_folder_(given_folder), unconfined_(unconfined), options_(options),
        guarded_(!unconfined || options.by_rule) {
    // The folder at its real place: a link to it may lie in a folder the sandbox hides.
    std::error_code ec;
    folder_ = fs::canonical(given_folder, ec);
    if (ec) folder_ = given_folder;
    r_.argv = {"/bin/sh", "-c", std::string(command)};
    r_.folder = folder_;
    r_.deadline = options.deadline;
    r_.stop = options.stop;
    r_.max_output = options.max_output;
    r_.network = net;
    if (options.tun) r_.tun = *options.tun;
    if (options.memory) r_.memory = *options.memory;
    r_.file_size = options.file_size;
  }

  Output run(std::string_view mode) {
    // The mounts of its folders a rule allows stay for the next runs there while the rules stand.
    for (const fs::path& a : options_.allowed) allowed_folder_kept(a, true);
    if (mode == "off") {
      r_.confinement = platform::Confinement::none;
      r_.env = plain_env();
    } else if (unconfined_ || mode != "seatbelt") {
      give_view();
    } else {
      give_folder_alone();
    }
    r_.hidden.insert(r_.hidden.end(), options_.hide.begin(), options_.hide.end());
    if (r_.confinement != platform::Confinement::none) settle_what_is_given();
    return result_of(start());
  }

 private:
  // The file system as it is but for the home folders, the data home and the temporary folders: of
  // those the run sees only what it needs (`view`).
  void give_view() {
    r_.confinement = platform::Confinement::network;
    r_.env = unconfined_ ? plain_env() : confined_env(folder_);
    // Made for a run the human did not approve only where it names a path there: one working in a
    // folder of a home makes nothing beside it in the home.
    const bool desktop_made = (!guarded_ || names_the_desktop(options_.named)) && make_desktop_folder();
    std::string* search = nullptr;
    std::string* home = nullptr;
    for (auto& [k, v] : r_.env) {
      if (k == "PATH") search = &v;
      if (k == "HOME") home = &v;
    }
    if (search) search_path_ = *search;
    std::vector<fs::path> named = unconfined_ ? options_.named : std::vector<fs::path>{};
    if (unconfined_ && options_.approved) named.insert(named.end(), options_.seen.begin(), options_.seen.end());
    const bool judged = unconfined_ && !desktop_made && options_.judged && options_.judged->folder == given_folder_ &&
                        options_.judged->named == named && options_.judged->search_path == search_path_;
    View seen = judged ? options_.judged->view : view(folder_, named, search_path_);
    // An approved run is given the new names it names alone; one the human did not approve (a rule's)
    // their folders, as its rule stands for them.
    if (!options_.approved)
      for (fs::path& f : seen.folders_of_new)
        if (std::find(seen.writable.begin(), seen.writable.end(), f) == seen.writable.end())
          seen.writable.push_back(std::move(f));
    // A folder the run could fill leaves its search path; what the human approved it to install
    // into stays on it.
    if (search) {
      std::vector<fs::path> fillable = seen.writable;
      if (unconfined_ && options_.approved) fillable.insert(fillable.end(), seen.made.begin(), seen.made.end());
      *search = unfillable(*search, fillable);
    }
    std::error_code ec;
    std::vector<fs::path> homes;
    for (const fs::path& h : platform::home_folders())
      if (auto real = fs::canonical(h, ec); !ec) homes.push_back(std::move(real));
    if (unconfined_) show_named_outside(named, options_.approved, homes, seen);
    if (unconfined_ && options_.approved) {
      only_looked_at(seen);
      no_programs_unsaid(seen);
      open_installs(seen, home);
    }
    // A new path of a home folder the human saw named is made by an approved run alone, at its one
    // name: its folder is never opened to it.
    staging_.emplace(seen.writable, seen.shown, homes, options_.approved ? seen.made : std::vector<fs::path>{},
                     options_.approved ? seen.trees : std::vector<fs::path>{}, seen.named_new);
    serve_homes(seen, homes);
    r_.staged = staging_->folders();
    r_.hidden = std::move(seen.hidden);
    r_.writable = std::move(seen.writable);
    r_.shown = std::move(seen.shown);
  }

  // What an approved run is shown only to see (`RunOptions::seen`), it sees read-only, and it makes
  // nothing there: the card said it sees it, not that it changes it.
  void only_looked_at(View& seen) const {
    if (options_.seen.empty()) return;
    std::vector<fs::path> looked;
    for (const fs::path& p : options_.seen) {
      std::error_code ec;
      const fs::path at = fs::weakly_canonical(p, ec);
      looked.push_back(fold(p));
      if (!ec) looked.push_back(at);
    }
    // A path both named and looked at is the named one's.
    for (const fs::path& n : options_.named) std::erase(looked, fold(n));
    const auto only_seen = [&](const fs::path& p) { return in_any(p, looked); };
    for (const fs::path& w : seen.writable)
      if (only_seen(w) && std::find(seen.shown.begin(), seen.shown.end(), w) == seen.shown.end()) seen.shown.push_back(w);
    std::erase_if(seen.writable, only_seen);
    std::erase_if(seen.made, only_seen);
    std::erase_if(seen.trees, only_seen);
  }

  // No folder the person's shells look for programs in is written or made by an approved run unless
  // its card said it puts programs there: what it put there would run in place of the person's own.
  void no_programs_unsaid(View& seen) const {
    std::vector<fs::path> searched = person_search_folders(search_path_);
    for (fs::path& f : person_search_folders(search_path()))
      if (std::find(searched.begin(), searched.end(), f) == searched.end()) searched.push_back(std::move(f));
    std::erase_if(searched, [&](const fs::path& f) { return in_any(f, options_.programs); });
    // What is, holds or lies in one it sees read-only: it could make or fill the program folder there.
    const auto program_folder = [&](const fs::path& p) { return touches(p, searched); };
    for (const fs::path& w : seen.writable)
      if (program_folder(w) && std::find(seen.shown.begin(), seen.shown.end(), w) == seen.shown.end())
        seen.shown.push_back(w);
    std::erase_if(seen.writable, program_folder);
    std::erase_if(seen.made, program_folder);
    std::erase_if(seen.trees, program_folder);
  }

  // An approved run writes the folders its petition said it installs into and its package
  // managers' caches, each made first where missing.
  void open_installs(View& seen, const std::string* home) {
    std::error_code ec;
    std::vector<fs::path> opened = options_.installs;
    if (home && fs::path(*home).is_absolute())
      for (fs::path& c : manager_caches(command_, *home)) opened.push_back(std::move(c));
    for (const fs::path& o : opened) {
      fs::create_directories(o, ec);
      if (auto real = fs::canonical(o, ec); !ec) seen.writable.push_back(std::move(real));
    }
  }

  // What a run the human did not approve is given of a home it reaches through the rules alone; a
  // home folder an approved one names, it lists without the home's machinery.
  void serve_homes(View& seen, const std::vector<fs::path>& homes) {
    const std::vector<fs::path> data = data_places();
    if (!guarded_ && !options_.allowed.empty()) {
      // An approved run's folders in a folder the person allowed are served as the agent's own
      // runs there are, with what its card named added.
      std::vector<fs::path> allowed;
      for (const fs::path& a : options_.allowed) {
        std::error_code ec;
        allowed.push_back(fold(a));
        if (fs::path r = fs::canonical(a, ec); !ec) allowed.push_back(std::move(r));
      }
      std::vector<fs::path> in_allowed;
      std::erase_if(seen.writable, [&](const fs::path& p) {
        if (!in_any(p, allowed)) return false;
        in_allowed.push_back(p);
        return true;
      });
      const auto approval = [this](const fs::path& p) { return approval_in(p); };
      const std::size_t before = r_.served.size();
      served_.serve(in_allowed, true, homes, data, r_.served, approval);
      for (fs::path& p : in_allowed) seen.writable.push_back(std::move(p));
      // The repository its card named is the person's own folder, bound as it is over the served
      // one where its command is given the real settings: nothing of the agent's is there, and git
      // writes its objects at the disk's pace. Else it is served, its settings and reflogs as the
      // agent's runs read them, so that the hooks it runs read no login.
      if (options_.repository && needs_real_settings(command_))
        for (std::size_t i = before; i < r_.served.size(); ++i) {
          const fs::path repository = r_.served[i].second / ".git";
          std::error_code ec;
          if (fs::is_directory(fs::symlink_status(repository, ec))) seen.writable.push_back(repository);
        }
      // Its folder where it sees it read-only, the same way.
      if (std::find(seen.shown.begin(), seen.shown.end(), folder_) != seen.shown.end() && in_any(folder_, allowed)) {
        std::vector<fs::path> folder_shown{folder_};
        std::erase(seen.shown, folder_);
        served_.serve(folder_shown, false, homes, data, r_.served, approval);
        for (fs::path& f : folder_shown) seen.shown.push_back(std::move(f));
      }
    }
    if (guarded_) {
      served_.serve(seen.writable, true, homes, data, r_.served);
      std::vector<fs::path> folder_shown;
      if (std::find(seen.shown.begin(), seen.shown.end(), folder_) != seen.shown.end()) {
        folder_shown.push_back(folder_);
        std::erase(seen.shown, folder_);
        served_.serve(folder_shown, false, homes, data, r_.served);
        for (fs::path& f : folder_shown) seen.shown.push_back(std::move(f));
      }
    }
    // A home folder it names that cannot be listed is left out, and said.
    served_.must(false);
    served_.serve(seen.listed, false, homes, data, r_.served);
  }

  // What the person's approval adds to the rules of the served folder `p`: the paths its card named
  // there (never a secret path), and the repository where the card said the command writes it.
  std::optional<Approval> approval_in(const fs::path& p) const {
    Approval a;
    a.repository = options_.repository;
    a.settings = a.repository && needs_real_settings(command_);
    const std::vector<fs::path> secrets = secret_paths(Homes::hidden_whole);
    for (const fs::path& n : options_.named) {
      std::error_code ec;
      const fs::path at = fs::weakly_canonical(n, ec);
      for (const fs::path& q : {fold(n), ec ? fold(n) : at}) {
        if (q == p || !within(q, p) || touches(q, secrets)) continue;
        a.named.push_back(q.lexically_relative(p));
        break;
      }
    }
    return a;
  }

  // A confined run: its folder, writable, and of the homes nothing else.
  void give_folder_alone() {
    r_.confinement = platform::Confinement::full;
    r_.env = confined_env(folder_);
    r_.writable = {folder_};
    std::error_code ec;
    std::vector<fs::path> homes;
    for (const fs::path& h : platform::home_folders()) {
      r_.hidden.push_back(h);
      if (auto real = fs::canonical(h, ec); !ec) homes.push_back(std::move(real));
    }
    const std::vector<fs::path> data = data_places();
    // The person's toolchains, read-only, but one that is, holds or lies in its folder or the data
    // home; on its search path, no folder it could put a program in first.
    for (const fs::path& t : person_toolchains())
      if (!touches(t, {folder_}) && !touches(t, data)) r_.shown.push_back(t);
    for (auto& [k, v] : r_.env)
      if (k == "PATH") search_path_ = v = unfillable(v, r_.writable);
    served_.serve(r_.writable, true, homes, data, r_.served);
    // The homes are hidden whole: what of them leads elsewhere (a key folder that is a link) is
    // hidden where it is, but they are not looked through for sockets, which lie inside them.
    for (auto& s : secret_paths(Homes::hidden_whole)) r_.hidden.push_back(std::move(s));
  }

  // The hidden paths the run's given folders cover, its temporary folders and caches, and git's
  // identity.
  void settle_what_is_given() {
    // What lies in a hidden home where the run is given nothing is covered by the home's own mount.
    std::vector<fs::path> given = r_.writable;
    given.insert(given.end(), r_.shown.begin(), r_.shown.end());
    for (const auto& [from, at] : r_.staged) given.push_back(at);
    for (const auto& [from, at] : r_.served) given.push_back(at);
    given.push_back(folder_);
    drop_covered(r_.hidden, given);
    // Its temporary files go to its own /tmp where the folder's ".tmp" would be a hidden entry of a home.
    for (auto& [k, v] : r_.env)
      if (k == "TMPDIR" && v == (folder_ / ".tmp").native() && served_.serves(folder_)) v = "/tmp";
    // So do its HOME, where that is the served folder, and its programs' caches.
    if (!r_.served.empty()) caches_in_run(r_.env, served_.serves(folder_) ? folder_ : fs::path());
    // The run sees nothing of the person's git configuration: its commits get their name and address.
    for (auto& kv : git_identity_env(known_git_identity())) r_.env.push_back(std::move(kv));
  }

  // Runs the command to its end; a stopped or timed-out one throws.
  platform::SandboxResult start() {
    // Nothing looks at a mount point before its mount is served.
    served_.ready(r_.served);
    platform::SandboxResult res;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &started_);
    try {
      res = platform::run_sandboxed(r_);
    } catch (const platform::SandboxError& e) {
      throw Error(e.what(), {}, e.os_error());
    }
    if (res.stopped) throw Error("the command was stopped");
    if (res.timed_out)
      throw Error("the command ran past " + deadline_text(options_.deadline) + " and was stopped");
    return res;
  }

  // The finished command's result: its words, and beside them what it was refused and why, and
  // what of its writes was not put back.
  Output result_of(const platform::SandboxResult& res) {
    // What a finished command left in the files it named is theirs; a stopped one's is dropped.
    const std::vector<std::string> kept_apart = staging_ ? staging_->copy_back() : std::vector<std::string>{};
    Output out;
    const Served::Said said_served = served_.refused(res.code, res.err);
    out.refused_home = said_served.changes;
    out.stdout_text = utf8::lossy(res.out);
    out.stderr_text = utf8::lossy(res.err);
    out.code = res.code;
    out.dropped = res.out_dropped + res.err_dropped;
    if (r_.confinement != platform::Confinement::none)
      explain_bounds(out, res, r_.memory, served_.out_of_room());
    explain_file_size(out, options_.file_size);
    const bool refused = r_.confinement == platform::Confinement::network && explain_refusal(out, search_path_);
    if (r_.confinement != platform::Confinement::none && !refused) {
      // Read once for both: explain_home adds its line only where explain_unseen added none.
      const std::vector<fs::path> missing = said_missing(out.stderr_text);
      explain_unseen(out, r_, missing);
      explain_home(out, r_, missing);
    }
    explain_no_network(out, res.no_network);
    explain_unheard(out, served_.unheard());
    if (!out.refused_home.empty() || !out.unseen.empty() || refused)
      out.changed = changed_since(served_.writable(), started_);
    // What was not put back is said first, where no clipping of a long output hides it.
    std::string said;
    for (const std::string& line : kept_apart) said += line + "\n";
    for (const std::string& line : out.refused_home) said += line + "\n";
    for (const std::string& line : shared_map_lines(res.shared_maps)) said += line + "\n";
    for (const std::string& line : said_served.looks) said += line + "\n";
    for (const std::string& line : served_.unlisted()) said += line + "\n";
    out.stderr_text.insert(0, said);
    return out;
  }

  std::string_view command_;
  const fs::path& given_folder_;
  fs::path folder_;
  const bool unconfined_;
  const RunOptions& options_;
  const bool guarded_;
  platform::SandboxRun r_;
  std::optional<Staging> staging_;
  Served served_;
  std::string search_path_;  // the run's PATH as given
  timespec started_{};
};

}  // namespace

Output run(std::string_view mode, std::string_view command, const fs::path& given_folder, bool net, bool unconfined,
           const RunOptions& options) {
  return OneRun(command, given_folder, net, unconfined, options).run(mode);
}

}  // namespace tolvet::sandbox
