/*
 * Sends agent, notes and library requests as JSON text through the request channel, then checks
 * both the answer and what the store holds afterwards. A typical test makes an agent by request or
 * directly on the engine, sends the request under test, and reads the row, the snapshot or the
 * drained events back. Events are seen only from the moment of subscribing, so each test
 * subscribes after its setup and before the requests it listens to.
 */
#include "engine_home.hpp"
#include "rpc_calls.hpp"

#include "dispatch/snapshot.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

class AgentsTest : public EngineHomeTest {
 protected:
  // Read before any store hold: the store's lock is not re-entrant.
  void SetUp() override { town_id = engine().current_tolvet(); }
  // Answers from the saved id because callers such as mayor() evaluate it as an argument after
  // db() has already taken its hold; asking the engine here instead could lock the store a second
  // time.
  std::int64_t town() const { return town_id; }
  std::int64_t town_id = 0;
  std::int64_t mayor() { return engine().db()->mayor(town()).id; }
  // Reads the column itself, so a test can tell the stored flag from what the snapshot derives; an
  // id with no row fails in value().
  std::int64_t placed_flag(std::int64_t id) {
    return engine().db()->one<std::int64_t>("SELECT placed FROM agents WHERE id=?", id).value();
  }
  // The snapshot's word on whether the agent's cottage stands.
  Json snapshot_placed(std::int64_t id) {
    const Json snap = dispatch::snapshot(engine());
    for (const Json& a : snap["agents"])
      if (a["id"] == id) return a["placed"];
    // Null equals neither true nor false, so an agent missing from the snapshot fails either
    // expectation instead of passing as unplaced.
    return nullptr;
  }
  std::int64_t agent_count() { return static_cast<std::int64_t>(engine().db()->agents(false).size()); }
};

TEST_F(AgentsTest, CreateWithoutAPlaceLeavesTheCottageToPlace) {
  Tolvet& t = engine();
  Json r = call(t, R"({"op":"create_agent","name":"Ada Quill","role":"keeps the books"})");
  std::int64_t id = r["agent_id"];
  EXPECT_EQ(r, (Json{{"agent_id", id}}));
  AgentRow a = t.db()->agent(id);
  EXPECT_EQ(a.slug, "ada-quill");
  EXPECT_EQ(a.model, t.settings().default_model);
  // The request named no tools, so this is the default set, order included.
  EXPECT_EQ(a.tools, (std::vector<std::string>{"files", "web", "library", "mail", "notes", "petition"}));
  EXPECT_EQ(placed_flag(id), 0);
  // The same message is refused before place_cottage and accepted after it, which ties the refusal
  // to the missing cottage alone.
  EXPECT_EQ(refusal(t, R"({"op":"say","text":"hi","agent_id":)" + std::to_string(id) + "}"),
            "this agent's cottage hasn't been placed in the village yet; place it first");
  // The page draws what the engine holds: a cottage that does not stand yet, the Mayor's that does.
  EXPECT_EQ(snapshot_placed(id), false);
  EXPECT_EQ(snapshot_placed(mayor()), true);
  call(t, R"({"op":"place_cottage","agent_id":)" + std::to_string(id) + R"(,"x":20,"z":10})");
  EXPECT_EQ(snapshot_placed(id), true);
  EXPECT_EQ(call(t, R"({"op":"say","text":"hi","agent_id":)" + std::to_string(id) + "}"), (Json{{"agent_id", id}}));
  // The name is not empty, but punctuation alone does not count as one.
  EXPECT_EQ(refusal(t, R"({"op":"create_agent","name":"!!","role":"r"})"), "give it a name");
}

TEST_F(AgentsTest, CreateWithAPlacePutsTheCottageThere) {
  Tolvet& t = engine();
  // Subscribed before the request, since creating and placing happen in one call and both events
  // come from it.
  auto events = t.subscribe();
  std::int64_t id = call(t, R"({"op":"create_agent","name":"Bo","role":"r","place":{"x":10,"z":-5}})")["agent_id"];
  EXPECT_EQ(placed_flag(id), 1);
  auto s = t.db()->prepare("SELECT thing, x, z, rot, status, tolvet_id FROM placements WHERE agent_id=?");
  s.bind(1, id);
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.text(0), "cottage");
  EXPECT_EQ(s.real(1), 10.0);
  EXPECT_EQ(s.real(2), -5.0);
  // The place gave no rotation, so it falls back to zero.
  EXPECT_EQ(s.real(3), 0.0);
  EXPECT_EQ(s.text(4), "built");
  EXPECT_EQ(s.int64(5), town());
  auto types = drain_types(events);
  EXPECT_NE(std::find(types.begin(), types.end(), "roads"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "agents"), types.end());
  EXPECT_EQ(call(t, R"({"op":"say","text":"hi","agent_id":)" + std::to_string(id) + "}"), (Json{{"agent_id", id}}));
}

// Each refusal has to come before anything is written: a spot that fails must not leave behind an
// agent without a cottage.
TEST_F(AgentsTest, ARefusedSpotCreatesNoAgent) {
  Tolvet& t = engine();
  call(t, R"({"op":"create_agent","name":"Bo","role":"r","place":{"x":0,"z":20,"rot":1.5}})");
  // The marsh is centred on (-20, 0) with radius 5, so the case at x = -16 lies 4 from its centre
  // and falls inside.
  t.db()->run("INSERT INTO terrain_zones(kind, x, z, r) VALUES('marsh', -20, 0, 5)");
  const std::int64_t before = agent_count();
  struct Case {
    const char* place;
    const char* text;
  };
  // Two cottages just touch at 7.2 apart, so a footprint reaches 3.6 from its centre. At x = 56.41
  // it reaches 60.01 and is refused, while 56.4 reaches exactly 60 and is accepted below. The last
  // case is only 3 from the cottage at (0, 20).
  const Case cases[] = {
      {R"({"x":56.41,"z":0})", "that's outside the village"},
      {R"({"x":0,"z":-59})", "that's outside the village"},
      {R"({"x":-16,"z":0})", "the ground there is marsh"},
      {R"({"x":3,"z":20})", "that's too close to a cottage"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(t, std::string(R"({"op":"create_agent","name":"Cy","role":"r","place":)") + c.place + "}"),
              c.text)
        << c.place;
  EXPECT_EQ(agent_count(), before);
  // Footprints that only touch, and a footprint touching the edge, are allowed.
  call(t, R"({"op":"create_agent","name":"Di","role":"r","place":{"x":7.2,"z":20}})");
  call(t, R"({"op":"create_agent","name":"Ed","role":"r","place":{"x":56.4,"z":0}})");
  EXPECT_EQ(agent_count(), before + 2);
  // The rotation sent with the first cottage was stored, and the later placements beside it left
  // it alone.
  EXPECT_EQ(t.db()->one<double>("SELECT rot FROM placements WHERE x=0 AND z=20"), 1.5);
}

TEST_F(AgentsTest, UpdateWritesOnlyWhatTheRequestCarries) {
  Tolvet& t = engine();
  std::int64_t id = t.create_agent(town(), "Bo", "writes", "be brief", std::string("rehearsal"),
                                   std::vector<std::string>{"files"});
  const std::string sid = std::to_string(id);
  // Subscribing after create_agent keeps the creation's own events out of the count at the end.
  auto events = t.subscribe();
  EXPECT_EQ(call(t, R"({"op":"update_agent","agent_id":)" + sid + R"(,"effort":"high","tools":["web","notes"]})"),
            Json::object());
  AgentRow a = t.db()->agent(id);
  EXPECT_EQ(a.effort, "high");
  EXPECT_EQ(a.tools, (std::vector<std::string>{"web", "notes"}));
  EXPECT_EQ(a.role, "writes");
  EXPECT_EQ(a.prompt, "be brief");
  // Another writer changes the role meanwhile: a request about the model leaves it alone.
  t.db()->run("UPDATE agents SET role='edits' WHERE id=?", id);
  // The prompt is stored with its outer spaces, unlike a petition's reply, which is trimmed.
  call(t, R"({"op":"update_agent","agent_id":)" + sid + R"(,"model":"ollama:tiny","prompt":"  spaced  "})");
  a = t.db()->agent(id);
  EXPECT_EQ(a.role, "edits");
  EXPECT_EQ(a.model, "ollama:tiny");
  EXPECT_EQ(a.prompt, "  spaced  ");
  EXPECT_EQ(a.effort, "high");
  // An empty effort clears the column to no value, whereas a request that leaves effort out, like
  // the one before, keeps "high".
  call(t, R"({"op":"update_agent","agent_id":)" + sid + R"(,"effort":""})");
  EXPECT_EQ(t.db()->agent(id).effort, std::nullopt);
  // With only the agent's id in the request, the whole row must compare equal before and after.
  AgentRow before = t.db()->agent(id);
  call(t, R"({"op":"update_agent","agent_id":)" + sid + "}");
  EXPECT_EQ(t.db()->agent(id), before);
  auto types = drain_types(events);
  // Four update requests give four events, including the one that changed nothing; the direct SQL
  // write adds none.
  EXPECT_EQ(std::count(types.begin(), types.end(), "agents"), 4);
  EXPECT_EQ(refusal(t, R"({"op":"update_agent","agent_id":987654,"role":"x"})"), "Query returned no rows");
}

// Removal takes two requests: without "keep" it only reports what would be lost, and with "keep"
// it goes ahead. The Mayor is refused at the first step.
TEST_F(AgentsTest, RemoveAsksFirstThenKeepsWhatWasChosen) {
  Tolvet& t = engine();
  EXPECT_EQ(refusal(t, R"({"op":"remove_agent","agent_id":)" + std::to_string(mayor()) + "}"), "the Mayor stays");
  std::int64_t id = t.create_agent(town(), "Bo", "writes", "", std::nullopt, std::nullopt);
  const std::string sid = std::to_string(id);
  fs::path ws = t.workspace(t.db()->agent(id));
  write_file(ws / "draft.txt", "words");
  t.db()->set_notes(id, "remember the ferry");
  Json ask = call(t, R"({"op":"remove_agent","agent_id":)" + sid + "}");
  // "remember the ferry" is 18 characters. The file count is 2 although the test wrote only
  // draft.txt, so the workspace already held one file.
  EXPECT_EQ(ask, (Json{{"ask", {{"notes_chars", 18}, {"files", 2}, {"chats", 0}}}}));
  EXPECT_FALSE(t.db()->agent(id).removed_at.has_value());

  // An empty "keep" is still an answer, and it chooses nothing: the workspace and notes go, and
  // nothing is moved to the library. The agent's row stays, marked with removed_at.
  EXPECT_EQ(call(t, R"({"op":"remove_agent","agent_id":)" + sid + R"(,"keep":{}})"), Json::object());
  EXPECT_TRUE(t.db()->agent(id).removed_at.has_value());
  EXPECT_FALSE(fs::exists(ws));
  EXPECT_EQ(t.db()->notes(id), "");
  EXPECT_EQ(t.db()->library_count(town()), 0);
}

TEST_F(AgentsTest, NotesReadAndWrite) {
  Tolvet& t = engine();
  const std::string sid = std::to_string(mayor());
  EXPECT_EQ(call(t, R"({"op":"notes","agent_id":)" + sid + "}"), (Json{{"body", ""}}));
  // Set beforehand so the test can see that writing the notes blanks this key; it ends as an empty
  // string, not as a missing key.
  t.db()->kv_set("notes_read:" + sid, "web");
  auto events = t.subscribe();
  EXPECT_EQ(call(t, R"({"op":"set_notes","agent_id":)" + sid + R"(,"body":"ferry at noon"})"), Json::object());
  EXPECT_EQ(call(t, R"({"op":"notes","agent_id":)" + sid + "}"), (Json{{"body", "ferry at noon"}}));
  EXPECT_EQ(t.db()->kv_get("notes_read:" + sid), "");
  // The list matches exactly, so the write sent one event and reading the notes sent none.
  EXPECT_EQ(drain_types(events), (std::vector<std::string>{"notes"}));
  EXPECT_EQ(call(t, R"({"op":"set_notes","agent_id":)" + sid + R"(,"body":""})"), Json::object());
  EXPECT_EQ(call(t, R"({"op":"notes","agent_id":)" + sid + "}"), (Json{{"body", ""}}));
}

TEST_F(AgentsTest, LibrarySearchesTheCurrentSettlementOnly) {
  Tolvet& t = engine();
  // With the ferry note the town holds 106 entries, enough to show that an empty query lists them
  // but stops at 100.
  for (int i = 0; i < 105; ++i) t.db()->library_add(town(), "note " + std::to_string(i), "barley", "", "you");
  std::int64_t other = t.db()->create_tolvet("Elsewhere", 100, 0);
  t.db()->library_add(other, "far note", "ferry timetable", "", "you");
  t.db()->library_add(town(), "ferry", "the ferry leaves at noon", "", "you");
  Json newest = call(t, R"({"op":"library","query":""})");
  ASSERT_EQ(newest.size(), 100u);
  for (const auto& n : newest) EXPECT_EQ(n["tolvet_id"], town());
  // The other settlement's note also contains "ferry", so a single result shows that the search
  // keeps to the current town.
  Json ferry = call(t, R"({"op":"library","query":"ferry"})");
  ASSERT_EQ(ferry.size(), 1u);
  EXPECT_EQ(ferry[0]["title"], "ferry");
}

}  // namespace
