#pragma once

// Moving the agents still on the offline "rehearsal" model to the first real model that can be
// used now: at start-up, after an API key is stored and after a coding-agent program is signed in.

#include "cli/limit.hpp"

#include <string>

namespace tolvet {
class Tolvet;
}

namespace tolvet::accounts {

// The model pair the agents move to: the Mayor's and everyone else's (and the default model's).
struct Pair {
  std::string mayor;
  std::string others;
  bool operator==(const Pair&) const = default;
};

// Moves every agent whose model is exactly "rehearsal", removed agents too, to the first usable
// pair (an Anthropic key, Claude Code signed in, Codex or Gemini CLI installed and signed in; an
// OpenAI key with its address ends the search unchanged; a local Ollama server), and a default
// model of "rehearsal" to the lighter model of the pair. Only each agent's model is written.
// Answers how many agents were moved; nothing is changed (and 0 answered) when
// TOLVET_STARTER_MODEL names a model or no pair can be used. Fails only when reading or writing
// the agents or saving the settings fails.
int leave_rehearsal(const Tolvet& engine, const claude_code::Waiter& wait = claude_code::wait_for);

}  // namespace tolvet::accounts
