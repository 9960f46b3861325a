#include "tools/executor.hpp"

#include "tools/catalogue.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>

namespace tolvet::tools {

namespace {

using Arm = std::function<ToolOutcome(const Tolvet&, const AgentRow&, const Json&, const std::vector<std::int64_t>&)>;

// The tools served so far, by name. A name of the catalogue that has no arm here answers
// "unknown tool {}".
const std::map<std::string, Arm, std::less<>>& arms() {
  static const std::map<std::string, Arm, std::less<>> table;
  return table;
}

}  // namespace

ToolOutcome ok(std::string text) { return ToolOutcome{std::move(text), std::nullopt, false}; }
ToolOutcome err(std::string text) { return ToolOutcome{std::move(text), std::nullopt, true}; }

std::string arg_text(const Json& input, std::string_view member) {
  if (!input.is_object()) return "";
  auto it = input.find(member);
  if (it == input.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::int64_t arg_int(const Json& input, std::string_view member) {
  if (!input.is_object()) return 0;
  auto it = input.find(member);
  if (it == input.end()) return 0;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(v) : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

ToolOutcome run_inner(const Tolvet& engine, const AgentRow& agent, std::string_view name, const Json& input,
                      const std::vector<std::int64_t>& chain) {
  auto own = specs_for(agent);
  bool has = std::any_of(own.begin(), own.end(), [&](const providers::ToolSpec& t) { return t.name == name; });
  if (!has) return err("you do not have the " + std::string(name) + " tool");
  const auto& table = arms();
  auto arm = table.find(name);
  if (arm == table.end()) return err("unknown tool " + std::string(name));
  return arm->second(engine, agent, input, chain);
}

}  // namespace tolvet::tools
