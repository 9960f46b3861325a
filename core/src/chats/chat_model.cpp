/*
 * Reads and switches the model of an agent's current chat. A switch compares the providers of the
 * old and new model, counts the chat's attachments that the new one would handle differently,
 * stores the choice and then drops the kept coding-agent entries. The warnings only inform: none
 * of them stops the switch.
 */
#include "chats/chat_model.hpp"

#include "engine/engine.hpp"
#include "pricing/provider_of.hpp"

namespace tolvet::chats {

namespace {

// Providers that keep a chat's memory on their own side. One added here also needs its key prefix
// in forget_plan_session.
bool coding_agent(const std::string& provider) {
  return provider == "claude-code" || provider == "chatgpt" || provider == "gemini";
}

}  // namespace

std::optional<std::string> chat_model(const Tolvet& t, std::int64_t agent_id) {
  try {
    auto db = t.db();
    const std::int64_t conversation = db->current_conversation(agent_id);
    return db->one<std::string>("SELECT model FROM conversations WHERE id=?", conversation);
  } catch (const std::exception&) {
    // A failed read looks like a chat without its own model, so set_chat_model falls back to the
    // agent's.
    return std::nullopt;
  }
}

std::vector<std::string> set_chat_model(const Tolvet& t, std::int64_t agent_id, const std::optional<std::string>& model) {
  const AgentRow agent = t.db()->agent(agent_id);
  const std::int64_t conversation = t.db()->current_conversation(agent_id);
  // Read before the update below, which would otherwise make the old and new model the same.
  const std::string old_model = chat_model(t, agent_id).value_or(agent.model);
  const bool given = model && !model->empty();
  const std::string new_model = given ? *model : agent.model;
  const std::string old_provider = pricing::provider_of(old_model);
  const std::string new_provider = pricing::provider_of(new_model);

  std::vector<std::string> limits;
  // Only leaving a coding agent for another provider warns: chatgpt to anthropic does, anthropic
  // to chatgpt does not.
  if (old_provider != new_provider && coding_agent(old_provider))
    limits.push_back(old_model + " kept its own memory of this chat on its side; " + new_model +
                     " picks up from the chat as shown here, so tool details from earlier turns may be summarised");
  if (new_provider == "ollama")
    limits.push_back(new_model + " runs on this Mac with a smaller context: long chats are shortened to fit, and it "
                                 "can't use web search");
  else if (new_provider == "rehearsal")
    limits.push_back("the rehearsal model only pretends to work; nothing it says is real");

  std::int64_t pictures = 0, blank_scans = 0, read_scans = 0;
  {
    auto db = t.db();
    // Each condition is 1 or 0, so SUM counts matches, and COALESCE turns the NULL of a chat
    // without attachments into 0. Two pictures with copies, one unread scan and one recognised
    // scan give 2, 1 and 1.
    auto s = db->prepare(
        "SELECT COALESCE(SUM(kind='image' AND text IS NOT NULL),0), "
        "COALESCE(SUM(kind='pdf' AND text IS NULL AND ocr IS NULL),0), "
        "COALESCE(SUM(kind='pdf' AND text IS NULL AND ocr IS NOT NULL),0) FROM attachments WHERE conversation_id=?");
    s.bind_all(conversation);
    if (s.step()) {
      pictures = s.int64(0);
      blank_scans = s.int64(1);
      read_scans = s.int64(2);
    }
  }
  if (pictures > 0 && new_provider != "anthropic" && new_provider != "openai")
    limits.push_back(new_model + " can't see pictures: it's told a picture was attached, but not what's in it");
  if (blank_scans > 0 && new_provider != "anthropic")
    limits.push_back(new_model + " can't read scanned PDFs (ones without a text layer); Claude models can");
  if (read_scans > 0 && new_provider != "anthropic")
    limits.push_back(new_model +
                     " gets the words of scanned PDFs as read on this Mac, which may have mistakes; Claude models see "
                     "the pages themselves");

  std::optional<std::string> stored;
  // Without a given model this stays none, so the row holds NULL rather than a copy of the agent's
  // model name.
  if (given) stored = *model;
  t.db()->run("UPDATE conversations SET model=? WHERE id=?", stored, conversation);
  const std::int64_t session = t.db()->current_session(agent_id);
  forget_plan_session(t, agent_id, session);
  return limits;
}

void forget_plan_session(const Tolvet& t, std::int64_t agent_id, std::int64_t session_id) {
  t.db()->agent(agent_id);
  const std::string session = std::to_string(session_id);
  // The turn keeps its entry under the provider of the model it ran with, which may be the chat's
  // own model rather than the agent's: every coding-agent provider's entry goes.
  auto db = t.db();
  auto tx = db->transaction();
  // Session 42 loses "cc:42", "chatgpt:42" and "gemini:42"; a key that isn't there is no error.
  for (const char* prefix : {"cc:", "chatgpt:", "gemini:"}) db->run("DELETE FROM kv WHERE key=?", prefix + session);
  tx.commit();
}

}  // namespace tolvet::chats
