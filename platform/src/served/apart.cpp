// What a kept mount forgets as it passes to a run whose rules show its entries otherwise than the
// last run's did (`ServeRules::apart`).
#include "served/state.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tolvet::platform {

void ServedFolder::State::forget_apart(const std::vector<std::vector<std::string>>& paths) {
  std::vector<std::pair<fuse_ino_t, std::string>> entries;
  std::vector<fuse_ino_t> listings;
  {
    // The names the kernel keeps as not there, which those rules may show.
    std::lock_guard g(hidden_lock);
    entries = std::move(hidden_kept);
    hidden_kept.clear();
  }
  {
    std::lock_guard g(nodes_lock);
    for (const std::shared_ptr<Node>& n : nodes) {
      const fuse_ino_t id = n->id;
      // A folder's listing that may hold a hidden name, and a rewritten file's pages, which those
      // rules may show otherwise.
      if ((S_ISDIR(n->kind) && n->dots) || (n->rare && n->rare->shown.text)) listings.push_back(id);
      if (n->parent && n->keyed && n->name.starts_with('.')) entries.emplace_back(n->parent->id, n->name);
    }
    for (const std::vector<std::string>& path : paths) {
      fuse_ino_t dir = FUSE_ROOT_ID;
      for (const std::string& name : path) {
        listings.push_back(dir);
        entries.emplace_back(dir, name);
        const auto it = by_name.find(key(dir, name));
        if (it == by_name.end() || !S_ISDIR(it->second->kind)) break;
        dir = it->second->id;
      }
    }
  }
  // Told by the notifier, as the watch's notices are, and waited for: the run about to start sees
  // what its rules show.
  std::vector<serving::Notice> told;
  told.reserve(entries.size() + listings.size());
  for (auto& [dir, name] : entries) told.push_back({dir, std::move(name)});
  for (const fuse_ino_t id : listings) told.push_back({0, {}, id, true});
  tell(std::move(told), true);
}

}  // namespace tolvet::platform
