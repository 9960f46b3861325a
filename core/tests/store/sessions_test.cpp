/*
 * Drives session handling through a database file: messages go into an agent's open session,
 * ending it either archives it or drops it when empty, and the archive then lists and searches
 * what was ended. The fixture opens the file in a temporary home and registers two agents, so a
 * test can act on ada and check that bob's rows stay as they were. Raw SQL sets up states the
 * calls would not leave behind, such as several open sessions or an ended empty one. Later tests
 * follow the clean-up outwards to stored keys, conversations and attachment files on disk, and
 * check how marks naming a source decide which notes are purged.
 */
#include "store/block.hpp"
#include "base/clock.hpp"
#include "store/db.hpp"
#include "temp_home.hpp"
#include "vm_steps.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tolvet {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Each test gets a fresh fixture and so starts without sessions; ids written as plain numbers in
// the tests count from 1 for that reason.
class SessionsTest : public testing::HomeTest {
 protected:
  SessionsTest() {
    // The folder must exist before reopen() puts the database file in it.
    fs::create_directories(home());
    reopen();
    town = db().create_tolvet("Ashford", 0, 0);
    ada = db().create_agent(town, "ada", "scribe", "", "rehearsal", {}, false);
    bob = db().create_agent(town, "bob", "smith", "", "rehearsal", {}, false);
  }
  Db& db() { return *db_; }
  void reopen() {
    // The old connection is closed before the file is opened again, so what is read afterwards
    // comes from the file and not from state held in the old object.
    db_.reset();
    db_ = std::make_unique<Db>(Db::open(home() / "tolvet.sqlite"));
  }
  // Dereferences the result unchecked, so the query must yield a row; a count(*) without grouping
  // does.
  std::int64_t count(const std::string& sql) { return *db().one<std::int64_t>(sql); }
  // Writes into the agent's open session, opening one if there is none. The role is "assistant"
  // for that kind alone, so "human", "from" and "system" are stored as "user". A peer is set just
  // for "from", and the text is also stored as a single text block.
  MessageRow say(std::int64_t agent, const std::string& kind, const std::string& text) {
    return db().add_message(db().current_session(agent), agent, kind == "assistant" ? "assistant" : "user", kind,
                            kind == "from" ? std::optional<std::string>("bob") : std::nullopt, text,
                            {Block::Text{text}});
  }
  // The session id is taken as given and need not exist, which lets a test make an orphan by
  // passing a number such as 4242.
  std::int64_t conversation(std::int64_t agent, std::int64_t session) {
    db().run("INSERT INTO conversations(project_id, agent_id, session_id, created_at) VALUES(1, ?, ?, 'x')", agent,
             session);
    return db().last_insert_id();
  }
  // Adds the row alone and never touches the disk, so a path may be missing, a link, a folder or
  // outside the home.
  void attachment(std::int64_t conv, std::int64_t agent, const fs::path& path) {
    db().run(
        "INSERT INTO attachments(conversation_id, agent_id, name, kind, path, size, created_at) "
        "VALUES(?, ?, 'f', 'text', ?, 1, 'x')",
        conv, agent, path.string());
  }

  std::unique_ptr<Db> db_;
  std::int64_t town = 0;
  std::int64_t ada = 0;
  std::int64_t bob = 0;
};

TEST_F(SessionsTest, LifeCycleOnAFile) {
  auto first = db().current_session(ada);
  // Asking again returns the open session instead of starting a second one; the count below
  // confirms a single row.
  EXPECT_EQ(db().current_session(ada), first);
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 1);

  // Ending an empty session leaves nothing behind.
  db().end_session(ada);
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 0);
  EXPECT_TRUE(db().archive(ada, "").empty());

  auto s = db().current_session(ada);
  auto human = say(ada, "human", "Plant the wheat");
  EXPECT_EQ(human.session_id, s);
  EXPECT_EQ(human.agent_id, ada);
  EXPECT_EQ(human.role, "user");
  EXPECT_FALSE(human.created_at.empty());
  Block tool = Block::ToolUse{"t1", "plant", Json{{"crop", "wheat"}}};
  auto answer = db().add_message(s, ada, "assistant", "assistant", std::nullopt, "On it", {Block::Text{"On it"}, tool});
  EXPECT_GT(answer.id, human.id);

  // From here the rows come from the file, so the comparisons cover the whole round trip,
  // including the time and the tool block.
  reopen();
  auto rows = db().messages(s);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], human);
  EXPECT_EQ(rows[1], answer);
  // The stored text is compared whole, so the order of members counts: type first, then id, name
  // and input for a tool call.
  EXPECT_EQ(*db().one<std::string>("SELECT blocks FROM messages WHERE id=?", answer.id),
            R"([{"type":"text","text":"On it"},{"type":"tool_use","id":"t1","name":"plant","input":{"crop":"wheat"}}])");
  // A missing peer is stored as NULL, not as an empty string.
  EXPECT_EQ(*db().one<std::int64_t>("SELECT peer IS NULL FROM messages WHERE id=?", human.id), 1);

  // The open session is not in the archive; once ended it is, and a new one starts.
  EXPECT_TRUE(db().archive(ada, "").empty());
  db().end_session(ada);
  auto archived = db().archive(ada, "");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0].id, s);
  EXPECT_EQ(archived[0].agent_id, ada);
  EXPECT_EQ(archived[0].title, "Plant the wheat");
  EXPECT_EQ(archived[0].count, 2);
  EXPECT_TRUE(archived[0].ended_at.has_value());
  // Asking for the current session after the end opens a new one with another id.
  EXPECT_NE(db().current_session(ada), s);
  // An unknown session id gives an empty list, not an error.
  EXPECT_TRUE(db().messages(999).empty());
}

TEST_F(SessionsTest, SeveralOpenSessionsAreAllEnded) {
  // Two open sessions for one agent, made by hand. One INSERT gives them neighbouring ids, so the
  // older is newest - 1 below.
  db().run("INSERT INTO sessions(agent_id, started_at) VALUES(?, 'a'), (?, 'b')", ada, ada);
  auto newest = db().last_insert_id();
  EXPECT_EQ(db().current_session(ada), newest);
  // Both sessions get a message, as an empty one would be dropped on ending and the archive would
  // not reach two.
  db().add_message(newest - 1, ada, "user", "human", std::nullopt, "older", {});
  db().add_message(newest, ada, "user", "human", std::nullopt, "newer", {});
  auto bobs = db().current_session(bob);
  db().end_session(ada);
  // The one session still open is bob's.
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE ended_at IS NULL"), 1);
  EXPECT_EQ(db().current_session(bob), bobs);
  EXPECT_EQ(db().archive(ada, "").size(), 2u);
}

TEST_F(SessionsTest, EndingDropsExactlyTheAgentsEmptySessionsAndWhatTheyKept) {
  // Ada: two sessions with messages, two empty ones (one of them open); bob: one empty, one not.
  auto said = db().current_session(ada);
  say(ada, "human", "first");
  // Ended by hand, because end_session would also sweep away the empty sessions this test
  // collects. With no session open, the next current_session call starts another.
  db().run("UPDATE sessions SET ended_at='x' WHERE id=?", said);
  db().run("INSERT INTO sessions(agent_id, started_at, ended_at) VALUES(?, 'a', 'b')", ada);
  const auto empty_ended = db().last_insert_id();
  auto said_too = db().current_session(ada);
  say(ada, "human", "second");
  db().run("UPDATE sessions SET ended_at='x' WHERE id=?", said_too);
  const auto empty_open = db().current_session(ada);
  // Bob's empty ended session is what shows that the sweep keeps to one agent: it has to survive
  // ada's ending.
  const auto bob_empty = db().current_session(bob);
  db().run("UPDATE sessions SET ended_at='x' WHERE id=?", bob_empty);
  const auto bob_said = db().current_session(bob);
  say(bob, "human", "bob's");
  const std::vector<std::int64_t> all = {said, empty_ended, said_too, empty_open, bob_empty, bob_said};
  for (auto id : all) {
    // Seven keys for each of six sessions, 42 in total. Ending ada's session must remove the 14 of
    // her two empty sessions and leave the other 28.
    for (const char* prefix : {"sys:", "tools:", "ctx:", "ctxshare:", "cc:", "chatgpt:", "gemini:"})
      db().kv_set(prefix + std::to_string(id), "kept");
    db().run("INSERT INTO alternatives(session_id, anchor, messages, created_at) VALUES(?, 1, '[]', 'x')", id);
  }

  db().end_session(ada);

  auto sessions = [&] {
    std::vector<std::int64_t> ids;
    auto q = db().prepare("SELECT id FROM sessions ORDER BY id");
    while (q.step()) ids.push_back(q.int64(0));
    return ids;
  };
  // The list is exact: ada's two empty sessions are gone, whether ended or open, while bob's empty
  // one is still there.
  EXPECT_EQ(sessions(), (std::vector<std::int64_t>{said, said_too, bob_empty, bob_said}));
  for (auto id : all) {
    // Keys and alternatives must share the fate of their session, so one flag decides both
    // expectations.
    const bool dropped = id == empty_ended || id == empty_open;
    for (const char* prefix : {"sys:", "tools:", "ctx:", "ctxshare:", "cc:", "chatgpt:", "gemini:"})
      EXPECT_EQ(db().kv_get(prefix + std::to_string(id)).has_value(), !dropped) << prefix << id;
    EXPECT_EQ(count("SELECT count(*) FROM alternatives WHERE session_id=" + std::to_string(id)), dropped ? 0 : 1)
        << id;
  }
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE ended_at IS NULL"), 1);  // bob's
}

TEST_F(SessionsTest, EndingCostsTheSameHoweverManyMessagesOtherSessionsHold) {
  // The message comes first so that the measured call ends a session with content instead of
  // dropping an empty one, the same work in both measurements.
  auto end_steps = [&] {
    say(ada, "human", "hello");
    return testing::vm_steps(db(), [&] { db().end_session(ada); });
  };
  const std::int64_t few = end_steps();
  // Thousands of messages in other agents' sessions and in ada's ended ones.
  for (int i = 0; i < 3000; ++i) say(bob, "human", "bob " + std::to_string(i));
  db().end_session(bob);
  for (int i = 0; i < 2000; ++i) say(ada, "human", "ada " + std::to_string(i));
  db().end_session(ada);
  // By now 5000 more messages are stored, so even one step per message would go far past the
  // allowance of 200.
  const std::int64_t many = end_steps();
  // Ada now has three sessions to look at instead of one: a few steps each, not one per message.
  EXPECT_LT(many, few + 200) << few;
  // Guards the measurement itself: a counter stuck at zero would pass the comparison above.
  EXPECT_GT(few, 0);
}

TEST_F(SessionsTest, EndingAndFindingTheOpenSessionCostTheSameHoweverManySessionsOthersHold) {
  say(ada, "human", "hello");
  // Finding is measured before ending, while the session is still open; the other way round the
  // lookup would have to create one. The closing message opens a session for the next round.
  auto steps = [&] {
    const std::int64_t find = testing::vm_steps(db(), [&] { db().current_session(ada); });
    const std::int64_t end = testing::vm_steps(db(), [&] { db().end_session(ada); });
    say(ada, "human", "hello again");
    return std::pair{find, end};
  };
  const auto [find_few, end_few] = steps();
  // A long history of another agent: five hundred ended sessions, each newer than ada's open one.
  for (int i = 0; i < 500; ++i) {
    // The message keeps each of bob's sessions from being dropped as empty, so 500 really remain.
    say(bob, "human", "bob " + std::to_string(i));
    db().end_session(bob);
  }
  const auto [find_many, end_many] = steps();
  EXPECT_GT(end_few, 0);
  // A search walking back from the newest session would pass bob's 500 before reaching ada's, well
  // beyond the 50 steps allowed.
  EXPECT_LT(find_many, find_few + 50) << find_few;
  EXPECT_LT(end_many, end_few + 200) << end_few;
  // Still only ada's own sessions were ended or dropped.
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE agent_id=" + std::to_string(bob)), 500);
  // This is the session opened by the last "hello again".
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE agent_id=" + std::to_string(ada) + " AND ended_at IS NULL"), 1);
}

TEST_F(SessionsTest, ArchiveTitlesCountsAndSearch) {
  // Session 1: a human message long enough to be clipped.
  const std::string long_text(120, 'w');
  // A system note must not become the title, though it counts as a message: session 1 has a count
  // of 2 and is titled by the human text after it.
  say(ada, "system", "a system note first");
  say(ada, "human", long_text);
  db().end_session(ada);
  // Session 2: from another agent, with a tool call.
  say(ada, "from", "Bob asks 100% of the flax");
  db().add_message(db().current_session(ada), ada, "assistant", "assistant", std::nullopt, "",
                   {Block::ToolUse{"t", "send", Json{{"to", "bob"}}}});
  db().end_session(ada);
  // Session 3: no human or agent message at all.
  say(ada, "system", "budget reset");
  db().add_message(db().current_session(ada), ada, "user", "tool", std::nullopt, "",
                   {Block::ToolResult{"t", "send", "sent", false, std::nullopt}});
  say(ada, "assistant", "done");
  db().end_session(ada);
  // Contains the searched word in an open session, so a search for it would show if open sessions
  // leaked into the archive.
  say(ada, "human", "still open: flax");

  // A search of blanks alone lists everything, as an empty one does. Newest comes first: all[0] is
  // session 3 and all[2] is session 1.
  auto all = db().archive(ada, "   ");
  ASSERT_EQ(all.size(), 3u);
  // With neither a human message nor one from another agent, the title stays empty.
  EXPECT_EQ(all[0].title, "");
  EXPECT_EQ(all[0].count, 3);
  EXPECT_EQ(all[1].title, "Bob asks 100% of the flax");
  // Of the 120 letters 90 are kept, followed by a space and an ellipsis.
  EXPECT_EQ(all[2].title, std::string(90, 'w') + " …");
  EXPECT_EQ(all[2].count, 2);
  EXPECT_GT(all[0].id, all[1].id);

  struct Case {
    std::string search;
    std::vector<std::int64_t> want;
  };
  // Blanks around a search are dropped, and % and _ stand for themselves. As a wildcard, "w_w"
  // would match the long run of w in session 1; "_" misses that session because its text blocks
  // have no underscore in their JSON.
  const std::vector<Case> cases = {
      {"FLAX", {all[1].id}},               // ASCII case ignored, open session never listed
      {"  tool_use ", {all[0].id, all[1].id}},  // block JSON is searched ("tool_use_id" too)
      {"tool_result", {all[0].id}},
      {"\"to\":\"bob\"", {all[1].id}},
      {"100%", {all[1].id}},
      {"100% of", {all[1].id}},
      {"%", {all[1].id}},                  // a literal percent sign, not a wildcard
      {"_", {all[0].id, all[1].id}},       // the underscores of block member names
      {"w_w", {}},
      {"nothing like it", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    std::vector<std::int64_t> got;
    for (const auto& row : db().archive(ada, c.search)) got.push_back(row.id);
    EXPECT_EQ(got, c.want);
  }
  // Bob is the peer of a message in ada's session, which does not put that session in his archive.
  EXPECT_TRUE(db().archive(bob, "").empty());
}

TEST_F(SessionsTest, ArchiveStopsAt200NewestFirst) {
  {
    // One transaction for the 205 inserts; without the commit they would be rolled back at the end
    // of the block.
    Tx tx(db());
    for (int i = 0; i < 205; ++i)
      db().run("INSERT INTO sessions(agent_id, started_at, ended_at) VALUES(?, 'a', 'b')", ada);
    tx.commit();
  }
  auto rows = db().archive(ada, "");
  ASSERT_EQ(rows.size(), 200u);
  // All rows carry the same times, so the id shows the order: 205 down to 6 makes 200, and the
  // five oldest are cut off. Sessions without messages are listed too when they are ended.
  EXPECT_EQ(rows.front().id, 205);
  EXPECT_EQ(rows.back().id, 6);
}

TEST_F(SessionsTest, EndingDeletesOnlyAttachmentFilesInsideTheDataHome) {
  const fs::path folder = home() / "attachments";
  const fs::path outside = root() / "outside";
  write_file(folder / "1" / "1-notes.txt", "mine");
  write_file(folder / "1" / "2-link.txt", "");
  write_file(outside / "precious.txt", "keep me");
  write_file(outside / "linked.txt", "keep me too");
  write_file(folder / "3" / "kept.txt", "live conversation");
  // A link cannot be created under a name already in use, so the plain file goes first.
  fs::remove(folder / "1" / "2-link.txt");
  fs::create_symlink(outside / "linked.txt", folder / "1" / "2-link.txt");

  // No message is added, so ending this session drops it and leaves the conversation without one.
  auto s = db().current_session(ada);
  auto gone = conversation(ada, s);
  attachment(gone, ada, folder / "1" / "1-notes.txt");
  attachment(gone, ada, outside / "precious.txt");
  attachment(gone, ada, folder / "1" / "2-link.txt");
  // Starts with the attachments folder but climbs out of it again; comparing the path as plain
  // text would take it for an inside file.
  attachment(gone, ada, folder / ".." / ".." / "outside" / "precious.txt");
  // A file already gone must not stop the clean-up, and the next row names the folder itself,
  // which must stay.
  attachment(gone, ada, folder / "1" / "missing.txt");
  attachment(gone, ada, folder);

  // The conversation loses its session: ending the empty session removes it.
  db().end_session(ada);
  EXPECT_EQ(count("SELECT count(*) FROM conversations"), 0);
  // All six rows go, even where the file is left alone: the path decides about the file, not about
  // the row.
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 0);
  EXPECT_FALSE(fs::exists(folder / "1" / "1-notes.txt"));
  EXPECT_EQ(read_file(outside / "precious.txt"), "keep me");
  EXPECT_EQ(read_file(outside / "linked.txt"), "keep me too");
  // Neither the link nor its target is deleted.
  EXPECT_TRUE(fs::is_symlink(folder / "1" / "2-link.txt"));
  EXPECT_TRUE(fs::is_directory(folder));

  // A conversation whose session lives is kept; an orphan is cleaned even with no open session.
  auto live_session = db().current_session(ada);
  // The message lets the session survive its ending, and with it the conversation and its file.
  say(ada, "human", "hello");
  auto live = conversation(ada, live_session);
  attachment(live, ada, folder / "3" / "kept.txt");
  auto orphan = conversation(ada, 4242);
  write_file(folder / "9" / "orphan.txt", "x");
  attachment(orphan, ada, folder / "9" / "orphan.txt");
  // Bob's conversation is an orphan as well, but ending ada's sessions leaves it in place. It
  // makes up the count of two together with the live one.
  auto other = conversation(bob, 4343);
  attachment(other, bob, folder / "3" / "kept.txt");
  db().end_session(ada);
  db().end_session(ada);  // no open session any more
  EXPECT_EQ(count("SELECT count(*) FROM conversations"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 2);
  EXPECT_FALSE(fs::exists(folder / "9" / "orphan.txt"));
  EXPECT_EQ(read_file(folder / "3" / "kept.txt"), "live conversation");
}

TEST_F(SessionsTest, AnAttachmentsFolderLinkedOutsideTheDataHomeDeletesNothing) {
  // The folder itself leads out of the data home: files reached through it are not the home's.
  const fs::path outside = root() / "elsewhere";
  write_file(outside / "1" / "1-notes.txt", "not the home's");
  fs::create_symlink(outside, home() / "attachments");

  auto gone = conversation(ada, db().current_session(ada));
  // One row reaches the file through the link, the other by its real path. If the folder and the
  // file were both resolved and then compared, each would seem to lie inside the attachments
  // folder.
  attachment(gone, ada, home() / "attachments" / "1" / "1-notes.txt");
  attachment(gone, ada, outside / "1" / "1-notes.txt");
  db().end_session(ada);

  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 0);
  EXPECT_EQ(read_file(outside / "1" / "1-notes.txt"), "not the home's");
}

// Adds library notes whose origin is recorded apart from the note, as a mark under "library_read:"
// and the note's id.
class KeptTest : public SessionsTest {
 protected:
  // No mark at all and an empty mark are different cases: nullopt writes no key, while "" stores a
  // key with an empty value.
  std::int64_t note(const std::string& title, const std::optional<std::string>& mark) {
    auto id = db().library_add(town, title, "body of " + title, "", "ada");
    if (mark) db().kv_set("library_read:" + std::to_string(id), *mark);
    return id;
  }
};

// A mark can be a plain source, a JSON list of sources, or a source wrapped in brackets behind a
// carrier, also nested. Each form must match on the whole source name.
TEST_F(KeptTest, SourcesMatchExactlyIncludingCarriedMarks) {
  auto n1 = note("from github", "github");
  auto n2 = note("carried", "library note #" + std::to_string(n1) + " (github)");
  auto n3 = note("gitlab stuff", "gitlab");
  auto n4 = note("listed", R"(["jira","github"])");
  note("unmarked", std::nullopt);
  note("empty mark", "");
  // The number inside is not followed: note 3 is marked gitlab, yet this note counts for github
  // and not for gitlab.
  auto n7 = note("nested", "@bob (library note #3 (github))");
  auto n8 = note("look-alike", "github-enterprise");
  db().kv_set("library_read:99999", "github");  // the note is gone
  db().set_notes(ada, "kept from github");
  db().kv_set("notes_read:" + std::to_string(ada), "@carol (github)");
  db().set_notes(bob, "own notes");
  db().kv_set("notes_read:" + std::to_string(bob), "gitlab");

  auto ids = [](const Json& kept) {
    std::vector<std::int64_t> out;
    for (const auto& n : kept["notes"]) out.push_back(n["id"].get<std::int64_t>());
    return out;
  };
  auto github = db().kept_from("github");
  // Note n8 is absent, since "github-enterprise" merely begins with the source.
  EXPECT_EQ(ids(github), (std::vector<std::int64_t>{n1, n2, n4, n7}));
  EXPECT_EQ(github["notes"][0], (Json{{"id", n1}, {"title", "from github"}}));
  EXPECT_EQ(github["agent_notes"], Json::array({ada}));
  EXPECT_EQ(ids(db().kept_from("gitlab")), std::vector<std::int64_t>{n3});
  EXPECT_EQ(ids(db().kept_from("github-enterprise")), std::vector<std::int64_t>{n8});
  EXPECT_EQ(db().kept_from("gitlab")["agent_notes"], Json::array({bob}));

  // Parts of a name, wildcards, the empty string, another letter case and a cut-off carried mark
  // must find nothing. The empty source does not even match the note with the empty mark.
  for (const std::string source : {"git", "%", "_", "hub", "", "GitHub", "library note #1 (github"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(db().kept_from(source), (Json{{"agent_notes", Json::array()}, {"notes", Json::array()}}));
    EXPECT_EQ(db().purge_kept(source), 0);
  }
  EXPECT_EQ(db().library_count(town), 8);

  // Four library notes and ada's own notes make five; the mark of the missing note 99999 is not
  // counted.
  EXPECT_EQ(db().purge_kept("github"), 5);
  EXPECT_EQ(db().library_count(town), 4);
  for (auto id : {n1, n2, n4, n7}) {
    EXPECT_FALSE(db().library_get(id).has_value());
    EXPECT_FALSE(db().kv_get("library_read:" + std::to_string(id)).has_value());
  }
  // Searching must not find purged notes any more, and n8 stays out because its mark is not part
  // of the searched text.
  EXPECT_TRUE(db().library_search(town, "github", 10).empty());
  EXPECT_EQ(db().library_search(town, "gitlab", 10).size(), 1u);
  // An agent's notes are emptied rather than deleted: the row stays, its text becomes "" and its
  // mark goes.
  EXPECT_EQ(count("SELECT count(*) FROM notes WHERE agent_id=" + std::to_string(ada)), 1);
  EXPECT_EQ(db().notes(ada), "");
  EXPECT_FALSE(db().kv_get("notes_read:" + std::to_string(ada)).has_value());
  EXPECT_EQ(db().notes(bob), "own notes");
  EXPECT_EQ(db().kv_get("library_read:99999"), "github");
  EXPECT_EQ(db().purge_kept("github"), 0);
}

}  // namespace
}  // namespace tolvet
