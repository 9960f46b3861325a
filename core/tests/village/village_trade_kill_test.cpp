// Trades killed or cut off at each step, against a loopback trade service that keeps its offers,
// then a restart and the walk: the goods and the payment balance, exactly once.
#include "cloud_home.hpp"
#include "killed_child.hpp"
#include "rpc_calls.hpp"
#include "village/hooks.hpp"
#include "village/trading.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

// How the service takes the acceptance or the post: takes it and answers; turns it down (409);
// fails without taking it (503); takes it but its answer never arrives whole.
enum class Service { accepts, refuses, fails, late };
// Where the engine dies: nowhere; paying (inside the transaction that pays and records); when the
// request reaches the service, before it acts; after the service acted, before it answers; writing
// down the answer; receiving what an acceptance brought.
enum class Kill { none, paying, arriving, applied, recording, receiving };
enum class Side { accept, offer };

const char* text(Service s) {
  switch (s) {
    case Service::accepts: return "accepts";
    case Service::refuses: return "refuses";
    case Service::fails: return "fails";
    case Service::late: return "late";
  }
  return "";
}
const char* text(Kill k) {
  switch (k) {
    case Kill::none: return "none";
    case Kill::paying: return "paying";
    case Kill::arriving: return "arriving";
    case Kill::applied: return "applied";
    case Kill::recording: return "recording";
    case Kill::receiving: return "receiving";
  }
  return "";
}

// Kills the process and waits until it is dead (a zombie, or reaped already).
void kill_dead(pid_t pid) {
  ::kill(pid, SIGKILL);
  for (;;) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (line.empty() || (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')) return;
    std::this_thread::yield();
  }
}

// The service's side of trading with the friend "f1": its offers as this computer's friends list
// shows them, what it does with an acceptance or a post, and the process it kills on the way.
class TradeDesk {
 public:
  std::optional<FakeCloud::Answer> answer(const CloudRequest& r) {
    static const std::regex action(R"(/v1/trade/offers/(\d+)/(\w+))");
    std::smatch m;
    if (r.method == "POST" && (r.path == "/v1/trade/offers" || (std::regex_match(r.path, m, action) && m[2] == "accept")))
      if (std::function<void()> step = take_during()) step();
    std::lock_guard lock(mu);
    if (r.method == "GET" && r.path == "/v1/friends") {
      Json list = Json::array();
      for (const auto& [id, offer] : offers) list.push_back(offer);
      return FakeCloud::Answer{200, Json{{"friends", Json::array({Json{{"id", "f1"}}})}, {"offers", list}}.dump()};
    }
    if (r.method != "POST") return std::nullopt;
    if (r.path == "/v1/trade/offers") {
      if (kill == Kill::arriving) return die();
      if (service == Service::refuses || service == Service::fails) return refuse();
      const Json body = r.json();
      const std::int64_t id = next++;
      offers[id] = Json{{"id", id}, {"mine", true}, {"status", "open"}, {"give", body["give"]}, {"want", body["want"]}};
      if (kill == Kill::applied) return die();
      return FakeCloud::Answer{200, Json{{"id", id}}.dump(), service == Service::late};
    }
    if (!std::regex_match(r.path, m, action)) return std::nullopt;
    auto it = offers.find(std::stoll(m[1]));
    if (it == offers.end()) return FakeCloud::Answer{404, R"({"error":"no such offer"})"};
    Json& offer = it->second;
    if (m[2] == "accept") {
      if (kill == Kill::arriving) return die();
      if (service == Service::refuses || service == Service::fails || offer["status"] != "open") return refuse();
      offer["status"] = "accepted";
      if (kill == Kill::applied) return die();
      return FakeCloud::Answer{200, "{}", service == Service::late};
    }
    if (m[2] == "done") {
      offers.erase(it);
      return FakeCloud::Answer{};
    }
    if (m[2] == "cancel" || m[2] == "decline") {
      offer["status"] = m[2] == "cancel" ? "cancelled" : "declined";
      return FakeCloud::Answer{};
    }
    return std::nullopt;
  }

  // The status of an offer; "" when it is gone.
  std::string status(std::int64_t id) {
    std::lock_guard lock(mu);
    auto it = offers.find(id);
    return it == offers.end() ? "" : it->second["status"].get<std::string>();
  }
  void set_status(std::int64_t id, const std::string& status) {
    std::lock_guard lock(mu);
    offers.at(id)["status"] = status;
  }
  // Our offers the service holds.
  std::vector<std::int64_t> ours() {
    std::lock_guard lock(mu);
    std::vector<std::int64_t> out;
    for (const auto& [id, offer] : offers)
      if (offer["mine"] == true) out.push_back(id);
    return out;
  }
  // The friend's side settles its offer: the service drops it.
  void drop(std::int64_t id) {
    std::lock_guard lock(mu);
    offers.erase(id);
  }
  void set_kill(Kill k) {
    std::lock_guard lock(mu);
    kill = k;
  }
  // Runs once, when the next acceptance or post arrives, before the service acts on it.
  void during_next(std::function<void()> step) {
    std::lock_guard lock(mu);
    during = std::move(step);
  }

  std::mutex mu;
  std::map<std::int64_t, Json> offers;
  std::int64_t next = 50;
  Service service = Service::accepts;
  Kill kill = Kill::none;
  std::atomic<pid_t> child{0};

 private:
  std::function<void()> take_during() {
    std::lock_guard lock(mu);
    return std::exchange(during, nullptr);
  }
  // The child's number is set right after it starts, long before its request comes; waited for all
  // the same.
  void kill_child() {
    while (child.load() == 0) std::this_thread::yield();
    kill_dead(child.load());
  }
  FakeCloud::Answer die() {
    kill_child();
    return FakeCloud::Answer{};
  }
  FakeCloud::Answer refuse() {
    if (kill == Kill::applied) kill_child();
    return service == Service::fails ? FakeCloud::Answer{503, R"({"error":"the trade desk is busy"})"}
                                     : FakeCloud::Answer{409, R"({"error":"f1 isn't trading now"})",
                                                         service == Service::late};
  }
  std::function<void()> during;
};

// A SQL function that kills the process, for triggers that stop the engine at one step.
void die_now(sqlite3_context*, int, sqlite3_value**) { ::kill(::getpid(), SIGKILL); }

class TradeKill : public CloudTest {
 protected:
  TradeKill() {
    village::install(options.hooks);
    cloud.handle([this](const CloudRequest& r) { return desk.answer(r); });
  }
  ~TradeKill() override { shut_down(); }

  void SetUp() override {
    Tolvet& t = engine();
    here = t.current_tolvet();
    t.db()->building_raise(here, "meeting_hall");
    t.db()->stock_add(here, "hay", 100);
    call(t, R"({"op":"friend_code"})");  // joins the service
    // A friend's offer of 7 lumber for 97 hay.
    desk.offers[5] = Json{{"id", 5}, {"mine", false}, {"status", "open"}, {"give", {{"lumber", 7}}}, {"want", {{"hay", 97}}}};
  }

  std::int64_t have(const std::string& good) { return engine().db()->stock(here).get(good); }
  std::int64_t count(const std::string& table) {
    return *engine().db()->one<std::int64_t>("SELECT COUNT(*) FROM " + table);
  }

  // Stops the engine at the step by the triggers of its own connection.
  static void arm(Tolvet& t, Kill kill) {
    auto db = t.db();
    ASSERT_EQ(sqlite3_create_function(db->raw(), "die", 0, SQLITE_UTF8, nullptr, die_now, nullptr, nullptr), SQLITE_OK);
    if (kill == Kill::paying)
      db->exec("CREATE TEMP TRIGGER die_paying BEFORE INSERT ON main.trade_pending BEGIN SELECT die(); END");
    if (kill == Kill::recording)
      db->exec(
          "CREATE TEMP TRIGGER die_taking BEFORE DELETE ON main.trade_pending BEGIN SELECT die(); END; "
          "CREATE TEMP TRIGGER die_marking BEFORE UPDATE ON main.trade_pending BEGIN SELECT die(); END");
    if (kill == Kill::receiving)
      db->exec("CREATE TEMP TRIGGER die_receiving BEFORE DELETE ON main.trade_receipts BEGIN SELECT die(); END");
  }

  // Runs the request in a child process of its own, as the program would, where it may be killed;
  // whether it was killed. The engine here is shut down first and opened again after.
  bool run_child(const std::string& request, Kill kill) {
    shut_down();
    desk.set_kill(kill);
    desk.child = 0;
    int status = 0;
    const bool killed = killed_in_child(
        [&] {
          Tolvet& t = engine();
          arm(t, kill);
          call(t, request);
        },
        status, [&](pid_t pid) { desk.child = pid; });
    EXPECT_NE(status, -1) << "the child did not run";
    desk.set_kill(Kill::none);
    return killed;
  }

  TradeDesk desk;
  std::int64_t here = 0;
};

struct Case {
  Side side;
  Service service;
  Kill kill;
  bool maker_first;  // the friend settles an accepted offer before this computer walks again
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  return fmt::format("{}_{}_{}{}", c.side == Side::accept ? "accept" : "offer", text(c.service), text(c.kill),
                     c.maker_first ? "_maker_first" : "");
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (Side side : {Side::accept, Side::offer})
    for (Service service : {Service::accepts, Service::refuses, Service::fails, Service::late})
      for (Kill kill : {Kill::none, Kill::paying, Kill::arriving, Kill::applied, Kill::recording, Kill::receiving}) {
        if (side == Side::offer && kill == Kill::receiving) continue;
        out.push_back({side, service, kill, false});
        const bool taken = (service == Service::accepts || service == Service::late) && kill != Kill::paying &&
                           kill != Kill::arriving;
        if (side == Side::accept && taken && kill != Kill::none) out.push_back({side, service, kill, true});
      }
  return out;
}

class TradeKillAt : public TradeKill, public ::testing::WithParamInterface<Case> {};

TEST_P(TradeKillAt, TheTradeHappensOnceOrNotAtAll) {
  const Case c = GetParam();
  desk.service = c.service;
  // Whether the service took the trade, and whether the engine died on the way.
  const bool taken =
      (c.service == Service::accepts || c.service == Service::late) && c.kill != Kill::paying && c.kill != Kill::arriving;
  const bool dies = c.kill != Kill::none && (c.kill != Kill::receiving || c.service == Service::accepts);

  if (c.side == Side::accept) {
    EXPECT_EQ(run_child(R"({"op":"trade_accept","id":5})", c.kill), dies);
    ASSERT_EQ(desk.status(5), taken ? "accepted" : "open");
    if (c.maker_first) desk.drop(5);
    // Once its maker settled it the offer is off the list, which then tells nothing: an acceptance
    // whose answer was not written down before stays pending with its payment, and brings nothing.
    const bool told = !c.maker_first || (c.kill == Kill::receiving && c.service == Service::accepts);

    // A restart and a walk end the trade; a second walk changes nothing.
    Tolvet& t = engine();
    for (int walk = 0; walk < 2; ++walk) {
      call(t, R"({"op":"trading"})");
      EXPECT_EQ(have("hay"), taken ? 3 : 100) << "walk " << walk;
      EXPECT_EQ(have("lumber"), taken && told ? 7 : 0) << "walk " << walk;
      EXPECT_EQ(count("trade_pending"), told ? 0 : 1);
      EXPECT_EQ(count("trade_receipts"), 0);
    }
    // Not taken, the offer stays open to be accepted again.
    if (!taken) {
      desk.service = Service::accepts;
      EXPECT_EQ(call(t, R"({"op":"trade_accept","id":5})"), (Json{{"accepted", 5}}));
      EXPECT_EQ(have("hay"), 3);
      EXPECT_EQ(have("lumber"), 7);
    }
    return;
  }

  EXPECT_EQ(run_child(R"({"op":"trade_offer","to":"f1","give":{"hay":10},"want":{"lumber":3}})", c.kill), dies);
  const std::vector<std::int64_t> ours = desk.ours();
  ASSERT_EQ(ours.size(), taken ? 1u : 0u);
  Tolvet& t = engine();
  call(t, R"({"op":"trading"})");
  EXPECT_EQ(count("trade_pending"), 0);
  if (!taken) {
    EXPECT_EQ(have("hay"), 100);
    EXPECT_EQ(count("trade_escrow"), 0);
    return;
  }
  // The offer the service made is held in escrow as if its answer had come.
  const std::int64_t id = ours[0];
  EXPECT_EQ(have("hay"), 90);
  EXPECT_EQ(*t.db()->one<std::int64_t>("SELECT COUNT(*) FROM trade_escrow WHERE offer_id=?", id), 1);
  EXPECT_EQ(desk.status(id), "open");
  // The friend accepts: the lumber comes once, and the offer is reported settled.
  desk.set_status(id, "accepted");
  for (int walk = 0; walk < 2; ++walk) {
    call(t, R"({"op":"trading"})");
    EXPECT_EQ(have("hay"), 90);
    EXPECT_EQ(have("lumber"), 3);
    EXPECT_EQ(count("trade_escrow"), 0);
  }
  EXPECT_EQ(desk.status(id), "");
}

INSTANTIATE_TEST_SUITE_P(Steps, TradeKillAt, ::testing::ValuesIn(cases()), case_name);

TEST_F(TradeKill, AWalkDuringTheCallLeavesTheTradeToItsAnswer) {
  Tolvet& t = engine();
  // While the acceptance is on its way: the walk keeps its payment pending, a second acceptance is
  // refused, and nothing arrives.
  std::string second;
  desk.during_next([&] {
    call(t, R"({"op":"trading"})");
    EXPECT_EQ(have("hay"), 3);
    EXPECT_EQ(count("trade_pending"), 1);
    second = refusal(t, R"({"op":"trade_accept","id":5})");
  });
  EXPECT_EQ(call(t, R"({"op":"trade_accept","id":5})"), (Json{{"accepted", 5}}));
  EXPECT_EQ(second, "that offer is already being accepted");
  EXPECT_EQ(have("hay"), 3);
  EXPECT_EQ(have("lumber"), 7);

  // While an offer is being posted, before the service made it: the walk keeps its goods pending.
  desk.offers[6] = Json{{"id", 6}, {"mine", true}, {"status", "declined"}, {"give", {{"hay", 1}}}, {"want", Json::object()}};
  desk.during_next([&] {
    call(t, R"({"op":"trading"})");
    EXPECT_EQ(have("hay"), 2);
    EXPECT_EQ(count("trade_pending"), 1);
  });
  const Json made = call(t, R"({"op":"trade_offer","to":"f1","give":{"hay":1},"want":{}})");
  EXPECT_EQ(have("hay"), 2);
  EXPECT_EQ(count("trade_pending"), 0);
  EXPECT_EQ(*t.db()->one<std::int64_t>("SELECT COUNT(*) FROM trade_escrow WHERE offer_id=?", made["id"].get<std::int64_t>()), 1);
  // An offer of ours that ended without escrow and looks like the one being posted was left
  // unreported; once the post has its answer, the walk reports it.
  EXPECT_TRUE(cloud.requests("POST /v1/trade/offers/6/done").empty());
  call(t, R"({"op":"trading"})");
  EXPECT_EQ(cloud.requests("POST /v1/trade/offers/6/done").size(), 1u);
  EXPECT_EQ(have("hay"), 2);
}

TEST_F(TradeKill, AnAcceptanceStillPendingEndsBeforeTheOfferIsAcceptedAgain) {
  Tolvet& t = engine();
  t.db()->stock_add(here, "hay", 100);  // enough to pay twice
  desk.service = Service::fails;
  EXPECT_EQ(refusal(t, R"({"op":"trade_accept","id":5})"), "the trade desk is busy");
  EXPECT_EQ(have("hay"), 103);
  EXPECT_EQ(count("trade_pending"), 1);
  // The list shows the offer open: the pending payment comes back before the new one is taken.
  desk.service = Service::accepts;
  EXPECT_EQ(call(t, R"({"op":"trade_accept","id":5})"), (Json{{"accepted", 5}}));
  EXPECT_EQ(have("hay"), 103);
  EXPECT_EQ(have("lumber"), 7);
  call(t, R"({"op":"trading"})");
  EXPECT_EQ(have("hay"), 103);
  EXPECT_EQ(have("lumber"), 7);
  EXPECT_EQ(count("trade_pending"), 0);
}

TEST_F(TradeKill, AnAcceptanceEndsOnlyByWhatTheListSaysOfItsOffer) {
  // The maker cancels as our acceptance arrives; the service turns it down, but the answer never
  // arrives whole. Then the engine starts again and the list shows the offer thus, or not at all.
  struct Case {
    const char* listed;  // the offer's status on the list; "" when its maker settled it and it is gone
    std::int64_t hay, lumber, pending;
  };
  const Case cases[] = {
      {"", 3, 0, 1},  // tells nothing: the payment stays pending, and no lumber comes from nowhere
      {"cancelled", 100, 0, 0},
      {"declined", 100, 0, 0},
      {"accepted", 3, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    shut_down();
    {
      Tolvet& t = engine();
      auto db = t.db();
      db->exec("DELETE FROM trade_pending; DELETE FROM trade_receipts; DELETE FROM stock");
      db->stock_add(here, "hay", 100);
    }
    desk.offers[5] = Json{{"id", 5}, {"mine", false}, {"status", "open"}, {"give", {{"lumber", 7}}}, {"want", {{"hay", 97}}}};
    desk.service = Service::late;
    desk.during_next([&] { desk.set_status(5, "cancelled"); });
    EXPECT_FALSE(run_child(R"({"op":"trade_accept","id":5})", Kill::none));
    ASSERT_EQ(desk.status(5), "cancelled");
    if (*c.listed)
      desk.set_status(5, c.listed);
    else
      desk.drop(5);

    Tolvet& t = engine();
    EXPECT_EQ(have("hay"), 3);
    EXPECT_EQ(count("trade_pending"), 1);
    for (int walk = 0; walk < 2; ++walk) {
      call(t, R"({"op":"trading"})");
      EXPECT_EQ(have("hay"), c.hay) << "walk " << walk;
      EXPECT_EQ(have("lumber"), c.lumber) << "walk " << walk;
      EXPECT_EQ(count("trade_pending"), c.pending) << "walk " << walk;
      EXPECT_EQ(count("trade_receipts"), 0);
    }
  }
}

TEST_F(TradeKill, TheClockSettlesWaitingTradesSoonAfterStartAndNowAndAgain) {
  Tolvet& t = engine();
  const EngineHooks& hooks = t.hooks();
  // Nothing waits: the clock asks the service nothing.
  std::size_t asked = cloud.requests("GET /v1/friends").size();
  hooks.clock_steps(t, 1);
  EXPECT_EQ(cloud.requests("GET /v1/friends").size(), asked);

  desk.service = Service::late;
  EXPECT_EQ(refusal(t, R"({"op":"trade_accept","id":5})").rfind("couldn't reach the Wendle service", 0), 0u);
  EXPECT_EQ(have("hay"), 3);
  EXPECT_EQ(have("lumber"), 0);
  asked = cloud.requests("GET /v1/friends").size();
  for (std::uint64_t tick : {2, 3, 15}) hooks.clock_steps(t, tick);
  EXPECT_EQ(cloud.requests("GET /v1/friends").size(), asked);
  EXPECT_EQ(have("lumber"), 0);
  hooks.clock_steps(t, 16);
  EXPECT_EQ(have("lumber"), 7);
  EXPECT_EQ(have("hay"), 3);
  EXPECT_EQ(count("trade_pending"), 0);

  // A walk that fails is only printed.
  desk.service = Service::fails;
  EXPECT_NE(refusal(t, R"({"op":"trade_offer","to":"f1","give":{"hay":1},"want":{}})"), "");
  cloud.script("GET /v1/friends", 500, R"({"error":"down for the night"})");
  ::testing::internal::CaptureStderr();
  hooks.clock_steps(t, 1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("trades not settled: down for the night"), std::string::npos);
  EXPECT_EQ(count("trade_pending"), 1);
  hooks.clock_steps(t, 1);
  EXPECT_EQ(count("trade_pending"), 0);
  EXPECT_EQ(have("hay"), 3);
}

TEST_F(TradeKill, TheClockAsksTheServiceOnlyForTradesNoCallIsStillMaking) {
  Tolvet& t = engine();
  const EngineHooks& hooks = t.hooks();
  // An acceptance still on its way ends by its own answer: the clock leaves it and asks nothing.
  std::size_t asked = 0;
  desk.during_next([&] {
    asked = cloud.requests("GET /v1/friends").size();
    hooks.clock_steps(t, 1);
    EXPECT_EQ(cloud.requests("GET /v1/friends").size(), asked);
    EXPECT_EQ(count("trade_pending"), 1);
  });
  EXPECT_EQ(call(t, R"({"op":"trade_accept","id":5})"), (Json{{"accepted", 5}}));
  EXPECT_EQ(have("hay"), 3);
  EXPECT_EQ(have("lumber"), 7);

  // Received goods that wait arrive at the clock's step without the service.
  t.db()->receipt_hold(Receipt{9, here, {{"plank", 4}}, false});
  asked = cloud.requests("GET /v1/friends").size();
  hooks.clock_steps(t, 1);
  EXPECT_EQ(cloud.requests("GET /v1/friends").size(), asked);
  EXPECT_EQ(have("plank"), 4);
  EXPECT_EQ(count("trade_receipts"), 0);
}

}  // namespace
