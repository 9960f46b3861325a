/*
 * Checks the three ways to go back in a chat: trying the last message again, switching to an
 * answer kept from before, and editing an earlier message. Trying again and editing remove
 * messages and deliver the text to the agent anew, while switching only exchanges rows and starts
 * no turn. Answers set aside live in the alternatives table, tied to a session and to the position
 * of the human message they answer. The tests build a chat from scripted turns or hand-written
 * rows, send a JSON request, and compare the chat, the alternatives and the delivered messages.
 */
#include "base/error.hpp"
#include "chat_turns.hpp"
#include "chats/edit.hpp"
#include "rpc_calls.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class EditRetry : public ChatTurnsTest {
 protected:
  std::string id() const { return std::to_string(agent); }
  Json ask(const std::string& op, const std::string& more = "") {
    return call(engine(), R"({"op":")" + op + R"(","agent_id":)" + id() + more + "}");
  }
  // The counterpart of ask for requests that must fail: it returns the error text.
  std::string refused(const std::string& op, const std::string& more = "") {
    return refusal(engine(), R"({"op":")" + op + R"(","agent_id":)" + id() + more + "}");
  }
  // Role and kind are given separately because a neighbour's note or a notice also has the role
  // user. Only the kind tells the human's own messages apart.
  std::int64_t add(const std::string& role, const std::string& kind, const std::string& text,
                   std::optional<std::int64_t> in_session = std::nullopt) {
    const std::int64_t s = in_session ? *in_session : session();
    return engine().db()->add_message(s, agent, role, kind, std::nullopt, text, {Block::Text{text}}).id;
  }
  // The messages text goes in unchecked, so a test can store broken JSON, and the session need not
  // be the agent's current one.
  std::int64_t add_alternative(std::int64_t in_session, std::int64_t anchor, const std::string& messages) {
    auto db = engine().db();
    db->run("INSERT INTO alternatives(session_id, anchor, messages, created_at) VALUES(?,?,?,?)", in_session, anchor,
            messages, "2026-01-01T00:00:00+00:00");
    return db->last_insert_id();
  }
  std::int64_t alternative_rows() { return *engine().db()->one<std::int64_t>("SELECT COUNT(*) FROM alternatives"); }
  // Makes one kind of statement fail inside the store. ABORT undoes only the failing statement, so
  // earlier steps of the same operation stay unless the operation itself rolls them back. The
  // trigger's name is fixed, so it must be dropped before the next one is created.
  void fail_on(const std::string& trigger) {
    engine().db()->exec("CREATE TEMP TRIGGER injected " + trigger + " BEGIN SELECT RAISE(ABORT, 'disk is tired'); END;");
  }
  // A message delivered after a refused operation must be the next one the agent gets: nothing was
  // delivered in between.
  void expect_nothing_delivered(std::size_t before) {
    tell("marker");
    // With before at 0 the list must be exactly "marker". A message sent earlier would arrive
    // first and make it two long, because the agent takes its messages in order.
    const auto got = settle(before + 1);
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back(), "marker");
  }
};

// Three turns give the answers 1, 2 and 3. Each new try sets the shown answer aside, so after the
// third turn 1 and 2 are alternatives and 3 is in the chat.
TEST_F(EditRetry, TryingAgainKeepsEveryAnswerAndSwitchingSwapsUnderOneRow) {
  tell("plant beans");
  settle(1);
  ASSERT_EQ(texts(), (std::vector<std::string>{"plant beans", "answer 1"}));
  const std::string plan_key = "cc:" + std::to_string(session());
  engine().db()->kv_set(plan_key, "program memory");

  // The subscription has to exist before the request, or the session event could be missed.
  auto events = engine().subscribe();
  EXPECT_EQ(ask("try_again"), Json::object());
  // The chat is reloaded before the message goes out again.
  EXPECT_TRUE(reloaded_before_turn(events));
  EXPECT_FALSE(engine().db()->kv_get(plan_key));
  EXPECT_EQ(settle(2).back(), "plant beans");
  // The scripted turn stores the human's message again along with its answer. Two rows instead of
  // four show that trying again removed the old pair first.
  EXPECT_EQ(texts(), (std::vector<std::string>{"plant beans", "answer 2"}));

  EXPECT_EQ(ask("try_again"), Json::object());
  settle(3);
  const Json listed = ask("alternatives");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["text"], "answer 1");
  EXPECT_EQ(listed[1]["text"], "answer 2");
  EXPECT_LT(listed[0]["id"].get<std::int64_t>(), listed[1]["id"].get<std::int64_t>());
  EXPECT_FALSE(listed[0]["created_at"].get<std::string>().empty());

  // Switching to the first answer puts the shown one in its row; no turn starts.
  const std::string first = std::to_string(listed[0]["id"].get<std::int64_t>());
  EXPECT_EQ(ask("use_alternative", R"(,"alternative_id":)" + first), Json::object());
  EXPECT_EQ(texts(), (std::vector<std::string>{"plant beans", "answer 1"}));
  Json after = ask("alternatives");
  // The row keeps its id and its place in the list while its content changes: the row that held
  // answer 1 now holds answer 3. The same request sent twice therefore restores the first state.
  EXPECT_EQ(after[0]["id"], listed[0]["id"]);
  EXPECT_EQ(after[0]["text"], "answer 3");
  EXPECT_EQ(after[1]["text"], "answer 2");
  // And back again finds both, under the same row id.
  EXPECT_EQ(ask("use_alternative", R"(,"alternative_id":)" + first), Json::object());
  EXPECT_EQ(texts(), (std::vector<std::string>{"plant beans", "answer 3"}));
  EXPECT_EQ(ask("alternatives")[0]["text"], "answer 1");
  // The count is still the three turns from before, so neither switch sent a message to the agent.
  EXPECT_EQ(delivered().size(), 3u);
  // The restored answer keeps its blocks.
  EXPECT_EQ(stored().back().blocks, (std::vector<Block>{Block::Text{"answer 3"}}));
}

// The scripted turn stores nothing here, so the missing "second" shows that trying again deletes
// the human's row itself and leaves it to the turn to store it again. With no answer after that
// row there is nothing to set aside.
TEST_F(EditRetry, TryingAgainWithoutAnAnswerSavesNothing) {
  replies_ = false;
  add("user", "human", "first");
  add("assistant", "assistant", "reply");
  add("user", "human", "second");
  EXPECT_EQ(ask("try_again"), Json::object());
  EXPECT_EQ(settle(1), (std::vector<std::string>{"second"}));
  EXPECT_EQ(texts(), (std::vector<std::string>{"first", "reply"}));
  EXPECT_EQ(alternative_rows(), 0);
}

// Positions count only the human's messages, from 0. "zero" is 0, the neighbour's note is skipped
// and "one" is 1, so the alternatives of the last message are those with anchor 1 in this session.
TEST_F(EditRetry, AlternativesAreAnchoredByTheOrdinalOfTheHumanMessage) {
  replies_ = false;
  const std::int64_t s = session();
  add("user", "human", "zero");
  add("assistant", "assistant", "reply");
  add("user", "from", "a neighbour's note");  // not the human's: not counted
  add("user", "human", "one");
  // The listed text is that of the last assistant message that is not blank. Here the third is
  // only white space and the fourth is tool output, so the second is shown, with its line break
  // kept. It also has no peer field and still has to be read.
  const std::string kept_last =
      R"([{"role":"assistant","kind":"assistant","peer":null,"text":"  early  ","blocks":[]},)"
      R"({"role":"assistant","kind":"assistant","text":"late\n","blocks":[]},)"
      R"({"role":"assistant","kind":"assistant","peer":null,"text":" \n\t","blocks":[]},)"
      R"({"role":"user","kind":"tool","peer":null,"text":"tool output","blocks":[]}])";
  const std::int64_t a = add_alternative(s, 1, kept_last);
  add_alternative(s, 0, R"([{"role":"assistant","kind":"assistant","peer":null,"text":"for zero","blocks":[]}])");
  add_alternative(s + 1000, 1, kept_last);
  // Its text is blank although its block holds a word: the list goes by the text and does not fall
  // back on the blocks.
  const std::int64_t blank = add_alternative(
      s, 1, R"([{"role":"assistant","kind":"assistant","peer":null,"text":"   ","blocks":[{"type":"text","text":"x"}]}])");
  const std::int64_t broken = add_alternative(s, 1, "not json");

  const Json listed = ask("alternatives");
  // Three of the five rows fit. The one with anchor 0 and the one of the other session are left
  // out, while the unreadable one is still listed, with an empty text.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], (Json{{"id", a}, {"text", "late\n"}, {"created_at", "2026-01-01T00:00:00+00:00"}}));
  EXPECT_EQ(listed[1]["id"], blank);
  EXPECT_EQ(listed[1]["text"], "");
  EXPECT_EQ(listed[2]["id"], broken);
  EXPECT_EQ(listed[2]["text"], "");
}

// A row of another session, a row for another message and an unknown id get the same refusal. A
// row that belongs here but lacks needed fields is refused too, although the list would still show
// it. The three saved rows and the chat stay as they were.
TEST_F(EditRetry, UsingAnAlternativeRefusesOtherMessagesAndUnreadableRows) {
  replies_ = false;
  const std::int64_t s = session();
  add("user", "human", "zero");
  add("user", "human", "one");
  add("assistant", "assistant", "shown");
  const std::string one = R"([{"role":"assistant","kind":"assistant","peer":null,"text":"saved","blocks":[]}])";
  const std::int64_t other_session = add_alternative(s + 1000, 1, one);
  const std::int64_t other_anchor = add_alternative(s, 0, one);
  for (const std::int64_t row : {other_session, other_anchor, std::int64_t{999999}})
    EXPECT_EQ(refused("use_alternative", R"(,"alternative_id":)" + std::to_string(row)),
              "that alternative isn't for this message");
  // A row that does not read as saved messages changes nothing.
  const std::int64_t broken = add_alternative(s, 1, R"([{"role":"assistant"}])");
  EXPECT_FALSE(refused("use_alternative", R"(,"alternative_id":)" + std::to_string(broken)).empty());
  EXPECT_EQ(texts(), (std::vector<std::string>{"zero", "one", "shown"}));
  EXPECT_EQ(alternative_rows(), 3);
}

// There is no shown answer to put in the row's place, so the row goes away instead of being kept
// empty. The saved messages come back in order behind the human's, with kind, peer and blocks
// intact, which makes three rows.
TEST_F(EditRetry, UsingAnAlternativeWithNothingShownDeletesItsRow) {
  replies_ = false;
  const std::int64_t s = session();
  add("user", "human", "only");
  const std::int64_t row = add_alternative(
      s, 0,
      R"([{"role":"assistant","kind":"assistant","peer":null,"text":"calling","blocks":[]},)"
      R"({"role":"user","kind":"tool","peer":"quill","text":"","blocks":[{"type":"text","text":"out"}]}])");
  EXPECT_EQ(ask("use_alternative", R"(,"alternative_id":)" + std::to_string(row)), Json::object());
  EXPECT_EQ(alternative_rows(), 0);
  const auto rows = stored();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].kind, "tool");
  EXPECT_EQ(rows[2].peer, std::optional<std::string>("quill"));
  EXPECT_EQ(rows[2].blocks, (std::vector<Block>{Block::Text{"out"}}));
}

TEST_F(EditRetry, EmptyChatsAndRunningTurnsAreRefusedInOrder) {
  replies_ = false;
  // An empty chat is refused before the alternative's id is looked at.
  for (const char* op : {"try_again", "alternatives"}) EXPECT_EQ(refused(op), "there's nothing to try again yet") << op;
  EXPECT_EQ(refused("use_alternative", R"(,"alternative_id":1)"), "there's nothing to try again yet");

  // The held turn stores nothing, so these two rows stay the whole chat, and "mine" is its last
  // message while the turn runs.
  add("user", "human", "earlier");
  const std::int64_t mine = add("user", "human", "mine");
  tell("hold");
  // The turn must have begun before the requests go out, or the agent might not count as busy yet.
  started(1);
  const std::string busy = "wait for this answer to finish, or stop it, first";
  for (const char* op : {"try_again", "alternatives"}) EXPECT_EQ(refused(op), busy) << op;
  EXPECT_EQ(refused("use_alternative", R"(,"alternative_id":1)"), busy);
  // The running turn comes before the message checks.
  EXPECT_EQ(refused("edit_message", R"(,"message_id":999999,"text":"x","confirm":true)"), busy);
  // An id that does exist gets the same answer, so it is the running turn that blocks the edit,
  // not the message.
  EXPECT_EQ(refused("edit_message", R"(,"message_id":)" + std::to_string(mine) + R"(,"text":"x","confirm":true)"),
            busy);
  release();
  settle(1);
  EXPECT_EQ(texts(), (std::vector<std::string>{"earlier", "mine"}));
}

TEST_F(EditRetry, EditingAsksFirstThenDropsTheRestAndSendsTheNewText) {
  replies_ = false;
  const std::int64_t first = add("user", "human", "first");
  add("assistant", "assistant", "reply one");
  const std::int64_t second = add("user", "human", "second");
  add("assistant", "assistant", "reply two");
  const std::int64_t last = add("user", "human", "third");

  // The count covers the messages after the chosen one, without the message itself. With five
  // rows, the first has 4 after it, the second human message has 2 and the last has none, so that
  // one reports that no confirmation is needed.
  struct Case {
    std::int64_t message;
    Json answer;
  };
  const Case asks[] = {
      {first, Json{{"confirm_needed", true}, {"would_remove", 4}}},
      {second, Json{{"confirm_needed", true}, {"would_remove", 2}}},
      {last, Json{{"confirm_needed", false}, {"would_remove", 0}}},
  };
  for (const Case& c : asks) {
    // Unconfirmed, nothing changes and even a blank text is not looked at.
    EXPECT_EQ(ask("edit_message", R"(,"message_id":)" + std::to_string(c.message) + R"(,"text":"  ")"), c.answer);
    EXPECT_EQ(ask("edit_message", R"(,"message_id":)" + std::to_string(c.message) + R"(,"text":"x","confirm":false)"),
              c.answer);
  }
  // The last message is not edited either, although its answer says no confirmation is needed: the
  // change still takes a confirm of true.
  EXPECT_EQ(stored().size(), 5u);

  const std::string plan_key = "gemini:" + std::to_string(session());
  engine().db()->kv_set(plan_key, "program memory");
  auto events = engine().subscribe();
  // Three rows go, the edited message and the two after it, but removed counts only the two. The
  // new text is delivered with its outer spaces.
  EXPECT_EQ(ask("edit_message", R"(,"message_id":)" + std::to_string(second) + R"(,"text":" second, again ","confirm":true)"),
            (Json{{"removed", 2}}));
  EXPECT_TRUE(reloaded_before_turn(events));
  EXPECT_FALSE(engine().db()->kv_get(plan_key));
  EXPECT_EQ(settle(1), (std::vector<std::string>{" second, again "}));
  // The scripted turn stores nothing, so only the two messages before the edited one are left.
  EXPECT_EQ(texts(), (std::vector<std::string>{"first", "reply one"}));
  // An edit saves no alternative.
  EXPECT_EQ(alternative_rows(), 0);
}

TEST_F(EditRetry, EditingAnotherMessageIsRefused) {
  replies_ = false;
  const std::int64_t human = add("user", "human", "mine");
  add("assistant", "assistant", "the agent's");
  // Ends the page that holds the first two messages, so the next message lands on a new one.
  engine().db()->end_session(agent);
  add("user", "human", "new page");

  struct Case {
    std::int64_t message;
    std::string text;
    bool confirm;
    std::string refusal;
  };
  // The first case is unconfirmed and is still refused, so the check that the message is in this
  // chat comes before the question whether to go on.
  const Case cases[] = {
      {human, "x", false, "that message isn't in this chat"},  // it belongs to an ended session
      {999999, "x", true, "that message isn't in this chat"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refused("edit_message", R"(,"message_id":)" + std::to_string(c.message) + R"(,"text":")" + c.text +
                                          R"(","confirm":)" + (c.confirm ? "true" : "false")),
              c.refusal);
  EXPECT_EQ(texts(), (std::vector<std::string>{"new page"}));
}

// A message from a neighbour and a notice have the role user like the human's own, so the check
// has to go by kind. The human's message fails only on its text.
TEST_F(EditRetry, EditingChecksTheKindAndTheText) {
  replies_ = false;
  const std::int64_t human = add("user", "human", "mine");
  const std::int64_t answer = add("assistant", "assistant", "the agent's");
  const std::int64_t from = add("user", "from", "a neighbour's");
  const std::int64_t system = add("user", "system", "a notice");
  struct Case {
    std::int64_t message;
    std::string text;
    std::string refusal;
  };
  // The doubled backslashes put JSON escapes into the request, so the text arrives as a real line
  // break and tab between spaces, which counts as empty.
  const Case cases[] = {
      {answer, "x", "only your own messages can be edited"},
      {from, "x", "only your own messages can be edited"},
      {system, "x", "only your own messages can be edited"},
      {human, "", "an edited message can't be empty"},
      {human, " \\n\\t ", "an edited message can't be empty"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refused("edit_message", R"(,"message_id":)" + std::to_string(c.message) + R"(,"text":")" + c.text +
                                          R"(","confirm":true)"),
              c.refusal)
        << c.message;
  EXPECT_EQ(stored().size(), 4u);
  expect_nothing_delivered(0);
}

// Each case makes a different write fail halfway through an operation. Afterwards the chat, the
// number of alternatives and the saved row must be what they were, which needs the steps of an
// operation to succeed or fail together.
TEST_F(EditRetry, StoreFailuresLeaveTheChatAsItWasAndSendNothing) {
  replies_ = false;
  const std::int64_t s = session();
  add("user", "human", "first");
  const std::int64_t mine = add("user", "human", "mine");
  add("assistant", "assistant", "shown");
  const std::int64_t row =
      add_alternative(s, 1, R"([{"role":"assistant","kind":"assistant","peer":null,"text":"saved","blocks":[]}])");
  const auto before = texts();
  const auto saved = engine().db()->one<std::string>("SELECT messages FROM alternatives WHERE id=?", row);

  struct Case {
    std::string trigger;
    std::string request;
  };
  // In the second case the trigger fires only for "mine", so other messages can still be deleted.
  // The answer set aside by that try must be gone afterwards too, or there would be two
  // alternatives instead of one. The third and fourth cases stop a switch at the restored messages
  // and at the exchanged row.
  const Case cases[] = {
      {"BEFORE INSERT ON alternatives", R"({"op":"try_again","agent_id":)" + id() + "}"},
      {"BEFORE DELETE ON messages WHEN OLD.text='mine'", R"({"op":"try_again","agent_id":)" + id() + "}"},
      {"BEFORE INSERT ON messages",
       R"({"op":"use_alternative","agent_id":)" + id() + R"(,"alternative_id":)" + std::to_string(row) + "}"},
      {"BEFORE UPDATE ON alternatives",
       R"({"op":"use_alternative","agent_id":)" + id() + R"(,"alternative_id":)" + std::to_string(row) + "}"},
      {"BEFORE DELETE ON messages",
       R"({"op":"edit_message","agent_id":)" + id() + R"(,"message_id":)" + std::to_string(mine) +
           R"(,"text":"new","confirm":true})"},
  };
  for (const Case& c : cases) {
    fail_on(c.trigger);
    const std::string text = refusal(engine(), c.request);
    EXPECT_NE(text.find("disk is tired"), std::string::npos) << c.trigger << ": " << text;
    // Dropped before the chat is checked, so that the next case meets only its own trigger.
    engine().db()->exec("DROP TRIGGER injected");
    EXPECT_EQ(texts(), before) << c.trigger;
    EXPECT_EQ(alternative_rows(), 1) << c.trigger;
    EXPECT_EQ(engine().db()->one<std::string>("SELECT messages FROM alternatives WHERE id=?", row), saved) << c.trigger;
  }
  // One check after the loop covers the five requests, since a message sent by one of them would
  // still arrive ahead of the marker.
  expect_nothing_delivered(0);
}

}  // namespace
