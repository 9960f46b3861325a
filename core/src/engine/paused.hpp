#pragma once

// What paused work keeps while the day's allowance is spent.

#include "store/db.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tolvet {

// The bytes of message text that paused work keeps from one sender (one origin key) at most. The
// human's messages, from this computer or a phone, are one sender, as is each agent.
inline constexpr std::int64_t kPausedPerSender = std::int64_t{64} << 20;

// The bytes of message text one sender may have waiting for the agents to take them up, every
// agent together; past it a new message is refused until the agents catch up.
inline constexpr std::int64_t kWaitingPerSender = std::int64_t{64} << 20;

// Keeps a message that arrived while the allowance is spent as paused work, unless what paused
// work keeps from its sender and this text together would pass `kPausedPerSender`: then it keeps
// nothing and answers false. The check and the write are one step under the caller's lock.
bool keep_paused(Db& db, std::int64_t agent_id, std::optional<std::int64_t> task_id, std::string_view origin,
                 std::string_view text, const std::vector<std::int64_t>& chain, std::string_view boot);

}  // namespace tolvet
