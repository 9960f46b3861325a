#pragma once

#include "engine/envelope.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvet {

// The text form of a message's sender, as paused work keeps it: "human", "system", or
// "agent:{id}:{name}" with the agent's id in decimal and its name.
std::string origin_key(const MessageOrigin& origin);

// Reads an origin key back. Anything but the three forms is refused (nothing): an agent key needs
// a decimal id that fits 64 bits (an optional single sign, then digits) and a name that is not
// empty and holds no ":".
std::optional<MessageOrigin> origin_from_key(std::string_view key);

}  // namespace tolvet
