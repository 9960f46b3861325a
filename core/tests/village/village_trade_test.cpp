/*
 * Drives the friend and trading requests against a scripted cloud service and the engine's own
 * database, comparing the answer or refusal, the HTTP requests sent and the stock and rows left
 * behind. A test queues the service's replies first, sends a JSON request through `call` or
 * `refusal`, then reads `cloud.requests()` and the tables. Goods on their way between villages
 * rest in `trade_pending`, `trade_escrow` or `trade_receipts`, and the "trading" request is the
 * walk that settles them. Failures inside the database are forced with SQL triggers, which a test
 * drops before it expects the next walk to succeed.
 */
#include "cloud_home.hpp"
#include "rpc_calls.hpp"
#include "village/hooks.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

// The hooks go into `options` in the constructor because SetUp already calls `engine()`. SetUp
// then raises the Meeting Hall, since offers, acceptances and trade links are all refused without
// one.
class TradeTest : public CloudTest {
 protected:
  TradeTest() { village::install(options.hooks); }
  void SetUp() override {
    here = engine().current_tolvet();
    engine().db()->building_raise(here, "meeting_hall");
  }

  // Adds to what is there, so repeated calls pile up. A `town` of 0 stands for `here`; pass
  // another tolvet's id to fill its stores instead.
  void stock(const Goods& goods, std::int64_t town = 0) {
    auto db = engine().db();
    for (const auto& [good, n] : goods) db->stock_add(town ? town : here, good, n);
  }
  std::int64_t have(const std::string& good, std::int64_t town = 0) {
    return engine().db()->stock(town ? town : here).get(good);
  }
  // Dereferences the result at once, so the query must yield a row. `SELECT COUNT(*)` does so even
  // on an empty table.
  std::int64_t count(const std::string& sql) { return *engine().db()->one<std::int64_t>(sql); }
  // The request log runs on through the whole test. Taking its length before a step lets the test
  // look at that step's traffic alone.
  std::size_t mark() { return cloud.requests().size(); }
  // "METHOD path" of every request after `from`.
  std::vector<std::string> routes(std::size_t from) {
    std::vector<std::string> out;
    const auto all = cloud.requests();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].method + " " + all[i].path);
    return out;
  }
  // Uses `answer`, whose reply serves repeated calls, because accepting and walking both read this
  // list and one test may do so many times. `script` is for a single reply: once a scripted 409 is
  // used up, the same route succeeds again.
  void offers(const Json& list, const Json& friends = Json::array({Json{{"id", "f1"}}})) {
    cloud.answer("GET /v1/friends", 200, Json{{"friends", friends}, {"offers", list}}.dump());
  }
  // `give` and `want` are pasted in as raw JSON objects. `extra` must bring its own leading comma,
  // as in `,"project":"inn"`. The doubled braces are fmt's way of writing a literal one.
  Json offer_request(const std::string& give, const std::string& want, const std::string& extra = "") {
    return call(engine(), fmt::format(R"({{"op":"trade_offer","to":"f1","give":{},"want":{}{}}})", give, want, extra));
  }
  // Sends the same request as `offer_request` but expects it to be turned down, and returns the
  // words of the refusal.
  std::string offer_refused(const std::string& give, const std::string& want, const std::string& extra = "") {
    return refusal(engine(), fmt::format(R"({{"op":"trade_offer","to":"f1","give":{},"want":{}{}}})", give, want, extra));
  }

  // `stock` and `have` fall back on this id, so SetUp has to fill it before either is used.
  std::int64_t here = 0;
};

TEST_F(TradeTest, EveryRouteCarriesItsMethodBodyAndBearerSecret) {
  Tolvet& t = engine();
  // `sent` holds the full traffic of one request in order. Its length is compared too, so an extra
  // call fails the case just as a missing one does.
  struct Case {
    const char* request;
    // route, body; the shared HTTP client sends a GET without a body, DELETE carries null
    std::vector<std::pair<std::string, std::string>> sent;
    Json answer;
  };
  // Removing a friend and answering a trade both read the friend list afterwards, so an empty one
  // is ready for them.
  offers(Json::array());
  const std::string name = t.db()->tolvets().front().name;
  const Json code_body = {{"name", name}};
  const Json new_code_body = {{"name", name}, {"new", true}};
  // The friend code is trimmed before it is sent, `"  AB-12 \n"` becoming `"AB-12"`, while the
  // guestbook text keeps its outer spaces. Adding a friend also posts for our own code first,
  // hence its two entries.
  const Case cases[] = {
      {R"({"op":"friend_code"})", {{"POST /v1/friends/code", code_body.dump()}}, Json{{"code", ""}}},
      {R"({"op":"friend_code_new"})", {{"POST /v1/friends/code", new_code_body.dump()}}, Json{{"code", ""}}},
      {R"({"op":"friend_add","code":"  AB-12 \n"})",
       {{"POST /v1/friends/code", code_body.dump()}, {"POST /v1/friends/add", R"({"code":"AB-12"})"}},
       Json::object()},
      {R"({"op":"friend_remove","id":"f_1-x"})", {{"DELETE /v1/friends/f_1-x", "null"}, {"GET /v1/friends", ""}},
       Json{{"removed", true}}},
      {R"({"op":"visit","id":"f1"})", {{"GET /v1/friends/f1/village", ""}}, Json::object()},
      {R"({"op":"ask_to_visit","id":"f1"})", {{"POST /v1/friends/f1/visit", "{}"}}, Json::object()},
      {R"({"op":"visit_requests"})", {{"GET /v1/visits", ""}}, Json::object()},
      {R"({"op":"guestbook"})", {{"GET /v1/guestbook", ""}}, Json::object()},
      {R"({"op":"answer_social","what":"visit","id":12,"approve":true})", {{"POST /v1/visits/12/approve", "{}"}},
       Json::object()},
      {R"({"op":"answer_social","what":"note","id":3,"approve":false})", {{"POST /v1/guestbook/3/decline", "{}"}},
       Json::object()},
      {R"({"op":"sign_guestbook","id":"f1","text":"  lovely mill  "})",
       {{"POST /v1/friends/f1/guestbook", R"({"text":"  lovely mill  "})"}}, Json{{"signed", true}}},
      {R"({"op":"live_visit","id":"f1"})", {{"POST /v1/friends/f1/live", "{}"}}, Json::object()},
      {R"({"op":"live_host"})", {{"POST /v1/live", "{}"}}, Json{{"visitors", Json::array()}}},
      {R"({"op":"village_share","on":false})", {{"DELETE /v1/village/share", "null"}}, Json{{"share_url", nullptr}}},
      {R"({"op":"trade_answer","id":9,"action":"cancel"})",
       {{"POST /v1/trade/offers/9/cancel", "{}"}, {"GET /v1/friends", ""}}, Json{{"ok", true}}},
      {R"({"op":"trade_answer","id":9,"action":"decline"})",
       {{"POST /v1/trade/offers/9/decline", "{}"}, {"GET /v1/friends", ""}}, Json{{"ok", true}}},
  };
  // Joining costs one request of its own. Done here, it stays out of the exact count made for the
  // first case in the loop.
  call(t, R"({"op":"friend_code"})");  // joins first
  ASSERT_EQ(cloud.requests("POST /v1/join").size(), 1u);
  for (const Case& c : cases) {
    const std::size_t from = mark();
    EXPECT_EQ(call(t, c.request), c.answer) << c.request;
    const auto all = cloud.requests();
    // This has to be an ASSERT: the loop below indexes `all[from + i]` and would read past the end
    // if too few requests had been sent.
    ASSERT_EQ(all.size() - from, c.sent.size()) << c.request;
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      const CloudRequest& r = all[from + i];
      EXPECT_EQ(r.method + " " + r.path, c.sent[i].first) << c.request;
      EXPECT_EQ(r.body, c.sent[i].second) << c.request;
      EXPECT_EQ(r.header("authorization"), "Bearer secret-1") << c.request;
      EXPECT_EQ(r.header("content-type"), "application/json") << c.request;
    }
  }
}

// A 200 that isn't JSON gives a null answer, not a refusal. For a failing status the service's
// `error` is passed on only if it is a string; a number or an empty body falls back to the fixed
// sentence.
TEST_F(TradeTest, RepliesAreReadAsJsonAndRefusalsCarryTheServicesWords) {
  Tolvet& t = engine();
  cloud.script("GET /v1/visits", 200, "not json at all");
  EXPECT_EQ(call(t, R"({"op":"visit_requests"})"), nullptr);
  cloud.script("GET /v1/visits", 200, R"({"requests":[{"id":1}]})");
  EXPECT_EQ(call(t, R"({"op":"visit_requests"})"), json::parse(R"({"requests":[{"id":1}]})"));
  cloud.script("GET /v1/visits", 404, R"({"error":"no visits for you"})");
  EXPECT_EQ(refusal(t, R"({"op":"visit_requests"})"), "no visits for you");
  cloud.script("GET /v1/visits", 503, R"({"error":42})");
  EXPECT_EQ(refusal(t, R"({"op":"visit_requests"})"), "the Wendle service refused");
  cloud.script("GET /v1/visits", 500, "");
  EXPECT_EQ(refusal(t, R"({"op":"visit_requests"})"), "the Wendle service refused");
  // A code of the wrong type counts as no code: the number 7 yields an empty string and the
  // request still succeeds.
  cloud.script("POST /v1/friends/code", 200, R"({"code":7})");
  EXPECT_EQ(call(t, R"({"op":"friend_code"})"), (Json{{"code", ""}}));
  cloud.script("POST /v1/friends/code", 200, R"({"code":"ABC-123"})");
  EXPECT_EQ(call(t, R"({"op":"friend_code"})"), (Json{{"code", "ABC-123"}}));
}

TEST_F(TradeTest, BaseAddressesWithTrailingSlashesReachTheSameRoutes) {
  for (const char* tail : {"", "/", "//"}) {
    write_settings(cloud.base_url() + tail);  // the fixture adds one "/" more
    // The engine is shut down so that the next `engine()` call starts from the settings just
    // written.
    shut_down();
    const std::size_t from = mark();
    call(engine(), R"({"op":"guestbook"})");
    const auto got = routes(from);
    // Starting again may send requests of its own before this one, so only the last route is
    // matched. The loop below still checks each of them for a doubled slash.
    EXPECT_EQ(got.back(), "GET /v1/guestbook") << tail;
    for (const std::string& r : got) EXPECT_EQ(r.find("//"), std::string::npos) << r;
  }
}

TEST_F(TradeTest, AServiceThatCannotBeReachedOrIsNotSecureIsReported) {
  Tolvet& t = engine();
  // With the joining already done, the refusals below come from the guestbook request itself and
  // not from a failed join.
  call(t, R"({"op":"guestbook"})");  // joined while the service answered
  write_settings("http://127.0.0.1:1");
  t.reload_settings();
  // `rfind(text, 0) == 0` asks whether the message starts with `text`. What follows is the detail
  // of the connection failure, which isn't pinned here.
  EXPECT_EQ(refusal(t, R"({"op":"guestbook"})").rfind("couldn't reach the Wendle service: ", 0), 0u);
  // Plain http to the loopback address above got as far as trying to connect. For this other host
  // it is refused on the address alone.
  write_settings("http://example.com");
  t.reload_settings();
  const std::size_t from = mark();
  EXPECT_EQ(refusal(t, R"({"op":"guestbook"})").rfind("the Wendle service address must start with https://", 0), 0u);
  EXPECT_EQ(mark(), from);
}

TEST_F(TradeTest, BadFriendIdsAreRefusedBeforeAnyCall) {
  Tolvet& t = engine();
  // Apart from the empty one, each id holds a character other than a letter, digit, `_` or `-`.
  // Put into a path, `a/b` would add a segment and `a?x=1` would start a query. The id `f_1-x` in
  // the route table shows a form that is accepted.
  const std::string ids[] = {"", "a b", "a.b", "a/b", "ä", "..", "a%2F", "a?x=1"};
  const char* ops[] = {"visit", "ask_to_visit", "friend_remove", "live_visit"};
  for (const std::string& id : ids) {
    for (const char* op : ops)
      EXPECT_EQ(refusal(t, Json{{"op", op}, {"id", id}}.dump()), "no such friend") << op << " " << id;
    EXPECT_EQ(refusal(t, Json{{"op", "sign_guestbook"}, {"id", id}, {"text", "hi"}}.dump()), "no such friend") << id;
  }
  // Not even the join has been sent, so the id is checked before the service is contacted at all.
  EXPECT_TRUE(cloud.requests().empty());
  // The words are matched exactly: the plural "visits" and the capital in "Cancel" are both turned
  // down, again without a request.
  EXPECT_EQ(refusal(t, R"({"op":"answer_social","what":"visits","id":1,"approve":true})"), "answer a visit or a note");
  EXPECT_EQ(refusal(t, R"({"op":"trade_answer","id":1,"action":"Cancel"})"), "decline or cancel");
  EXPECT_TRUE(cloud.requests().empty());
}

// Where a request breaks several rules, the order of the checks decides which refusal is heard.
// The first row gives nothing usable, as 0 and -1 don't count, and also asks for gold; the empty
// giving is what gets reported.
TEST_F(TradeTest, OffersAreRefusedInOrderBeforeAnythingLeavesTheStores) {
  Tolvet& t = engine();
  stock({{"hay", 10}, {"fish", 4}, {"stone", 2}});
  struct Case {
    const char* give;
    const char* want;
    const char* extra;
    const char* refusal;
  };
  // The last two rows test the limits of the stores. 11 hay is one more than the 10 in stock. In
  // the final row the 10 hay would just do, but 3 stone against 2 sinks the whole offer.
  const Case cases[] = {
      {R"({"hay":0,"stone":-1})", R"({"gold":1})", "", "say what you give"},
      {R"({"hay":1,"gold":1})", R"({})", "", "gold can't be traded"},
      {R"({"hay":1})", R"({"Wheat":2})", "", "Wheat can't be traded"},
      {R"({"hay":1})", R"({"wheat":0,"gold":0})", R"(,"project":"inn")", ""},
      {R"({"fish":1})", R"({"wheat":2})", "", "fish go by boat: sending them needs a Harbour"},
      {R"({"hay":1})", R"({"wheat":2})", R"(,"project":"inn")", "a contribution to a friend's project asks nothing back"},
      {R"({"hay":11})", R"({})", "", "the stores haven't that much to offer"},
      {R"({"hay":10,"stone":3})", R"({})", "", "the stores haven't that much to offer"},
  };
  const Goods before = t.db()->stores(here);
  for (const Case& c : cases) {
    if (!*c.refusal) continue;
    EXPECT_EQ(offer_refused(c.give, c.want, c.extra), c.refusal) << c.give << c.want;
  }
  EXPECT_EQ(t.db()->stores(here), before);
  EXPECT_TRUE(cloud.requests("POST /v1/trade/offers").empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM trade_escrow"), 0);

  // Takes the Meeting Hall raised by SetUp away again.
  t.db()->exec("UPDATE buildings SET count=0 WHERE kind='meeting_hall'");
  EXPECT_EQ(offer_refused(R"({"hay":1})", R"({})"), "trading with friends opens with the Meeting Hall; finish it first");
  EXPECT_EQ(refusal(t, R"({"op":"trade_accept","id":1})"), "trading with friends opens with the Meeting Hall; finish it first");
  EXPECT_EQ(refusal(t, R"({"op":"trade_link","give":{"hay":1},"want":{"egg":1}})"),
            "trading with friends opens with the Meeting Hall; finish it first");
  // Covers the whole test, so the missing hall is noticed before the offer list is read for
  // accepting and before a friend code is fetched for a link.
  EXPECT_TRUE(cloud.requests().empty());
}

// Follows an offer's goods through each outcome of the post: held in escrow under the service's
// number, returned at once, or kept pending until a walk can tell what became of them.
TEST_F(TradeTest, AnOfferHoldsItsGoodsInEscrowAndAFailedPostGivesThemBack) {
  Tolvet& t = engine();
  stock({{"hay", 10}, {"stone", 5}});
  // Subscribed before the offer is made, so that the "roads" event it raises is caught.
  auto events = t.subscribe();
  cloud.script("POST /v1/trade/offers", 200, R"({"id":41})");
  EXPECT_EQ(offer_request(R"({"hay":4,"stone":0})", R"({"wheat":2,"egg":0})"),
            (Json{{"id", 41}}));
  const auto posted = cloud.requests("POST /v1/trade/offers");
  ASSERT_EQ(posted.size(), 1u);
  // Goods with a count of 0 are dropped from both sides: the stone and the egg appear neither in
  // the body nor, below, in the escrow.
  EXPECT_EQ(posted[0].body, R"({"give":{"hay":4},"to":"f1","want":{"wheat":2}})");
  EXPECT_EQ(have("hay"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trade_escrow WHERE offer_id=41"), 1);
  EXPECT_EQ(*t.db()->one<std::string>("SELECT goods FROM trade_escrow WHERE offer_id=41"), R"({"hay":4})");
  const auto types = drain_types(events);
  EXPECT_NE(std::find(types.begin(), types.end(), "roads"), types.end());

  // A contribution names the project.
  cloud.script("POST /v1/trade/offers", 200, R"({"id":42})");
  offer_request(R"({"stone":2})", R"({})", R"(,"project":"inn")");
  EXPECT_EQ(cloud.requests("POST /v1/trade/offers").back().body,
            R"({"give":{"stone":2},"project":"inn","to":"f1","want":{}})");

  // A post turned down (4xx), a reply without a usable number: the goods come back, nothing is held.
  const Goods before = t.db()->stores(here);
  cloud.script("POST /v1/trade/offers", 409, R"({"error":"friend is away"})");
  EXPECT_EQ(offer_refused(R"({"hay":6})", R"({})"), "friend is away");
  EXPECT_EQ(t.db()->stores(here), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trade_pending"), 0);
  // A post that failed otherwise may have made the offer: its goods wait for the walk, which gives
  // them back when the service lists no such offer of ours.
  cloud.script("POST /v1/trade/offers", 500, R"({"error":"friend is asleep"})");
  EXPECT_EQ(offer_refused(R"({"hay":6})", R"({})"), "friend is asleep");
  // The goods leave the stores before the post goes out, and after this 500 they have not yet
  // returned.
  EXPECT_EQ(have("hay"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trade_pending"), 1);
  offers(Json::array());
  call(t, R"({"op":"trading"})");
  EXPECT_EQ(t.db()->stores(here), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trade_pending"), 0);
  // None of these holds a whole, non-negative number that fits a signed 64-bit integer: text, a
  // negative, a fraction, one too large, a missing id, an array and plain text. Unlike the 500
  // above, such a reply returns the goods at once.
  for (const char* reply : {R"({"id":"43"})", R"({"id":-1})", R"({"id":4.5})", R"({"id":18446744073709551615})",
                            R"({})", "[]", "not json"}) {
    cloud.script("POST /v1/trade/offers", 200, reply);
    EXPECT_EQ(offer_refused(R"({"hay":6})", R"({})"), "the Wendle service gave no offer number") << reply;
    EXPECT_EQ(t.db()->stores(here), before) << reply;
  }
  // Only offers 41 and 42 are still held; none of the failed attempts left a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM trade_escrow"), 2);
}

// The escrow row needs the service's number, so it is written after the post. If that write fails,
// the offer already stands at the service and has to be cancelled there, or the friend could
// accept goods that are back in our stores.
TEST_F(TradeTest, AnEscrowThatCannotBeWrittenWithdrawsTheOfferAndGivesTheGoodsBack) {
  Tolvet& t = engine();
  stock({{"hay", 10}});
  t.db()->exec(
      "CREATE TRIGGER no_escrow BEFORE INSERT ON trade_escrow BEGIN SELECT RAISE(ABORT, 'the strongbox is jammed'); "
      "END");
  cloud.script("POST /v1/trade/offers", 200, R"({"id":77})");
  // Searches for the trigger's words instead of comparing the whole message, since the text around
  // them isn't fixed here.
  EXPECT_NE(offer_refused(R"({"hay":4})", R"({"egg":1})").find("the strongbox is jammed"), std::string::npos);
  EXPECT_EQ(have("hay"), 10);
  EXPECT_EQ(cloud.requests("POST /v1/trade/offers/77/cancel").size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trade_escrow"), 0);
}

TEST_F(TradeTest, APaymentThatFailsPartWayTakesNothing) {
  Tolvet& t = engine();
  stock({{"hay", 10}, {"stone", 5}});
  // `stock` has already made a row for stone, so taking one is an UPDATE and sets the trigger off.
  // The hay must stay at 10 as well: the payment is taken whole or not at all.
  t.db()->exec(
      "CREATE TRIGGER no_stone BEFORE UPDATE ON stock WHEN NEW.resource='stone' BEGIN SELECT RAISE(ABORT, 'the "
      "quarry cart broke'); END");
  EXPECT_NE(offer_refused(R"({"hay":4,"stone":1})", R"({})").find("the quarry cart broke"), std::string::npos);
  EXPECT_EQ(have("hay"), 10);
  EXPECT_EQ(have("stone"), 5);
  // Paying comes before posting, so a failed payment never reaches the service.
  EXPECT_TRUE(cloud.requests("POST /v1/trade/offers").empty());
}

TEST_F(TradeTest, SettlingAddsWhatEachFinishedOfferBroughtAndReportsItDone) {
  Tolvet& t = engine();
  // A second tolvet shows that the goods go to the one named in the escrow row, not to the current
  // one.
  const std::int64_t other = t.db()->create_tolvet("Otherby", 0, 0);
  {
    auto db = t.db();
    db->escrow_hold(1, other, {{"hay", 4}}, {{"wheat", 2}});  // accepted: its maker gets the wheat
    db->escrow_hold(2, here, {{"stone", 3}}, {{"egg", 1}});   // declined: the stone comes back
    db->escrow_hold(3, here, {{"hay", 9}}, {{"egg", 9}});     // still open: untouched
    db->escrow_hold(5, here, {{"hay", 1}}, {{"egg", 1}});     // theirs: never ours to settle
    // Written by hand because the `want` is deliberately unreadable. What offer 6 brought must
    // then come from the service's list.
    db->run("INSERT INTO trade_escrow(offer_id, tolvet_id, goods, want) VALUES(6, ?, '{\"hay\":2}', 'garbled')", here);
  }
  // Offer 4 has ended but has no escrow row, so it brings nothing and is only reported done. Offer
  // 6 adds its 3 flax, while its gold is dropped because gold can't be traded. The id given as
  // text is reported under number 0.
  offers(json::parse(R"([
    {"id":1,"mine":true,"status":"accepted","give":{"hay":4},"want":{"wheat":2}},
    {"id":2,"mine":true,"status":"declined"},
    {"id":3,"mine":true,"status":"open"},
    {"id":4,"mine":true,"status":"cancelled"},
    {"id":5,"mine":false,"status":"accepted"},
    {"id":6,"mine":true,"status":"accepted","want":{"flax":3,"gold":5}},
    {"id":"7","mine":true,"status":"expired"}
  ])"));
  const Json answer = call(t, R"({"op":"trading"})");
  EXPECT_EQ(have("wheat", other), 2);
  EXPECT_EQ(have("wheat"), 0);
  EXPECT_EQ(have("stone"), 3);
  EXPECT_EQ(have("flax"), 3);
  EXPECT_EQ(have("gold"), 0);
  // An accepted offer's own goods are gone for good (4 hay for offer 1, 2 for offer 6), and the 9
  // hay of open offer 3 is still held.
  EXPECT_EQ(have("hay"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trade_escrow"), 2);  // offers 3 and 5
  std::vector<std::string> done;
  for (const CloudRequest& r : cloud.requests())
    if (r.path.ends_with("/done")) done.push_back(r.path);
  EXPECT_EQ(done, (std::vector<std::string>{"/v1/trade/offers/1/done", "/v1/trade/offers/2/done",
                                            "/v1/trade/offers/4/done", "/v1/trade/offers/6/done",
                                            "/v1/trade/offers/0/done"}));
  // Ended offers are left out of the answer; of the seven, only the open one remains.
  EXPECT_EQ(answer["offers"], json::parse(R"([{"id":3,"mine":true,"status":"open"}])"));
  EXPECT_EQ(answer["friends"], json::parse(R"([{"id":"f1"}])"));
  EXPECT_EQ(answer["share_url"], nullptr);

  // Once settled, a second walk adds nothing.
  call(t, R"({"op":"trading"})");
  EXPECT_EQ(have("wheat", other), 2);
  EXPECT_EQ(have("stone"), 3);
}

TEST_F(TradeTest, AFailedSettlingKeepsItsEscrowForTheNextWalk) {
  Tolvet& t = engine();
  {
    auto db = t.db();
    db->escrow_hold(1, here, {{"stone", 3}}, {{"egg", 1}});
    db->escrow_hold(2, here, {{"hay", 3}}, {{"egg", 1}});
    // Puts an egg row in place, so that the payout is an UPDATE and meets the trigger below.
    db->stock_add(here, "egg", 1);
  }
  offers(json::parse(R"([{"id":1,"mine":true,"status":"accepted"},{"id":2,"mine":true,"status":"declined"}])"));
  t.db()->exec(
      "CREATE TRIGGER no_egg BEFORE UPDATE ON stock WHEN NEW.resource='egg' BEGIN SELECT RAISE(ABORT, 'the henhouse "
      "is full'); END");
  EXPECT_NE(refusal(t, R"({"op":"trading"})").find("the henhouse is full"), std::string::npos);
  // Offer 2 would have settled without trouble, but the failure on offer 1 stops the walk before
  // it, so both rows remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM trade_escrow"), 2);
  EXPECT_TRUE(cloud.requests("POST /v1/trade/offers/1/done").empty());
  t.db()->exec("DROP TRIGGER no_egg");
  // One more egg now overflows a signed 64-bit integer. SQLite would turn such a sum into a
  // floating-point value, which is why the column's type is checked below.
  t.db()->run("UPDATE stock SET amount=? WHERE resource='egg'", std::numeric_limits<std::int64_t>::max());

  // An addition past the largest count fails too, instead of turning the stores into fractions.
  EXPECT_EQ(refusal(t, R"({"op":"trading"})"), "the stores can't hold that many egg");
  EXPECT_EQ(count("SELECT COUNT(*) FROM trade_escrow"), 2);
  EXPECT_EQ(*t.db()->one<std::string>("SELECT typeof(amount) FROM stock WHERE resource='egg'"), "integer");

  // With room again the same two rows settle: 0 + 1 egg for the accepted offer, and the 3 hay of
  // the declined one.
  t.db()->run("UPDATE stock SET amount=0 WHERE resource='egg'");
  call(t, R"({"op":"trading"})");
  EXPECT_EQ(have("egg"), 1);
  EXPECT_EQ(have("hay"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trade_escrow"), 0);
}

// A village card that can't be sent is written to stderr and doesn't fail the request. The friend
// list is malformed as well: `offers` that isn't an array reads as empty, and missing `friends` as
// null.
TEST_F(TradeTest, TradingAnswersWhenTheCardCannotBeSent) {
  Tolvet& t = engine();
  t.db()->building_raise(here, "inn");
  cloud.script("POST /v1/village", 500, "");
  cloud.answer("GET /v1/friends", 200, R"({"offers":"none"})");
  ::testing::internal::CaptureStderr();
  const Json answer = call(t, R"({"op":"trading"})");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("village card not sent: the Wendle service refused"), std::string::npos) << err;
  EXPECT_EQ(answer,
            (Json{{"friends", nullptr}, {"offers", Json::array()}, {"share_url", nullptr}, {"pending", Json::array()}}));
}

TEST_F(TradeTest, AcceptingPaysWhatTheyWantAndReceivesWhatTheyGive) {
  Tolvet& t = engine();
  stock({{"hay", 10}});
  // Offers 1 to 3 can't be accepted: the first is ours, the second is already taken, and the two
  // entries for 3 have either the id or `mine` as text. Number 99 isn't listed. All four numbers
  // get the same refusal.
  offers(json::parse(R"([
    {"id":1,"mine":true,"status":"open","give":{"egg":1},"want":{}},
    {"id":2,"mine":false,"status":"accepted","give":{"egg":1},"want":{}},
    {"id":"3","mine":false,"status":"open","give":{"egg":1},"want":{}},
    {"id":3,"mine":"false","status":"open","give":{"egg":1},"want":{}},
    {"id":4,"mine":false,"status":"open","give":{"wheat":5,"gold":2},"want":{"hay":4}},
    {"id":5,"mine":false,"status":"open","give":{"egg":1},"want":{"fish":1}},
    {"id":6,"mine":false,"status":"open","give":{"egg":1},"want":{"hay":11}}
  ])"));
  for (int id : {1, 2, 3, 99})
    EXPECT_EQ(refusal(t, fmt::format(R"({{"op":"trade_accept","id":{}}})", id)), "that offer isn't open any more") << id;
  EXPECT_EQ(refusal(t, R"({"op":"trade_accept","id":5})"),
            "they want fish, and fish go by boat: sending them needs a Harbour");
  // The stores are checked before the service is told: 11 hay wanted against 10 in stock, so no
  // accept is posted.
  EXPECT_EQ(refusal(t, R"({"op":"trade_accept","id":6})"), "the stores haven't what they want");
  EXPECT_TRUE(cloud.requests("POST /v1/trade/offers/6/accept").empty());
  EXPECT_EQ(have("hay"), 10);

  // Someone else may take the offer between reading the list and accepting it. The hay must then
  // be back at 10 and no wheat may arrive.
  cloud.script("POST /v1/trade/offers/4/accept", 409, R"({"error":"someone was quicker"})");
  EXPECT_EQ(refusal(t, R"({"op":"trade_accept","id":4})"), "someone was quicker");
  EXPECT_EQ(have("hay"), 10);
  EXPECT_EQ(have("wheat"), 0);

  EXPECT_EQ(call(t, R"({"op":"trade_accept","id":4})"), (Json{{"accepted", 4}}));
  // 10 - 4 hay paid and 5 wheat received. The 2 gold on offer is left out, as gold can't be
  // traded.
  EXPECT_EQ(have("hay"), 6);
  EXPECT_EQ(have("wheat"), 5);
  EXPECT_EQ(have("gold"), 0);
  EXPECT_EQ(cloud.requests("POST /v1/trade/offers/4/accept").back().body, "{}");
}

// Sets up an offer that asks for nothing, so each change in stock or in the oven comes from
// receiving and none from paying.
class SharedProjectTrade : public TradeTest {
 protected:
  // A Communal Oven (8 stone) shared with friends, 6 stone already in.
  void SetUp() override {
    TradeTest::SetUp();
    Tolvet& t = engine();
    call(t, R"({"op":"choose_construction","thing":"communal_oven"})");
    t.db()->landmark_add(here, "communal_oven", "stone", 6);
    // The key carries the tolvet's id, so sharing is recorded per tolvet. Its value names the
    // shared construction, which the tests compare with the `project` in the accept reply.
    t.db()->kv_set("construction_shared:" + std::to_string(here), "communal_oven");
    offers(json::parse(R"([{"id":8,"mine":false,"status":"open","give":{"stone":5,"hay":2},"want":{}}])"));
  }
  std::int64_t held_stone() { return engine().db()->landmark_progress(here, "communal_oven")["stone"]; }
};

TEST_F(SharedProjectTrade, AnOfferForTheSharedConstructionFeedsItFirst) {
  Tolvet& t = engine();
  // The project is named in the reply to accepting, not in the offer list. It matches the shared
  // construction, so the oven is served before the stores.
  cloud.script("POST /v1/trade/offers/8/accept", 200, R"({"project":"communal_oven"})");
  call(t, R"({"op":"trade_accept","id":8})");
  // The oven lacked 2 of its 8 stone and all its hay: 2 stone and both hay go to it, 3 stone to the stores.
  EXPECT_EQ(held_stone(), 8);
  EXPECT_EQ(have("stone"), 3);
  EXPECT_EQ(engine().db()->landmark_progress(here, "communal_oven")["hay"], 2);
  EXPECT_EQ(have("hay"), 0);
}

TEST_F(SharedProjectTrade, AnOfferForAnotherProjectGoesToTheStores) {
  Tolvet& t = engine();
  // The same offer under another project's name: the oven stays at 6 although it still lacks
  // stone, and all 5 stone and 2 hay go to the stores.
  cloud.script("POST /v1/trade/offers/8/accept", 200, R"({"project":"inn"})");
  call(t, R"({"op":"trade_accept","id":8})");
  EXPECT_EQ(held_stone(), 6);
  EXPECT_EQ(have("stone"), 5);
  EXPECT_EQ(have("hay"), 2);
}

TEST_F(SharedProjectTrade, AFailedReceivingKeepsTheGoodsForTheNextWalk) {
  Tolvet& t = engine();
  // No stone is in stock yet, so storing the 3 left over from the oven is an INSERT. That makes
  // the failure strike in the middle of receiving, with a share meant for the oven as well.
  t.db()->exec(
      "CREATE TRIGGER no_stone BEFORE INSERT ON stock WHEN NEW.resource='stone' BEGIN SELECT RAISE(ABORT, 'the barn "
      "is locked'); END");
  cloud.script("POST /v1/trade/offers/8/accept", 200, R"({"project":"communal_oven"})");
  EXPECT_NE(refusal(t, R"({"op":"trade_accept","id":8})").find("the barn is locked"), std::string::npos);
  // Receiving is one step: nothing of it landed, and what the offer brings is kept.
  EXPECT_EQ(held_stone(), 6);
  EXPECT_EQ(engine().db()->landmark_progress(here, "communal_oven")["hay"], 0);
  EXPECT_EQ(have("stone"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trade_receipts"), 1);

  // While the stores still refuse, the walk fails and keeps it.
  offers(Json::array());
  EXPECT_NE(refusal(t, R"({"op":"trading"})").find("the barn is locked"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trade_receipts"), 1);

  // The next walk receives it as the accepting would have: the oven first, the rest to the stores.
  t.db()->exec("DROP TRIGGER no_stone");
  call(t, R"({"op":"trading"})");
  EXPECT_EQ(held_stone(), 8);
  EXPECT_EQ(engine().db()->landmark_progress(here, "communal_oven")["hay"], 2);
  EXPECT_EQ(have("stone"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trade_receipts"), 0);
  // Once only.
  call(t, R"({"op":"trading"})");
  EXPECT_EQ(have("stone"), 3);
  EXPECT_EQ(held_stone(), 8);
}

// The service has counted the offer as accepted, so its goods are owed even though storing them
// failed. Starting the engine again must deliver them without waiting for a walk.
TEST_F(TradeTest, GoodsAFailureKeptFromTheStoresArriveAtTheNextStart) {
  Tolvet& t = engine();
  offers(json::parse(R"([{"id":4,"mine":false,"status":"open","give":{"egg":2,"hay":1},"want":{}}])"));
  t.db()->exec(
      "CREATE TRIGGER no_egg BEFORE INSERT ON stock WHEN NEW.resource='egg' BEGIN SELECT RAISE(ABORT, 'the henhouse "
      "is full'); END");
  EXPECT_NE(refusal(t, R"({"op":"trade_accept","id":4})").find("the henhouse is full"), std::string::npos);
  EXPECT_EQ(cloud.requests("POST /v1/trade/offers/4/accept").size(), 1u);
  EXPECT_EQ(have("egg"), 0);
  // The hay wasn't blocked by the trigger, but it stays out along with the egg because both are
  // received in one step.
  EXPECT_EQ(have("hay"), 0);

  t.db()->exec("DROP TRIGGER no_egg");
  // The trigger has to go first, since the delivery is tried while the engine starts.
  shut_down();
  Tolvet& again = engine();
  EXPECT_EQ(again.db()->stock(here).get("egg"), 2);
  EXPECT_EQ(again.db()->stock(here).get("hay"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trade_receipts"), 0);
  // Nothing is asked of the service for it, and nothing more arrives later.
  offers(Json::array());
  call(again, R"({"op":"trading"})");
  EXPECT_EQ(have("egg"), 2);
  EXPECT_EQ(cloud.requests("POST /v1/trade/offers/4/accept").size(), 1u);
}

TEST_F(TradeTest, TradeLinksCarryTheNameCodeAndGoods) {
  Tolvet& t = engine();
  // The space and the `&` test the encoding of the link: they become `+` and `%26`, so the name
  // can't be taken for another field. Goods are written as name, colon and count, with the colon
  // as `%3A`.
  t.db()->run("UPDATE tolvets SET name='Upper Ford & Co' WHERE id=?", here);
  cloud.answer("POST /v1/friends/code", 200, R"({"code":"K7-Q2"})");
  EXPECT_EQ(call(t, R"({"op":"trade_link","give":{"hay":3,"egg":0},"want":{"plank":2}})"),
            (Json{{"url", "https://wendle.app/t#from=Upper+Ford+%26+Co&code=K7-Q2&give=hay%3A3&want=plank%3A2"}}));
  // Links are stricter than offers: fish is refused outright with no mention of a Harbour, and
  // both sides need at least one good, so a `want` of 0 plank counts as empty.
  EXPECT_EQ(refusal(t, R"({"op":"trade_link","give":{"fish":1},"want":{"plank":2}})"), "fish can't be traded like that");
  EXPECT_EQ(refusal(t, R"({"op":"trade_link","give":{"hay":1},"want":{"plank":0}})"), "say which goods, and how many");
  // No hay was ever in stock, yet the link was made: a link promises goods without checking or
  // holding them.
  EXPECT_EQ(have("hay"), 0);
}

// A link is written from its maker's side, so the two sides swap when it is taken up: the plank it
// wants is what we give, and the hay it gives is what we ask for.
TEST_F(TradeTest, TakingUpALinkBefriendsItsMakerAndOffersWhatItWants) {
  Tolvet& t = engine();
  stock({{"plank", 5}});
  cloud.script("POST /v1/friends/add", 404, R"({"error":"that code is stale"})");
  EXPECT_EQ(refusal(t, R"({"op":"trade_from_link","code":"X","give":{"hay":3},"want":{"plank":2}})"),
            "that code is stale");
  // A friend id has to be a string. The number 5 is refused even with status 200, and no offer
  // follows.
  cloud.script("POST /v1/friends/add", 200, R"({"id":5})");
  EXPECT_EQ(refusal(t, R"({"op":"trade_from_link","code":"X","give":{"hay":3},"want":{"plank":2}})"),
            "that friend code didn't work");
  EXPECT_TRUE(cloud.requests("POST /v1/trade/offers").empty());

  cloud.script("POST /v1/friends/add", 200, R"({"id":"up-ford","name":"Upper Ford"})");
  cloud.script("POST /v1/trade/offers", 200, R"({"id":12})");
  EXPECT_EQ(call(t, R"({"op":"trade_from_link","code":" X ","give":{"hay":3},"want":{"plank":2}})"),
            json::parse(R"({"friend":{"id":"up-ford","name":"Upper Ford"},"offer":12})"));
  EXPECT_EQ(cloud.requests("POST /v1/trade/offers").back().body, R"({"give":{"plank":2},"to":"up-ford","want":{"hay":3}})");
  // The offer made through a link takes its goods from the stores like any other: 5 - 2 plank.
  EXPECT_EQ(have("plank"), 3);
}

}  // namespace
