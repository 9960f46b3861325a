/*
 * Sends project, conversation and context sharing requests to an engine and compares answers,
 * refusal texts and table rows. The fixture wraps the requests that the tests repeat, and writes
 * to the tables directly for states it sets up by hand, such as an archived project or one of
 * another settlement. Ids returned by one request feed the next: projects come first, then chats
 * and notes in them, then shares between them. Several tests fix a row's time or title by SQL so
 * that the expected answer is exact.
 */
#include "agents_home.hpp"
#include "dispatch/hooks.hpp"
#include "rpc_calls.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

// Projects, their conversations and the context shared between them, through the request channel.
class ProjectRequests : public AgentsHomeTest {
 protected:
  ProjectRequests() {
    // The hooks go into the options while the engine is being opened, so they are in place before
    // the first request of a test.
    open([](EngineOptions& o) { dispatch::install_program_hooks(o.hooks); });
  }

  std::int64_t make(const std::string& name) {
    return call(engine(), Json{{"op", "create_project"}, {"name", name}}.dump())["id"];
  }
  // Sets the archive time by hand. From then on the listing leaves the project out, and requests
  // that name it are refused as if it did not exist.
  void archive(std::int64_t project) {
    engine().db()->run("UPDATE projects SET archived_at='2026-01-02T00:00:00+00:00' WHERE id=?", project);
  }
  // A project of another settlement, written straight into the table.
  std::int64_t far_project(const std::string& name) {
    // Worked out before `db` is taken, because town() reads the store and the store's lock is not
    // re-entrant. Adding 50 only has to give an id that differs from this settlement's.
    const std::int64_t other = town() + 50;
    auto db = engine().db();
    db->run("INSERT INTO projects(tolvet_id, name, created_at) VALUES(?,?,'2026-01-01T00:00:00+00:00')", other, name);
    return db->last_insert_id();
  }
  // Starts a chat and returns its id. An agent's new chat ends an empty one it already has, so a
  // test that needs several empty chats side by side uses a different agent for each.
  std::int64_t chat(std::int64_t agent, std::int64_t project, bool temporary = false) {
    return call(engine(), Json{{"op", "new_chat"}, {"agent_id", agent}, {"project_id", project}, {"temporary", temporary}}
                              .dump())["conversation_id"];
  }
  Json share(std::int64_t from, std::int64_t to, const Json& items, const std::string& mode) {
    return call(engine(), Json{{"op", "share_context"}, {"from_project", from}, {"to_project", to}, {"items", items},
                               {"mode", mode}}
                              .dump());
  }
  // Sends the same request as share() but expects it to be refused, and returns the text of the
  // refusal.
  std::string share_refused(std::int64_t from, std::int64_t to, const Json& items, const std::string& mode) {
    return refusal(engine(), Json{{"op", "share_context"}, {"from_project", from}, {"to_project", to},
                                  {"items", items}, {"mode", mode}}
                                 .dump());
  }
};

TEST_F(ProjectRequests, GeneralIsMadeOnceAndListedFirst) {
  const Json first = call(engine(), R"({"op":"projects"})");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["name"], "General");
  EXPECT_EQ(first[0].size(), 2u);
  // The first listing had to make "General"; an equal second answer, id included, shows that it
  // was stored and not made again.
  EXPECT_EQ(call(engine(), R"({"op":"projects"})"), first);

  EXPECT_EQ(refusal(engine(), R"({"op":"create_project","name":"   "})"), "give the project a name");
  // Spaces around a name are trimmed before it is stored, which is also why a name of three spaces
  // counts as missing.
  const std::int64_t garden = make("  Garden ");
  EXPECT_EQ(call(engine(), R"({"op":"projects"})"),
            (Json{first[0], {{"id", garden}, {"name", "Garden"}}}));
}

TEST_F(ProjectRequests, TwoRequestsAtOnceMakeOneGeneral) {
  // Every project archived: the next listing makes "General" again, once.
  for (const auto& p : call(engine(), R"({"op":"projects"})")) archive(p["id"]);
  const std::int64_t here = town();  // the store's lock is not re-entrant: read it before holding it
  // Each round ends by archiving the project it made, so the next round again starts with none and
  // the four requests race afresh.
  for (int round = 0; round < 5; ++round) {
    std::vector<Json> answers(4);
    {
      // The jthreads join when this block ends, so the answers are complete before they are read.
      // The vector has its four elements from the start, so the references held by the threads
      // stay valid.
      std::vector<std::jthread> threads;
      for (auto& a : answers) threads.emplace_back([&] { a = call(engine(), R"({"op":"projects"})"); });
    }
    for (const auto& a : answers) EXPECT_EQ(a, answers[0]);
    ASSERT_EQ(answers[0].size(), 1u);
    // Equal answers alone would not rule out a second row made by a losing thread, so the open
    // projects in the table are counted as well.
    EXPECT_EQ(*engine().db()->one<std::int64_t>(
                  "SELECT count(*) FROM projects WHERE tolvet_id=? AND archived_at IS NULL", here),
              1);
    archive(answers[0][0]["id"]);
  }
}

TEST_F(ProjectRequests, ConversationsAreListedNewestFirstWithoutTemporaryChats) {
  const std::int64_t garden = make("Garden");
  const AgentRow quill = hire("quill");
  const std::int64_t older = chat(mayor().id, garden);
  const std::int64_t newer = chat(quill.id, garden);
  // A temporary chat of a third agent (a new chat of quill's would end its empty one).
  chat(hire("moss").id, garden, true);
  // Only the older chat gets a title. The newer one shows the default made from its agent's name.
  engine().db()->run("UPDATE conversations SET title='Beans' WHERE id=?", older);
  const Json list = call(engine(), R"({"op":"project_conversations","project_id":)" + std::to_string(garden) + "}");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], newer);
  EXPECT_EQ(list[0]["title"], "Chat with @quill");
  EXPECT_EQ(list[0]["agent_id"], quill.id);
  EXPECT_EQ(list[0]["project_id"], garden);
  EXPECT_TRUE(list[0].contains("created_at"));
  EXPECT_EQ(list[1]["id"], older);
  EXPECT_EQ(list[1]["title"], "Beans");

  const std::int64_t empty = make("Empty");
  EXPECT_EQ(call(engine(), R"({"op":"project_conversations","project_id":)" + std::to_string(empty) + "}"),
            Json::array());
  archive(garden);
  // An archived project and an id that was not handed out get the same refusal, while the empty
  // project above is a valid one with an empty list.
  for (const std::int64_t id : {garden, std::int64_t{999999}})
    EXPECT_EQ(refusal(engine(), R"({"op":"project_conversations","project_id":)" + std::to_string(id) + "}"),
              "no project #" + std::to_string(id));
}

TEST_F(ProjectRequests, ShareChecksComeInOrder) {
  const std::int64_t garden = make("Garden");
  const std::int64_t kitchen = make("Kitchen");
  const std::int64_t old = make("Old");
  archive(old);
  const std::int64_t far = far_project("Far");
  // No note is added in this test. The rows that use this one are refused before the items are
  // looked up, so its id does not matter.
  const Json note = Json::array({{{"kind", "note"}, {"id", 1}}});
  struct Case {
    std::int64_t from, to;
    Json items;
    std::string mode, text;
  };
  // Many rows break more than one rule, and the text shows which check ran first. The second row
  // has a wrong mode, the same project twice and no items, yet hears about the mode. The order is
  // mode, same project, empty items, source, target, settlement, then the kind of an item and
  // whether it exists. Modes are case-sensitive, so "Snapshot" fails.
  const Case cases[] = {
      {garden, kitchen, note, "Snapshot", "share a snapshot, or ongoing access"},
      {garden, garden, Json::array(), "copy", "share a snapshot, or ongoing access"},
      // Before any project is looked up.
      {999999, 999999, note, "snapshot", "choose a different project to share with"},
      {garden, garden, Json::array(), "ongoing", "choose a different project to share with"},
      {999998, 999999, Json::array(), "ongoing", "choose something to share"},
      {old, kitchen, note, "ongoing", "no project #" + std::to_string(old)},
      {garden, 999999, note, "snapshot", "no project #999999"},
      {garden, far, note, "ongoing", "projects can share only within one village"},
      {garden, kitchen, Json::array({{{"kind", "tune"}, {"id", 3}}}), "ongoing",
       "can't share a tune; share a conversation, note or attachment"},
      {garden, kitchen, Json::array({{{"kind", "note"}, {"id", 999999}}}), "ongoing", "no library note #999999"},
  };
  for (const auto& c : cases) EXPECT_EQ(share_refused(c.from, c.to, c.items, c.mode), c.text) << c.text;
  // A refused share must leave no row behind, including those refused only at the last check.
  EXPECT_EQ(*engine().db()->one<std::int64_t>("SELECT count(*) FROM context_shares"), 0);
  EXPECT_EQ(refusal(engine(), R"({"op":"share_context","from_project":1,"to_project":2,"mode":"ongoing"})"),
            "bad request: missing field `items`");
}

TEST_F(ProjectRequests, SharesAreListedForThisSettlementAndRevokedOnce) {
  const std::int64_t garden = make("Garden");
  const std::int64_t kitchen = make("Kitchen");
  const std::int64_t pantry = make("Pantry");
  const std::int64_t conversation = chat(mayor().id, garden);
  const std::int64_t here = town();
  const std::int64_t note = engine().db()->library_add(here, "Beans", "Water daily.", "", "you");

  const Json made = share(garden, kitchen, Json::array({{{"kind", "conversation"}, {"id", conversation}},
                                                        {{"kind", "note"}, {"id", note}}}),
                          "snapshot");
  std::vector<std::string> members;
  for (const auto& [k, v] : made.items()) members.push_back(k);
  // Comparing the whole list of names pins the exact set of fields, so adding or dropping one
  // fails here.
  EXPECT_EQ(members, (std::vector<std::string>{"created_at", "from_name", "from_project", "id", "items", "labels",
                                               "mode", "revoked_at", "to_name", "to_project"}));
  EXPECT_EQ(made["from_name"], "Garden");
  EXPECT_EQ(made["to_name"], "Kitchen");
  EXPECT_EQ(made["mode"], "snapshot");
  EXPECT_EQ(made["revoked_at"], nullptr);
  EXPECT_EQ(made["items"][1], (Json{{"id", note}, {"kind", "note"}}));
  // Labels stand in the same order as the items, made of the kind and the title. The chat has no
  // title of its own, so its default is used.
  EXPECT_EQ(made["labels"], (Json{"Conversation: Chat with @mayor", "Library note: Beans"}));
  const Json second = share(kitchen, pantry, Json::array({{{"kind", "note"}, {"id", note}}}), "ongoing");
  EXPECT_EQ(second["from_name"], "Kitchen");

  // A share between two projects of another settlement is not this settlement's.
  const std::int64_t far_a = far_project("Far A"), far_b = far_project("Far B");
  engine().db()->run(
      "INSERT INTO context_shares(from_project, to_project, mode, items, created_at) "
      "VALUES(?,?,'ongoing','[]','2026-01-01T00:00:00+00:00')",
      far_a, far_b);

  auto ids = [](const Json& list) {
    std::vector<std::int64_t> out;
    for (const auto& s : list) out.push_back(s["id"]);
    return out;
  };
  const std::int64_t first_id = made["id"], second_id = second["id"];
  EXPECT_EQ(ids(call(engine(), R"({"op":"context_shares"})")), (std::vector<std::int64_t>{second_id, first_id}));
  EXPECT_EQ(ids(call(engine(), R"({"op":"context_shares","project_id":null})")),
            (std::vector<std::int64_t>{second_id, first_id}));
  // Filtering by project matches either end of a share: kitchen receives the first and gives the
  // second, so it gets both, while garden is only in the first.
  EXPECT_EQ(ids(call(engine(), R"({"op":"context_shares","project_id":)" + std::to_string(kitchen) + "}")),
            (std::vector<std::int64_t>{second_id, first_id}));
  EXPECT_EQ(ids(call(engine(), R"({"op":"context_shares","project_id":)" + std::to_string(garden) + "}")),
            (std::vector<std::int64_t>{first_id}));
  // The row exists in the table, but its projects belong elsewhere. Asking for it gives an empty
  // list and not a refusal.
  EXPECT_EQ(call(engine(), R"({"op":"context_shares","project_id":)" + std::to_string(far_a) + "}"), Json::array());

  const std::string revoke = R"({"op":"revoke_context_share","id":)" + std::to_string(first_id) + "}";
  const Json revoked = call(engine(), revoke);
  ASSERT_TRUE(revoked["revoked_at"].is_string());
  EXPECT_EQ(revoked["id"], first_id);
  // Replaces the stored time with one long past. If a second revoke stamped the row again, the
  // answer would show the current time and the next check would fail.
  engine().db()->run("UPDATE context_shares SET revoked_at='2026-01-01T00:00:00+00:00' WHERE id=?", first_id);
  EXPECT_EQ(call(engine(), revoke)["revoked_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(call(engine(), R"({"op":"context_shares","project_id":)" + std::to_string(garden) + "}")[0]["revoked_at"],
            "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(refusal(engine(), R"({"op":"revoke_context_share","id":999999})"), "no such share");
}

}  // namespace
