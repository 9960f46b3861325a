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
    for (const auto& [id, n] : nodes) {
      // A folder's listing that may hold a hidden name, and a rewritten file's pages, which those
      // rules may show otherwise.
      if ((S_ISDIR(n->kind) && n->dots) || (n->shown && n->shown->text)) listings.push_back(id);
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
  // Told with no lock held: the kernel may wait on a call this server is answering meanwhile.
  for (const auto& [dir, name] : entries) fuse_lowlevel_notify_inval_entry(session, dir, name.c_str(), name.size());
  for (const fuse_ino_t id : listings) fuse_lowlevel_notify_inval_inode(session, id, 0, 0);
}

}  // namespace tolvet::platform
