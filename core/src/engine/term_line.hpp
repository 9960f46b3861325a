#pragma once

#include "base/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvet {

// One command of the live terminal.
struct TermLine {
  std::uint64_t id = 0;
  std::string at;  // local "%H:%M:%S" of the start
  std::int64_t agent_id = 0;
  std::string slug;
  std::string by;
  std::string command;
  std::optional<std::string> output;
  std::optional<std::int32_t> code;
  std::optional<std::string> note;
  std::string folder{};  // where it ran, when not in the agent's workspace
  bool operator==(const TermLine&) const = default;
};

void to_json(OJson& j, const TermLine& l);
void to_json(Json& j, const TermLine& l);

}  // namespace tolvet
