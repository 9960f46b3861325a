#pragma once

#include "rpc/member.hpp"

#include <cstdint>
#include <optional>
#include <string>

// Builder plan requests: the plan board of the current settlement.
namespace tolvet::rpc {

struct Plans {};

struct PlanAdd {
  std::string kind;  // "building" or "cottage"; judged by the dispatch
  std::string what;  // a catalogue id, or the name of the agent who will live in the cottage
  std::optional<std::string> note;    // none counts as empty
  std::optional<std::string> role;    // for a cottage: the new agent's one-line role
  std::optional<std::string> prompt;  // for a cottage: the new agent's role prompt
  static constexpr auto fields() {
    return std::tuple{member("kind", &PlanAdd::kind), member("what", &PlanAdd::what),
                      member("note", &PlanAdd::note), member("role", &PlanAdd::role),
                      member("prompt", &PlanAdd::prompt)};
  }
};

struct PlanApprove {
  std::int64_t id = 0;
  static constexpr auto fields() { return std::tuple{member("id", &PlanApprove::id)}; }
};

struct PlanDrop {
  std::int64_t id = 0;
  static constexpr auto fields() { return std::tuple{member("id", &PlanDrop::id)}; }
};

}  // namespace tolvet::rpc
