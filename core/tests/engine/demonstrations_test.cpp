#include "agents_home.hpp"
#include "fake_provider.hpp"
#include "give_up.hpp"
#include "providers/rehearsal.hpp"
#include "providers/route.hpp"
#include "sandbox/allow.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

using namespace tolvet;
using namespace tolvet::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The demonstrations as a person sees them on a fresh data home with the starter agents: the real
// rehearsal model and scripts, the real tools, driven only through `say` and `answer`. The model's
// pauses are recorded instead of waited.
class DemonstrationsTest : public AgentsHomeTest {
 protected:
  DemonstrationsTest() {
    open([](EngineOptions& o) {
      // "Always" stores its rule as the program does.
      o.hooks.add_suggested = [](const Tolvet& t, std::int64_t project, const Json& suggestion) {
        return static_cast<std::int64_t>(allow::add_suggested(t, project, suggestion));
      };
      o.hooks.chat = [](const Settings& s, const providers::ChatRequest& req) {
        providers::Clients clients;
        clients.rehearsal = [](const providers::ChatRequest& r) {
          return providers::rehearsal::chat(r, {[](std::chrono::milliseconds, std::stop_token) {}, [] { return 450u; }});
        };
        http::Client client;
        return providers::chat(client, s, req, clients);
      };
    });
    events = engine().subscribe();
  }

  AgentRow starter(const std::string& slug) {
    const std::int64_t place = town();
    auto a = engine().db()->find_agent(place, slug);
    EXPECT_TRUE(a) << slug;
    return a ? *a : AgentRow{};
  }
  // The text of the agent's newest answer, or "" before it has one.
  std::string last_answer(std::int64_t agent_id) {
    auto msgs = stored(agent_id);
    for (auto m = msgs.rbegin(); m != msgs.rend(); ++m)
      if (m->role == "assistant") return m->text;
    return {};
  }
  // Waits (at most the tests' patience) until `done` holds, looking again after every event.
  bool wait_until(const std::function<bool()>& done) {
    auto watch = engine().subscribe();
    const GiveUpAfter gave_up(kPatience);
    while (!done())
      if (!watch.recv(gave_up.token())) return done();
    return true;
  }
  bool at_rest(std::int64_t agent_id) {
    auto s = engine().state_of(agent_id);
    return s && s->first == AgentState::at_rest;
  }

  ScopedEnv starters_{"TOLVET_STARTERS", "1"};
  EventChannel::Receiver events = EventChannel(1).subscribe();
};


}  // namespace

TEST_F(DemonstrationsTest, TheWritingChain) {
  const AgentRow mayor_row = mayor(), watcher = starter("news-watcher"), writer = starter("typewriter");
  engine().say("Write a 200-word post about the Bevy engine");
  ASSERT_TRUE(wait_until([&] { return last_answer(mayor_row.id).starts_with("Here is your post") && at_rest(mayor_row.id); }))
      << last_answer(mayor_row.id);

  // The news-watcher found nothing, filed the facts and sent them back.
  auto notes = engine().db()->library_search(mayor_row.tolvet_id, "", 8);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Facts: Bevy engine");
  EXPECT_EQ(notes[0].author, "news-watcher");
  EXPECT_EQ(notes[0].tags, "bevy engine, facts");
  std::vector<std::string> facts = providers::rehearsal::facts_for("Bevy engine");
  ASSERT_EQ(facts.size(), 7u);
  EXPECT_TRUE(notes[0].body.starts_with("- " + facts[0] + "\n- " + facts[1]));
  EXPECT_EQ(engine().db()->stock(mayor_row.tolvet_id).lumber, 1);
  EXPECT_TRUE(last_answer(watcher.id).starts_with("- " + facts[0]));

  // The typewriter noted its job, then drafted from the facts the Mayor passed on.
  EXPECT_EQ(engine().db()->notes(writer.id), "Drafting a 200-word post on Bevy engine.");
  auto asked = stored(writer.id).at(0);
  EXPECT_TRUE(asked.text.starts_with("Write a 200-word post about Bevy engine. Facts:\n- " + facts[0])) << asked.text;
  const std::string post = last_answer(writer.id);
  EXPECT_TRUE(post.starts_with("Bevy engine: small engine, big ideas\n\n")) << post;
  EXPECT_EQ(last_answer(mayor_row.id),
            "Here is your post, drafted by @typewriter from @news-watcher's notes (the facts are filed in the "
            "library):\n\n" + post);

  // Both errands went out and came back, and nothing waits for the human.
  std::vector<std::pair<std::int64_t, std::string>> ribbons;
  for (const auto& r : only<ev::Ribbon>(drain(events))) ribbons.emplace_back(r.to, r.kind);
  EXPECT_EQ(ribbons, (std::vector<std::pair<std::int64_t, std::string>>{
                         {watcher.id, "ask"}, {mayor_row.id, "reply"}, {writer.id, "ask"}, {mayor_row.id, "reply"}}));
  EXPECT_TRUE(engine().db()->petitions_open().empty());
  // The errands were recorded in the human's task.
  const std::int64_t task = engine().db()->one<std::int64_t>("SELECT task_id FROM turns WHERE agent_id=?", mayor_row.id).value();
  EXPECT_EQ(engine().db()->one<std::int64_t>("SELECT COUNT(DISTINCT agent_id) FROM turns WHERE task_id=?", task), 3);
}

TEST_F(DemonstrationsTest, TheAnnouncementWithAQuestionForTheHuman) {
  const AgentRow mayor_row = mayor(), writer = starter("typewriter");
  engine().say("Write an announcement for the Harvest Fair!");
  const std::string waits =
      "@typewriter has one question for you first (it's in Petitions, and on your phone). Once you answer, "
      "@typewriter writes the announcement in its own chat.";
  ASSERT_TRUE(wait_until([&] { return last_answer(mayor_row.id) == waits && at_rest(mayor_row.id); }))
      << last_answer(mayor_row.id);

  auto open = engine().db()->petitions_open();
  ASSERT_EQ(open.size(), 1u);
  const Petition question = open[0];
  EXPECT_EQ(question.kind, "question");
  EXPECT_EQ(question.agent, "typewriter");
  EXPECT_EQ(question.ask, "Should the announcement for the Harvest Fair sound playful or formal?");
  EXPECT_EQ(last_answer(writer.id),
            "I've asked you whether it should sound playful or formal. I'll write it as soon as you answer.");
  ASSERT_TRUE(wait_until([&] { return engine().state_of(writer.id)->first == AgentState::waiting_on_you; }));

  // The human answers; the typewriter writes the announcement in that tone.
  engine().answer(question.id, "reply", "  Formal, please ");
  const std::string formal =
      "Announcing the Harvest Fair\n\nWe're pleased to announce the Harvest Fair, available from today. Thank you to "
      "everyone who helped bring it together. Details are on our website, and we'd be glad to hear what you "
      "think.\n\nWith thanks.";
  ASSERT_TRUE(wait_until([&] { return last_answer(writer.id) == formal && at_rest(writer.id); }))
      << last_answer(writer.id);
  // It is where the Mayor said it would be: in the typewriter's chat; the Mayor's chat promised no more.
  EXPECT_EQ(last_answer(mayor_row.id), waits);
  Petition settled = engine().db()->petition(question.id);
  EXPECT_EQ(settled.status, "answered");
  EXPECT_EQ(settled.reply, "Formal, please");
  auto msgs = stored(writer.id);
  bool told = false;
  for (const auto& m : msgs)
    told = told || (m.kind == "system" && m.text == "The human answers your petition #" + std::to_string(question.id) +
                                                        " (\"Should the announcement for the Harvest Fair sound "
                                                        "playful or formal?\"): Formal, please");
  EXPECT_TRUE(told);
  EXPECT_TRUE(engine().db()->petitions_open().empty());
  EXPECT_EQ(error_text_of([&] { engine().answer(question.id, "approve", ""); }), "that petition is already settled");
}

TEST_F(DemonstrationsTest, APlayfulAnswerGivesThePlayfulAnnouncement) {
  const AgentRow mayor_row = mayor(), writer = starter("typewriter");
  engine().say("We need an announcement about the new bakery.");
  auto any_open = [&] { return !engine().db()->petitions_open().empty(); };
  ASSERT_TRUE(wait_until([&] { return any_open() && at_rest(mayor_row.id); }));
  const std::int64_t question = engine().db()->petitions_open().at(0).id;
  engine().answer(question, "reply", "make it fun");
  ASSERT_TRUE(wait_until([&] { return last_answer(writer.id).starts_with("The new bakery is here!"); }))
      << last_answer(writer.id);
  EXPECT_EQ(last_answer(writer.id),
            "The new bakery is here!\n\nLanterns on, kettles warm: the new bakery has arrived, and it was worth the "
            "wait. Come by this week, bring a friend, and tell us your favourite. We'll keep a seat by the window for "
            "you.\n\nSee you soon.");
}

TEST_F(DemonstrationsTest, SavingTheDraftToTheDesktopCanBeAllowedForGoodAndRunsOnTheAnswer) {
  namespace fs = std::filesystem;
  const fs::path human = root() / "human";
  fs::create_directories(human / "Desktop");
  ScopedEnv home_env("HOME", human.string());
  // The search path of a developer's desktop: a folder of the home folder first (Debian's ~/.profile
  // puts ~/.local/bin there when it exists), empty, which the allowed run sees read-only.
  fs::create_directories(human / ".local" / "bin");
  ScopedEnv home_path("PATH", (human / ".local" / "bin").native() + ":/usr/local/bin:/usr/bin:/bin");
  const AgentRow writer = starter("typewriter");
  write_file(engine().workspace(writer) / "drafts" / "post.md", "Kilns, at last.\n");
  engine().say("@typewriter save the draft to my desktop");
  auto open_petition = [&]() -> std::optional<Petition> {
    auto open = engine().db()->petitions_open();
    if (open.empty()) return std::nullopt;
    return open[0];
  };
  ASSERT_TRUE(wait_until([&] { return open_petition().has_value(); }));
  const Petition p = *open_petition();
  EXPECT_EQ(p.kind, "sandbox");
  // The copy makes the Desktop folder first, so the command holds two programs.
  EXPECT_EQ(p.detail["reason"], "touches ~/Desktop, outside its workspace");
  EXPECT_EQ(p.detail["always"],
            (Json{{"kind", "programs"}, {"label", "Always allow mkdir, cp"}, {"value", {"mkdir", "cp"}}}));

  engine().answer(p.id, "always", "");
  // The rules are stored for the typewriter's project and the approved copy has run.
  const std::vector<allow::Rule> rules = allow::rules_for_agent(engine(), writer.id);
  ASSERT_EQ(rules.size(), 2u);
  std::vector<std::string> allowed;
  for (const allow::Rule& r : rules) {
    EXPECT_EQ(r.kind, allow::Rule::Kind::program);
    allowed.push_back(r.value);
  }
  std::sort(allowed.begin(), allowed.end());
  EXPECT_EQ(allowed, (std::vector<std::string>{"cp", "mkdir"}));
  EXPECT_EQ(read_file(human / "Desktop" / "tolvet-post.md"), "Kilns, at last.\n");

  // Asked again, the copy runs under the stored rule without a petition, and lands as the approved one did.
  const std::string done = "Done: the draft is on your Desktop as tolvet-post.md.";
  auto answers_done = [&] {
    std::size_t n = 0;
    for (const auto& m : stored(writer.id)) n += m.role == "assistant" && m.text == done;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return answers_done() == 1 && at_rest(writer.id); })) << last_answer(writer.id);
  fs::remove(human / "Desktop" / "tolvet-post.md");
  write_file(engine().workspace(writer) / "drafts" / "post.md", "Kilns, again.\n");
  engine().say("@typewriter save the draft to my desktop");
  ASSERT_TRUE(wait_until([&] { return answers_done() == 2 && at_rest(writer.id); })) << last_answer(writer.id);
  EXPECT_EQ(read_file(human / "Desktop" / "tolvet-post.md"), "Kilns, again.\n");
  EXPECT_EQ(engine().term_lines().back().by, "allowed");
  EXPECT_TRUE(engine().db()->petitions_open().empty());
  EXPECT_EQ(engine().db()->one<std::int64_t>("SELECT COUNT(*) FROM petitions"), 1);
}

TEST_F(DemonstrationsTest, TheDesktopCopyAnswersByHowItWent) {
  // The human's home has no Desktop folder.
  const fs::path human = root() / "human";
  fs::create_directories(human);
  ScopedEnv home("HOME", human.string());
  const AgentRow writer = starter("typewriter");
  write_file(engine().workspace(writer) / "drafts" / "post.md", "Kilns: small engine, big ideas");

  // Asks for the copy, waits for its petition, settles it, and answers the typewriter's reply.
  auto copy = [&](const std::string& action) -> std::string {
    const std::string prior = last_answer(writer.id);
    engine().say_with(writer.id, "please copy the draft to my Desktop", {});
    if (!wait_until([&] { return !engine().db()->petitions_open().empty(); })) return "no petition";
    const Petition asked = engine().db()->petitions_open().at(0);
    EXPECT_EQ(asked.kind, "sandbox");
    EXPECT_EQ(asked.ask, "mkdir -p ~/Desktop && cp drafts/post.md ~/Desktop/tolvet-post.md");
    engine().answer(asked.id, action, "");
    wait_until([&] {
      const std::string a = last_answer(writer.id);
      return a != prior && a != "I'll copy the draft to your Desktop." && at_rest(writer.id);
    });
    return last_answer(writer.id);
  };

  EXPECT_EQ(copy("approve"), "Done: the draft is on your Desktop as tolvet-post.md.");
  EXPECT_EQ(read_file(human / "Desktop" / "tolvet-post.md"), "Kilns: small engine, big ideas");

  fs::remove(human / "Desktop" / "tolvet-post.md");
  EXPECT_EQ(copy("deny"),
            "You didn't approve the copy to your Desktop, so the draft stays in my workspace as drafts/post.md.");
  EXPECT_FALSE(fs::exists(human / "Desktop" / "tolvet-post.md"));

  // Approved, but there is no draft to copy.
  fs::remove(engine().workspace(writer) / "drafts" / "post.md");
  const std::string failed = copy("approve");
  EXPECT_TRUE(failed.starts_with("The copy to your Desktop failed:\n\nexit 1\n[stderr]\ncp: ")) << failed;
  EXPECT_TRUE(engine().db()->petitions_open().empty());
}
