/*
 * Checks the requests about an agent's messages: sending, showing a chat, fetching a long message
 * in pieces, stopping a task, and searching live and finished sessions. Most tests write rows
 * straight into the store for an agent with no running task, then compare the answer with the ids
 * they got back. The store handle from db() holds a lock that can't be taken twice, so helpers
 * that take it must not be called while a test keeps a handle.
 */
#include "crypto/crypto.hpp"
#include "dispatch/messages.hpp"
#include "store/chat_window.hpp"
#include "engine_home.hpp"
#include "rpc_calls.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class MessagesTest : public EngineHomeTest {
 protected:
  // Read before any store hold: the store's lock is not re-entrant.
  void SetUp() override { town_id = engine().current_tolvet(); }
  std::int64_t town() const { return town_id; }
  std::int64_t town_id = 0;
  std::int64_t mayor() { return engine().db()->mayor(town()).id; }
  // An agent without a running task, so nothing but the test writes its chat.
  std::int64_t quiet_agent(const char* slug) {
    // town() only reads a member, so it can be called here while the db() handle is already held.
    return engine().db()->create_agent(town(), slug, "helps", "p", "rehearsal", {}, false);
  }
  std::int64_t add_message(std::int64_t session, std::int64_t agent, const char* kind, const char* text) {
    // The role follows from the kind: "assistant" keeps its own name, anything else is stored as
    // "user". The string_view makes this compare text rather than pointers.
    const char* role = std::string_view(kind) == "assistant" ? "assistant" : "user";
    return engine().db()->add_message(session, agent, role, kind, std::nullopt, text, {}).id;
  }
  void add_earning(std::int64_t session, std::int64_t after, const char* goods) {
    // Every row gets the same created_at, so time can't decide the order of two earnings after one
    // message.
    engine().db()->run("INSERT INTO earnings(session_id, after_message, goods, created_at) VALUES(?,?,?,?)", session,
                       after, goods, "2026-01-02T10:00:00+00:00");
  }
};

TEST_F(MessagesTest, SayAnswersTheAgentThatGotTheMessage) {
  Tolvet& t = engine();
  // With no agent named, the message goes to the mayor.
  EXPECT_EQ(call(t, R"({"op":"say","text":"hello"})"), (Json{{"agent_id", mayor()}}));
  std::int64_t bob = t.create_agent(town(), "Bob", "writes", "", std::nullopt, std::nullopt);
  // An "@name" message goes to that neighbour even while another agent's chat is open.
  EXPECT_EQ(call(t, R"({"op":"say","text":"@bob hi","agent_id":)" + std::to_string(mayor()) + "}"),
            (Json{{"agent_id", bob}}));
  EXPECT_EQ(call(t, R"({"op":"say","text":"hi","agent_id":)" + std::to_string(bob) + R"(,"attachments":[]})"),
            (Json{{"agent_id", bob}}));
  // Text of blanks alone counts as empty, both on its own and after a name.
  EXPECT_EQ(refusal(t, R"({"op":"say","text":"   "})"), "say something");
  EXPECT_EQ(refusal(t, R"({"op":"say","text":"@bob   "})"), "say something after the name");
  EXPECT_EQ(refusal(t, R"({"op":"say","text":"@nobody hi"})"), "nobody called @nobody lives here");
}

TEST_F(MessagesTest, ChatOpensASessionForAnAgentWithout) {
  std::int64_t a = quiet_agent("quill");
  Json chat = call(engine(), R"({"op":"chat","agent_id":)" + std::to_string(a) + "}");
  EXPECT_EQ(chat["items"], Json::array());
  // Read after the chat request, so this shows that the request and the store agree on the open
  // session.
  EXPECT_EQ(chat["session_id"], engine().db()->current_session(a));
  // Asking again shows the same open session.
  EXPECT_EQ(call(engine(), R"({"op":"chat","agent_id":)" + std::to_string(a) + "}")["session_id"], chat["session_id"]);
}

TEST_F(MessagesTest, ChatShowsEarningsAfterTheirMessage) {
  Tolvet& t = engine();
  std::int64_t a = quiet_agent("quill");
  std::int64_t s = t.db()->current_session(a);
  std::int64_t m1 = add_message(s, a, "human", "first");
  std::int64_t m2 = add_message(s, a, "human", "second");
  add_earning(s, m1, R"({"stone":1})");
  add_earning(s, m2, R"({"stone":2})");
  add_earning(s, m2, R"({"stone":3})");
  // No message has this id; the earning is still shown, after everything else.
  add_earning(s, 999999, R"({"stone":4})");
  t.db()->end_session(a);  // a finished session is shown when asked for by id

  Json chat = call(t, R"({"op":"chat","agent_id":)" + std::to_string(a) + R"(,"session_id":)" + std::to_string(s) + "}");
  EXPECT_EQ(chat["session_id"], s);
  std::vector<std::string> ids, texts;
  for (const auto& item : chat["items"]) {
    ids.push_back(item["id"]);
    texts.push_back(item["text"]);
  }
  const std::string e1 = "earned:" + std::to_string(m1), e2 = "earned:" + std::to_string(m2);
  // Both earnings after the second message share one id, so only their texts can tell them apart.
  // This is an ASSERT because the lines below index up to texts[5].
  ASSERT_EQ(ids, (std::vector<std::string>{std::to_string(m1) + ":0", e1, std::to_string(m2) + ":0", e2, e2,
                                           "earned:999999"}));
  // Two earnings after one message show in the reverse of their stored order.
  EXPECT_NE(texts[3].find('3'), std::string::npos);
  EXPECT_NE(texts[4].find('2'), std::string::npos);
  EXPECT_NE(texts[5].find('4'), std::string::npos);
}

TEST_F(MessagesTest, ALongChatShowsItsNewestMessagesAfterALineThatSaysSo) {
  Tolvet& t = engine();
  std::int64_t a = quiet_agent("quill");
  std::int64_t s = t.db()->current_session(a);
  // 50 more than a chat shows, so the first 50 messages are left out and ids[50] is the oldest one
  // shown.
  const std::int64_t total = dispatch::kChatMessages + 50;
  std::vector<std::int64_t> ids;
  {
    // The handle is held for the whole loop, so the loop uses it directly instead of the
    // add_message helper, which would take the lock again. The block ends the hold before
    // add_earning needs it.
    auto db = t.db();
    Tx tx(*db);
    for (std::int64_t i = 0; i < total; ++i)
      ids.push_back(db->add_message(s, a, "user", "human", std::nullopt, "line " + std::to_string(i), {}).id);
    tx.commit();
  }
  const std::int64_t first_shown = ids[total - dispatch::kChatMessages];
  add_earning(s, ids[0], R"({"stone":1})");          // after a message left out: not shown
  add_earning(s, first_shown, R"({"stone":2})");     // after the oldest one shown
  add_earning(s, 999999, R"({"stone":3})");          // after no message: at the end

  Json chat = call(t, R"({"op":"chat","agent_id":)" + std::to_string(a) + "}");
  EXPECT_EQ(chat["session_id"], s);
  const Json& items = chat["items"];
  // The 3 extra items are the line about earlier messages and two earnings; the earning after
  // ids[0] is dropped with its message.
  ASSERT_EQ(items.size(), static_cast<std::size_t>(dispatch::kChatMessages) + 3);
  // The line's id carries the oldest message shown, not the newest one left out.
  EXPECT_EQ(items[0]["id"], "earlier:" + std::to_string(first_shown));
  EXPECT_EQ(items[0]["kind"], "system");
  EXPECT_EQ(items[0]["text"], "Earlier messages of this long session are not shown here; only the newest are.");
  EXPECT_EQ(items[1]["id"], std::to_string(first_shown) + ":0");
  EXPECT_EQ(items[2]["id"], "earned:" + std::to_string(first_shown));
  EXPECT_EQ(items[3]["id"], std::to_string(ids[total - dispatch::kChatMessages + 1]) + ":0");
  // The last message is next to last in the list, because the earning without a message follows
  // it.
  EXPECT_EQ(items[items.size() - 2]["text"], "line " + std::to_string(total - 1));
  EXPECT_EQ(items.back()["id"], "earned:999999");
  for (const auto& item : items) EXPECT_NE(item["id"], "earned:" + std::to_string(ids[0]));
}

// A message far past the chat's bound, as a phone's `say` stores it (its text, and again in its
// blocks): the chat shows its head with its size and every message before it; its pieces give the
// whole of it back.
TEST_F(MessagesTest, AHugeMessageIsShownClippedWithItsSizeAndGivenWholeInPieces) {
  Tolvet& t = engine();
  std::int64_t a = quiet_agent("quill");
  std::int64_t s = t.db()->current_session(a);
  std::string huge = "start of a long paste ";
  while (huge.size() < (17u << 20)) huge += "0123456789 the quick brown fox jumps over the lazy dog\n";
  // The loop stops a little past the mark; this cuts the text to exactly 17 * 1048576 = 17825792
  // bytes. It is plain ASCII, so no cut can split a character.
  huge.resize(17u << 20);
  std::vector<std::int64_t> before;
  for (int i = 0; i < 3; ++i) before.push_back(add_message(s, a, "human", ("before " + std::to_string(i)).c_str()));
  const std::int64_t big = t.db()->add_message(s, a, "user", "human", std::nullopt, huge, {Block::Text{huge}}).id;
  t.db()->add_message(s, a, "assistant", "assistant", std::nullopt, "after", {Block::Text{"after"}});

  Json chat = call(t, R"({"op":"chat","agent_id":)" + std::to_string(a) + "}");
  const Json& items = chat["items"];
  ASSERT_EQ(items.size(), 5u);  // every message, with no line about earlier ones
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(items[i]["id"], std::to_string(before[i]) + ":0");
    // Only a clipped message carries "size", which is how a reader of the chat can tell that there
    // is more to fetch.
    EXPECT_FALSE(items[i].contains("size"));
  }
  const Json& clipped = items[3];
  EXPECT_EQ(clipped["id"], std::to_string(big) + ":0");
  EXPECT_EQ(clipped["kind"], "human");
  // The size of the whole text, not of the head that is shown.
  EXPECT_EQ(clipped["size"], huge.size());
  const std::string head = clipped["text"].get<std::string>();
  EXPECT_EQ(head.size(), static_cast<std::size_t>(db::Clip{}.head));
  EXPECT_EQ(head, huge.substr(0, head.size()));
  EXPECT_EQ(items[4]["text"], "after");

  // The pieces, each within its bound, join into the whole text.
  std::string joined;
  // A null offset asks for the first piece; after that each answer's "next" is sent back unchanged
  // until it is null.
  Json offset = nullptr;
  int pieces = 0;
  do {
    Json part = call(t, R"({"op":"message_part","message_id":)" + std::to_string(big) + R"(,"offset":)" +
                            offset.dump() + "}");
    // Ends the loop if "next" never becomes null.
    ASSERT_LT(++pieces, 100);
    EXPECT_EQ(part["size"], huge.size());
    EXPECT_EQ(part["name"], "message-" + std::to_string(big) + ".txt");
    const auto bytes = crypto::base64_decode(part["data"].get<std::string>());
    ASSERT_TRUE(bytes);
    ASSERT_LE(bytes->size(), static_cast<std::size_t>(dispatch::kMessagePart));
    joined += *bytes;
    offset = part["next"];
  } while (!offset.is_null());
  // 17 MiB in 17 pieces is 1 MiB each on average. The last piece already has a null "next", so no
  // empty piece follows; changing the text's length or the piece bound can change this count.
  EXPECT_EQ(pieces, 17);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both long texts on a mismatch.
  EXPECT_TRUE(joined == huge);

  struct Refused {
    std::string request;
    const char* error;
  } refused[] = {
      {R"({"op":"message_part","message_id":99999999})", "that message is no longer stored"},
      {R"({"op":"message_part","message_id":)" + std::to_string(big) + R"(,"offset":-1})",
       "the offset can't be negative"},
  };
  for (const auto& r : refused) EXPECT_EQ(refusal(t, r.request), r.error) << r.request;
  // Past the end: nothing more, and no next piece.
  Json past = call(t, R"({"op":"message_part","message_id":)" + std::to_string(big) + R"(,"offset":)" +
                          std::to_string(huge.size()) + "}");
  EXPECT_EQ(past["data"], "");
  EXPECT_TRUE(past["next"].is_null());
}

TEST_F(MessagesTest, StopTaskNeedsSomethingToStop) {
  Tolvet& t = engine();
  const std::string idle = std::to_string(mayor());
  EXPECT_EQ(refusal(t, R"({"op":"stop_task"})"), "that agent isn't working on anything");
  EXPECT_EQ(refusal(t, R"({"op":"stop_task","agent_id":)" + idle + "}"), "that agent isn't working on anything");
  // Explicit nulls count the same as leaving the fields out.
  EXPECT_EQ(refusal(t, R"({"op":"stop_task","agent_id":null,"task_id":null})"),
            "that agent isn't working on anything");
  // A task id that matches nothing is not refused but answers 0 stopped, and naming an idle agent
  // beside it changes nothing.
  EXPECT_EQ(call(t, R"({"op":"stop_task","task_id":4242})"), (Json{{"stopped", 0}}));
  EXPECT_EQ(call(t, R"({"op":"stop_task","task_id":4242,"agent_id":)" + idle + "}"), (Json{{"stopped", 0}}));
}

TEST_F(MessagesTest, SearchMatchesWildcardsLiterally) {
  Tolvet& t = engine();
  std::int64_t a = quiet_agent("quill");
  std::int64_t s = t.db()->current_session(a);
  add_message(s, a, "human", "we sold 50% of the hay");
  // The decoy: as an SQL LIKE pattern, "50%" would match "500" too. "snakeXcase" below does the
  // same for "_", which stands for any one character.
  add_message(s, a, "human", "we sold 500 of the hay");
  add_message(s, a, "human", "snake_case names");
  add_message(s, a, "human", "snakeXcase names");
  // Only the body holds "50%", so the note is found by its body and not by its title.
  t.db()->library_add(town(), "Ledger note", "up 50% on stone", "", "you");

  // A blank query finds nothing here, while the archive below lists every finished session for an
  // empty one.
  EXPECT_EQ(call(t, R"({"op":"search","query":"   "})"), Json::array());
  Json pct = call(t, R"({"op":"search","query":" 50% "})");
  ASSERT_EQ(pct.size(), 2u);
  EXPECT_EQ(pct[0]["kind"], "message");
  EXPECT_EQ(pct[0]["text"], "we sold 50% of the hay");
  EXPECT_EQ(pct[0]["agent_id"], a);
  EXPECT_EQ(pct[0]["session_id"], s);
  EXPECT_EQ(pct[1]["kind"], "note");
  EXPECT_EQ(pct[1]["title"], "Ledger note");
  Json under = call(t, R"({"op":"search","query":"snake_case"})");
  ASSERT_EQ(under.size(), 1u);
  EXPECT_EQ(under[0]["text"], "snake_case names");
}

TEST_F(MessagesTest, ArchiveListsFinishedSessionsOnly) {
  Tolvet& t = engine();
  std::int64_t a = quiet_agent("quill");
  std::int64_t first = t.db()->current_session(a);
  add_message(first, a, "human", "about 100% wool");
  t.db()->end_session(a);
  // Once a session has ended, current_session opens a new one, so the three ids differ.
  std::int64_t second = t.db()->current_session(a);
  add_message(second, a, "human", "about barley");
  t.db()->end_session(a);
  std::int64_t open = t.db()->current_session(a);
  // Mentions wool in a session that is still open, so the wool query below must not count it.
  add_message(open, a, "human", "still talking about wool");

  const std::string id = std::to_string(a);
  Json all = call(t, R"({"op":"archive","agent_id":)" + id + R"(,"query":""})");
  ASSERT_EQ(all.size(), 2u);
  // Newest first; the title of a session with one message is that message's text.
  EXPECT_EQ(all[0]["id"], second);
  EXPECT_EQ(all[1]["id"], first);
  EXPECT_EQ(all[1]["title"], "about 100% wool");
  EXPECT_EQ(all[1]["count"], 1);
  // The blanks around the word must be trimmed: "about 100% wool" ends in "wool", so " wool " as
  // it stands would not match.
  Json wool = call(t, R"({"op":"archive","agent_id":)" + id + R"(,"query":" wool "})");
  ASSERT_EQ(wool.size(), 1u);
  EXPECT_EQ(wool[0]["id"], first);
  // As a pattern, "0%_w" would match "0% wool" inside the title; taken literally it is nowhere in
  // it, while "0% w" on the next line is.
  EXPECT_EQ(call(t, R"({"op":"archive","agent_id":)" + id + R"(,"query":"0%_w"})").size(), 0u);
  EXPECT_EQ(call(t, R"({"op":"archive","agent_id":)" + id + R"(,"query":"0% w"})").size(), 1u);
}

}  // namespace
