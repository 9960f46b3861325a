// A phone that is removed is cut off however the removal and its sign-in interleave, and a phone
// that unpairs itself gets its answer and is gone. Every server here is a real one on 127.0.0.1
// and a free port; the interleavings are made by holding the store and the network thread.
#include "bridge/server.hpp"

#include "bridge_fixture.hpp"
#include "patience.hpp"
#include "phone/pairing.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tolvet {
namespace {

using namespace testing;
using namespace std::chrono_literals;

using Revocation = BridgeTest;

bool served_locally(WsClient& ws) { return ws.call("w", {{"op", "whoami"}})["ok"]["local"] == true; }

// Reads what comes until the connection ends: "ended", or what came instead (a denial, or a
// frame after the sign-in's answer, or nothing for the tests' patience).
std::string ends_without_denial(WsClient& ws) {
  for (bool answered = false;;) {
    std::string text;
    try {
      text = ws.recv_text();
    } catch (const boost::system::system_error& e) {
      const auto ec = e.code();
      return ec == boost::beast::websocket::error::closed || ec == boost::asio::error::eof ||
                     ec == boost::asio::error::connection_reset
                 ? "ended"
                 : "no end: " + ec.message();
    }
    if (answered || Json::parse(text).value("auth", "") != "ok") return text;
    answered = true;
  }
}

// Waits, at most the tests' patience, for `ready` under `mu`.
template <class F>
bool wait_until(std::mutex& mu, std::condition_variable& cv, F ready) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, kPatience, ready);
}

TEST_F(Revocation, APhoneRemovedWhileItsSignInIsAnsweredIsCutOff) {
  enum class Way { token, code };
  struct Case {
    const char* what;
    Way way;
    // Where the removal comes: on the worker right after the sign-in was judged, or from outside
    // while the network thread, which is to answer the sign-in, is held.
    bool network_held;
  };
  const Case cases[] = {
      {"token, removed right after the check", Way::token, false},
      {"token, removed while the answer waits for the network thread", Way::token, true},
      {"pairing code, removed right after the check", Way::code, false},
      {"pairing code, removed while the answer waits for the network thread", Way::code, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mu;
    std::condition_variable changed;
    int handed = 0;  // pieces of work handed to the workers since `armed`
    bool armed = false, judged = false, holding = false, released = false;
    auto o = options();
    o.limits.io_threads = 1;  // every connection on one network thread, so one caller can hold it
    o.after_sign_in = [&] {
      {
        std::lock_guard lock(mu);
        if (!armed) return;  // an earlier pairing
      }
      if (!c.network_held) revoke_every_phone(engine);
      std::lock_guard lock(mu);
      judged = true;
      changed.notify_all();
    };
    // The second piece of work (the holder's request) holds the network thread until released.
    o.before_work = [&] {
      std::unique_lock lock(mu);
      ++handed;
      changed.notify_all();
      if (handed != 2 || !c.network_held) return;
      holding = true;
      changed.notify_all();
      changed.wait_for(lock, kPatience, [&] { return released; });
    };
    start(std::move(o));

    std::string token;
    if (c.way == Way::token) paired_phone(port(), engine, &token);
    auto holder = local();
    holder->recv();
    auto phone = remote();
    phone->recv();
    {
      std::lock_guard lock(mu);
      handed = 0;
      armed = true;
    }
    {
      // The store is held while the sign-in is checked.
      auto store = engine.db();
      if (c.way == Way::token)
        phone->send(Json{{"auth", {{"token", token}}}});
      else
        phone->send(Json{{"auth", {{"pair", phone::start_pairing(*store, true).code}}}});
      ASSERT_TRUE(wait_until(mu, changed, [&] { return handed == 1; }));
      if (c.network_held) {
        holder->send(Json{{"id", 1}, {"req", {{"op", "devices"}}}});
        ASSERT_TRUE(wait_until(mu, changed, [&] { return holding; }));
      }
    }
    ASSERT_TRUE(wait_until(mu, changed, [&] { return judged; }));
    if (c.network_held) {
      revoke_every_phone(engine);
      std::lock_guard lock(mu);
      released = true;
      changed.notify_all();
    }
    // The sign-in was accepted before the removal (its answer may get out first); the connection
    // then ends, without a denial.
    EXPECT_EQ(ends_without_denial(*phone), "ended");
    EXPECT_TRUE(engine.db()->devices().empty());
    if (c.network_held) {
      EXPECT_EQ(holder->recv_reply()["id"], 1);
    }
    EXPECT_EQ(holder->call(2, {{"op", "whoami"}})["ok"]["local"], true);
    server->stop();
    server.reset();
  }
}

TEST_F(Revocation, APhoneThatUnpairsItselfIsAnsweredAndItsConnectionsEnd) {
  start();
  std::string token;
  auto phone = paired_phone(port(), engine, &token);
  auto other = remote();
  other->recv();
  other->send(Json{{"auth", {{"token", token}}}});
  ASSERT_EQ(other->recv()["auth"], "ok");
  auto mac = local();
  mac->recv();

  // A request right behind it is not answered: the connection ends after the answer.
  phone->send(Json{{"id", 1}, {"req", {{"op", "unpair_self"}}}});
  phone->send(Json{{"id", 2}, {"req", {{"op", "whoami"}}}});
  EXPECT_EQ(phone->recv_reply(), (Json{{"id", 1}, {"ok", Json::object()}}));
  // The change of the devices may reach it before its pairing is read again; nothing else does.
  EXPECT_TRUE(phone->ends_after_events());
  // Its other connection goes with the pairing.
  EXPECT_TRUE(other->ends_within(3));
  EXPECT_TRUE(engine.db()->devices().empty());
  EXPECT_EQ(mac->call(3, {{"op", "devices"}})["ok"], Json::array());

  // Signing in again with the token is denied.
  auto again = remote();
  again->recv();
  again->send(Json{{"auth", {{"token", token}}}});
  EXPECT_EQ(again->recv()["reason"], "this phone isn't paired any more");
}

TEST_F(Revocation, APhoneThatUnpairsItselfWhileTheComputerRemovesItIsStillAnswered) {
  // The computer's removal comes first and its event is seen while the phone's own request waits
  // for the store: the answer still goes out before the connection ends.
  std::mutex mu;
  std::condition_variable changed;
  int handed = 0;
  auto o = options();
  o.before_work = [&] {
    std::lock_guard lock(mu);
    ++handed;
    changed.notify_all();
  };
  start(std::move(o));
  std::int64_t id = 0;
  auto phone = paired_phone(port(), engine, nullptr, &id);
  auto mac = local();
  mac->recv();
  {
    auto store = engine.db();
    int before;
    {
      std::lock_guard lock(mu);
      before = handed;
    }
    phone->send(Json{{"id", 1}, {"req", {{"op", "unpair_self"}}}});
    ASSERT_TRUE(wait_until(mu, changed, [&] { return handed > before; }));
    store->device_revoke(id);
  }
  engine.emit(ev::Devices{});
  EXPECT_EQ(phone->recv_reply(), (Json{{"id", 1}, {"ok", Json::object()}}));
  // The change of the devices may reach it before its pairing is read again; nothing else does.
  EXPECT_TRUE(phone->ends_after_events());
  EXPECT_TRUE(served_locally(*mac));
}

}  // namespace
}  // namespace tolvet
