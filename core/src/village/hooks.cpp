/*
 * Connects the engine's hooks to the village code, so the engine can reach it through function
 * objects. Read hooks mostly wrap a village call and turn its result into JSON, while the action
 * hooks point straight at village functions. The start-up and clock hooks are extended instead of
 * replaced: what was there before runs first, then the trade steps.
 */
#include "village/hooks.hpp"

#include "village/builder.hpp"
#include "village/catalogue.hpp"
#include "village/construction.hpp"
#include "village/placements.hpp"
#include "village/roads.hpp"
#include "village/spots.hpp"
#include "village/tick.hpp"
#include "village/trading.hpp"
#include "village/view.hpp"

#include <cstdio>

namespace tolvet::village {

// Call it once per set of hooks. A second call would wrap the first call's start-up and clock
// steps, so the trade work would run twice each time.
void install(EngineHooks& hooks) {
  VillageReads& reads = hooks.village;
  reads.village_state = [](const Tolvet& t, std::int64_t id) { return Json(village_state(t, id)); };
  reads.things = economy::things_json;
  reads.recipes = economy::recipes_json;
  reads.flocks = economy::flocks_json;
  reads.festivals = economy::festivals_json;
  reads.pantry = pantry;
  reads.deliver_carts = deliver_carts;
  reads.construction = [](const Tolvet& t, std::int64_t id) {
    std::optional<construction::Construction> c = construction::construction(t, id);
    // A settlement with nothing under construction is sent as JSON null.
    return c ? Json(*c) : Json(nullptr);
  };
  reads.placements = [](const Tolvet& t, std::int64_t id) { return Json(construction::placements(*t.db(), id)); };
  reads.reserves = [](const Tolvet& t, std::int64_t id) { return Json(construction::reserves(*t.db(), id)); };
  reads.unplaced = [](const Tolvet& t, std::int64_t id) { return Json(construction::unplaced(*t.db(), id)); };
  reads.plans = [](const Tolvet& t, std::int64_t id) { return Json(construction::plans(*t.db(), id)); };

  // Goods of accepted trades that a failure kept from the stores arrive at the next start.
  hooks.crash_cleanup = [ledger = hooks.crash_cleanup](Db& db, const std::string& boot) {
    // This runs outside the try, so a failure in the earlier clean-up still reaches the caller,
    // while one in receiving trades is only printed and start-up goes on.
    if (ledger) ledger(db, boot);
    try {
      trade::receive_left(db);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "trades not received: %s\n", e.what());
    }
  };

  // Trades that a kill or a lost answer left pending are settled soon after start and then now and
  // again, without waiting for the trade panel.
  hooks.clock_steps = [before = hooks.clock_steps](const Tolvet& t, std::uint64_t tick) {
    if (before) before(t, tick);
    if (trade::settle_tick(tick)) trade::settle_waiting(t);
  };

  hooks.reward_turn = reward_turn;
  hooks.award_for_prompt = award_for_prompt;
  hooks.build = build;
  hooks.cross_road = cross_road;
  hooks.agent_placed = construction::agent_placed;
  hooks.agent_needs_placing = construction::agent_needs_placing;
  // The hook hands back only the new plan's id, not the whole plan.
  hooks.plan_add = [](const Tolvet& t, std::int64_t tolvet_id, const std::string& kind, const std::string& what,
                      const Json& detail, const std::string& note, const std::string& by) {
    return builder::plan_add(t, tolvet_id, kind, what, detail, note, by).id;
  };
}

}  // namespace tolvet::village
