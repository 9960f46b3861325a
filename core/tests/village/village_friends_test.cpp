/*
 * Checks what a village shows its friends through the cloud service: its card, the project it
 * shares, its public link, the live frame and the villagers' looks. The fake cloud records
 * requests and plays back prepared replies, so tests judge both what was sent and how often.
 * Visiting or asking to visit sends the card first if it changed, and goes on only once it is
 * accepted. The last accepted card, the shared project and the link are kept as key-value entries
 * for each settlement, and several checks turn on when those are written or removed.
 */
#include "base/clock.hpp"
#include "cloud_home.hpp"
#include "rpc_calls.hpp"
#include "store/work.hpp"
#include "village/card.hpp"
#include "village/hooks.hpp"
#include "village/social.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ctime>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class FriendsTest : public CloudTest {
 protected:
  // The member tz_ is set up before the body runs, so TZ already says UTC when tzset reads it. The
  // time-of-day test depends on this, since it builds its times in UTC.
  FriendsTest() : tz_("TZ", "UTC") {
    ::tzset();
    village::install(options.hooks);
  }
  ~FriendsTest() override { ::tzset(); }
  void SetUp() override { here = engine().current_tolvet(); }

  std::vector<CloudRequest> cards() { return cloud.requests("POST /v1/village"); }
  // Keys end in the settlement's id, so callers pass the prefix with its colon. An empty optional
  // means that the key is not set.
  std::optional<std::string> kv(const std::string& key) { return engine().db()->kv_get(key + std::to_string(here)); }

  std::int64_t here = 0;

 private:
  ScopedEnv tz_;
};

TEST_F(FriendsTest, TheCardIsSentOnlyWithSomethingToShowAndOnlyWhenItChanged) {
  Tolvet& t = engine();
  // Nothing has been built or shared yet, so the visit goes ahead without sending a card.
  call(t, R"({"op":"visit","id":"f1"})");
  EXPECT_TRUE(cards().empty());

  t.db()->building_raise(here, "meeting_hall");
  t.db()->building_raise(here, "inn");
  call(t, R"({"op":"visit","id":"f1"})");
  call(t, R"({"op":"ask_to_visit","id":"f1"})");
  // Two requests but one card: the second finds it unchanged and does not send it again.
  ASSERT_EQ(cards().size(), 1u);
  const Json card = cards()[0].json();
  EXPECT_EQ(card["built"], (Json{{"inn", 1}, {"meeting_hall", 1}}));
  EXPECT_EQ(card["era"], 2);
  EXPECT_EQ(card["festival"], nullptr);
  EXPECT_EQ(card["finds"], 0);
  EXPECT_EQ(card["shared"], nullptr);
  EXPECT_EQ(card["name"], t.db()->tolvets().front().name);
  EXPECT_EQ(card["cottages"], static_cast<std::int64_t>(t.db()->agents(false).size()));
  // The body is kept exactly as it was sent, so it can be compared with the next card.
  EXPECT_EQ(kv("village_card:"), cards()[0].body);

  // A new cottage changes the card.
  t.db()->create_agent(here, "ann", "helper", "", "rehearsal", {}, false);
  call(t, R"({"op":"visit","id":"f1"})");
  ASSERT_EQ(cards().size(), 2u);
  EXPECT_EQ(cards()[1].json()["cottages"], card["cottages"].get<std::int64_t>() + 1);

  // A refused card is not remembered, and nothing is asked of the friend.
  t.db()->building_raise(here, "quarry");
  // Scripted replies are used up in order, one for each request. The first failure carries its own
  // sentence, which is passed on; the second has no body and gets the general one.
  cloud.script("POST /v1/village", 503, R"({"error":"the noticeboard is full"})");
  cloud.script("POST /v1/village", 500, "");
  const std::size_t fetched = cloud.requests("GET /v1/friends/f1/village").size();
  const std::size_t asked = cloud.requests("POST /v1/friends/f1/visit").size();
  EXPECT_EQ(refusal(t, R"({"op":"visit","id":"f1"})"), "the noticeboard is full");
  EXPECT_EQ(refusal(t, R"({"op":"ask_to_visit","id":"f1"})"), "the Wendle service refused");
  EXPECT_EQ(cloud.requests("GET /v1/friends/f1/village").size(), fetched);
  EXPECT_EQ(cloud.requests("POST /v1/friends/f1/visit").size(), asked);
  // The entry still holds the last accepted card, which is why the next visit sends the new one
  // again. The count of 5 below is 2 accepted, 2 refused and this one, as refused requests are
  // recorded too.
  EXPECT_EQ(kv("village_card:"), cards()[1].body);
  call(t, R"({"op":"visit","id":"f1"})");
  EXPECT_EQ(cards().size(), 5u);
  EXPECT_EQ(cards()[4].json()["built"]["quarry"], 1);
}

TEST_F(FriendsTest, SharingTheConstructionSendsWhatItStillNeeds) {
  Tolvet& t = engine();
  EXPECT_EQ(refusal(t, R"({"op":"share_construction","on":true})"), "choose something to build first");
  EXPECT_FALSE(kv("construction_shared:"));

  call(t, R"({"op":"choose_construction","thing":"quarry"})");
  // Progress is written directly, as the quarry has no site. All 12 hay are in, so hay drops out
  // of the need, while lumber still lacks 3 - 1 = 2.
  t.db()->landmark_add(here, "quarry", "hay", 12);
  t.db()->landmark_add(here, "quarry", "lumber", 1);
  EXPECT_EQ(call(t, R"({"op":"share_construction","on":true})"), (Json{{"shared", "quarry"}}));
  EXPECT_EQ(kv("construction_shared:"), "quarry");
  // No building has been raised, yet a card goes out: a shared project counts as something to
  // show.
  ASSERT_EQ(cards().size(), 1u);
  EXPECT_EQ(cards()[0].json()["shared"], (Json{{"need", {{"lumber", 2}}}, {"thing", "quarry"}}));

  // Once the shared construction is given up, nothing reads as shared though the key stays.
  call(t, R"({"op":"abandon_construction"})");
  EXPECT_EQ(friends::shared_construction(t, here), std::nullopt);
  // The key still says quarry, so a new project of another kind does not become shared by itself.
  call(t, R"({"op":"choose_construction","thing":"flour_mill"})");
  EXPECT_EQ(friends::shared_construction(t, here), std::nullopt);

  EXPECT_EQ(call(t, R"({"op":"share_construction","on":false})"), (Json{{"shared", nullptr}}));
  EXPECT_FALSE(kv("construction_shared:"));
  // The card sent before is replaced by one without the project.
  ASSERT_EQ(cards().size(), 2u);
  EXPECT_EQ(cards()[1].json()["shared"], nullptr);
}

TEST_F(FriendsTest, SharingTheVillageStoresOnlyTheMakersLinks) {
  Tolvet& t = engine();
  struct Case {
    const char* reply;
    const char* refusal;
  };
  // A url that is absent or not a string counts as no link. Any string, even an empty one, must
  // match the expected scheme, host and path up to the slash before the name, so a longer host
  // that merely begins the same way is refused.
  const Case cases[] = {
      {R"({})", "the Wendle service gave no link"},
      {R"({"url":7})", "the Wendle service gave no link"},
      {R"({"url":""})", "the Wendle service gave an odd link"},
      {R"({"url":"https://evil.example/v/abc"})", "the Wendle service gave an odd link"},
      {R"({"url":"http://wendle.app/v/abc"})", "the Wendle service gave an odd link"},
      {R"({"url":"https://wendle.app.evil.example/v/abc"})", "the Wendle service gave an odd link"},
      {R"({"url":"https://wendle.app/vv/abc"})", "the Wendle service gave an odd link"},
  };
  for (const Case& c : cases) {
    cloud.script("POST /v1/village/share", 200, c.reply);
    EXPECT_EQ(refusal(t, R"({"op":"village_share","on":true})"), c.refusal) << c.reply;
    EXPECT_FALSE(kv("village_shared:")) << c.reply;
  }
  // The link is checked before anything else happens, so a bad one leaves neither a stored key nor
  // a card sent.
  EXPECT_TRUE(cards().empty());

  // Unlike script, answer stays in force, which the second share below relies on.
  cloud.answer("POST /v1/village/share", 200, R"({"url":"https://wendle.app/v/upper-ford"})");
  EXPECT_EQ(call(t, R"({"op":"village_share","on":true})"), (Json{{"share_url", "https://wendle.app/v/upper-ford"}}));
  EXPECT_EQ(kv("village_shared:"), "https://wendle.app/v/upper-ford");
  ASSERT_EQ(cards().size(), 1u);
  // Sharing again sends the card again, though it did not change.
  call(t, R"({"op":"village_share","on":true})");
  EXPECT_EQ(cards().size(), 2u);
  cloud.answer("GET /v1/friends", 200, R"({"friends":[],"offers":[]})");
  t.db()->building_raise(here, "meeting_hall");
  EXPECT_EQ(call(t, R"({"op":"trading"})")["share_url"], "https://wendle.app/v/upper-ford");

  EXPECT_EQ(call(t, R"({"op":"village_share","on":false})"), (Json{{"share_url", nullptr}}));
  EXPECT_FALSE(kv("village_shared:"));
  EXPECT_EQ(call(t, R"({"op":"village_share","on":false})"), (Json{{"share_url", nullptr}}));
  // The stored link may go only after the service has agreed to withdraw it. If it refuses, the
  // key must stay, since the village still counts as shared.
  cloud.script("DELETE /v1/village/share", 500, "");
  t.db()->kv_set("village_shared:" + std::to_string(here), "https://wendle.app/v/upper-ford");
  EXPECT_EQ(refusal(t, R"({"op":"village_share","on":false})"), "the Wendle service refused");
  EXPECT_TRUE(kv("village_shared:"));
}

TEST_F(FriendsTest, NobodyWatchingMakesOneCall) {
  Tolvet& t = engine();
  // An empty list, no list, a list of the wrong type and a reply that isn't JSON all mean that
  // nobody is watching. None is an error, and no frame follows.
  for (const char* reply : {R"({"visitors":[]})", R"({})", R"({"visitors":{"a":1}})", "oops"}) {
    cloud.script("POST /v1/live", 200, reply);
    const std::size_t from = cloud.requests("POST /v1/live").size();
    EXPECT_EQ(call(t, R"({"op":"live_host"})"), (Json{{"visitors", Json::array()}})) << reply;
    EXPECT_EQ(cloud.requests("POST /v1/live").size(), from + 1) << reply;
  }
}

TEST_F(FriendsTest, WatchersGetAFrameOfTheLivingVillagersAtTheLocalTimeOfDay) {
  Tolvet& t = engine();
  const std::int64_t ann = t.db()->create_agent(here, "ann", "helper", "", "rehearsal", {}, false);
  // This villager is removed and the next one lives in another settlement; neither may appear in
  // the frame.
  const std::int64_t gone = t.db()->create_agent(here, "gone", "helper", "", "rehearsal", {}, false);
  t.db()->remove_agent(gone);
  const std::int64_t other = t.db()->create_tolvet("Otherby", 0, 0);
  t.db()->create_agent(other, "bob", "helper", "", "rehearsal", {}, false);

  struct Case {
    int hour, minute;
    const char* when;
  };
  // Each pair sits on either side of a change: dawn starts at 5:00, day at 8:00, dusk at 18:00 and
  // night at 21:00, which lasts past midnight until 4:59.
  const Case cases[] = {{4, 59, "night"}, {5, 0, "dawn"}, {7, 59, "dawn"}, {8, 0, "day"},
                        {17, 59, "day"},  {18, 0, "dusk"}, {20, 59, "dusk"}, {21, 0, "night"}};
  for (const Case& c : cases) {
    // The first reply says that somebody is watching, which makes the host send a frame; the
    // second answers that frame, and its list is the one returned.
    cloud.script("POST /v1/live", 200, R"({"visitors":[{"name":"Bo"}]})");
    cloud.script("POST /v1/live", 200, R"({"visitors":[{"name":"Bo"},{"name":"Cy"}]})");
    std::tm when{};
    // A tm counts years from 1900 and months from 0, so this is 5 March 2026.
    when.tm_year = 2026 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 5;
    when.tm_hour = c.hour;
    when.tm_min = c.minute;
    const clock::Time now = std::chrono::system_clock::from_time_t(::timegm(&when));
    EXPECT_EQ(friends::live_host(t, now), json::parse(R"({"visitors":[{"name":"Bo"},{"name":"Cy"}]})"));
    const auto live = cloud.requests("POST /v1/live");
    ASSERT_GE(live.size(), 2u);
    // Requests pile up over the cases, so only the last two belong to this one. The first asks
    // with an empty body, and the frame goes in the second.
    EXPECT_EQ(live[live.size() - 2].body, "{}");
    const Json frame = live.back().json()["frame"];
    EXPECT_EQ(frame["time_of_day"], c.when) << c.hour << ":" << c.minute;
    EXPECT_EQ(frame["card"], friends::village_card(t, here));
    std::vector<std::int64_t> plots;
    for (const AgentRow& a : t.db()->agents(false))
      if (a.tolvet_id == here) plots.push_back(a.plot);
    ASSERT_EQ(frame["villagers"].size(), plots.size());
    // The villagers must come in the same order as the agents are listed, not merely be the same
    // set.
    for (std::size_t i = 0; i < plots.size(); ++i) EXPECT_EQ(frame["villagers"][i]["plot"], plots[i]);
    const AgentRow row = t.db()->agent(ann);
    const auto it = std::find_if(frame["villagers"].begin(), frame["villagers"].end(),
                                 [&](const Json& v) { return v["plot"] == row.plot; });
    ASSERT_NE(it, frame["villagers"].end());
    EXPECT_EQ((*it)["home"], true);
    EXPECT_EQ((*it)["look"], friends::look("ann"));
  }
  // The clock's own time reaches the request too.
  cloud.script("POST /v1/live", 200, R"({"visitors":[1]})");
  cloud.script("POST /v1/live", 200, R"({})");
  EXPECT_EQ(call(t, R"({"op":"live_host"})"), (Json{{"visitors", nullptr}}));
}

TEST_F(FriendsTest, ALookComesFromTheSlugsFingerprint) {
  // h = h * 31 + byte over the fingerprint's 24 hex digits, modulo 1000000 (worked out by hand).
  EXPECT_EQ(work::fingerprint("ann"), "49915e0d7d4b402e3017d010");
  EXPECT_EQ(friends::look("ann"), 858809);
  EXPECT_EQ(friends::look("old-tom"), 768984);
  EXPECT_EQ(friends::look("mayor"), 634649);
  // The fingerprint folds case and blanks, so the look does too.
  EXPECT_EQ(friends::look(" Ann "), friends::look("ann"));
}

}  // namespace
