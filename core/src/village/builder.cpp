/*
 * Carries a settlement's plans from being pinned to being built or dropped, with the plan's
 * database row as the state shared between the calls. plan_approve, plan_try and plan_drop read
 * the row afresh, and plan_set writes each later change of status. plan_try hands an approved plan
 * to try_cottage or try_building; a failed attempt goes to judge, which turns the error text into
 * a waiting reason or ends the plan. A plan must read "approved" before plan_try does anything
 * with it.
 */
#include "village/builder.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "store/time.hpp"
#include "tools/slugify.hpp"
#include "village/catalogue.hpp"
#include "village/construction.hpp"
#include "village/helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tolvet::builder {

namespace {

// An attempt that fails with one of these phrases can never succeed: the plan is dropped.
constexpr std::array<std::string_view, 3> kHopeless = {"already", "the most it can place", "is finished"};

// Starter things and charters are in the catalogue but cannot be pinned; plan_add answers them as
// if the catalogue lacked them.
bool plannable(economy::ThingKind kind) {
  return kind != economy::ThingKind::starter && kind != economy::ThingKind::charter;
}

std::string message_of(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->message();
  return e.what();
}

// A failed attempt becomes the plan's waiting text, or drops the plan when it can never succeed.
void judge(const Tolvet& t, std::int64_t plan_id, const std::exception& e) {
  // The phrases are searched for in the error's wording, so rewording an error elsewhere can
  // change whether a plan waits or is dropped. A reason with "already" anywhere in it drops the
  // plan; "not enough plank" would leave it approved and waiting.
  const std::string why = message_of(e);
  const bool hopeless = std::any_of(kHopeless.begin(), kHopeless.end(),
                                    [&](std::string_view phrase) { return why.find(phrase) != std::string::npos; });
  plan_set(t, plan_id, hopeless ? "dropped" : "approved", why);
}

std::string text_member(const Json& detail, const char* name) {
  if (!detail.is_object()) return {};
  auto it = detail.find(name);
  return it != detail.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void try_cottage(const Tolvet& engine, const Plan& p) {
  Tolvet t = engine;
  // A missing model stays nullopt, while a missing role or prompt is passed on as an empty text.
  std::optional<std::string> model;
  if (p.detail.is_object())
    if (auto it = p.detail.find("model"); it != p.detail.end() && it->is_string()) model = it->get<std::string>();
  try {
    const std::int64_t agent = t.create_agent(p.tolvet_id, p.what, text_member(p.detail, "role"),
                                              text_member(p.detail, "prompt"), model, std::nullopt);
    t.agent_needs_placing(agent);
  } catch (const std::exception& e) {
    judge(t, p.id, e);
    return;
  }
  plan_set(t, p.id, "built", std::nullopt);
}

// The construction's plan_id tells whose it is. With none in progress this plan starts one; when
// it is the plan's own, its waiting text is copied to the board; when it belongs to something
// else, the plan waits with a note naming what comes first. It stays "approved" while it waits, so
// that a later attempt can go on.
void try_building(const Tolvet& t, const Plan& p) {
  const std::optional<construction::Construction> current = construction::construction(t, p.tolvet_id);
  // What the catalogue holds back is not started (a thing whose goods only missing buildings could
  // make would wait without end): the plan waits with the reason, or is dropped when it can never be.
  if (!current || current->plan_id != p.id) {
    if (std::optional<std::string> why = construction::held_back(t, p.tolvet_id, p.what)) {
      judge(t, p.id, Error(*why));
      return;
    }
  }
  if (!current) {
    std::optional<construction::Construction> started;
    try {
      // The plan's id goes with the construction; later attempts and plan_drop recognise it by
      // that.
      started = construction::choose_construction(t, p.tolvet_id, p.what, p.id);
    } catch (const std::exception& e) {
      judge(t, p.id, e);
      return;
    }
    // Finished within the choice: the finished construction has marked the plan built.
    if (started) plan_set(t, p.id, "approved", started->waiting);
    return;
  }
  if (current->plan_id == p.id) {
    plan_set(t, p.id, "approved", current->waiting);
    return;
  }
  plan_set(t, p.id, "approved",
           fmt::format("next, once the {} is finished", village::lower(economy::name_of(current->thing))));
}

}  // namespace

std::vector<Plan> plans(const Tolvet& t, std::int64_t tolvet_id) { return construction::plans(*t.db(), tolvet_id); }

Plan plan(const Tolvet& t, std::int64_t plan_id) {
  std::optional<Plan> found = construction::find_plan(*t.db(), plan_id);
  if (!found) throw Error("no such plan");
  return std::move(*found);
}

std::vector<std::pair<std::string, std::int64_t>> plan_cost(std::string_view kind, std::string_view what) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  if (kind != "building") return out;
  const economy::Thing* thing = economy::thing(what);
  if (!thing) throw Error(fmt::format("there's no {} to build", what));
  for (const auto& [good, amount] : thing->cost) out.emplace_back(std::string(good), amount);
  return out;
}

Plan plan_add(const Tolvet& t, std::int64_t tolvet_id, const std::string& kind, std::string_view what_in,
              const Json& detail, std::string_view note, std::string_view by) {
  const std::string name = village::lower(text::trim(what_in));
  std::string what;
  if (kind == "building") {
    const economy::Thing* thing = economy::thing(name);
    if (!thing || !plannable(thing->kind)) throw Error(fmt::format("there's no {} in the catalog", name));
    what = name;
  } else if (kind == "cottage") {
    what = tools::slugify(name);
    if (what.empty() || text::trim(text_member(detail, "role")).empty())
      throw Error("a cottage plan needs the new agent's name and a one-line role");
  } else {
    throw Error("plan a building or a cottage");
  }

  const std::int64_t id = village::in_transaction(t, [&](Db& db) {
    // Counting and inserting share one transaction, so two pins at once cannot make a thirteenth.
    const std::int64_t open =
        db.one<std::int64_t>("SELECT COUNT(*) FROM plans WHERE tolvet_id=? AND status IN ('planned','approved')",
                             tolvet_id)
            .value_or(0);
    // With 11 open plans this one becomes the twelfth; with 12 the throw leaves the transaction
    // before the insert.
    if (open >= kMostOpenPlans)
      throw Error(fmt::format("the board is full ({} plans); approve or drop some first", kMostOpenPlans));
    db.run("INSERT INTO plans(tolvet_id,kind,what,detail,note,by,status,created_at) VALUES(?,?,?,?,?,?,'planned',?)",
           tolvet_id, kind, what, detail.dump(), text::trim(note), by, db::now());
    return db.last_insert_id();
  });
  // Sent once the transaction is over, so listeners that read the board find the new row.
  t.emit(ev::Roads{});
  return plan(t, id);
}

void plan_set(const Tolvet& t, std::int64_t plan_id, std::string_view status,
              const std::optional<std::string>& waiting) {
  const bool ended = status == "built" || status == "dropped";
  // Writes all three columns each time: passing nullopt clears an old waiting text, and a status
  // other than the two ending ones clears done_at. The present status is not checked here; that is
  // left to the callers.
  t.db()->run("UPDATE plans SET status=?, waiting=?, done_at=? WHERE id=?", status, waiting,
              ended ? std::optional<std::string>(db::now()) : std::nullopt, plan_id);
  t.emit(ev::Roads{});
}

Plan plan_approve(const Tolvet& t, std::int64_t plan_id) {
  const Plan p = plan(t, plan_id);
  // An approved plan may be approved again, which clears its reason and forces a new attempt now.
  if (p.status != "planned" && p.status != "approved") throw Error(fmt::format("that plan is already {}", p.status));
  // The status must be written first because plan_try passes over anything not approved. The
  // outcome of the attempt is only in the row, hence the second read.
  plan_set(t, plan_id, "approved", std::nullopt);
  plan_try(t, plan_id);
  return plan(t, plan_id);
}

void plan_try(const Tolvet& t, std::int64_t plan_id) {
  const Plan p = plan(t, plan_id);
  if (p.status != "approved") return;
  if (p.kind == "cottage") {
    try_cottage(t, p);
  } else {
    try_building(t, p);
  }
}

void plan_drop(const Tolvet& t, std::int64_t plan_id) {
  const Plan p = plan(t, plan_id);
  if (p.status == "built") throw Error("that's already built");
  const std::optional<construction::Construction> current = construction::construction(t, p.tolvet_id);
  // Only this plan's own construction is abandoned; one started for another plan goes on.
  if (current && current->plan_id == p.id) construction::abandon_construction(t, p.tolvet_id);
  plan_set(t, plan_id, "dropped", std::nullopt);
}

void plans_catch_up(const Tolvet& t, std::int64_t tolvet_id) {
  std::vector<Plan> board = plans(t, tolvet_id);
  // The board comes newest first; reversing it gives the oldest approved plan the first chance to
  // start a construction. plan_try reads each plan again, so a status changed during the walk
  // counts.
  std::reverse(board.begin(), board.end());
  for (const Plan& p : board)
    if (p.status == "approved") plan_try(t, p.id);
}

}  // namespace tolvet::builder
