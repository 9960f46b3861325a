/*
 * Decodes the bridge's JSON into a Status and picks the delay before the next fetch. Small helpers
 * check one value each and throw Unreadable on a mismatch; decode catches it and returns nothing,
 * so a caller gets a complete Status or none. Members that decode doesn't ask for are ignored.
 */
#include "status.hpp"

#include <nlohmann/json.hpp>

namespace wendle {

namespace {

using nlohmann::json;

struct Unreadable {};

// A null member counts as present here and is refused by the kind check that follows.
const json& required(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) throw Unreadable{};
  return *it;
}

std::string text(const json& v) {
  if (!v.is_string()) throw Unreadable{};
  return v.get<std::string>();
}

// Whole numbers are accepted too, so a budget of 5 reads as 5.0.
double number(const json& v) {
  if (!v.is_number()) throw Unreadable{};
  return v.get<double>();
}

std::int64_t integer(const json& v) {
  // The parser stores non-negative integers as unsigned, so this branch takes the usual counts.
  // Values above INT64_MAX are refused instead of wrapping negative; 2.0 is a float and is refused
  // below.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) throw Unreadable{};
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (!v.is_number_integer()) throw Unreadable{};
  return v.get<std::int64_t>();
}

// A member that may be missing or null; present, it must be of its kind.
std::optional<std::string> optional_text(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return text(*it);
}

std::optional<bool> optional_flag(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) throw Unreadable{};
  return it->get<bool>();
}

Status::Agent agent_of(const json& v) {
  if (!v.is_object()) throw Unreadable{};
  return Status::Agent{text(required(v, "slug")), text(required(v, "state")), optional_text(v, "activity"),
                       optional_flag(v, "mayor")};
}

}  // namespace

Status Status::sample() {
  Status s;
  s.village = "Orvane";
  s.spent = 0.88;
  s.budget = 5.0;
  s.left = 4.12;
  s.working = 2;
  s.petitions = 1;
  s.agents = {{"mayor", "thinking", "", true},
              {"news-watcher", "working", "web_search: bevy engine", false},
              {"typewriter", "at_rest", "", false},
              {"newsmaker", "at_rest", "", false}};
  s.first_petition = Petition{"typewriter", "sandbox", "cp drafts/post.md ~/Desktop/tolvet-post.md"};
  return s;
}

std::optional<Status> decode(std::string_view body) {
  // With exceptions turned off, malformed text yields a discarded value, so the try block needs to
  // handle only Unreadable.
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  try {
    Status s;
    s.village = text(required(doc, "village"));
    s.spent = number(required(doc, "spent"));
    s.budget = number(required(doc, "budget"));
    s.left = number(required(doc, "left"));
    s.working = integer(required(doc, "working"));
    const json& agents = required(doc, "agents");
    if (!agents.is_array()) throw Unreadable{};
    for (const auto& a : agents) s.agents.push_back(agent_of(a));
    s.petitions = integer(required(doc, "petitions"));
    if (auto it = doc.find("first_petition"); it != doc.end() && !it->is_null()) {
      if (!it->is_object()) throw Unreadable{};
      s.first_petition = Status::Petition{optional_text(*it, "agent"), optional_text(*it, "kind"), optional_text(*it, "ask")};
    }
    return s;
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

// The two counts decide, not the agents' states: a listed agent that is "thinking" while both
// counts are 0 still gives 600.
int reload_seconds(const std::optional<Status>& status) {
  return status && (status->working > 0 || status->petitions > 0) ? 120 : 600;
}

}  // namespace wendle
