/*
 * Checks the store's paused work, the grants of a run and the lookups of projects and
 * conversations. Work enters through pause_work together with the name of its run; paused and
 * paused_shown only read it, while take_paused hands it out and deletes it in one go. Several
 * checks name ids such as 1 and 4 outright, which relies on each test starting with an empty table
 * that numbers its rows from 1.
 */
#include "no_rows.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

// A table name cannot be bound as a parameter, so it is joined into the SQL; callers pass fixed
// names.
std::int64_t rows(Db& db, const char* table) {
  return *db.one<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table);
}

// Keeps the order of the items, so comparing ids checks their order too.
std::vector<std::int64_t> ids(const std::vector<PausedWork>& items) {
  std::vector<std::int64_t> out;
  for (const auto& p : items) out.push_back(p.id);
  return out;
}

}  // namespace

using Paused = StoreTest;

TEST_F(Paused, TakeThisRunsWorkOrEveryRuns) {
  db.pause_work(1, 10, "human", "build a mill", {3, 1}, true, "old");
  db.pause_work(2, std::nullopt, "agent:3:ann", "bake bread", {3}, false, "now");
  db.pause_work(1, std::nullopt, "system", "carry on", {}, false, "now");
  db.pause_work(4, 11, "human", "fish", {}, true, "older");

  // Only the run's name decides: items 2 and 3 belong to different agents and both carry "now".
  const auto mine = db.take_paused("now", false);
  EXPECT_EQ(ids(mine), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(mine[0].origin, "agent:3:ann");
  EXPECT_EQ(mine[0].chain, std::vector<std::int64_t>{3});
  // Taking removes the rows, so the same work is not handed out twice.
  EXPECT_TRUE(db.take_paused("now", false).empty());
  EXPECT_EQ(ids(db.paused()), (std::vector<std::int64_t>{1, 4}));

  // With true the run's name no longer filters, and the items of "old" and "older" come out as
  // well.
  const auto all = db.take_paused("now", true);
  ASSERT_EQ(ids(all), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(all[0].task_id, 10);
  // The chain keeps its order; sorting it would give {1, 3}.
  EXPECT_EQ(all[0].chain, (std::vector<std::int64_t>{3, 1}));
  EXPECT_TRUE(all[0].resumes);
  EXPECT_EQ(all[0].boot, "old");
  EXPECT_EQ(all[0].text, "build a mill");
  EXPECT_EQ(rows(db, "paused_work"), 0);
}

TEST_F(Paused, ItemsReadBackAndTravelAsJson) {
  db.pause_work(5, std::nullopt, "human", "plant flax", {}, false, "b");
  const auto p = db.paused().at(0);
  EXPECT_EQ(p.task_id, std::nullopt);
  EXPECT_TRUE(p.chain.empty());
  EXPECT_FALSE(p.resumes);
  // An empty chain is stored as an empty JSON list and not as NULL.
  EXPECT_EQ(*db.one<std::string>("SELECT chain FROM paused_work"), "[]");

  OJson j = p;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Compares the order of the keys as well. It also proves that task_id is present, which the null
  // check below could not, since reading a missing key with [] would add it as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "agent_id", "task_id", "origin", "text", "chain", "resumes", "boot",
                                            "created_at"}));
  EXPECT_TRUE(j["task_id"].is_null());
  EXPECT_EQ(j["chain"], OJson::array());
  EXPECT_EQ(j["resumes"], false);
}

// The items shown are read by their first characters alone, counted as SQLite's substr() counts
// them, with the whole text's size; the rest of each row reads back as stored.
TEST_F(Paused, ShownItemsKeepTheirFirstCharactersAndWholeSizes) {
  // One character each, but two and four bytes long, so cutting by bytes and cutting by characters
  // give different results.
  const std::string two = "\xC3\xA9", four = "\xF0\x9F\x8C\xBE";
  const std::string texts[] = {
      "",
      "plant flax",
      std::string(5, 'a'),
      std::string(6, 'a'),
      two + four + "ab" + four + two + "cd",
      std::string(4, 'x') + four + four,
      std::string(20, '\n') + "after many lines",
      std::string(3u << 20, 'y'),  // a long text: its head alone is read
  };
  for (const auto& text : texts) db.pause_work(3, 12, "human", text, {7}, false, "b");
  // With a limit of 5 the texts cover nothing at all, exactly the limit and one character more,
  // besides letters of several bytes.
  const std::int64_t chars = 5;
  const auto shown = db.paused_shown(chars, 100);
  ASSERT_EQ(shown.size(), std::size(texts));
  for (std::size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& p = shown[i];
    // SQLite's own substr() is the measure here, so the store must cut just where it does.
    EXPECT_EQ(p.item.text, *db.one<std::string>("SELECT substr(text, 1, ?) FROM paused_work WHERE id=?", chars,
                                                p.item.id));
    // The size is that of the whole text in bytes, even though only its head was read.
    EXPECT_EQ(p.bytes, static_cast<std::int64_t>(texts[i].size()));
    EXPECT_EQ(p.item.origin, "human");
    EXPECT_EQ(p.item.task_id, 12);
    EXPECT_EQ(p.item.chain, std::vector<std::int64_t>{7});
  }
  // Five characters make 2 + 4 + 1 + 1 + 4 = 12 bytes here, out of 16 in the whole text.
  EXPECT_EQ(shown[4].item.text, two + four + "ab" + four);
  // The second argument limits the number of items, not their length.
  EXPECT_EQ(db.paused_shown(chars, 2).size(), 2u);
  // The store keeps the whole texts.
  EXPECT_EQ(db.paused().back().text, texts[std::size(texts) - 1]);
}

TEST_F(Paused, UnreadableChainsReadAsEmpty) {
  // Broken JSON, an object, a list with a string, a fraction, a number too large for a signed
  // 64-bit integer, and a bare number. One bad element empties the whole chain: [1,"x"] does not
  // read as {1}.
  for (const char* chain : {"not json", "{\"a\":1}", "[1,\"x\"]", "[1.5]", "[18446744073709551615]", "7"}) {
    db.exec("DELETE FROM paused_work;");
    db.run("INSERT INTO paused_work(agent_id, origin, text, chain, boot, created_at) VALUES(1,'human','t',?,'b','x')",
           std::string(chain));
    EXPECT_TRUE(db.paused().at(0).chain.empty()) << chain;
  }
  db.exec("DELETE FROM paused_work;");
  db.exec("INSERT INTO paused_work(agent_id, origin, text, chain, boot, created_at) VALUES(1,'human','t',42,'b','x')");
  EXPECT_TRUE(db.paused().at(0).chain.empty());
}

TEST_F(Paused, AFailedDeleteTakesNothing) {
  db.pause_work(1, std::nullopt, "human", "one", {}, false, "b");
  db.pause_work(1, std::nullopt, "human", "two", {}, false, "b");
  // The trigger rejects only the row "two", so "one" may already be deleted when the error comes.
  // Both must be there afterwards, which means the take is undone as a whole. Being temporary, the
  // trigger belongs to this connection and is not stored in the file.
  db.exec("CREATE TEMP TRIGGER keep_two BEFORE DELETE ON paused_work WHEN old.text='two' "
          "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  EXPECT_THROW(db.take_paused("b", false), Error);
  EXPECT_EQ(ids(db.paused()), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(Paused, GrantsLastOneRun) {
  EXPECT_TRUE(db.grant_add(1, "service", "github", "first"));
  // Repeating a grant in the same run adds nothing and says so with false.
  EXPECT_FALSE(db.grant_add(1, "service", "github", "first"));
  EXPECT_TRUE(db.grant_add(1, "program", "make", "first"));
  EXPECT_TRUE(db.grant_add(2, "service", "github", "first"));
  using Grants = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(db.grants(1, "first"), (Grants{{"service", "github"}, {"program", "make"}}));

  // After a restart the old rows are invisible before they expire, and can be granted again.
  EXPECT_TRUE(db.grants(1, "second").empty());
  // Succeeds although the row of "first" still exists, so the run is part of what makes a grant
  // distinct.
  EXPECT_TRUE(db.grant_add(1, "service", "github", "second"));
  EXPECT_TRUE(db.grant_add(1, "folder", "/srv/data", "second"));
  EXPECT_EQ(db.grants(1, "second"), (Grants{{"service", "github"}, {"folder", "/srv/data"}}));

  // Takes no run and so removes the agent's grant from both; agent 2 keeps its own.
  db.grant_remove(1, "service", "github");
  EXPECT_EQ(db.grants(1, "first"), (Grants{{"program", "make"}}));
  EXPECT_EQ(db.grants(1, "second"), (Grants{{"folder", "/srv/data"}}));
  EXPECT_EQ(db.grants(2, "first"), (Grants{{"service", "github"}}));

  // Deletes the rows of runs other than the named one: agent 1's "make" and agent 2's "github" go,
  // and the folder of "second" stays.
  EXPECT_EQ(db.grants_expire("second"), 2);
  EXPECT_EQ(rows(db, "grants"), 1);
  EXPECT_EQ(db.grants_expire("second"), 0);
}

TEST_F(Paused, GeneralProjectIsMadeOnceAndAgainWhenAllAreArchived) {
  const auto town = db.create_tolvet("Ashford", 0, 0);
  // Clears the table so that the first call below has to make the project itself.
  db.exec("DELETE FROM projects;");
  const auto general = db.general_project(town);
  EXPECT_EQ(db.general_project(town), general);
  EXPECT_EQ(db.projects(town), (std::vector<work::Project>{{general, town, "General"}}));

  db.run("INSERT INTO projects(tolvet_id, name, created_at) VALUES(?, 'Mill', 'x')", town);
  const auto mill = db.last_insert_id();
  db.run("UPDATE projects SET archived_at='x' WHERE id=?", general);
  // Any project that is not archived will do, whatever its name; a new General is made only when
  // none is left.
  EXPECT_EQ(db.general_project(town), mill);

  db.run("UPDATE projects SET archived_at='x' WHERE id=?", mill);
  const auto fresh = db.general_project(town);
  EXPECT_GT(fresh, mill);
  // Archived projects are left out of the list, so the earlier General and the mill are missing.
  EXPECT_EQ(db.projects(town), (std::vector<work::Project>{{fresh, town, "General"}}));
  EXPECT_EQ(Json(db.projects(town)[0]), (Json{{"id", fresh}, {"tolvet_id", town}, {"name", "General"}}));
  EXPECT_TRUE(db.projects(town + 1).empty());
}

TEST_F(Paused, ConversationsAndTheirProjects) {
  const auto town = db.create_tolvet("Ashford", 0, 0);
  const auto ada = db.create_agent(town, "ada", "scribe", "", "rehearsal", {}, false);
  const auto sessions = rows(db, "sessions");

  const auto conversation = db.current_conversation(ada);
  // Asking for the conversation opened a session for the agent, and the repeated call below reuses
  // both.
  EXPECT_EQ(rows(db, "sessions"), sessions + 1);
  EXPECT_EQ(db.current_conversation(ada), conversation);
  EXPECT_EQ(rows(db, "conversations"), 1);
  EXPECT_EQ(*db.one<std::int64_t>("SELECT session_id FROM conversations WHERE id=?", conversation),
            db.current_session(ada));
  EXPECT_EQ(db.project_of_conversation(conversation), db.general_project(town));

  // A task in a conversation of another project, and one without a conversation.
  db.run("INSERT INTO projects(tolvet_id, name, created_at) VALUES(?, 'Mill', 'x')", town);
  const auto mill = db.last_insert_id();
  db.run("UPDATE conversations SET project_id=? WHERE id=?", mill, conversation);
  const auto in_mill = db.task_new(town, conversation, ada, work::TaskOrigin::human);
  // A task with a conversation follows that conversation's project, here the mill, and not the
  // settlement's General.
  EXPECT_EQ(db.project_of_task(in_mill), mill);
  const auto loose = db.task_new(town, std::nullopt, ada, work::TaskOrigin::human);
  EXPECT_EQ(db.project_of_task(loose), db.general_project(town));

  // A settlement without projects gets its General project from the task.
  const auto other = db.create_tolvet("Brook", 5, 5);
  db.run("DELETE FROM projects WHERE tolvet_id=?", other);
  // The agent lives in Ashford but the task is Brook's: the project is sought by the task's
  // settlement, not by its agent's.
  const auto bare = db.task_new(other, std::nullopt, ada, work::TaskOrigin::system);
  const auto made = db.project_of_task(bare);
  EXPECT_EQ(db.projects(other), (std::vector<work::Project>{{made, other, "General"}}));

  // Missing rows are errors, and a missing agent leaves no session behind.
  const auto sessions_now = rows(db, "sessions");
  EXPECT_TRUE(fails_with_no_rows([&] { db.project_of_conversation(999); }));
  EXPECT_TRUE(fails_with_no_rows([&] { db.project_of_task(999); }));
  EXPECT_TRUE(fails_with_no_rows([&] { db.current_conversation(999); }));
  // The failed call for agent 999 must not leave behind the session it would have opened.
  EXPECT_EQ(rows(db, "sessions"), sessions_now);
}
