#pragma once

// Messages accepted for an agent and not yet taken up by it: each is written here before its sender
// is told it was accepted, and leaves when the agent has taken it into a turn or into paused work,
// so that a message once accepted survives a crash or a close of the program.

#include "store/db.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet::inbox {

struct Waiting {
  std::int64_t id = 0;
  std::int64_t agent_id = 0;
  std::string origin;  // the sender's origin key
  std::string text;
  bool operator==(const Waiting&) const = default;
};

// Stores an accepted message; its id.
std::int64_t add(Db& db, std::int64_t agent_id, std::string_view origin, std::string_view text);
// The bytes of text waiting from one sender, for every agent together.
std::int64_t bytes_from(Db& db, std::string_view origin);
void remove(Db& db, std::int64_t id);
// Every waiting message, oldest first.
std::vector<Waiting> all(Db& db);

}  // namespace tolvet::inbox
