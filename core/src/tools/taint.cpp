#include "tools/taint.hpp"

#include "engine/engine.hpp"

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

}  // namespace tolvet::tools
