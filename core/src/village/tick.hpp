#pragma once

// The village's side of the agents' work: the production tick after every finished turn, the
// small award for each message of the human, the pantry each settlement shows, and building a
// thing by its catalogue id (what agents and the interface call to build).

#include "engine/engine.hpp"
#include "store/village_records.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvet::village {

// The goods a finished turn earned: each good whose stock rose during the tick, with the rise.
using Gains = std::map<std::string, std::int64_t>;

// Turns per local day that count six passes each; later turns of the day count one.
inline constexpr std::int64_t kEarlyTurns = 10;
inline constexpr std::int64_t kEarlyPasses = 6;

// Tokens of a turn as stored under "turn_tokens:{agent}": an unsigned decimal number with an
// optional leading "+"; anything else (absent, empty, negative, not a number, too large) is 0.
std::uint64_t read_tokens(const std::optional<std::string>& text);
// The growth units a planting gains per pass: credit x (10, plus up to 10 more for long turns),
// rounded half away from zero.
std::int64_t growth_step(double credit, std::uint64_t tokens);

// The tick after an agent's finished turn on the agent's settlement: counts the turn, awards hay,
// and runs the passes (crops, replanting, coppice, quarry, dock, flocks, boats), then advances the
// construction with what is spare (the gains are counted before it takes anything). With a ledger turn
// id the turn is ticked once: a second call for the same turn does nothing and earns nothing.
// Ticks of one settlement run one at a time; each step is its own transaction.
Gains reward_turn(const Tolvet& t, std::int64_t agent_id, std::optional<std::int64_t> turn_id, double credit);

// One message of the human to the settlement's Mayor: a "prompt" in the stores and in today's
// counts; every third prompt gives a seed, which is planted at once.
void award_for_prompt(const Tolvet& t, std::int64_t tolvet_id);

// The settlement's pantry, rewriting its stored ration record with the time of this read.
Pantry pantry(const Tolvet& t, std::int64_t tolvet_id);

// Builds a catalogue thing from the stores: a landmark is given all it still needs, anything else
// is made paying in goods.
void build(const Tolvet& t, std::int64_t tolvet_id, std::string_view thing_id);

}  // namespace tolvet::village
