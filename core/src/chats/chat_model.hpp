#pragma once

// The chat's own model: a chat may run on a model other than its agent's, and switching answers
// plain warnings about what the new model can't do with this chat.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvet {

class Tolvet;

namespace chats {

// The model of the agent's current chat; none when it has none or it cannot be read.
std::optional<std::string> chat_model(const Tolvet& t, std::int64_t agent_id);

// Stores the chat's model (absent or empty: the agent's own) and answers the warnings about the
// new model, in order: the coding-agent memory, the smaller context or the rehearsal, pictures,
// scans without text, scans read on this computer. Forgets the coding-agent session every time.
std::vector<std::string> set_chat_model(const Tolvet& t, std::int64_t agent_id, const std::optional<std::string>& model);

// Deletes what the coding-agent programs keep for the session ("cc:", "chatgpt:", "gemini:" with
// the session id), so the next turn starts from the chat as shown.
void forget_plan_session(const Tolvet& t, std::int64_t agent_id, std::int64_t session_id);

}  // namespace chats
}  // namespace tolvet
