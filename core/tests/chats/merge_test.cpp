/*
 * Checks merging one agent into another, from two helpers (the model choice and the folder copy)
 * up to whole merges sent as JSON requests. The fixture makes ann and bob in one town, and the
 * tests compare a request's answer with what the store, workspaces, queues and event stream hold
 * afterwards. The kept agent gains the other's role, prompt, tools, notes, past merges, traffic
 * and files, while the absorbed one is marked removed and loses its queue. A refusal or a store
 * failure must leave both agents' rows as they were.
 */
#include "base/error.hpp"
#include "chats/merge.hpp"
#include "chats_home.hpp"
#include "engine/copy_into.hpp"
#include "rpc_calls.hpp"
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

// Makes the parent folders first, because std::ofstream creates a file but not the directories
// above it. An existing file is overwritten. The temporary stream closes at the end of the
// statement, so the text can be read back straight away.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}
// A file that can't be opened reads as an empty string, since the iterator over a failed stream is
// already at its end. Comparing with non-empty text therefore also proves that the file exists.
std::string read(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Ann and bob carry stray spaces, a doubled full stop and one tool in common, so a merge has
// something to trim, join and deduplicate. The base fixture's own agent is the Mayor, who can be
// neither kept nor absorbed.
class Merge : public ChatsHomeTest {
 protected:
  void SetUp() override {
    ChatsHomeTest::SetUp();
    town = engine().db()->agent(agent).tolvet_id;
    // The two agents differ in model, and a merge ends on bob's whichever of them is kept. Their
    // tool lists share "web", which must come out once: shell, web, notes.
    ann = engine().create_agent(town, "ann", "Gardens the beds. . ", " Grow things. ", std::string("rehearsal"),
                                std::vector<std::string>{"shell", "web"});
    bob = engine().create_agent(town, "bob", "  cooks ", "Cook well.\n", std::string("claude-sonnet-4-5"),
                                std::vector<std::string>{"web", "notes"});
  }
  // Builds the tail of a request, not a whole object: it starts with a comma and closes the brace
  // that ask() or refused() opened. Extra fields go in before that brace, so `more` must begin
  // with its own comma.
  std::string pair(std::int64_t keep, std::int64_t absorb, const std::string& more = "") {
    return R"(,"keep_id":)" + std::to_string(keep) + R"(,"absorb_id":)" + std::to_string(absorb) + more + "}";
  }
  // With ids 2 and 3, ask("merge_preview", pair(2, 3)) sends
  // {"op":"merge_preview","keep_id":2,"absorb_id":3}.
  Json ask(const std::string& op, const std::string& rest) { return call(engine(), R"({"op":")" + op + "\"" + rest); }
  std::string refused(const std::string& op, const std::string& rest) {
    return refusal(engine(), R"({"op":")" + op + "\"" + rest);
  }
  AgentRow row(std::int64_t id) { return engine().db()->agent(id); }
  // The folder follows the agent's present slug, so the path has to be asked for again after a
  // merge that renames.
  fs::path home_of(std::int64_t id) { return engine().workspace(row(id)); }

  std::int64_t town = 0, ann = 0, bob = 0;
};

TEST(StrongerModel, TheHigherOutputPriceWinsAndTiesKeepTheFirst) {
  Settings s;
  // The second number of each pair decides. "dear" and "dear-too" tie at 20, and the first
  // argument wins that tie although "dear-too" has the larger first number. "rehearsal" is given
  // no price here and loses to "cheap" from either side.
  s.prices["cheap"] = {1.0, 2.0};
  s.prices["dear"] = {1.0, 20.0};
  s.prices["dear-too"] = {3.0, 20.0};
  struct Case {
    std::string a, b, want;
  };
  const Case cases[] = {
      {"cheap", "dear", "dear"},         {"dear", "cheap", "dear"},          {"dear", "dear-too", "dear"},
      {"rehearsal", "cheap", "cheap"},   {"cheap", "rehearsal", "cheap"},    {"rehearsal", "rehearsal", "rehearsal"},
  };
  for (const Case& c : cases) EXPECT_EQ(merge::stronger_model(c.a, c.b, s), c.want) << c.a << " " << c.b;
}

TEST(CopyInto, CopiesFilesOnceAndLeavesOutScratchLinksAndItself) {
  TempDir dir;
  const fs::path src = dir.path() / "src";
  write(src / "a.txt", "new a");
  write(src / "sub" / "b.txt", "b");
  // Scratch folders sit at two depths, so the copy has to skip ".tmp" wherever it meets it, not
  // just at the top.
  write(src / "sub" / ".tmp" / "scratch", "x");
  write(src / ".tmp" / "scratch", "x");
  fs::create_symlink("/etc/hostname", src / "link");
  const fs::path dst = dir.path() / "dst";
  // A file already at the destination wins and isn't counted, so the copy below returns 1, for
  // sub/b.txt alone.
  write(dst / "a.txt", "old a");
  EXPECT_EQ(merge::copy_into(src, dst), 1);
  EXPECT_EQ(read(dst / "a.txt"), "old a");
  EXPECT_EQ(read(dst / "sub" / "b.txt"), "b");
  EXPECT_FALSE(fs::exists(dst / ".tmp"));
  EXPECT_FALSE(fs::exists(dst / "sub" / ".tmp"));
  // symlink_status looks at the link itself. A plain exists() follows it, and would also report
  // false for a copied link whose target is absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "link")));
  // A source folder that doesn't exist counts as nothing to copy, not as an error.
  EXPECT_EQ(merge::copy_into(dir.path() / "missing", dst), 0);
  // A destination inside the source is not walked into.
  EXPECT_EQ(merge::copy_into(src, src / "from-src"), 2);
  // The 2 above is a.txt and sub/b.txt. Walking into the new folder would copy the copies as well
  // and nest from-src in itself.
  EXPECT_TRUE(fs::exists(src / "from-src" / "sub" / "b.txt"));
  EXPECT_FALSE(fs::exists(src / "from-src" / "from-src"));
}

// A preview runs the same joining rules as a merge but writes nothing.
TEST_F(Merge, ThePreviewSaysWhatTheMergeWouldMake) {
  write(home_of(bob) / "recipes.txt", "soup");
  // Notes are trimmed and then counted in characters: "Salt é" is 6, though it takes 7 bytes in
  // UTF-8.
  engine().db()->set_notes(bob, "  Salt é  ");
  const Json preview = ask("merge_preview", pair(ann, bob, R"(,"name":"Head Cook")"));
  // files_moved is 2 for recipes.txt plus the scratch folder, which is counted here although a
  // merge doesn't copy it. Ann's trimmed role already ends in a full stop, so "Also:" follows
  // without another.
  EXPECT_EQ(preview, (Json{{"files_moved", 2},
                           {"model", "claude-sonnet-4-5"},
                           {"name", "head-cook"},
                           {"notes_added_chars", 6},
                           {"removed", "bob"},
                           {"role", "Gardens the beds. . Also: cooks"},
                           {"tools", {"shell", "web", "notes"}}}));
  // Nothing changed.
  EXPECT_EQ(row(ann).slug, "ann");
  EXPECT_FALSE(row(bob).removed_at);
  // With no name in the request the kept agent's slug stays. Swapping the two also swaps the role
  // order, and "cooks" now gains the full stop it lacked.
  const Json plain = ask("merge_preview", pair(bob, ann));
  EXPECT_EQ(plain["name"], "bob");
  EXPECT_EQ(plain["model"], "claude-sonnet-4-5");
  EXPECT_EQ(plain["files_moved"], 1);  // the empty workspace still holds its scratch folder
  EXPECT_EQ(plain["role"], "cooks. Also: Gardens the beds. .");

  const std::int64_t far_town = engine().db()->create_tolvet("Far", 80.0, 0.0);
  const std::int64_t far = engine().db()->create_agent(far_town, "far", "r", "p", "rehearsal", {}, false);
  // An agent with itself, the Mayor on either side, and agents of two towns all get one shared
  // wording from the preview. merge_agents gives each its own reason.
  for (const auto& [keep, absorb] : std::vector<std::pair<std::int64_t, std::int64_t>>{{ann, ann}, {ann, agent}, {agent, bob}, {ann, far}})
    EXPECT_EQ(refused("merge_preview", pair(keep, absorb)), "those two can't be merged");
}

// The cases share one engine and run in order, so a state set by one case is still there for the
// next.
TEST_F(Merge, EveryRefusalComesBeforeAnythingChanges) {
  const std::int64_t far_town = engine().db()->create_tolvet("Far", 80.0, 0.0);
  const std::int64_t far = engine().db()->create_agent(far_town, "far", "r", "p", "rehearsal", {}, false);
  const std::int64_t gone = engine().db()->create_agent(town, "gone", "r", "p", "rehearsal", {}, false);
  engine().db()->remove_agent(gone);
  engine().create_agent(town, "cy", "r", "p", std::string("rehearsal"), std::nullopt);
  struct Case {
    std::string request;
    std::string refusal;
    // Runs just before the request is sent; cases that need no preparation keep the empty default.
    std::function<void()> before = [] {};
  };
  const Case cases[] = {
      {pair(ann, ann), "pick two different agents"},
      {pair(ann, gone), "one of them has already left the wendle"},
      {pair(gone, ann), "one of them has already left the wendle"},
      {pair(agent, ann), "the Mayor can't be merged"},
      {pair(ann, agent), "the Mayor can't be merged"},
      {pair(ann, far), "both agents must live in the same wendle"},
      {pair(ann, bob, R"(,"name":"Cy")"), "there is already a cottage called cy"},
      {pair(ann, bob), "@ann is busy; merge them once both are quiet",
       [&] { engine().set_registry_state(ann, AgentState::thinking, "thinking"); }},
      {pair(ann, bob), "@bob is busy; merge them once both are quiet",
       [&] {
         // Ann has to leave "thinking" first, or the refusal would name her again. Waiting on the
         // human doesn't count as busy, so the check moves on to bob.
         engine().set_registry_state(ann, AgentState::waiting_on_you, "");
         engine().set_registry_state(bob, AgentState::working, "shell");
       }},
  };
  // Whole rows are compared after each case, so a refusal that came after a partial write to
  // either agent would show up.
  const AgentRow ann_before = row(ann), bob_before = row(bob);
  for (const Case& c : cases) {
    c.before();
    EXPECT_EQ(refused("merge_agents", c.request), c.refusal);
    EXPECT_EQ(row(ann), ann_before);
    EXPECT_EQ(row(bob), bob_before);
  }
  // Bob still has his queue after all the refusals; a merge that goes through takes it away.
  EXPECT_TRUE(engine().agent_queue(bob));
}

TEST_F(Merge, TheKeptAgentTakesOverEverything) {
  engine().db()->set_notes(ann, "Ann's notes.\n\n  ");
  engine().db()->set_notes(bob, "\n Bob's notes. \n");
  // Bob has absorbed others before. Ann's list must become bob himself and then his list in its
  // order, and "ann" stays in it although that is the kept agent's own slug.
  engine().db()->set_merged(bob, {"cy", "ann"});
  write(home_of(bob) / "recipes.txt", "soup");
  write(home_of(bob) / "old" / "stew.txt", "stew");
  write(home_of(bob) / ".tmp" / "scratch", "x");
  // This file is already where bob's recipes.txt would land, and it must survive with its own
  // text.
  write(home_of(ann) / "from-bob" / "recipes.txt", "kept");
  const std::int64_t third = engine().create_agent(town, "dee", "r", "p", std::string("rehearsal"), std::nullopt);
  // A traffic row keeps the smaller id in a and the larger in b, hence the min and max. Bob's 3
  // uses with dee must pass to ann, while the row between ann and bob must go, as it would pair
  // ann with herself.
  engine().db()->run("INSERT INTO traffic(a, b, uses) VALUES(?,?,3),(?,?,2)", std::min(bob, third),
                     std::max(bob, third), std::min(ann, bob), std::max(ann, bob));
  const std::int64_t ann_page = engine().db()->current_session(ann);
  engine().db()->add_message(ann_page, ann, "user", "human", std::nullopt, "hi", {});

  // Subscribed before the request so that the merge's own events are caught.
  auto events = engine().subscribe();
  const Json kept = ask("merge_agents", pair(ann, bob));
  EXPECT_EQ(kept["id"], ann);
  const AgentRow a = row(ann);
  EXPECT_EQ(a.slug, "ann");
  EXPECT_EQ(a.role, "Gardens the beds. . Also: cooks");
  // Both prompts arrive trimmed: ann's outer spaces and bob's final line break are gone, and the
  // joining text supplies the blank line.
  EXPECT_EQ(a.prompt, "Grow things.\n\nYou also do the work of @bob, who has joined your house. Their instructions:\nCook well.");
  EXPECT_EQ(a.tools, (std::vector<std::string>{"shell", "web", "notes"}));
  EXPECT_EQ(a.model, "claude-sonnet-4-5");
  EXPECT_EQ(a.merged, (std::vector<std::string>{"bob", "cy", "ann"}));
  EXPECT_EQ(engine().db()->notes(ann), "Ann's notes.\n\n## From @bob\nBob's notes.");
  EXPECT_TRUE(row(bob).removed_at);
  EXPECT_FALSE(engine().agent_queue(bob));
  EXPECT_TRUE(engine().agent_queue(ann));
  // The kept agent starts on a new session, not on the page that holds its earlier messages.
  EXPECT_NE(engine().db()->current_session(ann), ann_page);
  EXPECT_EQ(engine().db()->one<std::int64_t>("SELECT uses FROM traffic WHERE a=? AND b=?", std::min(ann, third),
                                             std::max(ann, third)),
            std::optional<std::int64_t>(3));
  EXPECT_FALSE(engine().db()->one<std::int64_t>("SELECT uses FROM traffic WHERE a=? AND b=?", std::min(ann, bob),
                                                std::max(ann, bob)));
  const fs::path from = home_of(ann) / "from-bob";
  EXPECT_EQ(read(from / "recipes.txt"), "kept");
  EXPECT_EQ(read(from / "old" / "stew.txt"), "stew");
  EXPECT_FALSE(fs::exists(from / ".tmp"));
  EXPECT_TRUE(fs::exists(home_of(bob) / "recipes.txt"));  // the absorbed folder stays

  std::vector<std::string> last;
  for (const std::string& type : drain_types(events))
    if (type == "notes" || type == "session" || type == "agents") last.push_back(type);
  // Stops the test here when fewer than three events are left, because end() - 3 below would then
  // point before the start.
  ASSERT_GE(last.size(), 3u);
  // Only the tail is compared, so earlier events of these types are allowed. "agents" comes last,
  // after the notes and the session have been announced.
  EXPECT_EQ(std::vector<std::string>(last.end() - 3, last.end()), (std::vector<std::string>{"notes", "session", "agents"}));
  EXPECT_EQ(refused("merge_agents", pair(ann, bob)), "one of them has already left the wendle");
}

TEST_F(Merge, ARenameTakesTheKeptAgentsFilesAlong) {
  write(home_of(ann) / "beds.txt", "beds");
  write(home_of(bob) / "recipes.txt", "soup");
  const Json kept = ask("merge_agents", pair(ann, bob, R"(,"name":"Head Cook")"));
  EXPECT_EQ(kept["slug"], "head-cook");
  // Asked for after the merge, so this is the folder under the new slug, named by town id and
  // slug. Finding beds.txt in it shows that the files moved with the name.
  const fs::path home = home_of(ann);
  EXPECT_EQ(home.filename(), std::to_string(town) + "-head-cook");
  EXPECT_EQ(read(home / "beds.txt"), "beds");
  EXPECT_EQ(read(home / "from-bob" / "recipes.txt"), "soup");
}

// "@Bob" is read as the slug "bob", so ann's folder ends up at the path that was bob's. Bob's
// files must still land under from-bob, at their full depth, without from-bob being copied into
// itself.
TEST_F(Merge, TheKeptAgentMayTakeTheAbsorbedName) {
  write(home_of(ann) / "beds.txt", "beds");
  write(home_of(bob) / "recipes.txt", "soup");
  write(home_of(bob) / "deep" / "deeper" / "x.txt", "x");
  const Json kept = ask("merge_agents", pair(ann, bob, R"(,"name":"@Bob")"));
  EXPECT_EQ(kept["slug"], "bob");
  const fs::path home = home_of(ann);
  EXPECT_EQ(read(home / "beds.txt"), "beds");
  EXPECT_EQ(read(home / "from-bob" / "recipes.txt"), "soup");
  EXPECT_EQ(read(home / "from-bob" / "deep" / "deeper" / "x.txt"), "x");
  EXPECT_FALSE(fs::exists(home / "from-bob" / "from-bob"));
}

TEST_F(Merge, AStoreFailureChangesNothingAndTheAbsorbedAgentWorksOn) {
  engine().db()->set_notes(bob, "Bob's notes.");
  const AgentRow ann_before = row(ann), bob_before = row(bob);
  // The trigger makes the store fail at the moment an agent is marked removed. RAISE(ABORT) undoes
  // just the failing statement, so the unchanged rows and notes below also depend on the merge
  // keeping none of its other writes.
  engine().db()->exec(
      "CREATE TEMP TRIGGER injected BEFORE UPDATE OF removed_at ON agents BEGIN SELECT RAISE(ABORT, 'disk is tired'); "
      "END;");
  const std::string text = refused("merge_agents", pair(ann, bob, R"(,"name":"Chef")"));
  // The store's own message must reach the caller inside the refusal.
  EXPECT_NE(text.find("disk is tired"), std::string::npos) << text;
  engine().db()->exec("DROP TRIGGER injected");
  EXPECT_EQ(row(ann), ann_before);
  EXPECT_EQ(row(bob), bob_before);
  EXPECT_EQ(engine().db()->notes(ann), "");
  EXPECT_EQ(engine().db()->notes(bob), "Bob's notes.");
  EXPECT_TRUE(engine().agent_queue(bob));
  // The rename to "chef" must leave no folder behind either.
  EXPECT_FALSE(fs::exists(engine().paths().workspaces / (std::to_string(town) + "-chef")));
}

TEST_F(Merge, ApprovingAMergePetitionMerges) {
  // The petition carries the same two ids as a direct request, and is filed by the agent that will
  // be absorbed. Approving it is enough to run the merge.
  const Petition p = engine().file_petition(town, bob, "merge", "merge us?", Json{{"keep_id", ann}, {"absorb_id", bob}});
  engine().answer(p.id, "approve", "");
  EXPECT_TRUE(row(bob).removed_at);
  EXPECT_EQ(row(ann).merged, (std::vector<std::string>{"bob"}));
}

}  // namespace
