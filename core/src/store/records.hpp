#pragma once

#include "base/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The plain records the store hands to the rest of the engine. Each writes every member, absent
// optional values as null and empty lists as []: into `Json` (members sorted, for answers and the
// snapshot) or `OJson` (declaration order, for text written straight out such as events).
namespace tolvet {

class Stmt;

// One agent (table `agents`).
struct AgentRow {
  std::int64_t id = 0;
  std::int64_t tolvet_id = 0;
  std::string slug;
  std::string role;
  std::string prompt;
  std::string model;
  std::optional<double> temperature;
  std::optional<std::string> effort;
  std::vector<std::string> tools;
  std::int64_t plot = 0;
  bool is_mayor = false;
  std::string created_at;
  std::optional<std::string> removed_at;
  std::vector<std::string> merged;
  bool operator==(const AgentRow&) const = default;
};

// A change of an agent's settings: each present member replaces its column, the rest stay.
struct AgentChanges {
  std::optional<std::string> role;
  std::optional<std::string> prompt;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::optional<std::string>> effort;  // an inner none clears it
};

// One settlement (table `tolvets`).
struct TolvetRow {
  std::int64_t id = 0;
  std::string name;
  double x = 0;
  double z = 0;
  std::string created_at;
  std::int64_t seed = 0;
  bool operator==(const TolvetRow&) const = default;
};

// One petition with the slug of the agent that asks.
struct Petition {
  std::int64_t id = 0;
  std::int64_t tolvet_id = 0;
  std::optional<std::int64_t> agent_id;
  std::optional<std::string> agent;
  std::string kind;
  std::string ask;
  Json detail;  // written as the value itself
  std::string status;
  std::optional<std::string> reply;
  std::string created_at;
  std::optional<std::string> resolved_at;
  bool operator==(const Petition&) const = default;
};

// One closed chat session in the archive list.
struct SessionRow {
  std::int64_t id = 0;
  std::int64_t agent_id = 0;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::string title;
  std::int64_t count = 0;
  bool operator==(const SessionRow&) const = default;
};

// One note of a settlement's shared library.
struct LibraryNote {
  std::int64_t id = 0;
  std::int64_t tolvet_id = 0;
  std::string title;
  std::string body;
  std::string tags;
  std::string author;
  std::string created_at;
  bool operator==(const LibraryNote&) const = default;
};

// The newest model call the engine recorded.
struct CallInfo {
  std::string agent;
  std::string model;
  std::uint64_t tokens = 0;
  double cost = 0;
  std::uint64_t ms = 0;
  std::string at;
  bool operator==(const CallInfo&) const = default;
};

// One agent's spending on one day.
struct AgentSpend {
  std::int64_t calls = 0;
  std::int64_t tokens = 0;
  double cost = 0;
  bool operator==(const AgentSpend&) const = default;
};

// What an agent is doing now. Written in JSON as its name; `label()` is the text the interface shows.
struct AgentState {
  enum Value : std::uint8_t { at_rest, thinking, working, waiting_on_you, halted };

  constexpr AgentState(Value v = at_rest) : value(v) {}  // NOLINT: converts like the enumeration
  constexpr operator Value() const { return value; }

  std::string_view name() const;
  std::string_view label() const;
  // The state of that name; throws "unknown variant ..." for any other text.
  static AgentState from_name(std::string_view name);

  Value value;
};

void to_json(Json& j, const AgentRow& r);
void to_json(OJson& j, const AgentRow& r);
// Puts the agent's members into an existing object (the agent entries of the snapshot).
void write_members(Json& into, const AgentRow& r);
void write_members(OJson& into, const AgentRow& r);

void to_json(Json& j, const TolvetRow& r);
void to_json(OJson& j, const TolvetRow& r);
void to_json(Json& j, const Petition& r);
void to_json(OJson& j, const Petition& r);
void to_json(Json& j, const SessionRow& r);
void to_json(OJson& j, const SessionRow& r);
void to_json(Json& j, const LibraryNote& r);
void to_json(OJson& j, const LibraryNote& r);
void to_json(Json& j, const CallInfo& r);
void to_json(OJson& j, const CallInfo& r);
void to_json(Json& j, const AgentSpend& r);
void to_json(OJson& j, const AgentSpend& r);
void to_json(Json& j, const AgentState& s);
void to_json(OJson& j, const AgentState& s);
// The bare enumerators write as names too, never as numbers.
void to_json(Json& j, AgentState::Value s);
void to_json(OJson& j, AgentState::Value s);
// Reads a state from its JSON string; a value that is not a string fails with "invalid type: ...,
// expected variant identifier".
void from_json(const Json& j, AgentState& s);

namespace db {

// Row readers: one result row, columns looked up by name. A missing column or one of the wrong
// type throws the store's error; the tolerant columns (`tools`, `merged`, `detail`) never fail.
AgentRow agent_from(const Stmt& row);     // every column of `agents`
Petition petition_from(const Stmt& row);  // every column of `petitions` plus the agent's `slug`
LibraryNote note_from(const Stmt& row);   // every column of `library`

// A JSON array of strings, or an empty list for any text that is not one.
std::vector<std::string> string_list(std::string_view text);

}  // namespace db
}  // namespace tolvet
