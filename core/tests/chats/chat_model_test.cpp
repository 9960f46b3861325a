/*
 * Checks what setting a chat's model returns, what it stores and which model later turns use. The
 * ChatModel tests write the agent's model and the attachment rows straight into the database, call
 * set_chat_model, and compare the returned warnings, order included, with sentences built by the
 * helper functions below. ChatModelTurn replaces the chat hook with one that notes the model of
 * each request, so turns can run without a real provider. Both fixtures share the one agent that
 * ChatsHomeTest picks in SetUp.
 */
#include "base/error.hpp"
#include "chats/chat_model.hpp"
#include "chats_home.hpp"
#include "no_rows.hpp"
#include "providers/chat_types.hpp"

#include <gtest/gtest.h>

#include <mutex>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class ChatModel : public ChatsHomeTest {
 protected:
  void set_agent_model(const std::string& model) {
    engine().db()->run("UPDATE agents SET model=? WHERE id=?", model, agent);
  }
  // The conversation id is read first, because conversation() takes the store itself and the
  // store's lock is not re-entrant. An empty result means the column is null, so the chat has no
  // model of its own.
  std::optional<std::string> stored() {
    const std::int64_t conv = conversation();
    return engine().db()->one<std::string>("SELECT model FROM conversations WHERE id=?", conv);
  }
  // Writes only a table row, with no file behind it. Which of text and ocr are set is what the
  // warning tests vary.
  void add_attachment(const std::string& kind, const std::optional<std::string>& text,
                      const std::optional<std::string>& ocr) {
    add_row(conversation(), "f", kind, "", 1, text, ocr);
  }
};

const std::string kMemory =
    " kept its own memory of this chat on its side; ";
// Both names appear in full, provider prefix included, in the order old model, new model.
std::string memory(const std::string& from, const std::string& to) {
  return from + kMemory + to + " picks up from the chat as shown here, so tool details from earlier turns may be summarised";
}
std::string small(const std::string& m) {
  return m + " runs on this Mac with a smaller context: long chats are shortened to fit, and it can't use web search";
}
const std::string kRehearsal = "the rehearsal model only pretends to work; nothing it says is real";
std::string pictures(const std::string& m) {
  return m + " can't see pictures: it's told a picture was attached, but not what's in it";
}
std::string scans(const std::string& m) {
  return m + " can't read scanned PDFs (ones without a text layer); Claude models can";
}
std::string read_scans(const std::string& m) {
  return m +
         " gets the words of scanned PDFs as read on this Mac, which may have mistakes; Claude models see the pages "
         "themselves";
}

TEST_F(ChatModel, WarningsDependOnTheOldProviderAndTheNewModelInOrder) {
  // chat_before is the chat's own model before the switch, where nullopt leaves the agent's model
  // in force. A chosen value of nullopt or "" clears the chat's own model.
  struct Case {
    std::string agent_model;
    std::optional<std::string> chat_before;
    std::optional<std::string> chosen;
    std::vector<std::string> limits;
  };
  // The memory warning comes up when the old model is a claude-code, chatgpt or gemini one and the
  // provider changes. So chatgpt:default to gemini:default warns, while gemini:default to
  // gemini:pro and claude-sonnet-4-5 to claude-code:sonnet do not. When two warnings apply, memory
  // comes before the smaller context.
  const Case cases[] = {
      {"claude-code:sonnet", std::nullopt, "claude-sonnet-4-5", {memory("claude-code:sonnet", "claude-sonnet-4-5")}},
      {"claude-sonnet-4-5", std::nullopt, "claude-code:sonnet", {}},
      {"chatgpt:default", std::nullopt, "gemini:default", {memory("chatgpt:default", "gemini:default")}},
      {"gemini:default", std::nullopt, "gemini:pro", {}},
      {"claude-sonnet-4-5", std::nullopt, "ollama:llama3", {small("ollama:llama3")}},
      {"claude-sonnet-4-5", std::nullopt, "gpt-5", {}},
      {"claude-sonnet-4-5", std::nullopt, "rehearsal", {kRehearsal}},
      // Clearing the choice warns about the agent's own model, from the chat's earlier one.
      {"ollama:qwen", "claude-code:opus", std::nullopt, {memory("claude-code:opus", "ollama:qwen"), small("ollama:qwen")}},
      {"ollama:qwen", "chatgpt:default", "", {memory("chatgpt:default", "ollama:qwen"), small("ollama:qwen")}},
  };
  for (const Case& c : cases) {
    set_agent_model(c.agent_model);
    const std::int64_t conv = conversation();
    // The cases share one chat, so its model is set again each time, with nullopt stored as null.
    // Otherwise the second case would start from the claude-sonnet-4-5 that the first one chose.
    engine().db()->run("UPDATE conversations SET model=? WHERE id=?", c.chat_before, conv);
    EXPECT_EQ(chats::set_chat_model(engine(), agent, c.chosen), c.limits) << c.agent_model << " -> " << c.chosen.value_or("(none)");
    // An empty choice must end up as null in the column, not as an empty string, so that the chat
    // follows the agent's model again.
    const bool given = c.chosen && !c.chosen->empty();
    EXPECT_EQ(stored(), given ? c.chosen : std::nullopt);
    EXPECT_EQ(chats::chat_model(engine(), agent), given ? c.chosen : std::nullopt);
  }
}

// The five attachments stay the same while the model changes, so a difference between the lists
// comes from the model alone.
TEST_F(ChatModel, TheChatsFilesAddWarningsForModelsThatCannotUseThem) {
  set_agent_model("claude-sonnet-4-5");
  add_attachment("image", "", std::nullopt);               // a picture with its copy
  add_attachment("image", std::nullopt, std::nullopt);     // a picture without: no warning of its own
  add_attachment("pdf", std::nullopt, std::nullopt);       // a scan without words
  add_attachment("pdf", std::nullopt, "--- Page 1 ---\nx");  // a scan read here
  add_attachment("pdf", "text layer", std::nullopt);
  struct Case {
    std::string model;
    std::vector<std::string> limits;
  };
  // The model's own warning comes first, then pictures, unread scans and read scans. A PDF with
  // neither text nor ocr brings the scans sentence, one with only ocr brings the read_scans
  // sentence, and the one with a text layer brings none. For gpt-5 the picture adds nothing, so
  // two sentences are left.
  const Case cases[] = {
      {"ollama:llama3", {small("ollama:llama3"), pictures("ollama:llama3"), scans("ollama:llama3"), read_scans("ollama:llama3")}},
      {"gpt-5", {scans("gpt-5"), read_scans("gpt-5")}},
      {"claude-opus-4-1", {}},
      {"rehearsal", {kRehearsal, pictures("rehearsal"), scans("rehearsal"), read_scans("rehearsal")}},
      {"gemini:default", {pictures("gemini:default"), scans("gemini:default"), read_scans("gemini:default")}},
  };
  for (const Case& c : cases) {
    // The chat goes back to the agent's Anthropic model first, so no memory warning comes in.
    ASSERT_EQ(chats::set_chat_model(engine(), agent, std::nullopt), std::vector<std::string>{});
    EXPECT_EQ(chats::set_chat_model(engine(), agent, c.model), c.limits) << c.model;
  }
}

// The picture row has a null text, so only the smaller-context warning is left.
TEST_F(ChatModel, OnlyPicturesWithACopyCount) {
  set_agent_model("claude-sonnet-4-5");
  add_attachment("image", std::nullopt, std::nullopt);
  EXPECT_EQ(chats::set_chat_model(engine(), agent, "ollama:llama3"), std::vector<std::string>{small("ollama:llama3")});
}

TEST_F(ChatModel, EverySwitchForgetsTheCodingAgentSessionsOfTheChat) {
  set_agent_model("claude-code:sonnet");
  const std::int64_t session = engine().db()->current_session(agent);
  const std::string s = std::to_string(session);
  // Each provider's session is kept under its prefix followed by the id of the agent's current
  // session.
  for (const char* prefix : {"cc:", "chatgpt:", "gemini:"}) engine().db()->kv_set(prefix + s, "kept");
  // This key differs only in the session number. It would be lost if the switch deleted by prefix
  // instead of by the exact key.
  engine().db()->kv_set("cc:" + std::to_string(session + 1), "another chat");
  // The same model as before still forgets.
  EXPECT_EQ(chats::set_chat_model(engine(), agent, "claude-code:sonnet"), std::vector<std::string>{});
  for (const char* prefix : {"cc:", "chatgpt:", "gemini:"}) EXPECT_EQ(engine().db()->kv_get(prefix + s), std::nullopt) << prefix;
  EXPECT_EQ(engine().db()->kv_get("cc:" + std::to_string(session + 1)), "another chat");
}

// Reading returns nullopt both for an agent that does not exist and for one whose chat has no
// model of its own, so a caller cannot tell the two apart from the result.
TEST_F(ChatModel, AMissingAgentIsAnErrorForSettingAndNoModelForReading) {
  EXPECT_TRUE(fails_with_no_rows([&] { chats::set_chat_model(engine(), 424242, "gpt-5"); }));
  EXPECT_TRUE(fails_with_no_rows([&] { chats::forget_plan_session(engine(), 424242, 1); }));
  EXPECT_EQ(chats::chat_model(engine(), 424242), std::nullopt);
  EXPECT_EQ(chats::chat_model(engine(), agent), std::nullopt);
}

class ChatModelTurn : public ChatsHomeTest {
 protected:
  // The base constructor has already filled the hooks, and this one then replaces only the chat
  // hook. It has to happen in the constructor, because SetUp already asks for the engine.
  ChatModelTurn() {
    options.hooks.chat = [this](const Settings&, const providers::ChatRequest& req) {
      {
        std::lock_guard lock(mu);
        models.push_back(req.model);
      }
      providers::ChatResponse r;
      r.blocks = {Block::Text{"ok"}};
      // A plain text answer that ends the turn keeps each turn to one request. The test relies on
      // this: three turns must give exactly three recorded models.
      r.stop_reason = "end_turn";
      return r;
    };
  }
  std::mutex mu;
  std::vector<std::string> models;
};

// Three turns run with the chat's model unset, set and cleared. The middle one must use gpt-5 and
// the outer two the agent's own model, which the switch leaves unchanged.
TEST_F(ChatModelTurn, TheNextTurnRunsOnTheChatsModel) {
  Tolvet& t = engine();
  t.run_turn(agent, MessageOrigin::human(), "first", {}, std::nullopt, {});
  chats::set_chat_model(t, agent, "gpt-5");
  t.run_turn(agent, MessageOrigin::human(), "second", {}, std::nullopt, {});
  chats::set_chat_model(t, agent, std::nullopt);
  t.run_turn(agent, MessageOrigin::human(), "third", {}, std::nullopt, {});
  const std::string own = t.db()->agent(agent).model;
  EXPECT_EQ(models, (std::vector<std::string>{own, "gpt-5", own}));
}

}  // namespace
