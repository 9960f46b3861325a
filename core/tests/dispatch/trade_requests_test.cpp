// Trade with friends and visits through the request channel, with the hooks the program itself
// installs, against the loopback fake of the maker's cloud service: an offer's goods from the
// moment they leave the stores to where each ending of the offer puts them, contributions to the
// shared project, and the answers passed on from the service.

#include "cloud_home.hpp"
#include "dispatch/hooks.hpp"
#include "rpc_calls.hpp"
#include "store/time.hpp"
#include "village/card.hpp"
#include "village/construction.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class TradeRequestsTest : public CloudTest {
 protected:
  TradeRequestsTest() { dispatch::install_program_hooks(options.hooks); }
  void SetUp() override {
    here = engine().current_tolvet();
    engine().db()->building_raise(here, "meeting_hall");
  }

  void set_stock(const std::string& good, std::int64_t n) {
    auto db = engine().db();
    const std::int64_t now = db->stock(here).get(good);
    if (n > now) db->stock_add(here, good, n - now);
    if (n < now) db->stock_pay(here, {{good, now - n}});
  }
  std::int64_t have(const std::string& good) { return engine().db()->stock(here).get(good); }
  std::int64_t count(const std::string& sql) { return *engine().db()->one<std::int64_t>(sql); }
  void list_offers(const Json& offers) {
    cloud.answer("GET /v1/friends", 200, Json{{"friends", Json::array({Json{{"id", "f1"}, {"name", "Brook"}}})},
                                               {"offers", offers}}.dump());
  }

  std::int64_t here = 0;
};

// Each way an offer of ours can end, and the request that notices it: the goods held aside come
// back, or what was asked for arrives; either way the escrow is gone and the service hears "/done"
// once, and noticing again moves nothing.
TEST_F(TradeRequestsTest, AnOffersGoodsLeaveTheStoresAndEndWhereItsEndingPutsThem) {
  Tolvet& t = engine();
  struct Case {
    const char* name;
    const char* want;
    const char* status;
    const char* notice;  // the request that settles it
    std::int64_t hay, wheat;
  };
  const Case cases[] = {
      {"called off", R"({"wheat":2})", "cancelled", R"({"op":"trade_answer","id":ID,"action":"cancel"})", 10, 0},
      {"declined by the friend", R"({"wheat":2})", "declined", R"({"op":"trading"})", 10, 0},
      {"accepted", R"({"wheat":2})", "accepted", R"({"op":"trading"})", 6, 2},
      {"accepted, then unfriended", R"({"wheat":2})", "accepted", R"({"op":"friend_remove","id":"f1"})", 6, 2},
      {"a gift accepted", R"({})", "accepted", R"({"op":"trading"})", 6, 0},
      {"a gift refused", R"({})", "declined", R"({"op":"trade_answer","id":ID,"action":"decline"})", 10, 0},
  };
  std::int64_t id = 100;
  for (const Case& c : cases) {
    ++id;
    set_stock("hay", 10);
    set_stock("wheat", 0);
    list_offers(Json::array());
    cloud.script("POST /v1/trade/offers", 200, fmt::format(R"({{"id":{}}})", id));
    EXPECT_EQ(call(t, fmt::format(R"({{"op":"trade_offer","to":"f1","give":{{"hay":4}},"want":{}}})", c.want)),
              (Json{{"id", id}}))
        << c.name;
    EXPECT_EQ(have("hay"), 6) << c.name;

    // While it is open, the panel lists it and nothing comes back.
    const Json open = {{"id", id}, {"mine", true}, {"status", "open"}, {"give", {{"hay", 4}}},
                       {"want", json::parse(c.want)}, {"with", "Brook"}};
    list_offers(Json::array({open}));
    EXPECT_EQ(call(t, R"({"op":"trading"})")["offers"], Json::array({open})) << c.name;
    EXPECT_EQ(have("hay"), 6) << c.name;
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM trade_escrow WHERE offer_id={}", id)), 1) << c.name;

    Json ended = open;
    ended["status"] = c.status;
    list_offers(Json::array({ended}));
    const std::string done = fmt::format("POST /v1/trade/offers/{}/done", id);
    std::string notice = c.notice;
    if (const auto at = notice.find("ID"); at != std::string::npos) notice.replace(at, 2, std::to_string(id));
    call(t, notice);
    EXPECT_EQ(have("hay"), c.hay) << c.name;
    EXPECT_EQ(have("wheat"), c.wheat) << c.name;
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM trade_escrow WHERE offer_id={}", id)), 0) << c.name;
    EXPECT_EQ(cloud.requests(done).size(), 1u) << c.name;

    // The service keeps listing it until it drops it: the next walk reports it again, adds nothing.
    EXPECT_EQ(call(t, R"({"op":"trading"})")["offers"], Json::array()) << c.name;
    EXPECT_EQ(have("hay"), c.hay) << c.name;
    EXPECT_EQ(have("wheat"), c.wheat) << c.name;
  }
}

TEST_F(TradeRequestsTest, RemovingAFriendWhoseListCannotBeReadFailsAfterTheFriendIsGone) {
  Tolvet& t = engine();
  cloud.script("GET /v1/friends", 503, R"({"error":"the ledger is closed"})");
  EXPECT_EQ(refusal(t, R"({"op":"friend_remove","id":"f1"})"), "the ledger is closed");
  EXPECT_EQ(cloud.requests("DELETE /v1/friends/f1").size(), 1u);
  cloud.script("DELETE /v1/friends/f1", 404, R"({"error":"not a friend of yours"})");
  const std::size_t lists = cloud.requests("GET /v1/friends").size();
  EXPECT_EQ(refusal(t, R"({"op":"friend_remove","id":"f1"})"), "not a friend of yours");
  EXPECT_EQ(cloud.requests("GET /v1/friends").size(), lists);
}

// A friend's gift for the project this village shares: the Quarry (12 hay, 3 lumber) holds its hay
// and waits for lumber; 5 lumber arrive, 3 go into it, 2 to the stores, and the one advance after
// receiving finishes it.
TEST_F(TradeRequestsTest, AContributionFillsTheSharedProjectAndAdvancesItOnce) {
  Tolvet& t = engine();
  set_stock("hay", 12);
  call(t, R"({"op":"choose_construction","thing":"quarry"})");
  call(t, R"({"op":"place_construction","x":12,"z":0})");
  EXPECT_EQ(have("hay"), 0);
  EXPECT_EQ(call(t, R"({"op":"share_construction","on":true})"), (Json{{"shared", "quarry"}}));
  list_offers(json::parse(R"([{"id":8,"mine":false,"status":"open","give":{"lumber":5},"want":{},"with":"Brook"}])"));
  cloud.script("POST /v1/trade/offers/8/accept", 200, R"({"project":"quarry"})");
  auto events = t.subscribe();
  EXPECT_EQ(call(t, R"({"op":"trade_accept","id":8})"), (Json{{"accepted", 8}}));
  EXPECT_EQ(have("lumber"), 2);
  EXPECT_EQ(t.db()->building_level(here, "quarry"), 1);
  const auto types = drain_types(events);
  EXPECT_NE(std::find(types.begin(), types.end(), "roads"), types.end());
  // Finished, the project is gone and no longer shared.
  EXPECT_EQ(friends::shared_construction(t, here), std::nullopt);
  EXPECT_FALSE(construction::construction(t, here).has_value());
}

// Accepting a friend's offer pays before it tells the service and receives after; a refusal by the
// service gives the payment back.
TEST_F(TradeRequestsTest, AcceptingMovesGoodsBothWaysOnlyOnceTheServiceAgrees) {
  Tolvet& t = engine();
  set_stock("plank", 3);
  list_offers(json::parse(R"([{"id":5,"mine":false,"status":"open","give":{"egg":6},"want":{"plank":2}}])"));
  cloud.script("POST /v1/trade/offers/5/accept", 409, R"({"error":"they called it off"})");
  EXPECT_EQ(refusal(t, R"({"op":"trade_accept","id":5})"), "they called it off");
  EXPECT_EQ(have("plank"), 3);
  EXPECT_EQ(have("egg"), 0);
  EXPECT_EQ(call(t, R"({"op":"trade_accept","id":5})"), (Json{{"accepted", 5}}));
  EXPECT_EQ(have("plank"), 1);
  EXPECT_EQ(have("egg"), 6);
  EXPECT_EQ(refusal(t, R"({"op":"trade_accept","id":5})"), "the stores haven't what they want");
  EXPECT_EQ(have("plank"), 1);
  EXPECT_EQ(cloud.requests("POST /v1/trade/offers/5/accept").size(), 2u);
}

// A payment the service has not answered for is shown in the trading answer, with what it paid and
// what it would bring, while the service's list cannot tell how it ended, and is gone once it can.
// An offer whose post is still being made is named by the friend it goes to.
TEST_F(TradeRequestsTest, PendingTradesAreShownWithTheirPaymentUntilTheyEnd) {
  Tolvet& t = engine();
  const clock::Time at = *db::parse_timestamp("2026-03-10T14:02:00Z");
  clock::Override fixed(at);
  set_stock("plank", 3);
  set_stock("hay", 5);
  const Json open =
      json::parse(R"([{"id":5,"mine":false,"status":"open","give":{"egg":6},"want":{"plank":2},"with":"Mill End"}])");
  list_offers(open);
  EXPECT_EQ(call(t, R"({"op":"trading"})")["pending"], Json::array());
  cloud.script("POST /v1/trade/offers/5/accept", 503, R"({"error":"try again later"})");
  EXPECT_EQ(refusal(t, R"({"op":"trade_accept","id":5})"), "try again later");
  ASSERT_TRUE(t.db()->trade_pending_pay(
      PendingTrade{0, PendingTrade::Kind::offer, here, 0, "f1", {{"hay", 3}}, {}, t.boot_id(), false}));
  const Json accepting = {{"kind", "accept"},  {"paid", {{"plank", 2}}},          {"gets", {{"egg", 6}}},
                          {"offer", 5},        {"with", "Mill End"},              {"since", db::format_timestamp(at)}};
  const Json offering = {{"kind", "offer"},   {"paid", {{"hay", 3}}},            {"gets", Json::object()},
                         {"offer", nullptr},  {"with", "Brook"},                 {"since", db::format_timestamp(at)}};
  auto shown = [&] {
    Json pending = call(t, R"({"op":"trading"})")["pending"];
    for (Json& p : pending) {
      EXPECT_TRUE(p["id"].is_number_integer()) << p.dump();
      p.erase("id");
    }
    return pending;
  };

  list_offers(Json::array());  // the offer has gone from the list: nothing tells how it ended
  EXPECT_EQ(shown(), Json::array({accepting, offering}));
  EXPECT_EQ(have("plank"), 1);
  EXPECT_EQ(have("hay"), 2);

  list_offers(json::parse(R"([{"id":5,"mine":false,"status":"accepted","give":{"egg":6},"want":{"plank":2}}])"));
  EXPECT_EQ(shown(), Json::array({offering}));
  EXPECT_EQ(have("egg"), 6);
  EXPECT_EQ(have("plank"), 1);
}

TEST_F(TradeRequestsTest, TradingListsOnlyOffersStillOpenAndPassesTheirMembersOn) {
  Tolvet& t = engine();
  const Json offers = json::parse(R"([
    {"id":1,"mine":false,"status":"open","give":{"hay":1},"want":{"egg":2},"with":"Brook","note":{"z":1,"a":[2]}},
    {"id":2,"mine":false,"status":"Open"},
    {"id":3,"mine":false,"status":"OPEN "},
    {"id":4,"mine":false},
    {"id":5,"mine":false,"status":1},
    {"id":6,"mine":false,"status":"open","give":{"egg":1},"want":{},"with":"Mill End"}
  ])");
  cloud.answer("GET /v1/friends", 200, Json{{"friends", {{"odd", "shape"}}}, {"offers", offers}}.dump());
  const Json answer = call(t, R"({"op":"trading"})");
  EXPECT_EQ(answer["offers"], Json::array({offers[0], offers[5]}));
  EXPECT_EQ(answer["friends"], (Json{{"odd", "shape"}}));
  EXPECT_EQ(answer["share_url"], nullptr);
  cloud.answer("GET /v1/friends", 200, R"({"offers":[{"id":1,"mine":false,"status":"open"}]})");
  EXPECT_EQ(call(t, R"({"op":"trading"})")["friends"], nullptr);
  cloud.answer("GET /v1/friends", 200, R"([1,2])");
  EXPECT_EQ(call(t, R"({"op":"trading"})"),
            (Json{{"friends", nullptr}, {"offers", Json::array()}, {"share_url", nullptr}, {"pending", Json::array()}}));
}

// What the service answers for visits, the door, the visitors' book, live visits and new friends
// reaches the page as it came, whatever its shape.
TEST_F(TradeRequestsTest, TheServicesAnswersArePassedOnAsTheyCame) {
  Tolvet& t = engine();
  struct Case {
    const char* request;
    const char* route;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"op":"visit","id":"f1"})", "GET /v1/friends/f1/village",
       R"({"village":{"name":"Brook","era":2,"built":{"inn":1},"festival":"harvest_fair","finds":3,"cottages":4},
           "guestbook":[{"id":1,"from":"Ann","text":"<b>hi</b>","at":"2026-12-01T10:00:00Z","approved":true}]})"},
      {R"({"op":"ask_to_visit","id":"f1"})", "POST /v1/friends/f1/visit", R"({"asked":true})"},
      {R"({"op":"visit_requests"})", "GET /v1/visits", R"({"requests":[{"id":4,"from":"Mill End"}]})"},
      {R"({"op":"guestbook"})", "GET /v1/guestbook",
       R"({"guestbook":[{"id":2,"from":"Brook","text":"lovely","at":"2026-12-02T08:00:00Z","approved":false}]})"},
      {R"({"op":"live_visit","id":"f1"})", "POST /v1/friends/f1/live",
       R"({"online":true,"frame":{"time_of_day":"Night","villagers":[{"plot":2,"home":false,"look":-4.5}]}})"},
      {R"({"op":"friend_add","code":"WNDL-FR-AB12"})", "POST /v1/friends/add", R"({"id":"f9","name":"Mill End"})"},
      {R"({"op":"visit","id":"f2"})", "GET /v1/friends/f2/village", R"([1,"two",null])"},
      {R"({"op":"live_visit","id":"f2"})", "POST /v1/friends/f2/live", R"("offline")"},
  };
  for (const Case& c : cases) {
    cloud.script(c.route, 200, c.reply);
    EXPECT_EQ(call(t, c.request), json::parse(c.reply)) << c.request;
    EXPECT_EQ(cloud.requests(c.route).size(), 1u) << c.request;
  }
}

TEST_F(TradeRequestsTest, TakingUpALinkHoldsWhatItWantsAndTheOfferCanBeCalledOff) {
  Tolvet& t = engine();
  set_stock("plank", 5);
  cloud.script("POST /v1/friends/add", 200, R"({"id":"up-ford","name":"Upper Ford"})");
  cloud.script("POST /v1/trade/offers", 200, R"({"id":31})");
  EXPECT_EQ(call(t, R"({"op":"trade_from_link","code":"WNDL-FR-K7Q2","give":{"hay":3},"want":{"plank":2}})")["offer"],
            31);
  EXPECT_EQ(cloud.requests("POST /v1/friends/add").back().body, R"({"code":"WNDL-FR-K7Q2"})");
  EXPECT_EQ(have("plank"), 3);
  list_offers(json::parse(R"([{"id":31,"mine":true,"status":"cancelled","give":{"plank":2},"want":{"hay":3}}])"));
  EXPECT_EQ(call(t, R"({"op":"trade_answer","id":31,"action":"cancel"})"), (Json{{"ok", true}}));
  EXPECT_EQ(have("plank"), 5);
  EXPECT_EQ(have("hay"), 0);

  // A link whose goods cannot travel that way offers nothing and befriends no one.
  const std::size_t adds = cloud.requests("POST /v1/friends/add").size();
  EXPECT_EQ(refusal(t, R"({"op":"trade_from_link","code":"WNDL-FR-K7Q2","give":{"hay":3},"want":{"gold":2}})"),
            "gold can't be traded like that");
  EXPECT_EQ(refusal(t, R"({"op":"trade_from_link","code":"WNDL-FR-K7Q2","give":{},"want":{"plank":2}})"),
            "say which goods, and how many");
  EXPECT_EQ(cloud.requests("POST /v1/friends/add").size(), adds);
  EXPECT_EQ(have("plank"), 5);
}

}  // namespace
