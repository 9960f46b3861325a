/*
 * Runs a tool call for an agent by name. `run_inner` first checks the name against the agent's own
 * tool list, then finds its arm in a fixed table and calls it with the JSON input. The arms pull
 * their arguments out with `arg_text` and `arg_json`, which turn missing members into empty text
 * or null instead of failing, so the tools themselves decide what a missing argument means. Each
 * arm gives back a `ToolOutcome`, for which `ok` and `err` are the short forms.
 */
#include "tools/executor.hpp"

#include "tools/catalogue.hpp"
#include "tools/connectors.hpp"
#include "tools/files.hpp"
#include "tools/found.hpp"
#include "tools/library.hpp"
#include "tools/mail.hpp"
#include "tools/petition.hpp"
#include "tools/taint.hpp"
#include "tools/web.hpp"
#include "tools/shell.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>

namespace tolvet::tools {

namespace {

using Arm = std::function<ToolOutcome(const Tolvet&, const AgentRow&, const Json&, const std::vector<std::int64_t>&)>;

// A JSON argument passed on as it is; null when missing.
Json arg_json(const Json& input, std::string_view member) {
  // Input that isn't an object is treated like one without the member, so the lookup below runs
  // only on objects.
  if (!input.is_object()) return nullptr;
  auto it = input.find(member);
  return it == input.end() ? Json(nullptr) : *it;
}

// A file tool's arm: the tool's name decides what `files` does.
Arm file_arm(std::string name) {
  // The name is captured by value because the arm lives on in the table long after this function
  // has returned.
  return [name](const Tolvet& t, const AgentRow& a, const Json& in, const std::vector<std::int64_t>&) {
    return files(t, a, name, in);
  };
}

// A web tool's arm: a turn that has read private content holds the request for the human.
Arm web_arm(std::string name, std::string member) {
  return [name, member](const Tolvet& t, const AgentRow& a, const Json& in, const std::vector<std::int64_t>&) {
    // The argument is read before the check so that a held request carries the same query or URL
    // the tool would have used.
    std::string value = arg_text(in, member);
    // This must come before the call below: once the request has gone out, there is nothing left
    // to hold.
    if (turn_read(t, a.id)) return hold_for_approval(t, a, name, value);
    return name == "web_fetch" ? web_fetch(t, value) : web_search(t, value);
  };
}

// The tools served so far, by name. A name of the catalogue that has no arm here answers
// "unknown tool {}".
const std::map<std::string, Arm, std::less<>>& arms() {
  using Chain = std::vector<std::int64_t>;
  // Built on the first call and shared from then on; it is const, so concurrent lookups need no
  // lock. `std::less<>` lets `find` take a `string_view` without making a string. Only the `ask`
  // and `send` arms use the chain; the others ignore it.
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
         // Arguments the model left out reach `hire` as empty strings.
         return hire(t, a, arg_text(in, "name"), arg_text(in, "role"), arg_text(in, "prompt"), arg_text(in, "model"));
       }},
      {"plan_construction",
       [](const Tolvet& t, const AgentRow& a, const Json& in, const Chain&) { return plan_construction(t, a, in); }},
      {"suggest_merge", [](const Tolvet& t, const AgentRow& a, const Json& in, const Chain&) { return suggest_merge(t, a, in); }},
      {"build", [](const Tolvet& t, const AgentRow& a, const Json& in, const Chain&) { return build(t, a, in); }},
      {"read_file", file_arm("read_file")},
      {"write_file", file_arm("write_file")},
      {"edit_file", file_arm("edit_file")},
      {"list_files", file_arm("list_files")},
      {"web_search", web_arm("web_search", "query")},
      {"web_fetch", web_arm("web_fetch", "url")},
      {"connector_read",
       [](const Tolvet& t, const AgentRow& a, const Json& in, const Chain&) {
         // The body keeps its JSON form, and a missing one arrives as null, which `connector_read`
         // passes on as no body at all.
         return connector_read(t, a, arg_text(in, "connector"), arg_text(in, "path"), arg_json(in, "body"));
       }},
      {"connector_write",
       [](const Tolvet& t, const AgentRow& a, const Json& in, const Chain&) {
         return connector_write(t, a, arg_text(in, "connector"), arg_text(in, "action"), arg_json(in, "params"));
       }},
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

// Gives "" for a missing member and for one of another type alike: {"path": 5} reads as an empty
// path. Callers can't tell these from text that was sent empty.
std::string arg_text(const Json& input, std::string_view member) {
  if (!input.is_object()) return "";
  auto it = input.find(member);
  if (it == input.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Gives 0 for anything that is not a whole number fitting a signed 64-bit integer, so a caller
// can't tell a missing member from a real 0.
std::int64_t arg_int(const Json& input, std::string_view member) {
  if (!input.is_object()) return 0;
  auto it = input.find(member);
  if (it == input.end()) return 0;
  // Checked first because the JSON library also counts unsigned values as integers. A value above
  // the signed maximum, such as 9223372036854775808, gives 0 here instead of wrapping to a
  // negative number.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(v) : 0;
  }
  // Negative numbers get here: -5 comes back as -5, while a fraction or a float such as 3.0 falls
  // through to 0.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

ToolOutcome run_inner(const Tolvet& engine, const AgentRow& agent, std::string_view name, const Json& input,
                      const std::vector<std::int64_t>& chain) {
  // The agent's list is consulted before the table, so a tool that has an arm is still refused to
  // an agent whose families don't include it.
  auto own = specs_for(agent);
  bool has = std::any_of(own.begin(), own.end(), [&](const providers::ToolSpec& t) { return t.name == name; });
  if (!has) return err("you do not have the " + std::string(name) + " tool");
  const auto& table = arms();
  auto arm = table.find(name);
  // Reached by a tool that is in the agent's list but has no arm, which gets a different error
  // from one the agent doesn't have.
  if (arm == table.end()) return err("unknown tool " + std::string(name));
  return arm->second(engine, agent, input, chain);
}

}  // namespace tolvet::tools
