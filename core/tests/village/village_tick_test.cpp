#include "base/clock.hpp"
#include "engine_home.hpp"
#include "rpc_calls.hpp"
#include "store/time.hpp"
#include "temp_home.hpp"
#include "village/hooks.hpp"
#include "village/tick.hpp"
#include "village/view.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <thread>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

// 5 March 2026, 12:00:00 UTC.
const clock::Time kNow = clock::Time(std::chrono::seconds(1772712000));

struct Town {
  std::int64_t id = 0;
  std::int64_t agent = 0;
};

class VillageTickTest : public EngineHomeTest {
 protected:
  VillageTickTest() : fixed_(kNow) { village::install(options.hooks); }

  // A new settlement with one agent and nothing in its stores.
  Town town(const std::string& name = "Ashby", double x = 0, double z = 0) {
    auto db = engine().db();
    Town t;
    t.id = db->create_tolvet(name, x, z);
    t.agent = db->create_agent(t.id, "ann", "helper", "", "rehearsal", {}, false);
    return t;
  }

  // Makes the next tick the (n + 1)th turn of today.
  void turns_so_far(const Town& t, std::int64_t n) { engine().db()->count_day(t.id, db::today(), {{"turns", n}}); }

  std::int64_t counter(const Town& t, std::string_view name) { return engine().db()->counter(village::k(name, t.id)); }
  void set_counter(const Town& t, std::string_view name, std::int64_t v) {
    engine().db()->counter_set(village::k(name, t.id), v);
  }
  std::int64_t stock(const Town& t, const std::string& good) {
    const Goods s = engine().db()->stores(t.id);
    auto it = s.find(good);
    return it == s.end() ? 0 : it->second;
  }
  void raise(const Town& t, std::string_view thing) { engine().db()->building_raise(t.id, thing); }
  // One tick of an agent without a ledger turn, as after a plain finished turn.
  village::Gains tick(const Town& t, double credit = 1.0) {
    return village::reward_turn(engine(), t.agent, std::nullopt, credit);
  }

 private:
  clock::Override fixed_;
};

TEST(VillageTickRules, TokensAndGrowthStep) {
  struct TokenCase {
    std::optional<std::string> text;
    std::uint64_t tokens;
  };
  for (const auto& c : std::vector<TokenCase>{{std::nullopt, 0},
                                              {"", 0},
                                              {"0", 0},
                                              {"5657", 5657},
                                              {"+8000", 8000},
                                              {"-5", 0},
                                              {"12x", 0},
                                              {" 12", 0},
                                              {"+", 0},
                                              {"18446744073709551615", 18446744073709551615ULL},
                                              {"18446744073709551616", 0}})
    EXPECT_EQ(village::read_tokens(c.text), c.tokens) << c.text.value_or("(absent)");

  struct StepCase {
    double credit;
    std::uint64_t tokens;
    std::int64_t step;
  };
  for (const auto& c : std::vector<StepCase>{{1, 0, 10},
                                             {1, 4000, 10},
                                             {1, 4001, 10},
                                             {1, 5656, 10},
                                             {1, 5657, 11},
                                             {1, 8000, 12},
                                             {1, 64000, 18},
                                             {1, 127999, 19},
                                             {1, 128000, 20},
                                             {1, 1000000000, 20},
                                             {0.4, 0, 4},
                                             {0.25, 0, 3},  // 2.5 rounds away from zero
                                             {0.5, 8000, 6},
                                             {0, 8000, 0}})
    EXPECT_EQ(village::growth_step(c.credit, c.tokens), c.step) << c.credit << " x " << c.tokens;
}

TEST_F(VillageTickTest, EarlyTurnsRunSixPassesAndLaterOnesOne) {
  Town t = town();
  turns_so_far(t, 8);
  // The 9th and 10th turns of the day run six passes each: the coppice fells on the tenth.
  EXPECT_EQ(tick(t), (village::Gains{{"hay", 6}}));
  EXPECT_EQ(counter(t, "coppice"), 6);
  EXPECT_EQ(tick(t), (village::Gains{{"hay", 6}, {"lumber", 4}}));
  EXPECT_EQ(counter(t, "coppice"), 2);
  EXPECT_EQ(counter(t, "felled"), 1);
  // The 11th runs one.
  EXPECT_EQ(tick(t), (village::Gains{{"hay", 1}}));
  EXPECT_EQ(counter(t, "coppice"), 3);
  EXPECT_EQ(engine().db()->day_counts(t.id, db::today()).turns, 11);
  EXPECT_EQ(stock(t, "hay"), 13);
}

TEST_F(VillageTickTest, ALedgerTurnPaysItsHayOnce) {
  Town t = town();
  auto& e = engine();
  EXPECT_EQ(village::reward_turn(e, t.agent, 41, 1.0), (village::Gains{{"hay", 6}}));
  EXPECT_EQ(stock(t, "hay"), 6);
  // The same turn again: nothing is counted, grown or paid.
  EXPECT_EQ(village::reward_turn(e, t.agent, 41, 1.0), village::Gains{});
  EXPECT_EQ(stock(t, "hay"), 6);
  EXPECT_EQ(counter(t, "coppice"), 6);
  EXPECT_EQ(e.db()->day_counts(t.id, db::today()).turns, 1);

  // 0.4 credit over six passes is 2.4 hay: 2 now, 0.4 carried to the next award.
  // (The coppice fells in the tenth and twentieth passes.)
  EXPECT_EQ(village::reward_turn(e, t.agent, 42, 0.4), (village::Gains{{"hay", 2}, {"lumber", 4}}));
  EXPECT_EQ(stock(t, "hay"), 8);
  EXPECT_EQ(village::reward_turn(e, t.agent, 43, 0.4), (village::Gains{{"hay", 2}}));
  EXPECT_EQ(stock(t, "hay"), 10);  // 2.4 + 0.4 = 2.8: 2 more, 0.8 carried
  EXPECT_EQ(village::reward_turn(e, t.agent, 44, 0.4), (village::Gains{{"hay", 3}, {"lumber", 4}}));  // 2.4 + 0.8
}

TEST_F(VillageTickTest, RefusesWhatCannotBeTicked) {
  Town t = town();
  try {
    village::reward_turn(engine(), 9999, std::nullopt, 1.0);
    ADD_FAILURE() << "a missing agent was ticked";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "Query returned no rows");
  }
  for (double credit : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_THROW(tick(t, credit), Error) << credit;
  EXPECT_EQ(engine().db()->day_counts(t.id, db::today()).turns, 0);
}

TEST_F(VillageTickTest, CropsGrowByTheStepAndRipenAtTheirMark) {
  Town t = town();
  {
    auto db = engine().db();
    db->planting_add(t.id, "grain");
    db->planting_add(t.id, "meadow");
    db->planting_add(t.id, "flax");
    db->kv_set("turn_tokens:" + std::to_string(t.agent), "8000");
  }
  // Step 12: grain and meadow (mark 60) ripen in the fifth pass, flax (80) in the seventh.
  turns_so_far(t, 10);
  std::vector<village::Gains> per_pass;
  for (int i = 0; i < 7; ++i) per_pass.push_back(tick(t));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(per_pass[i], (village::Gains{{"hay", 1}})) << i;
  EXPECT_EQ(per_pass[4], (village::Gains{{"hay", 4}, {"wheat", 2}})) << "meadow gives 3 hay";
  EXPECT_EQ(per_pass[5], (village::Gains{{"hay", 1}}));
  EXPECT_EQ(per_pass[6], (village::Gains{{"flax", 2}, {"hay", 1}}));
  EXPECT_TRUE(engine().db()->plantings().empty());
}

TEST_F(VillageTickTest, ReplantsFromSeedAndRipensWithinOneEarlyTurn) {
  Town t = town();
  {
    auto db = engine().db();
    db->stock_add(t.id, "seed_grain", 2);
    db->planting_add(t.id, "grain");
    db->run("UPDATE plantings SET growth=50 WHERE tolvet_id=?", t.id);
  }
  // Pass 1 ripens the standing grain and plants both seeds; they grow from pass 2 and ripen in pass 7,
  // so only the first harvest falls in these six passes.
  EXPECT_EQ(tick(t), (village::Gains{{"hay", 6}, {"wheat", 2}}));
  EXPECT_EQ(stock(t, "seed_grain"), 0);
  EXPECT_EQ(engine().db()->planting_count(t.id, "grain"), 2);
  turns_so_far(t, 9);
  EXPECT_EQ(tick(t), (village::Gains{{"hay", 1}, {"wheat", 4}}));
}

TEST_F(VillageTickTest, QuarryDockAndBoats) {
  // Settlement 1 is the engine's own first settlement; its dock waits 3, 3, 5, 5, 4, 4 passes.
  Town t{1, engine().db()->mayor(1).id};
  ASSERT_EQ(dock_next(1, 0), 3);
  raise(t, "dock");
  raise(t, "fishing_net");
  raise(t, "quarry");
  raise(t, "rowing_skiff");
  set_counter(t, "boat:rowing_skiff", 7);
  set_counter(t, "boat:coastal_sailboat", 2);
  turns_so_far(t, 10);
  const Goods start = engine().db()->stores(t.id);
  auto had = [&](const std::string& good) {
    auto it = start.find(good);
    return it == start.end() ? 0 : it->second;
  };

  std::vector<std::int64_t> fish, stone;
  for (int pass = 1; pass <= 24; ++pass) {
    tick(t);
    fish.push_back(stock(t, "fish") - had("fish"));
    stone.push_back(stock(t, "stone") - had("stone"));
  }
  // Catches after passes 3, 6, 11, 16 (the fourth, with the net, lands 2), 20 and 24.
  const std::vector<std::int64_t> want_fish = {0, 0, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3,
                                               3, 3, 3, 5, 5, 5, 5, 6, 6, 6, 6, 7};
  EXPECT_EQ(fish, want_fish);
  EXPECT_EQ(counter(t, "catches"), 6);
  EXPECT_EQ(counter(t, "dock_wait"), 0);
  // One stone every third pass.
  for (int pass = 1; pass <= 24; ++pass) EXPECT_EQ(stone[pass - 1], pass / 3) << pass;
  EXPECT_EQ(counter(t, "quarried"), 8);
  // The skiff's counter stops at 10; the sailboat's does not move without a sailboat.
  EXPECT_EQ(counter(t, "boat:rowing_skiff"), 10);
  EXPECT_EQ(counter(t, "boat:coastal_sailboat"), 2);
}

TEST_F(VillageTickTest, NothingWithoutTheBuildings) {
  Town t = town();
  set_counter(t, "boat:rowing_skiff", 3);
  set_counter(t, "flock_auto:hens", 1);
  engine().db()->stock_add(t.id, "wheat", 5);
  tick(t);
  EXPECT_EQ(counter(t, "quarry"), 0);
  EXPECT_EQ(counter(t, "dock_wait"), 0);
  EXPECT_EQ(counter(t, "boat:rowing_skiff"), 3);
  EXPECT_EQ(stock(t, "wheat"), 5);
  EXPECT_EQ(stock(t, "stone"), 0);
}

TEST_F(VillageTickTest, Flocks) {
  Town t = town();
  raise(t, "henhouse");
  set_counter(t, "flock_auto:hens", 1);
  set_counter(t, "flock_auto:sheep", 1);  // no sheepfold: the sheep are never fed
  turns_so_far(t, 10);

  // No wheat: the hens stay idle and their queue stays 0.
  EXPECT_EQ(tick(t), (village::Gains{{"hay", 1}}));
  EXPECT_EQ(counter(t, "flock_queued:hens"), 0);
  EXPECT_EQ(counter(t, "flock_progress:hens"), 0);

  engine().db()->stock_add(t.id, "wheat", 1);
  // Pass 1 pays the feeding; the produce comes in the sixth pass, counting that one.
  for (int pass = 1; pass <= 5; ++pass) {
    const village::Gains g = tick(t);
    EXPECT_EQ(g, (village::Gains{{"hay", 1}})) << "wheat eaten is never a gain; pass " << pass;
    EXPECT_EQ(counter(t, "flock_queued:hens"), 1) << pass;
    EXPECT_EQ(counter(t, "flock_progress:hens"), pass) << pass;
  }
  EXPECT_EQ(stock(t, "wheat"), 0);
  EXPECT_EQ(tick(t), (village::Gains{{"egg", 2}, {"feather", 1}, {"hay", 1}}));
  EXPECT_EQ(counter(t, "flock_queued:hens"), 0);
  EXPECT_EQ(counter(t, "flock_progress:hens"), 0);
  EXPECT_EQ(stock(t, "hay"), 7);  // the sheep took none

  // Feedings bought by hand are worked off one after another, automatic feeding off.
  set_counter(t, "flock_auto:hens", 0);
  set_counter(t, "flock_queued:hens", 2);
  for (int pass = 1; pass <= 12; ++pass) tick(t);
  EXPECT_EQ(stock(t, "egg"), 6);
  EXPECT_EQ(counter(t, "flock_queued:hens"), 0);
  tick(t);
  EXPECT_EQ(counter(t, "flock_progress:hens"), 0);
  EXPECT_EQ(stock(t, "egg"), 6);
}

TEST_F(VillageTickTest, TheDayFollowsTheLocalDate) {
  ScopedEnv zone("TZ", "XYZ-14");  // 14 hours ahead of UTC
  tzset();
  // 5 March 2026, 23:00 UTC is already 6 March there.
  clock::Override late(clock::Time(std::chrono::seconds(1772751600)));
  Town t = town();
  tick(t);
  EXPECT_EQ(engine().db()->day_counts(t.id, "2026-03-06").turns, 1);
  EXPECT_EQ(engine().db()->day_counts(t.id, "2026-03-05").turns, 0);
  unsetenv("TZ");
  tzset();
}

// Ticks of many agents of one settlement at once: every pass is counted once and each tick's gains
// are its own, so the gains add up to exactly what the stores hold.
TEST_F(VillageTickTest, ConcurrentTicksOfOneSettlement) {
  Town t = town();
  raise(t, "quarry");
  constexpr int kThreads = 8;
  constexpr int kTicks = 5;  // 40 turns: ten of six passes and thirty of one, 90 passes
  std::vector<village::Gains> gains(kThreads * kTicks);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < kTicks; ++j) gains[i * kTicks + j] = tick(t);
    });
  for (auto& th : threads) th.join();

  Goods sum;
  for (const auto& g : gains)
    for (const auto& [good, n] : g) sum[good] += n;
  EXPECT_EQ(sum, engine().db()->stores(t.id));
  EXPECT_EQ(stock(t, "hay"), 90);
  EXPECT_EQ(stock(t, "lumber"), 36);
  EXPECT_EQ(counter(t, "felled"), 9);
  EXPECT_EQ(counter(t, "coppice"), 0);
  EXPECT_EQ(stock(t, "stone"), 30);
  EXPECT_EQ(counter(t, "quarry"), 0);
}

TEST_F(VillageTickTest, TicksAfterTurnsThroughTheEngine) {
  // The agent loop ticks after a finished turn on the rehearsal model, before it answers.
  auto& e = engine();
  const Town t{1, e.db()->mayor(1).id};
  const std::int64_t hay = stock(t, "hay");
  Envelope env;
  env.reply = std::make_shared<ReplySlot>();
  env.text = "tell me about the village please";
  env.origin = MessageOrigin::system();
  env.epoch = e.epoch();
  auto slot = env.reply;
  e.deliver(t.agent, std::move(env));
  ASSERT_EQ(slot->future().wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(slot->future().get().ok);
  EXPECT_EQ(e.db()->day_counts(1, db::today()).turns, 1);
  EXPECT_EQ(stock(t, "hay"), hay + 6);
  EXPECT_EQ(counter(t, "coppice"), 6);
}

TEST_F(VillageTickTest, EveryThirdPromptGivesASeed) {
  Town t = town();
  auto& e = engine();
  village::award_for_prompt(e, t.id);
  village::award_for_prompt(e, t.id);
  EXPECT_EQ(stock(t, "prompt"), 2);
  EXPECT_EQ(e.db()->planting_count(t.id, "grain"), 0);
  auto rx = e.subscribe();
  village::award_for_prompt(e, t.id);
  EXPECT_EQ(stock(t, "prompt"), 3);
  EXPECT_EQ(stock(t, "seed_grain"), 0);
  EXPECT_EQ(e.db()->planting_count(t.id, "grain"), 1);
  EXPECT_EQ(drain_types(rx), std::vector<std::string>{"roads"});
  EXPECT_EQ(e.db()->day_counts(t.id, db::today()).prompts, 3);
}

TEST_F(VillageTickTest, PromptsAtOnceGiveEveryThirdSeedOnce) {
  Town t = town();
  auto& e = engine();
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) village::award_for_prompt(e, t.id);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(stock(t, "prompt"), 60);
  EXPECT_EQ(e.db()->day_counts(t.id, db::today()).prompts, 60);
  // 20 seeds: three planted in the Grain Patch, the rest in the stores.
  EXPECT_EQ(e.db()->planting_count(t.id, "grain"), 3);
  EXPECT_EQ(stock(t, "seed_grain"), 17);
}

TEST_F(VillageTickTest, Pantry) {
  Town t = town();
  auto& e = engine();
  const std::string key = "pantry:" + std::to_string(t.id);
  const std::string secs = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kNow.time_since_epoch()).count());
  struct Case {
    std::optional<std::string> stored;
    double rations;
    std::string after;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, 0, "0|" + secs},
                                         {"2.5|100", 2.5, "2.5|" + secs},
                                         {"0.1", 0.1, "0.1|" + secs},
                                         {"lots|100", 0, "0|" + secs},
                                         {"", 0, "0|" + secs},
                                         {"1e400|5", 0, "0|" + secs}}) {
    if (c.stored)
      e.db()->kv_set(key, *c.stored);
    else
      e.db()->kv_del(key);
    const Pantry p = village::pantry(e, t.id);
    EXPECT_EQ(p.rations, c.rations) << c.stored.value_or("(absent)");
    EXPECT_EQ(e.db()->kv_get(key), c.after) << c.stored.value_or("(absent)");
  }
  tick(t);
  tick(t);
  e.db()->library_add(t.id, "Wells", "The well is deep.", "", "ann");
  const Pantry p = village::pantry(e, t.id);
  EXPECT_EQ(p.tolvet_id, t.id);
  EXPECT_FALSE(p.hungry);
  EXPECT_EQ(p.animals, (std::vector<std::string>{"chicken", "chicken", "sheep"}));
  EXPECT_EQ(p.turns_today, 2);
  EXPECT_EQ(p.library_notes, 1);
}

TEST_F(VillageTickTest, BuildByCatalogueId) {
  auto& e = engine();
  Town t{1, e.db()->mayor(1).id};
  e.db()->kv_set("current_tolvet", "1");
  e.db()->stock_add(1, "hay", 100);
  e.db()->stock_add(1, "lumber", 100);
  // A landmark is given what it needs; anything else is made.
  EXPECT_EQ(call(e, R"({"op":"build","kind":"quarry"})"), (Json{{"built", "quarry"}}));
  EXPECT_EQ(e.db()->building_level(1, "quarry"), 1);
  EXPECT_EQ(refusal(e, R"({"op":"build","kind":"castle"})"), "there's no castle to build");
  EXPECT_EQ(refusal(e, R"({"op":"build","kind":"quarry"})"), "the village has its Quarry already");
  const std::int64_t hay = stock(t, "hay");
  ASSERT_GT(hay, 0);
  EXPECT_EQ(call(e, R"({"op":"build","kind":"meeting_hall"})"), (Json{{"built", "meeting_hall"}}));
  EXPECT_EQ(e.db()->landmark_progress(1, "meeting_hall"), (Goods{{"hay", hay}}));
  EXPECT_EQ(stock(t, "hay"), 0);
  // The agents' hook builds the same way.
  ASSERT_TRUE(e.hooks().build);
  EXPECT_THROW(e.hooks().build(e, 1, "castle"), Error);
}

}  // namespace
