/*
 * Checks that the kept JSON text of the store's devices is reused while it still holds and read
 * anew once it may not. Each test changes the devices or the clock, calls the fixture's read(),
 * which compares the kept text with one built fresh from the store, and then uses kept.reads() to
 * tell a reused text from a new reading. Time stands still unless a test moves now_.
 */
#include "bridge/devices_text.hpp"

#include "base/json.hpp"
#include "store/db.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tolvet::bridge {
namespace {

using namespace std::chrono_literals;
using testing::at_time;

class BridgeDevicesText : public testing::StoreTest {
 protected:
  BridgeDevicesText() : clock_([this] { return now_; }) {}

  // The kept text, checked against the store's devices as they are now.
  std::string read() {
    const std::string text = *kept.read(db);
    EXPECT_EQ(text, json::dump(Json(db.devices())));
    return text;
  }

  // Declared ahead of clock_, whose callback reads it at each call, so it is set before that
  // callback exists and outlives it.
  clock::Time now_ = at_time("2026-03-01T12:00:00Z");
  clock::Override clock_;
  DevicesText kept;
};

TEST_F(BridgeDevicesText, AskedAgainWithNothingWrittenReadsTheStoreOnce) {
  const std::string none = read();
  EXPECT_EQ(none, "[]");
  EXPECT_EQ(read(), none);
  const Device a = db.device_add("Ada", "hash-a", false);
  EXPECT_EQ(read(), json::dump(Json(std::vector<Device>{a})));
  EXPECT_EQ(read(), json::dump(Json(std::vector<Device>{a})));
  // Four calls, two readings: one for the empty list, one after Ada was added.
  EXPECT_EQ(kept.reads(), 2u);
}

// Every way the devices change through the store is seen on the next call.
TEST_F(BridgeDevicesText, EachWriteToTheDevicesIsSeenOnTheNextCall) {
  const Device a = db.device_add("Ada", "hash-a", false);
  const Device b = db.device_add("Bo", "hash-b", false);
  struct Case {
    const char* what;
    std::function<void()> write;
  };
  // The order counts: push is set before it is cleared, so each write alters the text left by the
  // one before.
  const std::vector<Case> cases = {
      {"seen by its token", [&] { now_ += 60s; db.device_by_token("hash-a"); }},
      {"push set", [&] { db.device_set_push(a.id, PushSubscription{"https://push.example/a", "k", "s"}); }},
      {"push cleared", [&] { db.device_set_push(a.id, std::nullopt); }},
      {"revoked", [&] { db.device_revoke(b.id); }},
      {"added", [&] { db.device_add("Cy", "hash-c", false); }},
  };
  std::string before = read();
  std::uint64_t reads = kept.reads();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.write();
    const std::string after = read();
    EXPECT_NE(after, before);
    EXPECT_EQ(kept.reads(), reads + 1);
    before = after;
    reads = kept.reads();
  }
}

// A write by another connection to the same file is seen too.
TEST_F(BridgeDevicesText, ADeviceAddedByAnotherConnectionIsSeen) {
  const std::string none = read();
  // This write bypasses db, so nothing kept in that object alone could reveal it.
  Db other = Db::open(root() / "tolvet.sqlite");
  const Device a = other.device_add("Ada", "hash-a", false);
  EXPECT_EQ(read(), json::dump(Json(std::vector<Device>{a})));
  EXPECT_EQ(kept.reads(), 2u);
}

TEST_F(BridgeDevicesText, AnOpenPasskeyWindowIsReadEachTimeUntilItCloses) {
  db.device_add("Ada", "hash-a", true);
  const std::string open = read();
  EXPECT_NE(open.find(R"("passkey_setup":true)"), std::string::npos);
  EXPECT_EQ(read(), open);
  // The text was the same both times, yet each call read the store, since an open window can close
  // without a write.
  EXPECT_EQ(kept.reads(), 2u);
  // The window closes with the clock alone: no row is written.
  now_ += 901s;
  const std::string closed = read();
  EXPECT_NE(closed.find(R"("passkey_setup":false)"), std::string::npos);
  EXPECT_EQ(read(), closed);
  // The first call after closing makes the third reading; the next reuses its text.
  EXPECT_EQ(kept.reads(), 3u);
}

}  // namespace
}  // namespace tolvet::bridge
