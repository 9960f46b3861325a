/*
 * Turns engine events into JSON and estimates the memory each one holds. `event_ordered` has
 * `Writer` fill an ordered object, `event_text` dumps that object, and `event_json` parses the
 * dumped text, so both outward forms come from one set of member assignments. `event_bytes` takes
 * a separate path through `Carried`, and the event channel in `EngineState` is built with it
 * beside its byte limit. A new event type has to be added to `Writer` and to the name table in
 * `event_type`, and to `Carried` when it owns text or lists.
 */
#include "engine/events.hpp"

namespace tolvet {

// An empty `folder` is left out altogether, while `output`, `code` and `note` are written even
// when they hold nothing, so a reader must allow for both.
void to_json(OJson& j, const TermLine& l) {
  j = OJson::object();
  j["id"] = l.id;
  j["at"] = l.at;
  j["agent_id"] = l.agent_id;
  j["slug"] = l.slug;
  j["by"] = l.by;
  j["command"] = l.command;
  if (!l.folder.empty()) j["folder"] = l.folder;
  j["output"] = json::opt<OJson>(l.output);
  j["code"] = json::opt<OJson>(l.code);
  j["note"] = json::opt<OJson>(l.note);
}

// Built from the ordered form's text, so a member added there appears here as well.
void to_json(Json& j, const TermLine& l) {
  OJson o;
  to_json(o, l);
  // Command output may be any bytes (`cat photo.jpg`): invalid UTF-8 is replaced, as in events.
  j = Json::parse(json::dump(o));
}

namespace {

// Has no catch-all overload, so an alternative added to `Event` doesn't compile until it is
// written here. Each overload sets "type" first because members are written out in the order they
// are assigned.
struct Writer {
  OJson& j;
  void operator()(const ev::AgentStateChanged& e) {
    j["type"] = "agent_state";
    j["agent_id"] = e.agent_id;
    j["state"] = std::string(e.state.name());
    j["label"] = std::string(e.state.label());
    j["activity"] = e.activity;
    j["task_id"] = json::opt<OJson>(e.task_id);
  }
  void operator()(const ev::Stream& e) {
    j["type"] = "stream";
    j["agent_id"] = e.agent_id;
    j["session_id"] = e.session_id;
    j["text"] = e.text;
  }
  void operator()(const ev::StreamEnd& e) {
    j["type"] = "stream_end";
    j["agent_id"] = e.agent_id;
    j["session_id"] = e.session_id;
  }
  void operator()(const ev::Chat& e) {
    j["type"] = "chat";
    j["agent_id"] = e.agent_id;
    j["session_id"] = e.session_id;
    j["items"] = e.items;
  }
  void operator()(const ev::Ribbon& e) {
    j["type"] = "ribbon";
    j["from"] = e.from;
    j["to"] = e.to;
    j["kind"] = e.kind;
  }
  void operator()(const ev::Spend& e) {
    j["type"] = "spend";
    j["agent_id"] = e.agent_id;
    j["spend"] = e.spend;
    j["today"] = e.today;
    j["budget"] = e.budget;
    j["call"] = e.call;
  }
  void operator()(const ev::Petitions& e) {
    j["type"] = "petitions";
    j["open"] = e.open;
  }
  void operator()(const ev::Agents&) { j["type"] = "agents"; }
  void operator()(const ev::Library& e) {
    j["type"] = "library";
    j["tolvet_id"] = e.tolvet_id;
  }
  void operator()(const ev::Notes& e) {
    j["type"] = "notes";
    j["agent_id"] = e.agent_id;
  }
  void operator()(const ev::Run& e) {
    j["type"] = "run";
    j["busy"] = e.busy;
    j["stopped"] = e.stopped;
    j["halted"] = e.halted;
  }
  void operator()(const ev::Budget& e) {
    j["type"] = "budget";
    j["today"] = e.today;
    j["budget"] = e.budget;
    j["halted"] = e.halted;
  }
  void operator()(const ev::Roads&) { j["type"] = "roads"; }
  void operator()(const ev::Session& e) {
    j["type"] = "session";
    j["agent_id"] = e.agent_id;
  }
  void operator()(const ev::Settings&) { j["type"] = "settings"; }
  void operator()(const ev::Reloaded&) { j["type"] = "reloaded"; }
  void operator()(const ev::Devices&) { j["type"] = "devices"; }
  void operator()(const ev::Notice& e) {
    j["type"] = "notice";
    j["text"] = e.text;
  }
  void operator()(const ev::Terminal& e) {
    j["type"] = "terminal";
    // Uses the ordered `to_json` for `TermLine` above.
    j["line"] = e.line;
  }
};

// Counts one `Json` node for every value, plus the characters of strings and keys. For {"a":"xyz"}
// that is two nodes, 1 byte of key and 3 of text. Numbers, booleans and null add only their node.
std::size_t json_bytes(const Json& j) {
  std::size_t n = sizeof(Json);
  if (j.is_string()) {
    n += j.get_ref<const std::string&>().size();
  } else if (j.is_object()) {
    for (const auto& [key, value] : j.items()) n += key.size() + json_bytes(value);
  } else if (j.is_array()) {
    for (const Json& item : j) n += json_bytes(item);
  }
  return n;
}

std::size_t text_bytes(const std::optional<std::string>& s) { return s ? s->size() : 0; }

// The bytes of what each event carries beyond its own size.
struct Carried {
  std::size_t operator()(const ev::AgentStateChanged& e) const { return e.activity.size(); }
  std::size_t operator()(const ev::Stream& e) const { return e.text.size(); }
  // The items lie outside the event itself, so each one's own size is added to that of its texts.
  std::size_t operator()(const ev::Chat& e) const {
    std::size_t n = 0;
    for (const ChatItem& c : e.items)
      n += sizeof(ChatItem) + c.id.size() + c.at.size() + c.kind.size() + text_bytes(c.peer) + c.text.size();
    return n;
  }
  std::size_t operator()(const ev::Ribbon& e) const { return e.kind.size(); }
  std::size_t operator()(const ev::Spend& e) const { return e.call.agent.size() + e.call.model.size() + e.call.at.size(); }
  std::size_t operator()(const ev::Petitions& e) const {
    std::size_t n = 0;
    for (const Petition& p : e.open)
      n += sizeof(Petition) + text_bytes(p.agent) + p.kind.size() + p.ask.size() + json_bytes(p.detail) +
           p.status.size() + text_bytes(p.reply) + p.created_at.size() + text_bytes(p.resolved_at);
    return n;
  }
  std::size_t operator()(const ev::Notice& e) const { return e.text.size(); }
  std::size_t operator()(const ev::Terminal& e) const {
    const TermLine& l = e.line;
    return l.at.size() + l.slug.size() + l.by.size() + l.command.size() + l.folder.size() + text_bytes(l.output) + text_bytes(l.note);
  }
  // Taken by events without an overload above, which hold only numbers and flags or nothing. A new
  // event that owns text would also land here and count as 0, letting the channel hold more than
  // its byte limit.
  template <typename Other>
  std::size_t operator()(const Other&) const {
    return 0;
  }
};

}  // namespace

// `sizeof(Event)` is the same whichever alternative is held, so a notice of 10 characters counts
// as that size plus 10.
std::size_t event_bytes(const Event& e) { return sizeof(Event) + std::visit(Carried{}, e); }

OJson event_ordered(const Event& e) {
  OJson j = OJson::object();
  std::visit(Writer{j}, e);
  return j;
}

// The table is indexed by position in the variant: `ev::Chat` is alternative 3 and gives "chat".
// Its order must follow the declaration of `Event`, and its texts must match those in `Writer`;
// the compiler checks neither.
std::string_view event_type(const Event& e) {
  static constexpr std::string_view names[] = {
      "agent_state", "stream", "stream_end", "chat",     "ribbon",   "spend",   "petitions",
      "agents",      "library", "notes",     "run",      "budget",   "roads",   "session",
      "settings",    "reloaded", "devices",  "notice",   "terminal"};
  return names[e.index()];
}

std::string event_text(const Event& e) { return json::dump(event_ordered(e)); }

Json event_json(const Event& e) { return Json::parse(event_text(e)); }

}  // namespace tolvet
