// The requests of a caller on this computer whose answer is ready without waiting (the devices,
// the kept snapshot) are answered on the network thread that read them, with no worker; whatever
// would wait (the store held by someone else, a snapshot to be taken) still goes to the workers, and
// the network thread goes on serving the other connections meanwhile.
#include "bridge/server.hpp"

#include "base/clock.hpp"
#include "base/error.hpp"
#include "bridge_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>

namespace tolvet {
namespace {

using namespace testing;
using namespace std::chrono_literals;

using BridgeQuick = BridgeTest;

const Json kDevices{{"op", "devices"}};
const Json kSnapshot{{"op", "snapshot"}};

TEST_F(BridgeQuick, ReadyAnswersOfThisComputerNeedNoWorkerAndAreTheWorkersOwn) {
  // A clock that stands still, so the snapshot kept stays good from call to call.
  clock::Override still(clock::now());
  std::atomic<int> handed = 0;
  std::atomic<bool> failing = false;
  auto o = options();
  o.before_work = [&] {
    ++handed;
    if (failing) throw Error("out of threads");
  };
  start(std::move(o));
  auto mac = local();
  mac->recv();

  // Taken on a worker until it is kept (a snapshot's first taking may write to the store).
  Json snapshot;
  for (int id = 1; id <= 3; ++id) snapshot = mac->call(id, kSnapshot);
  ASSERT_TRUE(snapshot["ok"].contains("agents")) << snapshot;

  // No work can be handed to a worker now: the answers ready at once still come, the same as ever.
  failing = true;
  const int before = handed.load();
  for (int id = 10; id < 15; ++id) EXPECT_EQ(mac->call(id, kDevices), (Json{{"id", id}, {"ok", Json::array()}}));
  EXPECT_EQ(mac->call(20, kSnapshot), (Json{{"id", 20}, {"ok", snapshot["ok"]}}));
  EXPECT_EQ(handed.load(), before);

  // A paired device is in the answer as a worker reads it.
  {
    auto db = engine.db();
    const auto p = phone::start_pairing(*db, false);
    phone::redeem(*db, p.code, "Pocket");
  }
  const Json devices = mac->call(30, kDevices);
  ASSERT_EQ(devices["ok"].size(), 1u) << devices;
  EXPECT_EQ(devices["ok"], Json(engine.db()->devices()));
  // The store changed: the snapshot is taken again, on a worker, which cannot start.
  EXPECT_EQ(mac->call(31, kSnapshot), (Json{{"err", "couldn't start this request: out of threads"}, {"id", 31}}));
  EXPECT_TRUE(mac->ended());

  // Other operations always go to the workers.
  auto other = local();
  other->recv();
  EXPECT_EQ(other->call(1, {{"op", "whoami"}}), (Json{{"err", "couldn't start this request: out of threads"}, {"id", 1}}));
  EXPECT_TRUE(other->ended());
}

TEST_F(BridgeQuick, WhileTheStoreIsHeldAReadyRequestWaitsOnAWorkerAndTheNetworkThreadServesOthers) {
  clock::Override still(clock::now());
  auto o = options();
  o.limits.io_threads = 1;  // every connection on the one network thread
  start(std::move(o));
  auto mac = local();
  mac->recv();
  auto other = local();
  other->recv();
  for (int id = 1; id <= 3; ++id) ASSERT_TRUE(mac->call(id, kSnapshot)["ok"].contains("agents"));

  for (const Json& req : {kDevices, kSnapshot}) {
    SCOPED_TRACE(req.dump());
    {
      auto db = engine.db();
      mac->send(Json{{"id", 7}, {"req", req}});
      // The waiting request holds no network thread: the other connection is answered meanwhile.
      EXPECT_EQ(other->call(8, {{"op", "whoami"}})["ok"], (Json{{"device", nullptr}, {"local", true}}));
    }
    const Json answer = mac->recv_reply();
    EXPECT_EQ(answer["id"], 7) << answer;
    EXPECT_TRUE(answer.contains("ok")) << answer;
  }
}

TEST_F(BridgeQuick, PhonesRequestsGoToTheirShareOfTheWorkers) {
  std::atomic<bool> failing = false;
  auto o = options();
  o.before_work = [&] {
    if (failing) throw Error("out of threads");
  };
  start(std::move(o));
  auto phone = paired_phone(port(), engine);
  ASSERT_EQ(phone->call(1, kDevices)["ok"].size(), 1u);
  failing = true;
  EXPECT_EQ(phone->call(2, kDevices), (Json{{"err", "couldn't start this request: out of threads"}, {"id", 2}}));
}

}  // namespace
}  // namespace tolvet
