// Each caller's share of the bridge's workers: a phone, however many connections it opens and
// whatever it sends, holds at most its part of the quick workers, the slow workers and the slow
// queue, and every remote caller together at most theirs, so the computer's own requests are
// answered while the phones' requests are held; a connection that closes takes its waiting slow
// requests out of the queue at once. A phone's search reads on a connection of its own, so while it
// is under way the store stays free for everyone else. Every server here is a real one on 127.0.0.1
// and a free port, with a small pool of workers.
#include "bridge/server.hpp"
#include "engine/local_first.hpp"

#include "bridge_fixture.hpp"
#include "give_up.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvet {
namespace {

using namespace testing;
using namespace std::chrono_literals;


// Holds each request whose id is a text beginning with "hold" on the worker that is to answer it,
// until opened; counts those held.
class Holds {
 public:
  void hold(const Json& message) {
    auto id = message.find("id");
    if (id == message.end() || !id->is_string() || !id->get_ref<const std::string&>().starts_with("hold")) return;
    wait_until_open();
  }
  // Holds the calling thread, counted, until opened.
  void wait_until_open() {
    std::unique_lock lock(mu_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --held_;
  }
  bool wait_held(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, tolvet::testing::kPatience, [&] { return held_ >= n; });
  }
  int held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
};

// The phones' searches look for this; the computer's for something else.
constexpr const char* kPhoneQuery = "hay bales";

// Holds a phone's search in the store: each statement of a search for `kPhoneQuery`, on whichever
// connection it reads, waits on `searching` (when set) as it begins, in the middle of the request's
// work.
std::atomic<Holds*> searching{nullptr};

int hold_searches(unsigned, void*, void* statement, void*) {
  Holds* holds = searching.load();
  if (!holds) return 0;
  auto* stmt = static_cast<sqlite3_stmt*>(statement);
  char* sql = sqlite3_expanded_sql(stmt);
  const bool phones = sql && std::string_view(sql).find("contains_text(") != std::string_view::npos &&
                      std::string_view(sql).find(std::string("'") + kPhoneQuery + "'") != std::string_view::npos;
  sqlite3_free(sql);
  if (phones) holds->wait_until_open();
  return 0;
}

int watch_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &hold_searches, nullptr);
  return SQLITE_OK;
}

class BridgeShares : public BridgeTest {
 protected:
  // Every connection opened from now on, until the test ends, can hold a search.
  BridgeShares() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&watch_connection)); }
  // Opened before the bridge stops, so no worker is left held.
  ~BridgeShares() override {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&watch_connection));
    searching = nullptr;
    holds->open();
  }

  // Six quick workers, four requests of a connection in flight; three slow workers with six
  // places in their queue. A phone runs two quick and one slow request at once and holds three
  // places of the slow queue; every remote caller together three, two and four.
  bridge::Options small_pool() const {
    auto o = options();
    o.limits.workers = 6;
    o.limits.running = 4;
    o.limits.in_flight = 4;
    o.limits.slow_workers = 3;
    o.limits.slow_waiting = 6;
    o.limits.phone_share = {.workers = 2, .slow_workers = 1, .slow_places = 3};
    o.limits.remote_share = {.workers = 3, .slow_workers = 2, .slow_places = 4};
    o.before_answer = [h = holds](const Json& message) { h->hold(message); };
    return o;
  }

  std::shared_ptr<Holds> holds = std::make_shared<Holds>();
};

// A paired phone with `connections` connections.
struct Phone {
  std::int64_t id = 0;
  std::vector<std::unique_ptr<WsClient>> ws;
};
Phone phone_with(std::uint16_t port, Tolvet& engine, int connections) {
  Phone p;
  std::string token;
  p.ws.push_back(paired_phone(port, engine, &token, &p.id));
  while (static_cast<int>(p.ws.size()) < connections) p.ws.push_back(again(port, token));
  return p;
}

Json held_devices(const std::string& id) { return Json{{"id", id}, {"req", {{"op", "devices"}}}}; }
Json held_save(const std::string& id) { return Json{{"id", id}, {"req", {{"op", "save"}, {"name", id}}}}; }
Json search(const std::string& id) { return Json{{"id", id}, {"req", {{"op", "search"}, {"query", kPhoneQuery}}}}; }

TEST_F(BridgeShares, WhilePhonesHoldTheirShareTheComputersOwnRequestsAreAnswered) {
  enum class Fill { quick, search, slow };
  struct Case {
    const char* why;
    int phones;       // each sending on every one of its connections
    int connections;  // per phone
    Fill fill;
    int held;         // of their requests held on the workers at once
    std::size_t phone_workers = 2;
  } cases[] = {
      {"long requests on one connection", 1, 1, Fill::quick, 2},
      {"32 requests held over its eight connections", 1, 8, Fill::quick, 2},
      // Four of its searches at once, of which two read (half the store's four read connections)
      // and two wait for a third.
      {"searches under way in the store on its eight connections", 1, 8, Fill::search, 2, 4},
      {"two phones: every remote caller's part", 2, 1, Fill::quick, 3},
      {"slow requests filling its part of the slow queue", 1, 2, Fill::slow, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    holds = std::make_shared<Holds>();
    searching = c.fill == Fill::search ? holds.get() : nullptr;
    auto o = small_pool();
    o.limits.phone_share.workers = c.phone_workers;
    o.limits.remote_share.workers = std::max<std::size_t>(o.limits.remote_share.workers, c.phone_workers);
    start(std::move(o));
    std::vector<Phone> phones;
    for (int p = 0; p < c.phones; ++p) phones.push_back(phone_with(port(), engine, c.connections));
    for (std::size_t p = 0; p < phones.size(); ++p) {
      for (std::size_t k = 0; k < phones[p].ws.size(); ++k) {
        WsClient& ws = *phones[p].ws[k];
        // (A search is held in the store, not before its work begins.)
        const std::string id = std::string(c.fill == Fill::search ? "search-" : "hold-") + std::to_string(p) + "-" +
                               std::to_string(k) + "-";
        if (c.fill != Fill::slow) {
          // As many as may be in flight, then one more: refused at once.
          const auto request = c.fill == Fill::quick ? held_devices : search;
          for (int n = 0; n < 4; ++n) ws.send(request(id + std::to_string(n)));
          ws.send(request(id + "extra"));
          EXPECT_EQ(ws.recv_reply(), (Json{{"err", kTooMany}, {"id", id + "extra"}}));
        } else if (k == 0) {
          // Four slow requests for three places of the phone's slow queue: one is refused.
          for (int n = 0; n < 4; ++n) ws.send(held_save(id + std::to_string(n)));
          EXPECT_EQ(ws.recv_reply()["err"], kTooMany);
        } else {
          // The phone's part is full: its other connections' slow requests are all refused.
          for (int n = 0; n < 3; ++n) ws.send(held_save(id + std::to_string(n)));
          for (int n = 0; n < 3; ++n) EXPECT_EQ(ws.recv_reply()["err"], kTooMany);
        }
      }
    }
    ASSERT_TRUE(holds->wait_held(c.held));

    auto mac = local();
    mac->recv();
    EXPECT_EQ(mac->call(1, {{"op", "whoami"}})["ok"], (Json{{"device", nullptr}, {"local", true}}));
    EXPECT_TRUE(mac->call(2, {{"op", "save"}, {"name", "meanwhile"}})["ok"].contains("file"));
    // The village, read through the store's own connection, and a search of its own on a read
    // connection.
    EXPECT_TRUE(mac->call(4, {{"op", "snapshot"}})["ok"].contains("agents"));
    EXPECT_TRUE(mac->call(5, {{"op", "search"}, {"query", "bales of hay"}})["ok"].is_array());
    EXPECT_EQ(mac->call(3, {{"op", "revoke_device"}, {"device_id", phones[0].id}})["ok"], Json::object());
    // All of it while the phones' requests are held, no more of them than their share.
    EXPECT_EQ(holds->held(), c.held);
    // The revoked phone is cut off.
    EXPECT_TRUE(phones[0].ws[0]->ends_within(10));

    holds->open();
    searching = nullptr;
    server->stop();
    server.reset();
  }
}

TEST_F(BridgeShares, AClosedConnectionsWaitingSlowRequestsLeaveTheQueueWhenItCloses) {
  for (bool phone : {false, true}) {
    SCOPED_TRACE(phone ? "a phone's part of the slow queue" : "the slow queue of callers on this computer");
    holds = std::make_shared<Holds>();
    auto o = small_pool();
    // One quick worker answers each connection's requests in the order they came; one slow worker,
    // and three places of the slow queue for the phone or two waiting for the computer.
    o.limits.workers = 1;
    o.limits.slow_workers = 1;
    o.limits.slow_waiting = 2;
    o.limits.in_flight = 64;
    o.limits.phone_share = {.workers = 1, .slow_workers = 1, .slow_places = 3};
    o.limits.remote_share = {.workers = 1, .slow_workers = 1, .slow_places = 3};
    start(std::move(o));
    std::string token;
    std::unique_ptr<WsClient> closing, staying;
    if (phone) {
      closing = paired_phone(port(), engine, &token);
    } else {
      closing = local();
      closing->recv();
    }
    closing->send(held_save("hold-1"));
    ASSERT_TRUE(holds->wait_held(1));
    for (const char* id : {"hold-2", "hold-3", "hold-4"}) closing->send(held_save(id));
    EXPECT_EQ(closing->recv_reply(), (Json{{"err", kTooMany}, {"id", "hold-4"}}));
    closing.reset();

    if (phone) {
      staying = again(port(), token);
    } else {
      staying = local();
      staying->recv();
    }
    // While the first request is still held, a slow request of another connection finds a place:
    // its answer does not come before the next request's, as a refusal would.
    GiveUpAfter limit(tolvet::testing::kPatience);
    std::string accepted;
    for (int n = 0; accepted.empty() && !limit.token().stop_requested(); ++n) {
      const std::string probe = "probe-" + std::to_string(n);
      staying->send(Json{{"id", probe}, {"req", {{"op", "save"}, {"name", probe}}}});
      staying->send(Json{{"id", n}, {"req", {{"op", "whoami"}}}});
      Json first = staying->recv_reply();
      if (first["id"] == n) {
        accepted = probe;
      } else {
        EXPECT_EQ(first, (Json{{"err", kTooMany}, {"id", probe}}));
        EXPECT_EQ(staying->recv_reply()["id"], n);
      }
    }
    ASSERT_FALSE(accepted.empty());
    EXPECT_EQ(holds->held(), 1);
    holds->open();
    Json answer = staying->recv_reply();
    EXPECT_EQ(answer["id"], accepted);
    EXPECT_TRUE(answer["ok"].contains("file")) << answer;
    server->stop();
    server.reset();
  }
}

// A phone's message is stored, and holds the store for its write, only once the requests of this
// computer under way are answered: while one is held on its worker, the phone's `say` waits before
// the store, unanswered, and is stored and accepted as soon as the computer's request is answered.
TEST_F(BridgeShares, APhonesMessageWaitsForTheComputersRequestsUnderWayBeforeItIsStored) {
  start(small_pool());
  engine.raise_today(0.0);  // halted: an accepted message stays in paused work
  engine.db()->run("UPDATE agents SET placed=1");
  const auto stored = [&] { return engine.db()->paused_count(); };
  Phone phone = phone_with(port(), engine, 1);
  auto mac = local();
  mac->recv();
  mac->send(Json{{"id", "hold-mac"}, {"req", {{"op", "whoami"}}}});
  ASSERT_TRUE(holds->wait_held(1));

  phone.ws[0]->send(Json{{"id", "say-1"}, {"req", {{"op", "say"}, {"text", "from the phone"}}}});
  auto answer = std::async(std::launch::async, [&] { return phone.ws[0]->recv_reply(); });
  GiveUpAfter limit(tolvet::testing::kPatience);
  while (waiting_for_local_turns(engine) == 0 && answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         !limit.token().stop_requested())
    std::this_thread::yield();
  ASSERT_EQ(waiting_for_local_turns(engine), 1u) << "the phone's message did not wait for the computer's request";
  EXPECT_EQ(stored(), 0);

  holds->open();
  EXPECT_EQ(mac->recv_reply()["id"], "hold-mac");
  const Json said = answer.get();
  EXPECT_EQ(said["id"], "say-1");
  EXPECT_TRUE(said.contains("ok")) << said;
  EXPECT_EQ(stored(), 1);
  EXPECT_EQ(waiting_for_local_turns(engine), 0u);
}

}  // namespace
}  // namespace tolvet
