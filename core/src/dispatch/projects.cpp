/*
 * Passes each project request to the chats layer and shapes what comes back as JSON. Nothing here
 * catches an error or emits an event, so a failure in that layer reaches the caller as thrown.
 */
#include "dispatch/projects.hpp"

#include "chats/context.hpp"
#include "chats/projects.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::Projects&&) {
  Json out = Json::array();
  // `out` starts as an array, so having no projects answers [] and not null.
  for (auto& [id, name] : chats::projects(t)) out.push_back({{"id", id}, {"name", std::move(name)}});
  return out;
}

Json arm(Tolvet& t, rpc::CreateProject&& r) { return {{"id", chats::create_project(t, r.name)}}; }

Json arm(Tolvet& t, rpc::ProjectConversations&& r) { return Json(chats::project_conversations(t, r.project_id)); }

Json arm(Tolvet& t, rpc::ShareContext&& r) {
  std::vector<chats::ShareItem> items;
  items.reserve(r.items.size());
  for (auto& item : r.items) items.push_back(chats::ShareItem{std::move(item.kind), item.id});
  return Json(chats::share_context(t, r.from_project, r.to_project, items, r.mode));
}

Json arm(Tolvet& t, rpc::ContextShares&& r) { return Json(chats::context_shares(t, r.project_id)); }

Json arm(Tolvet& t, rpc::RevokeContextShare&& r) { return Json(chats::revoke_context_share(t, r.id)); }

}  // namespace tolvet::dispatch
