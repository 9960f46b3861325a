#include "tools/taint.hpp"

#include "base/text.hpp"
#include "engine/engine.hpp"
#include "pricing/model.hpp"

#include <fmt/format.h>

#include <cctype>

namespace tolvet::tools {

namespace {
std::string key(const char* prefix, std::int64_t id) { return prefix + std::to_string(id); }
}  // namespace

void start_turn(const Tolvet& t, std::int64_t agent_id, const std::optional<std::string>& carried) {
  std::optional<std::string> notes = t.db()->kv_get(key("notes_read:", agent_id));
  std::string mark = carried ? *carried : notes.value_or("");
  t.db()->kv_set(key("turn_read:", agent_id), mark);
}

std::optional<std::string> turn_read(const Tolvet& t, std::int64_t agent_id) {
  try {
    auto v = t.db()->kv_get(key("turn_read:", agent_id));
    if (!v || v->empty()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void mark_read(const Tolvet& t, std::int64_t agent_id, std::string_view source) {
  if (turn_read(t, agent_id)) return;
  t.db()->kv_set(key("turn_read:", agent_id), source);
}

void carry_from_note(const Tolvet& t, std::int64_t agent_id, std::int64_t note_id) {
  std::optional<std::string> source = t.db()->kv_get(key("library_read:", note_id));
  if (!source || source->empty()) return;
  mark_read(t, agent_id, fmt::format("library note #{} ({})", note_id, *source));
}

ToolOutcome hold_for_approval(const Tolvet& engine, const AgentRow& agent, std::string_view tool,
                              std::string_view value) {
  Tolvet t = engine;
  const std::string source = turn_read(t, agent.id).value_or("");
  const std::string going(text::trim(value));
  const bool fetch = tool == "web_fetch";
  if (going.empty()) return err(fetch ? "give a url" : "say what to search for");
  std::string who = agent.slug;
  for (auto& c : who) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string ask = fmt::format("{} read from {} and now wants to {}: {}", who, source,
                                      fetch ? "fetch" : "search the web for", model::clip(going, 2000));
  Petition p = t.file_petition(agent.tolvet_id, agent.id, "web_after_read", ask,
                               Json{{"tool", std::string(tool)}, {"value", going}, {"read", source}});
  return err(fmt::format(
      "Held: this turn read from {}, so anything going out to the web waits for the human. Petition #{} shows them "
      "exactly what would be sent; the result will arrive as a new message. Carry on with something else or end "
      "your turn.",
      source, p.id));
}

}  // namespace tolvet::tools
