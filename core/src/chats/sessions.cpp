/*
 * Closes an agent's chat and opens the next one. `new_chat` checks the project, lets `new_session`
 * end the open chat, then marks the fresh conversation with its project and temporary flag. That
 * flag, read back through `in_temporary_chat`, decides whether the next `new_session` deletes the
 * messages.
 */
#include "chats/sessions.hpp"

#include "base/error.hpp"
#include "engine/engine.hpp"

namespace tolvet::chats {

const char* const kRetained =
    "Nothing from this chat is kept after it closes: no messages, notes or memories. Wendle keeps only spending "
    "records (model, tokens and cost) for the daily allowance.";

void new_session(const Tolvet& t, std::int64_t agent_id) {
  // Asked before the session ends, because the answer comes from the agent's current conversation.
  const bool temporary = in_temporary_chat(t, agent_id);
  {
    auto db = t.db();
    db->agent(agent_id);
    if (temporary) {
      // The id is needed while the session is still the current one; the transaction then removes
      // messages and title together or not at all.
      const std::int64_t session = db->current_session(agent_id);
      auto tx = db->transaction();
      db->run("DELETE FROM messages WHERE session_id=?", session);
      db->run("UPDATE conversations SET title='' WHERE session_id=?", session);
      tx.commit();
    }
    db->end_session(agent_id);
  }
  t.emit(ev::Session{agent_id});
}

std::int64_t new_chat(const Tolvet& t, std::int64_t agent_id, std::optional<std::int64_t> project_id,
                      bool temporary) {
  // The project is checked before the open chat closes: an agent may only be given a project of
  // its own settlement, whose shared context it will then read.
  if (project_id) {
    auto db = t.db();
    const AgentRow agent = db->agent(agent_id);
    const auto town = db->one<std::int64_t>("SELECT tolvet_id FROM projects WHERE id=? AND archived_at IS NULL",
                                            *project_id);
    // A project of another settlement gets the same answer as one that doesn't exist.
    if (!town || *town != agent.tolvet_id) throw Error("no project #" + std::to_string(*project_id));
  }
  new_session(t, agent_id);
  auto db = t.db();
  // Called for its effect, after the old session has ended and before the conversation is asked
  // for.
  db->current_session(agent_id);
  const std::int64_t conversation = db->current_conversation(agent_id);
  auto tx = db->transaction();
  if (project_id) db->run("UPDATE conversations SET project_id=? WHERE id=?", *project_id, conversation);
  // Written for both values, so the flag doesn't depend on what the row held before.
  db->run("UPDATE conversations SET temporary=? WHERE id=?", temporary ? 1 : 0, conversation);
  tx.commit();
  return conversation;
}

bool in_temporary_chat(const Tolvet& t, std::int64_t agent_id) {
  try {
    auto db = t.db();
    const std::int64_t conversation = db->current_conversation(agent_id);
    return db->one<std::int64_t>("SELECT temporary FROM conversations WHERE id=?", conversation).value_or(0) != 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tolvet::chats
