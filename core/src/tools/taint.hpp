#pragma once

#include "store/records.hpp"
#include "tools/executor.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvet {
class Tolvet;

// The read taint: a turn that has read private content carries the source it read from.
namespace tools {

// Starts the agent's turn from a clean mark, or from the carried source, or from its notes' source.
void start_turn(const Tolvet& t, std::int64_t agent_id, const std::optional<std::string>& carried);
// The source the agent's current turn read from; nothing when it is not marked.
std::optional<std::string> turn_read(const Tolvet& t, std::int64_t agent_id);
// Marks the agent's current turn with a source, unless it is already marked (the first wins).
void mark_read(const Tolvet& t, std::int64_t agent_id, std::string_view source);
// Passes a library note's source on to the agent's turn as "library note #{id} ({source})"; a note
// without a source changes nothing.
void carry_from_note(const Tolvet& t, std::int64_t agent_id, std::int64_t note_id);
// Holds a web search or fetch of a turn that has read private content: files a "web_after_read"
// petition that shows the human exactly what would go out, and answers "Held: ..." at once.
ToolOutcome hold_for_approval(const Tolvet& t, const AgentRow& agent, std::string_view tool, std::string_view value);

}  // namespace tools
}  // namespace tolvet
