// The session a model call is sent, kept between calls and brought up to date: at every call it
// equals a fresh read of the store, whatever happened since the last one.
#include "engine/engine.hpp"
#include "engine/engine_state.hpp"
#include "engine/session_copy.hpp"
#include "engine_home.hpp"
#include "model_replies.hpp"
#include "providers/chat_types.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

using namespace tolvet;
using namespace tolvet::testing;
using providers::ChatMsg;
using providers::ChatRequest;
using providers::ChatResponse;

namespace {

std::vector<ChatMsg> fresh_read(Db& db, std::int64_t session) {
  std::vector<ChatMsg> out;
  for (auto& m : db.messages(session))
    if (!m.blocks.empty()) out.push_back(ChatMsg{m.role, m.blocks});
  return out;
}

class SessionCopyTest : public EngineHomeTest {
 protected:
  SessionCopyTest() {
    options.hooks.chat = [this](const Settings&, const ChatRequest& req) {
      {
        auto db = engine().db();
        const auto want = fresh_read(*db, db->current_session(mayor));
        ++calls_seen;
        if (req.messages != want) mismatches.push_back(calls_seen);
        sizes.push_back(req.messages.size());
      }
      if (answers.empty()) throw Error("no answer scripted");
      ChatResponse r = answers.front();
      answers.pop_front();
      return r;
    };
    const std::int64_t town = engine().current_tolvet();
    mayor = engine().db()->mayor(town).id;
  }
  ~SessionCopyTest() override { shut_down(); }

  TurnResult::Kind turn(const std::string& text) {
    return engine().run_turn(mayor, MessageOrigin::human(), text, {}, std::nullopt, {}).kind;
  }
  std::vector<MessageRow> stored() {
    auto db = engine().db();
    return db->messages(db->current_session(mayor));
  }

  std::int64_t mayor = 0;
  std::deque<ChatResponse> answers;
  int calls_seen = 0;
  std::vector<int> mismatches;
  std::vector<std::size_t> sizes;
};

TEST_F(SessionCopyTest, EveryCallSeesWhatAFreshReadSees) {
  Tolvet& t = engine();
  // An answer, then a tool call and its result, then a failed call.
  answers = {says("hello"), calls("Mail", Json{{"to", "x"}}, "let me look"), says("done")};
  ASSERT_EQ(turn("one"), TurnResult::Kind::answer);
  ASSERT_EQ(turn("two"), TurnResult::Kind::answer);
  ASSERT_EQ(turn("three"), TurnResult::Kind::failure);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 3, 5, 7}));

  // Messages written by another way between calls are added.
  {
    auto db = t.db();
    const std::int64_t session = db->current_session(mayor);
    db->add_message(session, mayor, "user", "system", std::nullopt, "a note without blocks", {});
    db->add_message(session, mayor, "user", "from", std::string("bob"), "hi", {Block::Text{"[from @bob] hi"}});
  }
  answers = {says("four")};
  ASSERT_EQ(turn("four"), TurnResult::Kind::answer);

  // Edits: a message's blocks changed, another deleted, the newest deleted (its id is used again).
  {
    auto msgs = stored();
    ASSERT_GE(msgs.size(), 6u);
    t.db()->run("UPDATE messages SET blocks=? WHERE id=?", R"([{"type":"text","text":"edited"}])", msgs[0].id);
    t.db()->run("DELETE FROM messages WHERE id=?", msgs[2].id);
    t.db()->run("DELETE FROM messages WHERE id=?", msgs.back().id);
  }
  answers = {says("five"), says("six")};
  ASSERT_EQ(turn("five"), TurnResult::Kind::answer);
  const std::int64_t newest = stored().back().id;
  t.db()->run("DELETE FROM messages WHERE id=?", newest);
  ASSERT_EQ(turn("six"), TurnResult::Kind::answer);

  // A write by another connection to the same file.
  {
    Db other = Db::open(t.paths().database);
    const std::int64_t first = stored().front().id;
    other.run("UPDATE messages SET blocks=? WHERE id=?", R"([{"type":"text","text":"from elsewhere"}])", first);
  }
  answers = {says("seven")};
  ASSERT_EQ(turn("seven"), TurnResult::Kind::answer);

  EXPECT_TRUE(mismatches.empty()) << "call " << (mismatches.empty() ? 0 : mismatches.front());
  EXPECT_EQ(calls_seen, 8);
}

TEST_F(SessionCopyTest, RotationAndLoadReadTheSessionAgain) {
  Tolvet& t = engine();
  answers = {says("one"), says("two")};
  ASSERT_EQ(turn("one"), TurnResult::Kind::answer);
  ASSERT_EQ(turn("two"), TurnResult::Kind::answer);
  const std::string save = t.save("before three");
  answers = {says("three", 90000), says("four")};
  ASSERT_EQ(turn("three"), TurnResult::Kind::answer);
  const std::int64_t old_session = t.db()->current_session(mayor);
  // Past the context limit: the next turn starts a new session holding only its own message.
  ASSERT_EQ(turn("four"), TurnResult::Kind::answer);
  EXPECT_NE(t.db()->current_session(mayor), old_session);
  EXPECT_EQ(sizes.back(), 1u);

  // The loaded save has the session as it was after turn two: the copy is read again from it.
  t.load(save);
  answers = {says("five")};
  ASSERT_EQ(turn("five"), TurnResult::Kind::answer);
  EXPECT_EQ(sizes.back(), 5u);
  EXPECT_TRUE(mismatches.empty()) << "call " << (mismatches.empty() ? 0 : mismatches.front());
  EXPECT_EQ(calls_seen, 5);
}

// The copy on its own: only rows past the newest read are added when nothing else changed, and
// the whole session is read again after a change, another session or a failed read.
TEST(SessionCopy, RefreshAddsOrRereads) {
  TempDir dir;
  Db db = Db::open(dir.path() / "tolvet.sqlite");
  const std::int64_t town = db.create_tolvet("Ashford", 0, 0);
  const std::int64_t ada = db.create_agent(town, "ada", "scribe", "", "rehearsal", {}, false);
  const std::int64_t session = db.current_session(ada);
  auto add = [&](const std::string& text) {
    return db.add_message(session, ada, "user", "human", std::nullopt, text, {Block::Text{text}}).id;
  };
  add("a");
  SessionCopy copy;
  refresh(db, copy, session);
  EXPECT_EQ(copy.messages, fresh_read(db, session));
  const std::int64_t b = add("b");
  add("c");
  refresh(db, copy, session);
  EXPECT_EQ(copy.messages, fresh_read(db, session));
  EXPECT_EQ(copy.last_id, b + 1);

  // A row changed behind the copy's back is seen: the copy no longer matches the mark.
  db.run("UPDATE messages SET blocks=? WHERE id=?", R"([{"type":"text","text":"B"}])", b);
  refresh(db, copy, session);
  EXPECT_EQ(copy.messages, fresh_read(db, session));
  EXPECT_EQ(std::get<Block::Text>(copy.messages[1].blocks.at(0).v).text, "B");

  // Another session of another agent.
  const std::int64_t bob = db.create_agent(town, "bob", "smith", "", "rehearsal", {}, false);
  const std::int64_t other = db.current_session(bob);
  db.add_message(other, bob, "user", "human", std::nullopt, "x", {Block::Text{"x"}});
  refresh(db, copy, other);
  EXPECT_EQ(copy.messages, fresh_read(db, other));
  refresh(db, copy, session);
  EXPECT_EQ(copy.messages, fresh_read(db, session));

  // A read that fails leaves the copy to be read whole next time.
  db.exec("ALTER TABLE messages RENAME TO messages_away");
  EXPECT_THROW(refresh(db, copy, session), Error);
  EXPECT_FALSE(copy.read);
  db.exec("ALTER TABLE messages_away RENAME TO messages");
  refresh(db, copy, session);
  EXPECT_EQ(copy.messages, fresh_read(db, session));
}

}  // namespace
