// The bridge's connection places: one phone holds a few at most, remote callers never take those
// kept for callers on this computer, a caller whose sign-in is being judged does not give way to
// a flood of silent ones, and connections cost no thread of their own. The lobby's own rules are
// tested without sockets; the rest against a real bridge on 127.0.0.1 and a free port.
#include "bridge/lobby.hpp"
#include "bridge/server.hpp"

#include "bridge_fixture.hpp"
#include "patience.hpp"
#include "phone/pairing.hpp"
#include "threads_now.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

namespace tolvet {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using bridge::Lobby;

// ---- The lobby's rules ----

// Records each connection's closes.
struct Closes {
  std::map<int, std::vector<Lobby::Why>> of;
  Lobby::Closer closer(int who) {
    return [this, who](Lobby::Why why) { of[who].push_back(why); };
  }
};

TEST(LobbyRules, AConnectionToldToGiveWayIsTakenBackWhenItSettlesFirst) {
  Lobby lobby({.waiting = 2, .open = 10, .local = 2, .per_caller = 4});
  Closes closes;
  const auto local_soon = lobby.enter(closes.closer(1));
  const auto remote_soon = lobby.enter(closes.closer(2));
  ASSERT_TRUE(lobby.make_room());  // two wait: the oldest gives way
  EXPECT_EQ(closes.of[1], std::vector<Lobby::Why>{Lobby::Why::give_way});
  EXPECT_EQ(lobby.open(), 1u);
  // Its close has not run yet when it turns out to be local, or sends its sign-in: it stays, and
  // counts again.
  lobby.settle_local(local_soon);
  EXPECT_EQ(lobby.open(), 2u);
  ASSERT_TRUE(lobby.make_room());
  const auto third = lobby.enter(closes.closer(3));
  ASSERT_TRUE(lobby.make_room());
  EXPECT_EQ(closes.of[2], std::vector<Lobby::Why>{Lobby::Why::give_way});
  EXPECT_TRUE(lobby.hold(remote_soon));
  EXPECT_EQ(lobby.open(), 3u);
  EXPECT_EQ(lobby.remote(), 1u);
  EXPECT_EQ(lobby.waiting(), 1u);
  // Neither is asked to go again, however many come.
  for (int i = 10; i < 20; ++i) {
    ASSERT_TRUE(lobby.make_room());
    lobby.enter(closes.closer(i));
  }
  EXPECT_EQ(closes.of[1].size(), 1u);
  EXPECT_EQ(closes.of[2].size(), 1u);
  EXPECT_EQ(closes.of[3].size(), 1u);
  EXPECT_EQ(lobby.open(), 4u);  // the two kept and the two newest
  lobby.leave(third);
  EXPECT_EQ(lobby.open(), 4u);  // it had already given way
}

TEST(LobbyRules, RemoteCallersLeaveThePlacesKeptForLocalOnes) {
  Lobby lobby({.waiting = 10, .open = 5, .local = 2, .per_caller = 8});
  Closes closes;
  std::vector<std::uint64_t> remote;
  for (int i = 0; i < 4; ++i) remote.push_back(lobby.enter(closes.closer(i)));
  EXPECT_TRUE(lobby.hold(remote[0]));
  EXPECT_TRUE(lobby.hold(remote[1]));
  EXPECT_TRUE(lobby.hold(remote[2]));
  EXPECT_FALSE(lobby.hold(remote[3]));  // three of five places are all remote callers get
  // A denied caller waits again and its place is free.
  lobby.release(remote[2]);
  EXPECT_EQ(lobby.remote(), 2u);
  EXPECT_TRUE(lobby.hold(remote[3]));
  // Two local callers come: the waiting one gives way to the second, and the places are full.
  const auto mac = lobby.enter(closes.closer(20));
  lobby.settle_local(mac);
  ASSERT_TRUE(lobby.make_room());
  EXPECT_EQ(closes.of[2], std::vector<Lobby::Why>{Lobby::Why::give_way});
  lobby.settle_local(lobby.enter(closes.closer(21)));
  EXPECT_FALSE(lobby.make_room());
  EXPECT_TRUE(closes.of[0].empty());
  EXPECT_TRUE(closes.of[20].empty());
}

TEST(LobbyRules, OnePhoneHoldsAFewConnectionsAndItsOldestGoes) {
  Lobby lobby({.waiting = 10, .open = 100, .local = 2, .per_caller = 2});
  Closes closes;
  auto sign_in = [&](int n, std::int64_t who) {
    const auto id = lobby.enter(closes.closer(n));
    EXPECT_TRUE(lobby.hold(id));
    lobby.signed_in(id, who);
    return id;
  };
  sign_in(1, 7);
  sign_in(2, 7);
  sign_in(3, 8);  // another phone
  sign_in(4, 0);  // the passcode's callers count as one
  sign_in(5, 0);
  EXPECT_EQ(lobby.remote(), 5u);
  EXPECT_TRUE(closes.of[1].empty());
  sign_in(6, 7);
  EXPECT_EQ(closes.of[1], std::vector<Lobby::Why>{Lobby::Why::must_go});
  sign_in(7, 0);
  EXPECT_EQ(closes.of[4], std::vector<Lobby::Why>{Lobby::Why::must_go});
  EXPECT_EQ(lobby.remote(), 5u);
  for (int n : {2, 3, 5, 6, 7}) EXPECT_TRUE(closes.of[n].empty()) << n;

  lobby.close_all();
  for (int n : {2, 3, 5, 6, 7}) EXPECT_EQ(closes.of[n], std::vector<Lobby::Why>{Lobby::Why::must_go}) << n;
  lobby.enter(closes.closer(9));
  EXPECT_EQ(closes.of[9], std::vector<Lobby::Why>{Lobby::Why::must_go});
}

// ---- Against a real bridge ----

using Places = BridgeTest;

// Signs a new remote connection in with `auth`; none when the bridge ends it instead.
std::unique_ptr<WsClient> signed_in(std::uint16_t port, const Json& auth, Json* accepted = nullptr) {
  auto ws = std::make_unique<WsClient>(port, remote_headers());
  ws->recv();
  ws->send(Json{{"auth", auth}});
  try {
    Json answer = ws->recv();
    if (answer["auth"] != "ok") return nullptr;
    if (accepted) *accepted = answer;
  } catch (const std::exception&) {
    return nullptr;
  }
  return ws;
}

bool widget_served(std::uint16_t port) {
  return http_status(raw_http(port, "GET /widget.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) ==
         200;
}

TEST_F(Places, APhonesOldestConnectionGivesWayToItsNewest) {
  auto o = options();
  o.limits.per_device = 2;
  o.passcode = Secret("open sesame");
  start(std::move(o));
  Json accepted;
  auto first = signed_in(port(), {{"pair", new_code(engine)}}, &accepted);
  ASSERT_TRUE(first);
  const Json token = {{"token", accepted["token"]}};
  auto second = signed_in(port(), token);
  auto other_phone = signed_in(port(), {{"pair", new_code(engine)}});
  auto by_passcode = signed_in(port(), "open sesame");
  ASSERT_TRUE(second && other_phone && by_passcode);
  auto third = signed_in(port(), token);
  ASSERT_TRUE(third);
  EXPECT_TRUE(first->ends_within(10));  // after the events that came before
  EXPECT_TRUE(served(*second, 1));
  EXPECT_TRUE(served(*third, 2));
  EXPECT_TRUE(served(*other_phone, 3));
  // Passcode callers share one identity.
  auto by_passcode_2 = signed_in(port(), "open sesame");
  auto by_passcode_3 = signed_in(port(), "open sesame");
  ASSERT_TRUE(by_passcode_2 && by_passcode_3);
  EXPECT_TRUE(by_passcode->ends_within(10));
  EXPECT_TRUE(served(*by_passcode_3, 4));
  auto mac = local();
  mac->recv();
  EXPECT_TRUE(served(*mac, 5));
}

TEST_F(Places, RemoteCallersNeverTakeThePlacesOfLocalOnes) {
  auto o = options();
  o.limits.connections = 8;
  o.limits.local_places = 3;  // five places for remote callers
  start(std::move(o));
  Json accepted;
  std::vector<std::unique_ptr<WsClient>> phone;
  phone.push_back(signed_in(port(), {{"pair", new_code(engine)}}, &accepted));
  ASSERT_TRUE(phone.back());
  const Json token = {{"token", accepted["token"]}};
  // One phone opens connection after connection: five are signed in, the rest turned away.
  int turned_away = 0;
  for (int i = 0; i < 7; ++i) {
    if (auto ws = signed_in(port(), token))
      phone.push_back(std::move(ws));
    else
      ++turned_away;
  }
  EXPECT_EQ(phone.size(), 5u);
  EXPECT_EQ(turned_away, 3);
  // Callers that never sign in fill the rest, and give way to the computer's own page and widget.
  std::vector<std::unique_ptr<WsClient>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<WsClient>(port(), remote_headers()));
    silent.back()->recv();
  }
  auto page = local();
  page->recv();
  auto second_page = local();
  second_page->recv();
  EXPECT_TRUE(widget_served(port()));
  for (auto& ws : silent) EXPECT_TRUE(ws->ended());
  EXPECT_TRUE(served(*page, 1));
  EXPECT_TRUE(served(*second_page, 2));
  for (auto& ws : phone) EXPECT_TRUE(served(*ws, 3));
}

TEST_F(Places, ACallerWhoseSignInIsJudgedDoesNotGiveWayToAFlood) {
  std::mutex mu;
  std::condition_variable changed;
  int handed = 0;
  auto o = options();
  o.limits.waiting = 2;
  o.before_work = [&] {
    std::lock_guard lock(mu);
    ++handed;
    changed.notify_all();
  };
  start(std::move(o));
  Json accepted;
  ASSERT_TRUE(signed_in(port(), {{"pair", new_code(engine)}}, &accepted));
  auto phone = std::make_unique<WsClient>(port(), remote_headers());
  phone->recv();
  std::vector<std::unique_ptr<WsClient>> flood;
  {
    auto store = engine.db();  // its sign-in waits for the store while the flood comes
    int before;
    {
      std::lock_guard lock(mu);
      before = handed;
    }
    phone->send(Json{{"auth", {{"token", accepted["token"]}}}});
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return handed > before; }));
    }
    for (int i = 0; i < 10; ++i) {
      flood.push_back(std::make_unique<WsClient>(port(), remote_headers()));
      flood.back()->recv();
    }
  }
  EXPECT_EQ(phone->recv()["auth"], "ok");
  EXPECT_TRUE(served(*phone, 1));
  // The flood's oldest gave way to its newest.
  EXPECT_TRUE(flood.front()->ended());
}

TEST_F(Places, ConnectionsCostNoThreadOfTheirOwn) {
  start();
  auto first = local();
  first->recv();
  ASSERT_TRUE(served(*first, 0));
  Json accepted;
  auto phone = signed_in(port(), {{"pair", new_code(engine)}}, &accepted);
  ASSERT_TRUE(phone);
  const std::size_t before = threads_now();
  std::vector<std::unique_ptr<WsClient>> callers;
  for (int i = 0; i < 7; ++i) {  // the phone's eight
    callers.push_back(signed_in(port(), {{"token", accepted["token"]}}));
    ASSERT_TRUE(callers.back());
  }
  for (int i = 0; i < 64; ++i) {
    callers.push_back(local());
    callers.back()->recv();
  }
  const std::size_t after = threads_now();
  EXPECT_LT(after, before + 4) << before << " threads before, " << after << " after";
  // Every one of them hears the engine's events, the newest too: it listens before it is welcomed.
  engine.emit(ev::Agents{});
  for (auto& ws : callers) EXPECT_EQ(ws->recv_event("agents")["type"], "agents");
  EXPECT_EQ(phone->recv_event("agents")["type"], "agents");
}

}  // namespace
}  // namespace tolvet
