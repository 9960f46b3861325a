// The work ledger: tasks, turns, milestones and the credit of each settled turn.
#include "store/db.hpp"
#include "store/row.hpp"
#include "store/time.hpp"
#include "store/work.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace tolvet {

namespace {

// Shared by turn and turns_of_task, so that work::turn_from gets the same columns in the same
// order from both.
constexpr const char* kTurnColumns = "SELECT id, task_id, agent_id, parent_turn_id, status, credited FROM turns";

// Each milestone of an unfinished try adds this much credit, up to `kUnfinishedCap`.
constexpr double kPerMilestone = 0.25;
constexpr double kUnfinishedCap = 0.75;
// A done turn that repeats an answer credited within this many hours earns nothing.
constexpr double kRepeatHours = 24;

}  // namespace

std::int64_t Db::task_new(std::int64_t tolvet_id, std::optional<std::int64_t> conversation_id, std::int64_t agent_id,
                          work::TaskOrigin origin) {
  run("INSERT INTO tasks(tolvet_id, conversation_id, agent_id, origin, status, created_at) "
      "VALUES(?,?,?,?,'running',?)",
      tolvet_id, conversation_id, agent_id, work::name(origin), db::now());
  return last_insert_id();
}

void Db::task_finish(std::int64_t task_id, std::string_view status) {
  run("UPDATE tasks SET status=?, finished_at=? WHERE id=?", status, db::now(), task_id);
}

// Nullopt means that the task names no reference model; an unknown task throws instead.
std::optional<std::string> Db::task_reference(std::int64_t task_id) {
  auto s = prepare("SELECT reference_model FROM tasks WHERE id=?");
  s.bind_all(task_id);
  if (!s.step()) throw db::no_rows();
  return s.opt_text(0);
}

// The boot value marks the run that started the turn, by which close_interrupted tells turns left
// by other runs from those of the present one.
std::int64_t Db::turn_start(std::int64_t task_id, std::int64_t agent_id, std::optional<std::int64_t> parent_turn_id,
                            std::string_view boot) {
  run("INSERT INTO turns(task_id, agent_id, parent_turn_id, status, boot, started_at) VALUES(?,?,?,'running',?,?)",
      task_id, agent_id, parent_turn_id, boot, db::now());
  return last_insert_id();
}

// Returns only what this turn adds to the credit its earlier try already had. A first try failing
// with two milestones gets 0.5; when the next try is done, its credit is 1.0 and it returns 0.5,
// so both together earn 1.0.
double Db::turn_settle(std::int64_t turn_id, work::TurnOutcome outcome, const std::optional<std::string>& reply) {
  Tx tx(*this);
  const work::Turn t = turn(turn_id);
  const auto ask_hash = one<std::string>("SELECT ask_hash FROM turns WHERE id=?", turn_id);

  // The most recent earlier try of the same work that did not finish and that nothing took over.
  std::optional<std::int64_t> baseline;
  double p = 0;
  {
    // A try that a later one took over is skipped, because its credit is already contained in that
    // later turn's.
    auto s = prepare(
        "SELECT id, credited FROM turns WHERE task_id=? AND agent_id=? AND id<? "
        "AND status IN ('failed','cancelled','interrupted') AND resumed_by IS NULL ORDER BY id DESC LIMIT 1");
    s.bind_all(t.task_id, t.agent_id, t.id);
    if (s.step()) {
      baseline = s.int64(0);
      p = s.real(1);
    }
  }

  std::optional<std::string> answer_hash;
  if (reply) answer_hash = work::fingerprint(*reply);

  bool repeat = false;
  double c = 1.0;
  if (outcome == work::TurnOutcome::done) {
    // Both fingerprints are needed to call a turn a repeat. Only credited turns count as earlier
    // answers, so repeats do not prolong the ban: after a credited answer at hour 0 and a repeat
    // at hour 20, the same answer at hour 25 earns again.
    if (answer_hash && ask_hash) {
      const auto earlier = one<std::int64_t>(
          "SELECT EXISTS(SELECT 1 FROM turns WHERE agent_id=? AND id<>? AND status='done' AND credited>0 "
          "AND ask_hash=? AND answer_hash=? AND finished_at >= ?)",
          t.agent_id, t.id, *ask_hash, *answer_hash, work::ago(kRepeatHours));
      repeat = earlier.value_or(0) != 0;
    }
  } else {
    const auto m = static_cast<double>(milestone_count(t.id));
    // With p at 0.5 and two milestones, the sum 1.0 is cut to 0.75. The inner max keeps the cap
    // from falling below p, so a further try never lowers the credit.
    c = std::min(p + m * kPerMilestone, std::max(p, kUnfinishedCap));
  }
  // Makes the returned increase zero, while the row itself is stored with 0 below.
  if (repeat) c = p;

  // The row keeps the total credit including the baseline's, not the increase, since the next try
  // reads it as its p.
  run("UPDATE turns SET status=?, credited=?, answer_hash=?, finished_at=? WHERE id=?", work::name(outcome),
      repeat ? 0.0 : c, answer_hash, db::now(), t.id);
  // After a repeat the baseline stays open, so a later try can still build on its credit.
  if (baseline && !repeat) run("UPDATE turns SET resumed_by=? WHERE id=?", t.id, *baseline);
  tx.commit();
  return std::max(c - p, 0.0);
}

work::Turn Db::turn(std::int64_t turn_id) {
  auto s = prepare(std::string(kTurnColumns) + " WHERE id=?");
  s.bind_all(turn_id);
  if (!s.step()) throw db::no_rows();
  return work::turn_from(s);
}

std::vector<work::Turn> Db::turns_of_task(std::int64_t task_id) {
  auto s = prepare(std::string(kTurnColumns) + " WHERE task_id=? ORDER BY id");
  s.bind_all(task_id);
  std::vector<work::Turn> out;
  while (s.step()) out.push_back(work::turn_from(s));
  return out;
}

// Counts done turns whatever their age or credit, unlike the 24-hour rule in turn_settle.
std::int64_t Db::repeats(std::int64_t task_id, std::int64_t agent_id, std::string_view ask_hash) {
  return one<std::int64_t>(
             "SELECT COUNT(*) FROM turns WHERE task_id=? AND agent_id=? AND ask_hash=? AND status='done'", task_id,
             agent_id, ask_hash)
      .value_or(0);
}

// Counts towards credit only if added before turn_settle runs, which reads the number of
// milestones once.
void Db::milestone_add(std::int64_t turn_id, std::string_view label) {
  run("INSERT INTO milestones(turn_id, label, weight, done_at) VALUES(?,?,1,?)", turn_id, label, db::now());
}

std::int64_t Db::milestone_count(std::int64_t turn_id) {
  return one<std::int64_t>("SELECT COUNT(*) FROM milestones WHERE turn_id=?", turn_id).value_or(0);
}

std::optional<std::int64_t> Db::petition_task(std::int64_t petition_id) {
  auto s = prepare("SELECT task_id FROM petitions WHERE id=?");
  s.bind_all(petition_id);
  if (!s.step()) throw db::no_rows();
  return s.opt_int64(0);
}

void Db::close_interrupted(std::string_view boot) {
  // Looked for first (through the partial indexes of running rows): after a clean close there is
  // nothing to close and nothing is written.
  if (one<std::int64_t>("SELECT EXISTS(SELECT 1 FROM turns WHERE status='running' AND boot<>?1) "
                        "OR EXISTS(SELECT 1 FROM tasks WHERE status='running')",
                        boot)
          .value_or(0) == 0)
    return;
  // One transaction covers settling, awards and the final statuses; if it fails midway, the turns
  // are still running and the next call starts over.
  Tx tx(*this);
  // Collected before the loop because turn_settle changes the status that this query selects by.
  std::vector<std::pair<std::int64_t, std::int64_t>> open;  // (turn, settlement)
  {
    auto s = prepare(
        "SELECT t.id, k.tolvet_id FROM turns t JOIN tasks k ON k.id = t.task_id "
        "WHERE t.status='running' AND t.boot<>?");
    s.bind_all(boot);
    while (s.step()) open.emplace_back(s.int64(0), s.int64(1));
  }
  std::vector<std::int64_t> ids;
  for (const auto& [turn_id, tolvet_id] : open) {
    // Settling as failed gives the turn credit for its milestones: three of them and no earlier
    // try make 0.75.
    const double increase = turn_settle(turn_id, work::TurnOutcome::failed, std::nullopt);
    if (increase > 0) award(tolvet_id, fmt::format("turn:{}:hay", turn_id), "hay", turn_id, increase);
    ids.push_back(turn_id);
  }
  const std::string now = db::now();
  // Turns the failed status just written into interrupted. The list of ids keeps turns that had
  // failed on their own out of this.
  run("UPDATE turns SET status='interrupted', finished_at=? WHERE status IN ('running','failed') AND boot<>? "
      "AND id IN (SELECT value FROM json_each(?))",
      now, boot, work::id_list_text(ids));
  // Has to follow the turns' update, as it closes only tasks with no running turn left. A task
  // with a turn running in the present boot stays open.
  run("UPDATE tasks SET status='interrupted', finished_at=?1 WHERE status='running' "
      "AND NOT EXISTS (SELECT 1 FROM turns t WHERE t.task_id=tasks.id AND t.status='running')",
      now);
  tx.commit();
}

}  // namespace tolvet
