/*
 * Checks what stays and what goes when an agent moves to a new page or chat, and which project the
 * new chat belongs to. The tests send JSON requests as a client would, then look at the rows,
 * stored keys and files directly. Ids of the old page and chat have to be noted before the
 * request, since session() and conversation() follow the agent to the new ones. The last two tests
 * also run turns, to see what happens when the chat changes during or at the start of one.
 */
#include "base/error.hpp"
#include "chat_turns.hpp"
#include "chats/sessions.hpp"
#include "rpc_calls.hpp"
#include "tools/executor.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

const std::string kRetained =
    "Nothing from this chat is kept after it closes: no messages, notes or memories. Wendle keeps only spending "
    "records (model, tokens and cost) for the daily allowance.";
const std::string kTemporary = "this is a temporary chat: nothing from it is kept, so nothing can be filed or noted";

class Sessions : public ChatTurnsTest {
 protected:
  std::string id() const { return std::to_string(agent); }
  // The text in more is pasted in after the agent id, so it must be empty or begin with a comma,
  // as in ,"temporary":true.
  Json ask(const std::string& op, const std::string& more = "") {
    return call(engine(), R"({"op":")" + op + R"(","agent_id":)" + id() + more + "}");
  }
  // Writes the human's message without running a turn. The page is looked up before the store is
  // taken, because session() takes it too.
  std::int64_t add(const std::string& text) {
    const std::int64_t page = session();
    return engine().db()->add_message(page, agent, "user", "human", std::nullopt, text, {Block::Text{text}}).id;
  }
  // The result is dereferenced unchecked, so the query must return a row with a value that is not
  // null. It also serves to read a single number, such as the temporary flag.
  std::int64_t count(const std::string& sql, std::int64_t arg) {
    return *engine().db()->one<std::int64_t>(sql, arg);
  }
  // The store is held from the insert until the id is read, so the id is the one of this row. A
  // project counts as archived once archived_at is set.
  std::int64_t project(const std::string& name, std::int64_t town, bool archived = false) {
    auto db = engine().db();
    db->run("INSERT INTO projects(tolvet_id, name, created_at, archived_at) VALUES(?,?,?,?)", town, name,
            "2026-01-01T00:00:00+00:00",
            archived ? std::optional<std::string>("2026-01-02T00:00:00+00:00") : std::nullopt);
    return db->last_insert_id();
  }
  std::int64_t town() {
    return engine().db()->agent(agent).tolvet_id;
  }
  static int sessions_in(EventChannel::Receiver& r) {
    int n = 0;
    for (const std::string& type : drain_types(r)) n += type == "session";
    return n;
  }
  // Expects the chat to have a project: a null project_id would leave nothing to dereference.
  std::int64_t project_of_chat() {
    const std::int64_t c = conversation();
    return *engine().db()->one<std::int64_t>("SELECT project_id FROM conversations WHERE id=?", c);
  }
};

// The first page has a message, so it stays and only gets an end time. The second never had one,
// so its session and conversation rows are both deleted.
TEST_F(Sessions, ANewSessionKeepsAnOrdinaryChatAndDropsAnEmptyOne) {
  const std::int64_t first = session();
  const std::int64_t first_chat = conversation();
  add("hello");
  auto events = engine().subscribe();
  EXPECT_EQ(ask("new_session"), Json::object());
  EXPECT_EQ(sessions_in(events), 1);
  const std::int64_t second = session();
  EXPECT_NE(second, first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE session_id=?", first), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE id=?", first_chat), 1);
  EXPECT_TRUE(engine().db()->one<std::string>("SELECT ended_at FROM sessions WHERE id=?", first));

  // The new page never had a message: it goes with its conversation.
  const std::int64_t empty_chat = conversation();
  EXPECT_EQ(ask("new_session"), Json::object());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id=?", second), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE id=?", empty_chat), 0);
}

TEST_F(Sessions, ATemporaryChatLeavesNothingBehind) {
  const Json made = ask("new_chat", R"(,"temporary":true)");
  EXPECT_EQ(made["retained"], kRetained);
  const std::int64_t chat = made["conversation_id"];
  EXPECT_EQ(chat, conversation());
  EXPECT_TRUE(chats::in_temporary_chat(engine(), agent));
  EXPECT_TRUE(engine().in_temporary_chat(agent));
  const std::int64_t page = session();
  add("secret plans");
  const auto file = send("plans.txt", "the plans");
  engine().db()->run("UPDATE conversations SET title='Plans' WHERE id=?", chat);
  // This is the chat's folder. The file inside it is looked up further down under the attachment's
  // id, a dash and its name.
  const auto stored_file = home() / "attachments" / std::to_string(chat);
  ASSERT_TRUE(std::filesystem::exists(stored_file));

  for (const char* prefix : {"sys:", "ctx:", "ctxshare:", "cc:"})
    engine().db()->kv_set(prefix + std::to_string(page), "of the temporary chat");
  // This row is tied to the page only by its session id, so it has to be deleted by that id along
  // with the messages.
  engine().db()->run("INSERT INTO alternatives(session_id, anchor, messages, created_at) VALUES(?,0,'[]','t')", page);
  EXPECT_EQ(ask("new_session"), Json::object());
  // The next page may be given the same id: nothing kept under it survives.
  for (const char* prefix : {"sys:", "ctx:", "ctxshare:", "cc:"})
    EXPECT_FALSE(engine().db()->kv_get(prefix + std::to_string(page))) << prefix;
  EXPECT_EQ(count("SELECT COUNT(*) FROM alternatives WHERE session_id=?", page), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE session_id=?", page), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id=?", page), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE id=?", chat), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE id=?", file.id), 0);
  EXPECT_FALSE(std::filesystem::exists(stored_file / (std::to_string(file.id) + "-plans.txt")));
  EXPECT_FALSE(chats::in_temporary_chat(engine(), agent));
}

// The tools are called directly, without a turn, and both get the same arguments. The refusal has
// to come before the write, which the still empty notes confirm. An ordinary new chat then ends
// the temporary state.
TEST_F(Sessions, NotesAndTheLibraryAreRefusedInATemporaryChat) {
  const AgentRow me = engine().db()->agent(agent);
  ask("new_chat", R"(,"temporary":true)");
  for (const char* tool : {"notes_write", "library_file"}) {
    const tools::ToolOutcome out =
        tools::run_inner(engine(), me, tool, Json{{"title", "t"}, {"body", "b"}, {"text", "t"}, {"mode", "append"}}, {});
    EXPECT_TRUE(out.is_error) << tool;
    EXPECT_EQ(out.text, kTemporary) << tool;
  }
  EXPECT_EQ(engine().db()->notes(agent), "");
  ask("new_chat");
  EXPECT_FALSE(engine().in_temporary_chat(agent));
}

TEST_F(Sessions, ANewChatGoesIntoAProjectOfTheAgentsOwnSettlement) {
  const std::int64_t mine = project("Garden", town());
  const std::int64_t archived = project("Old", town(), true);
  const std::int64_t far_town = engine().db()->create_tolvet("Far", 80.0, 0.0);
  const std::int64_t elsewhere = project("Theirs", far_town);
  // With a message on it, the open page is not an empty one that a new chat would delete.
  add("keep me");
  const std::int64_t open_page = session();
  // An archived project, one of another settlement and one that does not exist get the same
  // answer, naming only the number asked for: 999999 gives "no project #999999".
  for (const std::int64_t bad : {archived, elsewhere, std::int64_t{999999}})
    EXPECT_EQ(refusal(engine(), R"({"op":"new_chat","agent_id":)" + id() + R"(,"project_id":)" + std::to_string(bad) + "}"),
              "no project #" + std::to_string(bad));
  // The refused chat closed nothing.
  EXPECT_EQ(session(), open_page);

  // Subscribing only now keeps the refused requests out of the count. A successful new_chat sends
  // two session events here, where new_session sent one in the first test.
  auto events = engine().subscribe();
  const Json made = ask("new_chat", R"(,"project_id":)" + std::to_string(mine) + R"(,"temporary":false)");
  EXPECT_EQ(made["retained"], nullptr);
  EXPECT_EQ(sessions_in(events), 2);
  EXPECT_NE(session(), open_page);
  EXPECT_EQ(project_of_chat(), mine);
  EXPECT_FALSE(engine().in_temporary_chat(agent));

  // Without a project the chat goes into the settlement's first open project.
  const Json plain = ask("new_chat", R"(,"project_id":null)");
  // The settlement is read before the store is held, because town() takes the store too.
  const std::int64_t place = town();
  const std::int64_t general = engine().db()->general_project(place);
  EXPECT_EQ(project_of_chat(), general);
  EXPECT_EQ(plain["conversation_id"], conversation());
}

TEST_F(Sessions, TheRunningTurnKeepsItsProject) {
  const std::int64_t garden = project("Garden", town());
  const std::int64_t kitchen = project("Kitchen", town());
  ask("new_chat", R"(,"project_id":)" + std::to_string(garden));
  add("plan the garden");
  EXPECT_EQ(engine().agent_project(agent), garden);
  // The scripted turn reads this flag, so it is set before the message goes out.
  replies_ = false;
  tell("hold");
  // Without this wait the chat could change before the turn has begun, and there would be no
  // running turn whose project could be kept.
  started(1);
  // The human moves the agent to another chat while it works: the turn still works for the garden.
  ask("new_chat", R"(,"project_id":)" + std::to_string(kitchen));
  EXPECT_EQ(engine().agent_project(agent), garden);
  release();
  // Once the held turn has ended, the agent's project follows the open chat again, which is now
  // the one in the kitchen project.
  settle(1);
  EXPECT_EQ(engine().agent_project(agent), kitchen);
}

// The roll-over happens inside a real turn and opens a new conversation. That one has to take over
// the project, the temporary flag and the chosen model from the old one.
TEST_F(Sessions, ALongChatRollsOverIntoTheSameKindOfChat) {
  real_turns_ = true;
  const std::int64_t garden = project("Garden", town());
  ask("new_chat", R"(,"project_id":)" + std::to_string(garden) + R"(,"temporary":true)");
  const std::int64_t chat = conversation();
  engine().db()->run("UPDATE conversations SET model='rehearsal' WHERE id=?", chat);
  const std::int64_t page = session();
  // The text occurs nowhere else, so the message can be searched for by its words after the
  // roll-over, when the next page may have the same id.
  add("an old secret");
  // The chat holds a single short message. It is this value, stored under the page's id before the
  // turn starts, that makes the turn treat the chat as long.
  engine().db()->kv_set("ctx:" + std::to_string(page), "90000");

  tell("next please");
  settle(1);
  const std::int64_t next_page = session();
  // The temporary chat was wiped as a new session wipes it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE text='an old secret' AND agent_id=?", agent), 0);
  const std::int64_t next_chat = conversation();
  (void)next_page;
  (void)chat;
  EXPECT_EQ(project_of_chat(), garden);
  EXPECT_EQ(count("SELECT temporary FROM conversations WHERE id=?", next_chat), 1);
  EXPECT_EQ(engine().db()->one<std::string>("SELECT model FROM conversations WHERE id=?", next_chat),
            std::optional<std::string>("rehearsal"));
  // The message that came after the roll-over is in the new page.
  const auto rows = stored();
  // Stops the test here if the page is empty, as front() on an empty vector is undefined.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().text, "next please");
}

}  // namespace
