// What the bridge holds for one connection's requests: every byte of their texts from the first
// read, while they wait and while they run, and their parsed forms, counted against the
// connection's bound. Requests past it are refused by id, before they are held whole, and the
// bridge's own count shows it never passed. Every server here is a real one on 127.0.0.1.
#include "bridge/server.hpp"

#include "bridge_fixture.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tolvet {
namespace {

using namespace testing;
using BridgeMemory = BridgeTest;

constexpr std::size_t kBound = 1u << 20;

// A request for the devices with a member the bridge does not keep, `size` bytes of text in all.
std::string padded_request(int id, std::size_t size) {
  const std::string head = R"({"id":)" + std::to_string(id) + R"(,"pad":")";
  const std::string tail = R"(","req":{"op":"devices"}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(BridgeMemory, RequestsPastTheBoundAreRefusedByIdWhileTheEarlierOnesAreAnswered) {
  constexpr std::size_t kSize = 300u << 10;  // three fit the bound, the fourth does not
  struct Case {
    const char* why;
    int connections;
    bool phones;
  } cases[] = {{"one connection", 1, false}, {"three connections", 3, false}, {"a phone's three connections", 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto o = options();
    o.limits.request_bytes = kBound;
    o.limits.workers = 4;
    o.limits.running = 1;
    start(std::move(o));
    std::vector<std::unique_ptr<WsClient>> callers;
    std::string token;
    for (int i = 0; i < c.connections; ++i) {
      if (c.phones && i == 0) {
        callers.push_back(paired_phone(port(), engine, &token));
      } else if (c.phones) {
        // The same phone again, signed in with its token.
        callers.push_back(again(port(), token));
      } else {
        callers.push_back(local());
        callers.back()->recv();
      }
    }
    {
      // With the store held, the requests let in stay in flight: one runs, two wait their turn.
      auto db = engine.db();
      for (auto& caller : callers) {
        for (int id = 1; id <= 6; ++id) caller->send_text(padded_request(id, kSize));
        // More than the bound on its own: read and dropped as it comes.
        caller->send_text(padded_request(99, 3 * kBound));
      }
      for (auto& caller : callers)
        for (int id : {4, 5, 6, 99}) EXPECT_EQ(caller->recv_reply(), (Json{{"err", kTooMany}, {"id", id}}));
    }
    for (auto& caller : callers) {
      std::set<int> answered;
      for (int i = 0; i < 3; ++i) {
        Json a = caller->recv_reply();
        EXPECT_TRUE(a["ok"].is_array()) << a;
        answered.insert(a["id"].get<int>());
      }
      EXPECT_EQ(answered, (std::set<int>{1, 2, 3}));
    }
    const bridge::HeldFigures held = server->held();
    EXPECT_LE(held.peak_connection, kBound);
    EXPECT_GE(held.peak_connection, 3 * kSize);  // the three in flight were counted whole
    EXPECT_GE(held.peak, c.connections * 3 * kSize);
    EXPECT_LE(held.peak, c.connections * kBound);
    EXPECT_EQ(held.now, 0u);
    server->stop();
    server.reset();
  }
}

TEST_F(BridgeMemory, AParsedFormPastTheBoundIsRefusedByItsId) {
  std::string objects;
  for (int i = 0; i < 40000; ++i) objects += i ? ",{}" : "{}";
  struct Case {
    const char* why;
    Json req;
    bool answered;
  } cases[] = {
      // 120 KB of text, millions of bytes once parsed.
      {"empty objects", Json{{"op", "devices"}, {"pad", Json::parse("[" + objects + "]")}}, false},
      // Its text and its parsed form are held together while it is parsed.
      {"a long string", Json{{"op", "devices"}, {"note", std::string(600u << 10, 'n')}}, false},
      {"a string that fits", Json{{"op", "devices"}, {"note", std::string(400u << 10, 'n')}}, true},
  };
  auto o = options();
  o.limits.request_bytes = kBound;
  start(std::move(o));
  auto mac = local();
  mac->recv();
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Json a = mac->call(++id, c.req);
    if (c.answered)
      EXPECT_EQ(a, (Json{{"id", id}, {"ok", Json::array()}}));
    else
      EXPECT_EQ(a, (Json{{"err", kTooMany}, {"id", id}}));
    // Nothing stays held: the next request is served.
    EXPECT_EQ(mac->call(100 + id, {{"op", "devices"}})["ok"], Json::array());
  }
  EXPECT_LE(server->held().peak_connection, kBound);
  EXPECT_GE(server->held().peak_connection, 800u << 10);
  EXPECT_EQ(server->held().now, 0u);
}

}  // namespace
}  // namespace tolvet
