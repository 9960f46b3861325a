#pragma once

// The whole interface state in one document, as the operation "snapshot" answers it.

#include "base/json.hpp"
#include "engine/engine.hpp"
#include "pricing/pricing.hpp"
#include "settings/settings.hpp"
#include "store/records.hpp"
#include "store/village_records.hpp"
#include "store/work_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tolvet::dispatch {

// One present agent with its live state.
struct AgentView {
  AgentRow row;
  AgentState state;
  std::string activity;  // empty when the engine has no entry for the agent
  AgentSpend spend;      // today's model calls
  bool connected = false;
  std::vector<std::string> own_keys;  // "anthropic", "openai": the providers it has its own key for
  std::int64_t session_id = 0;
  bool placed = true;  // its cottage stands in the village, so it takes messages
};

// An item of paused work as the interface lists it: its text is the message's first line, cut to
// a few characters, with " …" after it when it is not the whole message; `bytes` is the whole
// message's size.
struct PausedLine {
  PausedWork item;
  std::int64_t bytes = 0;
  bool clipped = false;
};

// The interface state. Records of the village world that have no type of their own here are kept as
// the JSON values the village reads answer.
struct Snapshot {
  std::vector<TolvetRow> tolvets;
  std::int64_t current_tolvet = 0;
  std::vector<AgentView> agents;
  std::vector<std::pair<std::int64_t, std::int64_t>> empty_plots;  // (settlement, plot)
  std::vector<Petition> petitions;
  SettingsView settings;
  double today = 0;
  double budget = 0;
  bool halted = false;
  bool stopped = false;
  std::uint64_t busy = 0;
  std::optional<CallInfo> last_call;
  std::vector<Road> roads;
  std::vector<Route> routes;
  std::vector<Pantry> pantry;
  std::vector<Stock> stock;
  std::vector<CoinAward> coins_pending;
  Json construction;
  Json placements;
  Json reserves;
  std::optional<std::string> construction_shared;
  std::optional<std::string> recovered_from;
  Json unplaced;
  // The first items of paused work as the interface lists them (`shown_paused`), and how many
  // there are in all.
  std::vector<PausedLine> paused_work;
  std::int64_t paused_count = 0;
  Json catalog;
  Json recipes;
  Json flocks;
  Json festivals;
  std::vector<std::pair<std::string, std::string>> materials;  // (good, plural label)
  std::vector<std::tuple<std::string, double, double>> prices;  // (good, today, yesterday)
  std::string app_version;
  std::vector<std::string> eras;
  std::vector<Json> villages;
  std::vector<Built> built;
  Json connectors;
  std::vector<Cart> carts;
  std::vector<Planting> plantings;
  std::vector<pricing::ModelInfo> models;
  std::int64_t library_count = 0;
  Json plans;
};

// The members of a snapshot read from the engine's memory and from this computer rather than from
// the store: each agent's running state and activity and whether its model can be reached, the
// settings as shown, the run flags and the last model call. The programs and sign-ins among them
// are their last known answers (settings/neighbours.hpp): reading them starts and waits on nothing.
struct LiveAgent {
  AgentState state;
  std::string activity;
  bool connected = false;
  bool operator==(const LiveAgent&) const = default;
};
struct Live {
  std::vector<LiveAgent> agents;  // in the order of the snapshot's agents
  SettingsView settings;
  bool halted = false;
  bool stopped = false;
  std::uint64_t busy = 0;
  std::optional<CallInfo> last_call;
  bool operator==(const Live&) const = default;
};
// Reads them now for the given agents, with the settings in force.
Live read_live(Tolvet& t, const Settings& settings, const std::vector<AgentView>& agents);
// Those a snapshot holds, and puts others in their place (agents matched by position).
Live live_of(const Snapshot& s);
void apply(Live live, Snapshot& s);

// Takes the snapshot. Not a pure read: it opens a session for every present agent without one,
// delivers the carts that have arrived, settles the coin awards that are due, rewrites each
// settlement's pantry entry and writes each settlement's growth row for today. Once those are done,
// a second snapshot of an unchanged village in the same second writes nothing: the pantry entry and
// the growth row are written only when their text differs. Each store call holds the store's lock
// for itself alone. The first failing read or step ends it with that error
// (what was done before stays done); there is no partial snapshot.
Snapshot take_snapshot(Tolvet engine);

// One JSON object each, every object sorted by member name. The agent's object holds the members of
// its row and those of its live state side by side. In the snapshot's object a number that is not
// finite is null.
void to_json(Json& j, const Snapshot& s);
void to_json(Json& j, const AgentView& a);

// The snapshot as the operation "snapshot" answers it. Throws tolvet::Error when any read fails.
Json snapshot(Tolvet engine);

// Plots left by removed agents, without those a present agent holds now: ascending, no repeats.
std::vector<std::pair<std::int64_t, std::int64_t>> empty_plots(
    std::vector<std::pair<std::int64_t, std::int64_t>> left, const std::vector<AgentView>& present);

// How many items of paused work the snapshot carries, and how many characters of each one's first
// line.
inline constexpr std::int64_t kPausedShown = 50;
inline constexpr std::int64_t kPausedChars = 160;

// The line of an item read from the store with its text cut to at least one character past
// `kPausedChars`: its first line, to `kPausedChars` characters.
PausedLine paused_line(PausedShown p);

// The day's growth record of one settlement, as the compact text stored in `growth_days`;
// `prompts_sent` counts every message of the human, to the Mayor and to the others.
std::string growth_row(std::int64_t tolvet_id, std::int64_t cottages, const std::vector<Road>& roads,
                       const std::vector<Built>& built, const Stock& stock, std::int64_t prompts_sent,
                       const DayCounts& day);

}  // namespace tolvet::dispatch
