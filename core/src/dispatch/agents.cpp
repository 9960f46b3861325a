#include "dispatch/agents.hpp"

#include "chats/merge.hpp"
#include "village/spots.hpp"

#include <optional>
#include <string>

namespace tolvet::dispatch {

// A spot that is refused stops the request before the agent exists; a failure to place its cottage
// afterwards leaves the new agent in place.
Json arm(Tolvet& t, rpc::CreateAgent&& r) {
  const std::int64_t town = t.current_tolvet();
  if (r.place) {
    if (auto problem = construction::placement_problem(t, town, "cottage", std::nullopt, r.place->x, r.place->z))
      throw Error(*problem);
  }
  const std::int64_t id = t.create_agent(town, r.name, r.role, r.prompt.value_or(""), r.model, r.tools);
  if (r.place)
    construction::place_cottage(t, id, r.place->x, r.place->z, r.place->rot.value_or(0.0));
  else
    construction::agent_needs_placing(t, id);
  return Json{{"agent_id", id}};
}
// Without `keep` nothing is removed: the answer tells what there is to keep.
Json arm(Tolvet& t, rpc::RemoveAgent&& r) {
  if (!r.keep) return Json{{"ask", t.removal_choices(r.agent_id)}};
  t.remove_agent_keeping(r.agent_id, r.keep->notes, r.keep->files, r.keep->chats);
  return Json::object();
}
Json arm(Tolvet& t, rpc::MergePreview&& r) { return chats::merge_preview(t, r.keep_id, r.absorb_id, r.name); }
// Only the members the request carries are written, in one statement, so two changes to different
// settings of one agent never undo each other. An empty `effort` clears it.
Json arm(Tolvet& t, rpc::UpdateAgent&& r) {
  AgentChanges c;
  c.role = std::move(r.role);
  c.prompt = std::move(r.prompt);
  c.model = std::move(r.model);
  c.tools = std::move(r.tools);
  if (r.effort) c.effort = r.effort->empty() ? std::nullopt : std::optional<std::string>(std::move(*r.effort));
  t.db()->update_agent_fields(r.agent_id, c);
  t.emit(ev::Agents{});
  return Json::object();
}
Json arm(Tolvet& t, rpc::Library&& r) {
  const std::int64_t town = t.current_tolvet();
  return Json(t.db()->library_search(town, r.query, 100));
}
Json arm(Tolvet& t, rpc::MergeAgents&& r) { return Json(chats::merge_agents(t, r.keep_id, r.absorb_id, r.name)); }
Json arm(Tolvet& t, rpc::Notes&& r) { return Json{{"body", t.db()->notes(r.agent_id)}}; }
// Notes the human writes carry nothing read from outside: the agent's read mark is cleared.
Json arm(Tolvet& t, rpc::SetNotes&& r) {
  {
    auto db = t.db();
    db->set_notes(r.agent_id, r.body);
    db->kv_set("notes_read:" + std::to_string(r.agent_id), "");
  }
  t.emit(ev::Notes{r.agent_id});
  return Json::object();
}

}  // namespace tolvet::dispatch
