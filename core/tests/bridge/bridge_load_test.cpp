// The bridge under load and under attack: callers that do not sign in, send too much, stop reading
// or leave all at once, and work that cannot be started. Every server here is a real one on
// 127.0.0.1 and a free port.
#include "bridge/server.hpp"

#include "base/error.hpp"
#include "bridge_fixture.hpp"
#include "patience.hpp"
#include "phone/pairing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tolvet {
namespace {

using namespace testing;
using namespace std::chrono_literals;

using BridgeLoad = BridgeTest;

// A remote connection that has been asked to sign in and has not.
std::unique_ptr<WsClient> waiting_caller(std::uint16_t port) {
  auto ws = std::make_unique<WsClient>(port, remote_headers());
  if (ws->recv()["auth"] != "required") throw std::runtime_error("no sign-in prompt");
  return ws;
}

TEST_F(BridgeLoad, OldestWaitingCallersGiveWayWhileSignedInAndLocalOnesStay) {
  struct Case {
    const char* why;
    bridge::Limits limits;
  };
  bridge::Limits few_waiting;
  few_waiting.waiting = 3;
  bridge::Limits few_places;
  few_places.connections = 5;  // the phone, the local page and three more
  for (const auto& c : {Case{"cap on waiting callers", few_waiting}, Case{"near the open-file budget", few_places}}) {
    SCOPED_TRACE(c.why);
    auto o = options();
    o.limits = c.limits;
    start(std::move(o));
    auto phone = paired_phone(port(), engine);
    auto mac = local();
    mac->recv();

    std::vector<std::unique_ptr<WsClient>> waiting;
    for (int i = 0; i < 5; ++i) waiting.push_back(waiting_caller(port()));
    // The two oldest gave way to the three newest.
    EXPECT_TRUE(waiting[0]->ended());
    EXPECT_TRUE(waiting[1]->ended());
    for (int i = 2; i < 5; ++i) {
      waiting[i]->send(Json{{"auth", "wrong"}});
      EXPECT_EQ(waiting[i]->recv()["reason"], "not signed in") << i;
    }
    EXPECT_TRUE(served(*phone, 1));
    EXPECT_TRUE(served(*mac, 2));
    // The widget, a new local caller, is answered too.
    EXPECT_EQ(http_status(raw_http(port(), "GET /widget.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")),
              200);
    server->stop();
    server.reset();
  }
}

TEST_F(BridgeLoad, WhenEveryPlaceIsSignedInANewCallerIsTurnedAway) {
  auto o = options();
  o.limits.connections = 2;
  start(std::move(o));
  auto phone = paired_phone(port(), engine);
  auto mac = local();
  mac->recv();
  EXPECT_ANY_THROW(WsClient(port(), remote_headers()).recv());
  EXPECT_TRUE(served(*phone, 1));
  EXPECT_TRUE(served(*mac, 2));
}

TEST_F(BridgeLoad, RemoteCallersThatDoNotSignInInTimeAreClosed) {
  auto o = options();
  o.timing.sign_in = 300ms;
  o.passcode = Secret("open sesame");
  start(std::move(o));
  // A caller that signs in before its deadline stays. On a busy machine an attempt may come too
  // late and be closed: another one is made, a few times at most. Anything else, a denial
  // included, fails at once.
  std::unique_ptr<WsClient> signs_in;
  bool in = false;
  for (int attempt = 0; attempt < 20 && !in; ++attempt) {
    try {
      signs_in = remote();
      signs_in->recv();
      signs_in->send(Json{{"auth", "open sesame"}});
      const Json answer = signs_in->recv();
      ASSERT_EQ(answer["auth"], "ok") << answer;
      in = true;
    } catch (const std::exception& e) {
      if (!connection_ended(e)) throw;
    }
  }
  ASSERT_TRUE(in) << "every attempt came too late";
  auto mac = local();
  mac->recv();
  // Staying connected keeps no one in: only signing in does. (Its prompt may come first.)
  auto silent = remote();
  EXPECT_TRUE(silent->ends_within(1));
  EXPECT_TRUE(served(*signs_in, 1));
  EXPECT_TRUE(served(*mac, 2));
}

TEST_F(BridgeLoad, RequestsPastTheCapInFlightAreRefusedAtOnce) {
  auto o = options();
  o.limits.in_flight = 2;
  start(std::move(o));
  auto mac = local();
  mac->recv();
  {
    // With the database held, the first two requests wait for it.
    auto db = engine.db();
    for (int id = 1; id <= 3; ++id) mac->send(Json{{"id", id}, {"req", {{"op", "devices"}}}});
    EXPECT_EQ(mac->recv_reply(), (Json{{"err", "too many requests at once; try again"}, {"id", 3}}));
  }
  std::set<int> answered;
  for (int i = 0; i < 2; ++i) {
    Json a = mac->recv_reply();
    EXPECT_EQ(a["ok"], Json::array()) << a;
    answered.insert(a["id"].get<int>());
  }
  EXPECT_EQ(answered, (std::set<int>{1, 2}));
  // Once they are answered, there is room again.
  EXPECT_EQ(mac->call(4, Json{{"op", "devices"}})["ok"], Json::array());
}

TEST_F(BridgeLoad, CallerThatStopsReadingIsCutOffWhileOthersAreServed) {
  auto o = options();
  o.limits.queued_bytes = 64u << 10;
  start(std::move(o));
  auto other = local();
  other->recv();
  auto greedy = local();
  greedy->recv();
  // The greedy caller asks and never reads: its answers pile up until the bridge drops it, which
  // its own sends then notice. Bounded: it is cut off long before the last.
  bool cut_off = false;
  const std::string request = Json{{"id", 1}, {"req", {{"op", "snapshot"}}}}.dump();
  for (int i = 0; i < 400000 && !cut_off; ++i) {
    try {
      greedy->send_text(request);
    } catch (const std::exception&) {
      cut_off = true;
    }
  }
  EXPECT_TRUE(cut_off);
  EXPECT_TRUE(served(*other, 1));
}

TEST_F(BridgeLoad, WorkThatCannotStartIsAnsweredAndTheConnectionClosed) {
  std::atomic<bool> failing = false;
  auto o = options();
  o.passcode = Secret("open sesame");
  o.before_work = [&] {
    if (failing) throw Error("out of threads");
  };
  start(std::move(o));
  auto mac = local();
  mac->recv();
  auto phone = std::make_unique<WsClient>(port(), remote_headers());
  phone->recv();
  auto bystander = local();
  bystander->recv();
  failing = true;

  // (Not the devices: a caller on this computer gets those without a worker when the store is free.)
  EXPECT_EQ(mac->call(1, {{"op", "whoami"}}), (Json{{"err", "couldn't start this request: out of threads"}, {"id", 1}}));
  EXPECT_TRUE(mac->ended());

  phone->send(Json{{"auth", "open sesame"}});
  EXPECT_EQ(phone->recv(), (Json{{"auth", "denied"}, {"reason", "couldn't start this request: out of threads"}}));
  EXPECT_TRUE(phone->ended());

  const std::string widget =
      raw_http(port(), "GET /widget.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(http_status(widget), 503);
  EXPECT_EQ(http_body(widget), "couldn't start this request: out of threads");

  failing = false;
  EXPECT_EQ(bystander->call(2, {{"op", "devices"}})["ok"], Json::array());
}

TEST_F(BridgeLoad, RevokingAPhoneClosesItsConnections) {
  start();
  std::int64_t lost_id = 0;
  auto lost = paired_phone(port(), engine, nullptr, &lost_id);
  auto kept = paired_phone(port(), engine);
  auto mac = local();
  mac->recv();
  EXPECT_EQ(mac->call(1, {{"op", "revoke_device"}, {"device_id", lost_id}})["ok"], Json::object());
  EXPECT_TRUE(lost->ends_within(10));  // after the event of the change, at most
  EXPECT_TRUE(served(*kept, 2));
  EXPECT_TRUE(served(*mac, 3));
}

TEST_F(BridgeLoad, APhoneWhosePairingCannotBeReadIsCutOff) {
  start();
  auto phone = paired_phone(port(), engine);
  auto mac = local();
  mac->recv();
  engine.db()->run("ALTER TABLE devices RENAME TO devices_away");
  engine.emit(ev::Devices{});
  EXPECT_TRUE(phone->ends_within(1000));  // events that were on their way come first
  EXPECT_TRUE(served(*mac, 1));
}

TEST_F(BridgeLoad, StopEndsInTimeWithRequestsStuckAndCallersFlooding) {
  auto o = options();
  o.timing.stop_grace = 200ms;
  o.limits.workers = 2;
  start(std::move(o));
  std::vector<std::unique_ptr<WsClient>> callers;
  for (int i = 0; i < 10; ++i) {
    callers.push_back(local());
    callers.back()->recv();
  }
  auto db = engine.db();  // every request that reaches the database waits for it
  for (auto& c : callers)
    for (int id = 0; id < 100; ++id) c->send(Json{{"id", id}, {"req", {{"op", "devices"}}}});
  server->stop();
  for (auto& c : callers) EXPECT_TRUE(c->ends_within(100));
}

TEST_F(BridgeLoad, ACallerHeldUpOnItsNetworkThreadHoldsUpNoOneOnAnother) {
  std::mutex mu;
  std::condition_variable changed;
  bool holding = false;
  bool released = false;
  bool released_in_time = false;
  int calls = 0;
  auto o = options();
  o.limits.io_threads = 2;  // connections take them in turn: the two callers below get one each
  // The first request's hand-off holds its network thread until the other caller has its answer,
  // or gives up after a while (as it must on a bridge with one network thread).
  o.before_work = [&] {
    std::unique_lock lock(mu);
    if (++calls != 1) return;
    holding = true;
    changed.notify_all();
    released_in_time = changed.wait_for(lock, kPatience, [&] { return released; });
  };
  start(std::move(o));
  auto held = local();
  held->recv();
  auto other = local();
  other->recv();
  // (A request handed to a worker: a caller on this computer gets the devices without one.)
  held->send(Json{{"id", 1}, {"req", {{"op", "whoami"}}}});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return holding; }));
  }
  EXPECT_TRUE(served(*other, 2));
  {
    std::lock_guard lock(mu);
    released = true;
  }
  changed.notify_all();
  EXPECT_EQ(held->recv_reply()["ok"], (Json{{"device", nullptr}, {"local", true}}));
  std::lock_guard lock(mu);
  EXPECT_TRUE(released_in_time);
}

TEST_F(BridgeLoad, ManyConnectionsClosingAtOnceWithWorkInFlight) {
  start();
  std::atomic<bool> done = false;
  // Events keep flowing to every connection while they come and go.
  std::thread events([&] {
    for (int i = 0; i < 20000 && !done; ++i) engine.emit(ev::Devices{});
  });
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<WsClient>> callers;
    for (int i = 0; i < 40; ++i) {
      callers.push_back(local());
      callers.back()->recv();
    }
    std::vector<std::unique_ptr<WsClient>> phones;
    for (int i = 0; i < 10; ++i) phones.push_back(paired_phone(port(), engine));
    for (auto& c : callers)
      for (int id = 0; id < 20; ++id) c->send(Json{{"id", id}, {"req", {{"op", id % 2 ? "snapshot" : "devices"}}}});
    for (auto& p : phones)
      for (int id = 0; id < 20; ++id) p->send(Json{{"id", id}, {"req", {{"op", "whoami"}}}});
    // All of them leave together, their requests and events still on the way.
    callers.clear();
    phones.clear();
  }
  done = true;
  events.join();
  auto after = local();
  after->recv();
  EXPECT_TRUE(served(*after, 1));
}

}  // namespace
}  // namespace tolvet
