#pragma once

#include "base/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The records of the work ledger: turns and their outcomes, projects, coin awards and paused work.
namespace tolvet {

class Stmt;

namespace work {

// The kind of sender of the message that started a task.
enum class TaskOrigin { human, agent, system };
// How a turn ended, as the ledger credits it.
enum class TurnOutcome { done, failed, cancelled };

// The stored texts: "human", "agent", "system"; "done", "failed", "cancelled".
std::string_view name(TaskOrigin o);
std::string_view name(TurnOutcome o);

// One agent's run on a task (table `turns`).
struct Turn {
  std::int64_t id = 0;
  std::int64_t task_id = 0;
  std::int64_t agent_id = 0;
  std::optional<std::int64_t> parent_turn_id;
  std::string status;
  double credited = 0;
  bool operator==(const Turn&) const = default;
};

// An open project of a settlement.
struct Project {
  std::int64_t id = 0;
  std::int64_t tolvet_id = 0;
  std::string name;
  bool operator==(const Project&) const = default;
};

}  // namespace work

// The coins a done turn earned by costing less than its reference model.
struct CoinAward {
  std::int64_t id = 0;
  std::int64_t tolvet_id = 0;
  std::int64_t task_id = 0;
  std::int64_t turn_id = 0;
  double coins = 0;
  std::string basis;   // "actual" or "estimate"
  std::string status;  // "pending" or "final"
  std::string created_at;
  std::string final_by;
  bool operator==(const CoinAward&) const = default;
};

// A message held back because the day's budget was spent.
struct PausedWork {
  std::int64_t id = 0;
  std::int64_t agent_id = 0;
  std::optional<std::int64_t> task_id;
  std::string origin;  // the sender's origin key
  std::string text;
  std::vector<std::int64_t> chain;
  bool resumes = false;
  std::string boot;
  std::string created_at;
  bool operator==(const PausedWork&) const = default;
};

// Paused work as a list shows it: the item with its text cut to its first characters, and the size
// of the whole text.
struct PausedShown {
  PausedWork item;
  std::int64_t bytes = 0;  // the whole text's size in bytes
  bool operator==(const PausedShown&) const = default;
};

void to_json(Json& j, const CoinAward& r);
void to_json(OJson& j, const CoinAward& r);
void to_json(Json& j, const PausedWork& r);
void to_json(OJson& j, const PausedWork& r);

namespace work {

void to_json(Json& j, const Project& r);
void to_json(OJson& j, const Project& r);

// Row readers, columns looked up by name.
Turn turn_from(const Stmt& row);        // id, task_id, agent_id, parent_turn_id, status, credited
CoinAward coin_from(const Stmt& row);   // the nine columns of `CoinAward`
PausedWork paused_from(const Stmt& row);  // the nine columns of `paused_work`
Project project_from(const Stmt& row);  // id, tolvet_id, name

// A JSON array of 64-bit integers, or an empty list for any text that is not one.
std::vector<std::int64_t> id_list(std::string_view text);
// The compact JSON array of a list of ids, e.g. "[1,2,3]".
std::string id_list_text(const std::vector<std::int64_t>& ids);

}  // namespace work
}  // namespace tolvet
