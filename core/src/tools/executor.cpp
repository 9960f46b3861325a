#include "tools/executor.hpp"

#include "tools/catalogue.hpp"
#include "tools/found.hpp"
#include "tools/library.hpp"
#include "tools/mail.hpp"
#include "tools/petition.hpp"
#include "tools/shell.hpp"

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
  using Chain = std::vector<std::int64_t>;
  static const std::map<std::string, Arm, std::less<>> table = {
      {"ask", [](const Tolvet& t, const AgentRow& a, const Json& in, const Chain& c) { return ask(t, a, in, c); }},
      {"send", [](const Tolvet& t, const AgentRow& a, const Json& in, const Chain& c) { return send(t, a, in, c); }},
      {"library_file", [](const Tolvet& t, const AgentRow& a, const Json& in, const Chain&) { return library_file(t, a, in); }},
      {"library_search",
       [](const Tolvet& t, const AgentRow& a, const Json& in, const Chain&) { return library_search(t, a, in); }},
      {"library_read", [](const Tolvet& t, const AgentRow& a, const Json& in, const Chain&) { return library_read(t, a, in); }},
      {"bookkeeper", [](const Tolvet& t, const AgentRow& a, const Json& in, const Chain&) { return bookkeeper(t, a, in); }},
      {"notes_write", [](const Tolvet& t, const AgentRow& a, const Json& in, const Chain&) { return notes_write(t, a, in); }},
      {"petition", [](const Tolvet& t, const AgentRow& a, const Json& in, const Chain&) { return petition(t, a, in); }},
      {"hire_agent",
       [](const Tolvet& t, const AgentRow& a, const Json& in, const Chain&) {
         return hire(t, a, arg_text(in, "name"), arg_text(in, "role"), arg_text(in, "prompt"), arg_text(in, "model"));
       }},
      {"plan_construction",
       [](const Tolvet& t, const AgentRow& a, const Json& in, const Chain&) { return plan_construction(t, a, in); }},
      {"suggest_merge", [](const Tolvet& t, const AgentRow& a, const Json& in, const Chain&) { return suggest_merge(t, a, in); }},
      {"build", [](const Tolvet& t, const AgentRow& a, const Json& in, const Chain&) { return build(t, a, in); }},
      {"shell",
       [](const Tolvet& t, const AgentRow& a, const Json& in, const Chain&) {
         return shell(t, a, arg_text(in, "command"), arg_text(in, "cwd"));
       }},
  };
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
