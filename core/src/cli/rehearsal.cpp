/*
 * Finds the first real model pair usable at this moment and writes it over the placeholder in the
 * agents' rows and the default model. The rows and settings are read first, so a call with nothing
 * to move ends before any account is asked. `choose` then picks one pair for the whole move, and
 * the two events go out after the writes.
 */
#include "cli/rehearsal.hpp"

#include "base/text.hpp"
#include "cli/accounts.hpp"
#include "cli/codex.hpp"
#include "cli/gemini.hpp"
#include "engine/engine.hpp"
#include "providers/route.hpp"

#include <cstdlib>
#include <optional>
#include <vector>

namespace tolvet::accounts {

namespace {

constexpr const char* kRehearsal = "rehearsal";

// The first row of the table that holds, or nothing (also when an OpenAI key decides).
std::optional<Pair> choose(Tolvet& t, const Settings& s, bool claude_signed_in, const claude_code::Waiter& wait) {
  // The order is the preference, and a row that holds keeps the later ones from being tried. With
  // an Anthropic key stored, neither Codex, Gemini nor the Ollama server is asked.
  if (s.anthropic.api_key) return Pair{"claude-sonnet-5-5", "claude-haiku-5-5"};
  if (claude_signed_in) return Pair{"claude-code:sonnet", "claude-code:haiku"};
  if (codex::available() && codex::signed_in(wait)) return Pair{"chatgpt:default", "chatgpt:default"};
  if (gemini_cli::available() && gemini_cli::signed_in()) return Pair{"gemini:default", "gemini:default"};
  if (s.openai.api_key && !s.openai.base_url.empty()) return std::nullopt;
  const auto& h = t.hooks();
  const std::string_view name = providers::kOllamaStarterName;
  const bool ollama = h.ollama_lists ? h.ollama_lists(s, name) : providers::ollama_lists(t.http(), s.ollama.base_url, name);
  if (ollama) return Pair{std::string(providers::kOllamaStarter), std::string(providers::kOllamaStarter)};
  return std::nullopt;
}

}  // namespace

int leave_rehearsal(const Tolvet& engine, const claude_code::Waiter& wait) {
  Tolvet t = engine;
  if (const char* given = std::getenv("TOLVET_STARTER_MODEL"); given && !text::trim(given).empty()) return 0;

  std::vector<AgentRow> kept;
  for (auto& a : t.db()->agents(true))
    if (a.model == kRehearsal) kept.push_back(std::move(a));
  Settings s = t.settings();
  if (kept.empty() && s.default_model != kRehearsal) return 0;

  bool claude = false;
  // A status that can't be read counts as not signed in, so the search goes on with the next row
  // instead of failing the move.
  try {
    claude = status_now("claude", wait).signed_in;
  } catch (const std::exception&) {
  }
  std::optional<Pair> pair = choose(t, s, claude, wait);
  if (!pair) return 0;

  for (const AgentRow& a : kept) {
    AgentChanges change;
    change.model = a.is_mayor ? pair->mayor : pair->others;
    // Only the model column: an edit of the agent made meanwhile stays.
    t.db()->update_agent_fields(a.id, change);
  }
  if (s.default_model == kRehearsal) {
    // Read again just before the write, so a settings change made meanwhile is kept.
    Settings now = t.settings();
    // A default model that changed to something real since the first read is left alone.
    if (now.default_model == kRehearsal) {
      now.default_model = pair->others;
      t.save_settings(now);
    }
  }
  t.emit(ev::Agents{});
  t.emit(ev::Settings{});
  return static_cast<int>(kept.size());
}

}  // namespace tolvet::accounts
