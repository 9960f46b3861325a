#pragma once

// Editing the human's earlier message, trying again for another answer, and switching between the
// answers earlier tries produced. Every try keeps the answer it replaces as a saved alternative.

#include "base/json.hpp"
#include "store/block.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvet {

class Tolvet;
class Db;

namespace chats {

// A message without its id, session, agent and time, as an alternative keeps it.
struct Kept {
  std::string role;
  std::string kind;
  std::optional<std::string> peer;
  std::string text;
  std::vector<Block> blocks;
  bool operator==(const Kept&) const = default;
};
// {"role","kind","peer","text","blocks"} in that order.
void to_json(OJson& j, const Kept& k);
// A JSON array of kept messages; anything else fails with an `Error`.
std::vector<Kept> kept_from_text(std::string_view text);

// One saved answer as the listing shows it.
struct Alternative {
  std::int64_t id = 0;
  std::string text;
  std::string created_at;
};
void to_json(Json& j, const Alternative& a);

// The last human message of the agent's current session.
struct LastHuman {
  std::int64_t session = 0;
  std::int64_t id = 0;
  std::int64_t ordinal = 0;  // how many human messages of the session come before it
  std::string text;
};
// Refuses while the agent's turn runs and when the chat has no human message yet.
LastHuman last_human(const Tolvet& t, std::int64_t agent_id);

// Removes every message of the session after `message_id` and answers them in id order. The caller
// holds the database.
std::vector<Kept> cut_after(Db& db, std::int64_t session_id, std::int64_t message_id);

// Saves the answer to the last human message as an alternative and sends the message again.
void try_again(const Tolvet& t, std::int64_t agent_id);
// The saved alternatives of the last human message, oldest first.
std::vector<Alternative> alternatives(const Tolvet& t, std::int64_t agent_id);
// Swaps the shown answer with a saved one (kept under the same row id); starts no turn.
void use_alternative(const Tolvet& t, std::int64_t agent_id, std::int64_t alternative_id);
// Without `confirm`: {"confirm_needed","would_remove"}. With it: drops the message and everything
// after it, sends the new text and answers {"removed"}.
Json edit_message(const Tolvet& t, std::int64_t agent_id, std::int64_t message_id, const std::string& text,
                  bool confirm);

}  // namespace chats
}  // namespace tolvet
