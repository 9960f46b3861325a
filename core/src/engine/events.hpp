#pragma once

#include "store/chat_items.hpp"
#include "base/json.hpp"
#include "store/records.hpp"
#include "engine/broadcast.hpp"
#include "engine/term_line.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tolvet {

namespace ev {
struct AgentStateChanged {
  std::int64_t agent_id;
  AgentState state;
  std::string activity;
  std::optional<std::int64_t> task_id;
};
struct Stream {
  std::int64_t agent_id;
  std::int64_t session_id;
  std::string text;
};
struct StreamEnd {
  std::int64_t agent_id;
  std::int64_t session_id;
};
struct Chat {
  std::int64_t agent_id;
  std::int64_t session_id;
  std::vector<ChatItem> items;
};
struct Ribbon {
  std::int64_t from;
  std::int64_t to;
  std::string kind;
};
struct Spend {
  std::int64_t agent_id;
  AgentSpend spend;
  double today;
  double budget;
  CallInfo call;
};
struct Petitions {
  std::vector<Petition> open;
};
struct Agents {};
struct Library {
  std::int64_t tolvet_id;
};
struct Notes {
  std::int64_t agent_id;
};
struct Run {
  std::uint64_t busy;
  bool stopped;
  bool halted;
};
struct Budget {
  double today;
  double budget;
  bool halted;
};
struct Roads {};
struct Session {
  std::int64_t agent_id;
};
struct Settings {};
struct Reloaded {};
struct Devices {};
struct Notice {
  std::string text;
};
struct Terminal {
  TermLine line;
};
}  // namespace ev

// Every change the window or a phone shows. Written as one JSON object, "type" first.
using Event = std::variant<ev::AgentStateChanged, ev::Stream, ev::StreamEnd, ev::Chat, ev::Ribbon, ev::Spend,
                           ev::Petitions, ev::Agents, ev::Library, ev::Notes, ev::Run, ev::Budget, ev::Roads,
                           ev::Session, ev::Settings, ev::Reloaded, ev::Devices, ev::Notice, ev::Terminal>;

// The "type" text of an event.
std::string_view event_type(const Event& e);
// The window's form: compact text, "type" first and the members in declaration order.
std::string event_text(const Event& e);
// The bridge's form: the same members as a JSON value.
Json event_json(const Event& e);
OJson event_ordered(const Event& e);

// About the bytes an event holds: its own size and the texts and values it carries.
std::size_t event_bytes(const Event& e);

using EventChannel = Broadcast<Event>;

}  // namespace tolvet
