/*
 * Gathers what the interface shows into one `Snapshot` and carries out the lasting steps that go
 * with it. `take_snapshot` reads the agents first, then delivers carts and settles coins, and only
 * then reads carts, pantries and stocks, so these show the result. Growth rows are built from what
 * was gathered and stored on the way. The members held in memory travel as a `Live`: `read_live`
 * fills one from the engine, `live_of` copies one out of a snapshot and `apply` puts one in, so
 * they can be compared and refreshed in a snapshot taken earlier.
 */
#include "dispatch/snapshot.hpp"

#include "backup/backup.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "engine/prompts.hpp"
#include "engine/village_reads.hpp"
#include "providers/route.hpp"
#include "pricing/model.hpp"
#include "pricing/prices.hpp"
#include "store/time.hpp"
#include "store/village_tables.hpp"

#include <algorithm>

namespace tolvet::dispatch {

namespace {

// The providers an agent may hold a key of its own for, in the order `own_keys` lists them.
constexpr std::string_view kOwnKeyProviders[] = {"anthropic", "openai"};

// How many of the most used routes the interface is sent.
constexpr std::int64_t kRouteLimit = 200;

// The store's part of an agent's view; its live members are read apart (`read_live`).
AgentView agent_view(Tolvet& t, AgentRow row) {
  AgentView v;
  v.spend = t.db()->agent_spend_today(row.id);
  v.session_id = t.db()->current_session(row.id);
  v.placed = t.agent_placed(row.id);
  for (std::string_view provider : kOwnKeyProviders) {
    // The key itself is wiped as soon as it is known to be there.
    if (t.agent_key(row.id, provider)) v.own_keys.emplace_back(provider);
  }
  // Moved last, because the calls above still read the row's id.
  v.row = std::move(row);
  return v;
}

}  // namespace

Live read_live(Tolvet& t, const Settings& settings, const std::vector<AgentView>& agents) {
  Live live;
  // The `connected` hook goes before `configured`; with neither set, `providers::configured`
  // decides below.
  const auto& configured = t.hooks().connected ? t.hooks().connected : t.hooks().configured;
  live.agents.reserve(agents.size());
  for (const AgentView& a : agents) {
    // An element is added even for an agent the engine has no state for, which then keeps the
    // defaults. `apply` matches by position, so a skipped agent would shift the state of those
    // after it.
    LiveAgent& l = live.agents.emplace_back();
    if (auto state = t.state_of(a.row.id)) {
      l.state = state->first;
      l.activity = std::move(state->second);
    }
    // Whether the model can be reached is judged under the agent's own settings, so two agents
    // with the same model may differ.
    Settings own = t.agent_settings(settings, a.row);
    l.connected = configured ? configured(own, a.row.model) : providers::configured(own, a.row.model);
  }
  live.settings = Settings::view(settings, t.paths().settings);
  live.halted = t.halted();
  live.stopped = t.stopped();
  live.busy = t.busy();
  live.last_call = t.last_call();
  return live;
}

// Must cover the same members as `read_live`, in the same agent order: `SnapshotCache` compares
// the two results to see whether live state has changed. A member added to `Live` has to be added
// here, in `read_live` and in `apply`.
Live live_of(const Snapshot& s) {
  Live live;
  live.agents.reserve(s.agents.size());
  for (const AgentView& a : s.agents) live.agents.push_back(LiveAgent{a.state, a.activity, a.connected});
  live.settings = s.settings;
  live.halted = s.halted;
  live.stopped = s.stopped;
  live.busy = s.busy;
  live.last_call = s.last_call;
  return live;
}

void apply(Live live, Snapshot& s) {
  // Stops at the shorter list, so an agent without a counterpart keeps what it had. The caller
  // must pass a `Live` read for this same list of agents.
  for (std::size_t i = 0; i < s.agents.size() && i < live.agents.size(); ++i) {
    AgentView& a = s.agents[i];
    a.state = live.agents[i].state;
    a.activity = std::move(live.agents[i].activity);
    a.connected = live.agents[i].connected;
  }
  s.settings = std::move(live.settings);
  s.halted = live.halted;
  s.stopped = live.stopped;
  s.busy = live.busy;
  s.last_call = std::move(live.last_call);
}

std::vector<std::pair<std::int64_t, std::int64_t>> empty_plots(
    std::vector<std::pair<std::int64_t, std::int64_t>> left, const std::vector<AgentView>& present) {
  std::erase_if(left, [&](const auto& plot) {
    return std::any_of(present.begin(), present.end(), [&](const AgentView& a) {
      return a.row.tolvet_id == plot.first && a.row.plot == plot.second;
    });
  });
  // `std::unique` drops only neighbouring repeats, so the sort has to come first. For example,
  // (2,1), (1,3), (1,4), (1,3) with a present agent on (1,4) ends as (1,3), (2,1).
  std::sort(left.begin(), left.end());
  left.erase(std::unique(left.begin(), left.end()), left.end());
  return left;
}

std::string growth_row(std::int64_t tolvet_id, std::int64_t cottages, const std::vector<Road>& roads,
                       const std::vector<Built>& built, const Stock& stock, std::int64_t prompts_sent,
                       const DayCounts& day) {
  std::int64_t road_count = 0;
  std::int64_t road_levels = 0;
  for (const Road& r : roads) {
    // A road counts for the settlement at either end, so one road appears in the growth rows of
    // both. Roads of levels 2 and 3 give `roads` 2 and `road_levels` 5; `buildings` is a sum of
    // levels too, not a number of buildings.
    if (r.a != tolvet_id && r.b != tolvet_id) continue;
    ++road_count;
    road_levels += r.level;
  }
  std::int64_t buildings = 0;
  for (const Built& b : built)
    if (b.tolvet_id == tolvet_id) buildings += b.level;
  Json row = Json::object();
  row["cottages"] = cottages;
  row["roads"] = road_count;
  row["road_levels"] = road_levels;
  row["buildings"] = buildings;
  row["grain"] = stock.grain;
  row["trees"] = stock.tree;
  row["hay"] = stock.hay;
  row["wheat"] = stock.wheat;
  row["logs"] = stock.lumber;
  row["stone"] = stock.stone;
  row["prompts"] = prompts_sent;
  row["day"] = Json{{"turns", day.turns}, {"prompts", day.prompts}, {"calls", day.calls}, {"tokens", day.tokens}};
  return json::dump(row);
}

PausedLine paused_line(PausedShown p) {
  PausedLine line{std::move(p.item), p.bytes, false};
  std::string& text = line.item.text;
  if (const std::size_t end = text.find('\n'); end != std::string::npos) text.resize(end);
  // The store hands over one character more than `kPausedChars`, so a 161st character is enough to
  // show that the line is too long.
  const bool long_line = utf8::code_points(text) > static_cast<std::size_t>(kPausedChars);
  // Comparing sizes also catches text dropped after a line break: "Hi", a break and "there" are 8
  // bytes, the line keeps 2, and it is shown as "Hi …". This has to be decided before the mark is
  // added, which changes the size.
  line.clipped = long_line || static_cast<std::int64_t>(text.size()) != line.bytes;
  if (long_line)
    text = model::clip(text, static_cast<std::size_t>(kPausedChars));  // with its " …"
  else if (line.clipped)
    text += " \xE2\x80\xA6";
  return line;
}

Snapshot take_snapshot(Tolvet t) {
  const VillageReads& village = t.hooks().village;
  Snapshot s;

  // Held until the end, so the settings stay alive and the same for the whole snapshot even if
  // others come into force meanwhile.
  const std::shared_ptr<const Settings> kept = t.shared_settings();
  const Settings& settings = *kept;

  std::vector<AgentRow> rows = t.db()->agents(true);
  std::vector<std::pair<std::int64_t, std::int64_t>> left;
  for (AgentRow& row : rows) {
    // A removed agent gives only its plot; it gets no view and so counts in no settlement's
    // cottages.
    if (row.removed_at) {
      left.emplace_back(row.tolvet_id, row.plot);
      continue;
    }
    s.agents.push_back(agent_view(t, std::move(row)));
  }
  s.empty_plots = empty_plots(std::move(left), s.agents);

  std::tie(s.today, s.budget) = t.budget_now();
  s.current_tolvet = t.current_tolvet();
  const std::int64_t cur = s.current_tolvet;

  s.tolvets = t.db()->tolvets();
  s.petitions = t.db()->petitions_open();

  // Both steps come before the reads below. `SnapshotCache` also takes the next arrival from
  // `s.carts`, and an overdue cart left there would keep the text from being reused.
  village.deliver_carts(t);
  t.db()->coins_settle_due();

  s.carts = t.db()->carts();
  s.roads = t.db()->roads();
  s.routes = t.db()->routes(kRouteLimit);

  // The three lists are filled in step with `s.tolvets`, so an index means the same settlement in
  // all of them.
  for (const TolvetRow& town : s.tolvets) {
    s.pantry.push_back(village.pantry(t, town.id));
    s.stock.push_back(t.db()->stock(town.id));
    s.villages.push_back(village.village_state(t, town.id));
  }

  // Read once, so the counts and the row's key name the same day even when midnight passes during
  // the loop.
  const std::string today = db::today();
  for (const TolvetRow& town : s.tolvets) {
    Stock stock = t.db()->stock(town.id);
    auto cottages = std::count_if(s.agents.begin(), s.agents.end(),
                                  [&](const AgentView& a) { return a.row.tolvet_id == town.id; });
    std::vector<Built> built = t.db()->built();
    DayCounts day = t.db()->day_counts(town.id, today);
    // Every message the human sent: the Mayor's prompts in the stores and those to the others.
    const std::int64_t prompts_sent = stock.prompt + prompts::elsewhere(*t.db(), town.id);
    std::string row = growth_row(town.id, cottages, s.roads, built, stock, prompts_sent, day);
    // Each snapshot replaces the day's row, so the last one of the day stands. The WHERE skips an
    // unchanged text; without it each snapshot would write to the store, and `SnapshotCache` keeps
    // none during which the store changed.
    t.db()->run(
        "INSERT INTO growth_days(tolvet_id, day, data) VALUES(?, ?, ?) "
        "ON CONFLICT(tolvet_id, day) DO UPDATE SET data=excluded.data WHERE data IS NOT excluded.data",
        town.id, today, row);
  }

  s.coins_pending = t.db()->coins_pending(cur);
  // Texts are cut in the store: a long message is never read whole for the snapshot.
  for (PausedShown& p : t.db()->paused_shown(kPausedChars + 1, kPausedShown))
    s.paused_work.push_back(paused_line(std::move(p)));
  s.paused_count = t.db()->paused_count();
  s.recovered_from = t.db()->kv_get("recovered_from");
  s.library_count = t.db()->library_count(cur);
  s.plans = village.plans(t, cur);

  // Set to an array first, so that without the hook or any connector the answer is an empty list
  // and not null.
  s.connectors = Json::array();
  auto connectors = t.db()->connectors();
  if (const auto& view = t.hooks().connector_view)
    for (const auto& [name, base_url] : connectors) s.connectors.push_back(view(t, name, base_url));
  s.plantings = t.db()->plantings();

  // Needs the finished agent list, since live state is matched to it by position.
  apply(read_live(t, settings, s.agents), s);

  s.construction = village.construction(t, cur);
  s.placements = village.placements(t, cur);
  s.reserves = village.reserves(t, cur);
  s.unplaced = village.unplaced(t, cur);
  s.construction_shared = village.shared_construction(t, cur);

  s.catalog = village.things();
  s.recipes = village.recipes();
  s.flocks = village.flocks();
  s.festivals = village.festivals();
  for (const auto& good : village::GOODS) s.materials.emplace_back(good.name, good.label);
  for (std::string_view era : kEraNames) s.eras.emplace_back(era);
  // Taken once, so both prices of a good belong to neighbouring days. A good without a price for a
  // day shows 0.
  const std::int64_t market_day = prices::today();
  for (const auto& good : prices::MARKET)
    s.prices.emplace_back(std::string(good.id), prices::price(good.id, market_day).value_or(0.0),
                          prices::price(good.id, market_day - 1).value_or(0.0));
  s.app_version = backup::kAppVersion;
  s.built = t.db()->built();
  s.models = pricing::known_models(settings.prices);
  return s;
}

Json snapshot(Tolvet engine) { return Json(take_snapshot(std::move(engine))); }

}  // namespace tolvet::dispatch
