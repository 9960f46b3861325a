#pragma once

// The home folders a run is given, served to it (for `run`'s use alone).

#include "sandbox/home_rules.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/run.hpp"

#include "desktop/data_home.hpp"
#include "served/folder.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvet::sandbox {

namespace fs = std::filesystem;

// The folders of a home a run is given, served to it through this program's own file system, which
// decides each of its calls there as it makes it (`HomeRules`).
class Served {
 public:
  // Serves each folder of `writable` (writable) and `shown` (read-only) that lies in a home folder
  // and not in the data home (`data`), taking it out of those lists and into `served`. An ordinary
  // account's mounts are made meanwhile, and waited for at `ready`.
  // With `approval`, what the person's approval adds to each folder's rules.
  void serve(std::vector<fs::path>& list, bool writable, const std::vector<fs::path>& homes,
             const std::vector<fs::path>& data, std::vector<std::pair<fs::path, fs::path>>& served,
             const std::function<std::optional<Approval>(const fs::path&)>& approval = {}) {
    std::erase_if(list, [&](const fs::path& p) {
      std::error_code ec;
      if (!fs::is_directory(fs::symlink_status(p, ec)) || in_any(p, data)) return false;
      const auto home = std::find_if(homes.begin(), homes.end(), [&](const fs::path& h) { return within(p, h); });
      if (home == homes.end()) return false;
      const auto data_dir = platform::data_home();
      if (!data_dir || data_dir->empty()) throw Error("the sandbox has no data home to serve " + p.native() + " from");
      try {
        auto rules = std::make_shared<HomeRules>(p.lexically_relative(*home), p, approval ? approval(p) : std::nullopt);
        folders_.push_back({std::make_unique<platform::ServedFolder>(p, writable, rules, *data_dir / platform::kServedFolder,
                                                                     platform::ServedFolder::Start::later),
                            rules, writable || must_, writable, static_cast<bool>(approval)});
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

  // What others changed in the folders while a watcher of the run's watched them.
  std::vector<fs::path> unheard() const {
    std::vector<fs::path> out;
    for (const auto& f : folders_)
      for (fs::path& p : f.served->unheard()) out.push_back(std::move(p));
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
  // entries it looked for and was not shown, whatever its words say, and the tracked entries its git
  // read the index without (which it takes as unchanged), at most `kMostLooksSaid`.
  struct Said {
    std::vector<std::string> changes, looks;
  };
  Said refused(int code, std::string_view err) const {
    Said out;
    const auto add = [](std::vector<std::string>& to, std::string line) {
      if (std::find(to.begin(), to.end(), line) == to.end()) to.push_back(std::move(line));
    };
    const auto look = [&](const fs::path& path) {
      if (out.looks.size() < kMostLooksSaid)
        add(out.looks, refusal_line({path, platform::Reach::absent, platform::ServedRefusal::Tried::look}));
    };
    for (const auto& f : folders_) {
      for (const platform::ServedRefusal& r : f.served->refusals()) {
        if (r.tried == platform::ServedRefusal::Tried::look) {
          look(r.path);
          continue;
        }
        if (quiet(f.served->folder(), r, code, err)) continue;
        add(out.changes, refusal_line(r, f.approved));
      }
      if (f.rules->index_marked())
        for (const std::string& tracked : f.rules->unseen_tracked()) look(f.served->folder() / tracked);
    }
    return out;
  }

 private:
  // The most lines that say what the run looked for and was not shown.
  static constexpr std::size_t kMostLooksSaid = 8;

  struct Folder {
    std::unique_ptr<platform::ServedFolder> served;
    std::shared_ptr<const HomeRules> rules;
    bool must;  // a run without it fails
    bool writable;
    bool approved;  // served to a run the person approved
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

}  // namespace tolvet::sandbox
