#pragma once

// Pages of a chat: a fresh session, a new chat in a chosen project (optionally temporary, leaving
// nothing behind when it closes), and which project an agent is working for.

#include <cstdint>
#include <optional>
#include <string>

namespace tolvet {

class Tolvet;

namespace chats {

// What the human is told about a temporary chat when it starts.
extern const char* const kRetained;

// Closes the agent's open session; a temporary chat loses its messages, title, conversation and
// files. Sends the `session` event.
void new_session(const Tolvet& t, std::int64_t agent_id);
// Checks the project (an open project of the agent's own settlement, else "no project #{}"),
// closes the open chat and starts a new one in that project (none: the settlement's first open
// project), temporary or not. Answers the new conversation's id.
std::int64_t new_chat(const Tolvet& t, std::int64_t agent_id, std::optional<std::int64_t> project_id,
                      bool temporary);
// Whether the agent's current chat is temporary; false whenever that cannot be told.
bool in_temporary_chat(const Tolvet& t, std::int64_t agent_id);

}  // namespace chats
}  // namespace tolvet
