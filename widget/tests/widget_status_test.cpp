/*
 * Checks how JSON text becomes a Status, how soon the widget reloads for a given status, and what
 * the built-in sample holds. The decoding tests start from one valid document, change it as a JSON
 * value and pass its text to decode, which answers with an empty optional when it cannot read it.
 * The reload and sample tests both start from Status::sample().
 */
#include "status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace wendle;
using nlohmann::json;

namespace {

// Parsed anew on each call, so a change made for one case cannot leak into the next.
json document() {
  return json::parse(R"({"agents":[{"activity":"web_search: x","mayor":true,"slug":"mayor","state":"working"}],
    "at":"2026-01-01T00:00:00.5+00:00","budget":5,"first_petition":{"agent":"scout","ask":"May I?","kind":"question"},
    "left":4.5,"petitions":1,"spent":0.5,"village":"Orvane","working":1})");
}

TEST(WidgetDecode, ReadsTheDocument) {
  auto s = decode(document().dump());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->village, "Orvane");
  EXPECT_EQ(s->spent, 0.5);
  // The document has the whole number 5 here, so integers are accepted where a fraction is
  // allowed; the reverse is refused in the next test.
  EXPECT_EQ(s->budget, 5.0);
  EXPECT_EQ(s->left, 4.5);
  EXPECT_EQ(s->working, 1);
  EXPECT_EQ(s->petitions, 1);
  ASSERT_EQ(s->agents.size(), 1u);
  EXPECT_EQ(s->agents[0].slug, "mayor");
  EXPECT_EQ(s->agents[0].state, "working");
  EXPECT_EQ(s->agents[0].activity, "web_search: x");
  EXPECT_EQ(s->agents[0].mayor, true);
  // Stops the test when the petition is missing, since the lines below dereference it.
  ASSERT_TRUE(s->first_petition);
  EXPECT_EQ(s->first_petition->agent, "scout");
  EXPECT_EQ(s->first_petition->kind, "question");
  EXPECT_EQ(s->first_petition->ask, "May I?");
}

TEST(WidgetDecode, IsStrictAboutKindsAndRequiredMembers) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool readable;
  };
  // Optional members may be missing or null alike: the petition, its ask, and an agent's activity.
  // A required one such as village, left or slug may be neither. A value of the wrong kind spoils
  // the whole document even in an optional member, and nothing is converted, so "1" is no number
  // and 1 is no boolean.
  const std::vector<Case> cases = {
      {"as it is", [](json&) {}, true},
      {"no at", [](json& d) { d.erase("at"); }, true},
      {"an extra member", [](json& d) { d["extra"] = {1, 2}; }, true},
      {"first_petition null", [](json& d) { d["first_petition"] = nullptr; }, true},
      {"no first_petition", [](json& d) { d.erase("first_petition"); }, true},
      {"petition without members", [](json& d) { d["first_petition"] = json::object(); }, true},
      {"petition ask null", [](json& d) { d["first_petition"]["ask"] = nullptr; }, true},
      {"activity null", [](json& d) { d["agents"][0]["activity"] = nullptr; }, true},
      {"no activity", [](json& d) { d["agents"][0].erase("activity"); }, true},
      {"mayor null", [](json& d) { d["agents"][0]["mayor"] = nullptr; }, true},
      {"no village", [](json& d) { d.erase("village"); }, false},
      {"no agents", [](json& d) { d.erase("agents"); }, false},
      {"no petitions", [](json& d) { d.erase("petitions"); }, false},
      {"no left", [](json& d) { d.erase("left"); }, false},
      {"left null", [](json& d) { d["left"] = nullptr; }, false},
      {"village a number", [](json& d) { d["village"] = 1; }, false},
      {"working a fraction", [](json& d) { d["working"] = 1.5; }, false},
      {"working text", [](json& d) { d["working"] = "1"; }, false},
      {"slug null", [](json& d) { d["agents"][0]["slug"] = nullptr; }, false},
      {"state null", [](json& d) { d["agents"][0]["state"] = nullptr; }, false},
      {"mayor a number", [](json& d) { d["agents"][0]["mayor"] = 1; }, false},
      {"activity a number", [](json& d) { d["agents"][0]["activity"] = 3; }, false},
      {"ask a number", [](json& d) { d["first_petition"]["ask"] = 3; }, false},
      {"first_petition a list", [](json& d) { d["first_petition"] = json::array(); }, false},
      {"agents an object", [](json& d) { d["agents"] = json::object(); }, false},
  };
  for (const auto& c : cases) {
    json d = document();
    c.change(d);
    EXPECT_EQ(decode(d.dump()).has_value(), c.readable) << c.what;
  }
  // The list and the null are valid JSON but not objects, and the rest do not parse. Either way
  // decode returns nothing and lets no exception out.
  for (const char* body : {"", "not json", "[]", "null", "Not Found"}) EXPECT_FALSE(decode(body)) << body;
}

TEST(WidgetReload, ComesSoonerWhileAnythingIsGoingOn) {
  Status s = Status::sample();
  EXPECT_EQ(reload_seconds(std::nullopt), 600);
  // The sample's agents stay in the list, so the 600 below shows that the two counts decide, not
  // the agents' own states.
  s.working = 0;
  s.petitions = 0;
  EXPECT_EQ(reload_seconds(s), 600);
  s.petitions = 1;
  EXPECT_EQ(reload_seconds(s), 120);
  // Back to zero, so that the working count alone brings the shorter 120 seconds.
  s.petitions = 0;
  s.working = 2;
  EXPECT_EQ(reload_seconds(s), 120);
}

TEST(WidgetSample, IsTheFixedVillage) {
  const Status s = Status::sample();
  EXPECT_EQ(s.village, "Orvane");
  // Spent and left add up to the budget: 0.88 + 4.12 = 5.
  EXPECT_EQ(s.spent, 0.88);
  EXPECT_EQ(s.budget, 5.0);
  EXPECT_EQ(s.left, 4.12);
  EXPECT_EQ(s.working, 2);
  EXPECT_EQ(s.petitions, 1);
  // The indexes below need these entries, so a wrong count ends the test here.
  ASSERT_EQ(s.agents.size(), 4u);
  EXPECT_EQ(s.agents[1].slug, "news-watcher");
  EXPECT_EQ(s.agents[1].activity, "web_search: bevy engine");
  EXPECT_EQ(s.agents[0].mayor, true);
  EXPECT_EQ(s.first_petition->ask, "cp drafts/post.md ~/Desktop/tolvet-post.md");
}

}  // namespace
