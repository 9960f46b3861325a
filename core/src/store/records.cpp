/*
 * Turns statement rows into records, and records into JSON. Each record's members are set by one
 * template over the JSON type, so the `Json` and `OJson` overloads cannot drift apart. The readers
 * in `db` go the other way, taking columns by name from the statement's current row, so a query
 * must supply the names they ask for. Agent states go through one table in both directions,
 * between value and name.
 */
#include "store/records.hpp"

#include "store/db.hpp"
#include "store/row.hpp"
#include "base/decode.hpp"

#include <array>

namespace tolvet {

namespace {

// Adds the members to the object it is given without clearing it. The `to_json` overloads empty
// the target first, while `write_members` keeps what the caller already put there, apart from
// members of the same name.
template <typename J>
void agent_members(J& j, const AgentRow& r) {
  j["id"] = r.id;
  j["tolvet_id"] = r.tolvet_id;
  j["slug"] = r.slug;
  j["role"] = r.role;
  j["prompt"] = r.prompt;
  j["model"] = r.model;
  j["temperature"] = json::opt<J>(r.temperature);
  j["effort"] = json::opt<J>(r.effort);
  // Set to an array before the loop, so an agent without tools gives [] rather than null, and
  // writing into the same object twice does not double the list. `merged` below works the same
  // way.
  j["tools"] = J::array();
  for (const auto& t : r.tools) j["tools"].push_back(t);
  j["plot"] = r.plot;
  j["is_mayor"] = r.is_mayor;
  j["created_at"] = r.created_at;
  j["removed_at"] = json::opt<J>(r.removed_at);
  j["merged"] = J::array();
  for (const auto& m : r.merged) j["merged"].push_back(m);
}

template <typename J>
J tolvet_json(const TolvetRow& r) {
  J j = J::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["x"] = r.x;
  j["z"] = r.z;
  j["created_at"] = r.created_at;
  j["seed"] = r.seed;
  return j;
}

template <typename J>
J petition_json(const Petition& r) {
  J j = J::object();
  j["id"] = r.id;
  j["tolvet_id"] = r.tolvet_id;
  j["agent_id"] = json::opt<J>(r.agent_id);
  j["agent"] = json::opt<J>(r.agent);
  j["kind"] = r.kind;
  j["ask"] = r.ask;
  // Converted as a JSON value, so the detail nests as structure and not as quoted text.
  j["detail"] = J(r.detail);
  j["status"] = r.status;
  j["reply"] = json::opt<J>(r.reply);
  j["created_at"] = r.created_at;
  j["resolved_at"] = json::opt<J>(r.resolved_at);
  return j;
}

template <typename J>
J session_json(const SessionRow& r) {
  J j = J::object();
  j["id"] = r.id;
  j["agent_id"] = r.agent_id;
  j["started_at"] = r.started_at;
  j["ended_at"] = json::opt<J>(r.ended_at);
  j["title"] = r.title;
  j["count"] = r.count;
  return j;
}

template <typename J>
J note_json(const LibraryNote& r) {
  J j = J::object();
  j["id"] = r.id;
  j["tolvet_id"] = r.tolvet_id;
  j["title"] = r.title;
  j["body"] = r.body;
  j["tags"] = r.tags;
  j["author"] = r.author;
  j["created_at"] = r.created_at;
  return j;
}

template <typename J>
J call_json(const CallInfo& r) {
  J j = J::object();
  j["agent"] = r.agent;
  j["model"] = r.model;
  j["tokens"] = r.tokens;
  j["cost"] = r.cost;
  j["ms"] = r.ms;
  j["at"] = r.at;
  return j;
}

template <typename J>
J spend_json(const AgentSpend& r) {
  J j = J::object();
  j["calls"] = r.calls;
  j["tokens"] = r.tokens;
  j["cost"] = r.cost;
  return j;
}

struct StateText {
  std::string_view name;
  std::string_view label;
};
// The position of a row is the numeric value of its state: `name` and `label` index by value, and
// `from_name` casts the index back. "working" at index 2 is thus value 2. Rows must keep the order
// of `AgentState::Value`, and a new state needs a row here as well.
constexpr std::array<StateText, 5> kStates{{
    {"at_rest", "At rest"},
    {"thinking", "Thinking"},
    {"working", "Working"},
    {"waiting_on_you", "Waiting on you"},
    {"halted", "Halted (budget)"},
}};

}  // namespace

std::string_view AgentState::name() const { return kStates.at(value).name; }
std::string_view AgentState::label() const { return kStates.at(value).label; }

// Matches the exact name, case included; a label such as "At rest" is refused.
AgentState AgentState::from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStates.size(); ++i)
    if (kStates[i].name == name) return AgentState(static_cast<Value>(i));
  // These names repeat those of `kStates` by hand, so a change there must be made here too.
  throw decode::unknown_variant(name, {"at_rest", "thinking", "working", "waiting_on_you", "halted"});
}

void to_json(Json& j, const AgentRow& r) {
  j = Json::object();
  agent_members(j, r);
}
void to_json(OJson& j, const AgentRow& r) {
  j = OJson::object();
  agent_members(j, r);
}
void write_members(Json& into, const AgentRow& r) { agent_members(into, r); }
void write_members(OJson& into, const AgentRow& r) { agent_members(into, r); }

void to_json(Json& j, const TolvetRow& r) { j = tolvet_json<Json>(r); }
void to_json(OJson& j, const TolvetRow& r) { j = tolvet_json<OJson>(r); }
void to_json(Json& j, const Petition& r) { j = petition_json<Json>(r); }
void to_json(OJson& j, const Petition& r) { j = petition_json<OJson>(r); }
void to_json(Json& j, const SessionRow& r) { j = session_json<Json>(r); }
void to_json(OJson& j, const SessionRow& r) { j = session_json<OJson>(r); }
void to_json(Json& j, const LibraryNote& r) { j = note_json<Json>(r); }
void to_json(OJson& j, const LibraryNote& r) { j = note_json<OJson>(r); }
void to_json(Json& j, const CallInfo& r) { j = call_json<Json>(r); }
void to_json(OJson& j, const CallInfo& r) { j = call_json<OJson>(r); }
void to_json(Json& j, const AgentSpend& r) { j = spend_json<Json>(r); }
void to_json(OJson& j, const AgentSpend& r) { j = spend_json<OJson>(r); }
void to_json(Json& j, const AgentState& s) { j = std::string(s.name()); }
void to_json(OJson& j, const AgentState& s) { j = std::string(s.name()); }
// Without an overload for the bare enum, the JSON library would write its number, 1 instead of
// "thinking".
void to_json(Json& j, AgentState::Value s) { j = std::string(AgentState(s).name()); }
void to_json(OJson& j, AgentState::Value s) { j = std::string(AgentState(s).name()); }

void from_json(const Json& j, AgentState& s) {
  // Checked first, so a wrong type is reported as a decode error instead of the library's own. `s`
  // is assigned only after the lookup succeeds, so a failure leaves it as it was.
  if (!j.is_string()) throw decode::invalid_type(j, "variant identifier");
  s = AgentState::from_name(j.get_ref<const std::string&>());
}

namespace db {

// Reads a JSON array of strings leniently: text that does not parse, or is not an array, gives an
// empty list. One element of another type discards the whole list, so ["a", 1] gives nothing
// rather than "a".
std::vector<std::string> string_list(std::string_view text) {
  auto v = json::try_parse(text);
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The statement must stand on a row. Only `merged` tolerates an unreadable column; an error from
// reading one of the others reaches the caller.
AgentRow agent_from(const Stmt& stmt) {
  Row row(stmt);
  AgentRow a;
  std::string tools = row.text("tools");
  a.id = row.int64("id");
  a.tolvet_id = row.int64("tolvet_id");
  a.slug = row.text("slug");
  a.role = row.text("role");
  a.prompt = row.text("prompt");
  a.model = row.text("model");
  a.temperature = row.opt_real("temperature");
  a.effort = row.opt_text("effort");
  a.tools = string_list(tools);
  a.plot = row.int64("plot");
  a.is_mayor = row.flag("is_mayor");
  a.created_at = row.text("created_at");
  a.removed_at = row.opt_text("removed_at");
  try {
    a.merged = string_list(row.text("merged"));
  } catch (const Error&) {
    a.merged.clear();  // an unreadable merged list (NULL, a number, no column) reads as empty
  }
  return a;
}

Petition petition_from(const Stmt& stmt) {
  Row row(stmt);
  Petition p;
  std::string detail = row.text("detail");
  p.id = row.int64("id");
  p.tolvet_id = row.int64("tolvet_id");
  p.agent_id = row.opt_int64("agent_id");
  // `slug` is not a petition's own column but comes from the join with agents, so a query on
  // petitions alone does not supply it.
  p.agent = row.opt_text("slug");
  p.kind = row.text("kind");
  p.ask = row.text("ask");
  // Detail text that does not parse becomes JSON null, so one bad detail does not make a whole
  // list of petitions fail.
  p.detail = json::try_parse(detail).value_or(Json(nullptr));
  p.status = row.text("status");
  p.reply = row.opt_text("reply");
  p.created_at = row.text("created_at");
  p.resolved_at = row.opt_text("resolved_at");
  return p;
}

LibraryNote note_from(const Stmt& stmt) {
  Row row(stmt);
  LibraryNote n;
  n.id = row.int64("id");
  n.tolvet_id = row.int64("tolvet_id");
  n.title = row.text("title");
  n.body = row.text("body");
  // Kept as one plain text, unlike an agent's tools, which are parsed into a list.
  n.tags = row.text("tags");
  n.author = row.text("author");
  n.created_at = row.text("created_at");
  return n;
}

}  // namespace db
}  // namespace tolvet
