/*
 * Exercises the store's calls for devices, push subscriptions, pairing codes and passkeys under a
 * clock that moves by hand. The fixture hands the clock override a function that reads now_, so
 * adding to now_ shifts the time the store sees, and the time limits can be tested to the exact
 * second. Many checks go past the calls and read the table columns by SQL, because a revoked
 * device or a used code leaves a row behind that the calls themselves no longer report.
 */
#include "store/db.hpp"
#include "store/row.hpp"
#include "store/time.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tolvet {
namespace {

using namespace std::chrono_literals;
using testing::at_time;

class DevicesStore : public testing::StoreTest {
 protected:
  // The clock stands still at a known second; tests move it with `later`.
  DevicesStore() : clock_([this] { return now_; }) {}
  void later(std::chrono::seconds s) { now_ += s; }
  // Whole seconds since the epoch, the same form in which the tests pass pairing-code expiry and
  // read passkey_setup_until.
  std::int64_t unix() const { return std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count(); }

  // Declared before clock_, so it is initialised before the override whose function reads it and
  // destroyed after that override has gone.
  clock::Time now_ = at_time("2026-03-01T12:00:00Z");
  clock::Override clock_;
};

TEST_F(DevicesStore, AddedDeviceIsLivingWithAWindowWhenAsked) {
  Device a = db.device_add("Ada's phone", "hash-a", true);
  Device b = db.device_add("Bo's phone", "hash-b", false);
  EXPECT_EQ(a.name, "Ada's phone");
  EXPECT_EQ(a.last_seen, a.created_at);
  EXPECT_TRUE(a.passkey_setup);
  EXPECT_FALSE(a.passkey);
  EXPECT_FALSE(a.push);
  EXPECT_FALSE(b.passkey_setup);
  // The window is stored as its end, 900 seconds after the device was added. A device added
  // without one has NULL there, which reads back as an empty optional.
  EXPECT_EQ(*db.one<std::int64_t>("SELECT passkey_setup_until FROM devices WHERE id=?", a.id), unix() + 900);
  EXPECT_FALSE(db.one<std::int64_t>("SELECT passkey_setup_until FROM devices WHERE id=?", b.id));
  EXPECT_EQ(db.devices(), (std::vector<Device>{a, b}));
  EXPECT_EQ(db.device(a.id), a);

  // The window is open up to and including its last second.
  later(900s);
  EXPECT_TRUE(db.device(a.id)->passkey_setup);
  later(1s);
  EXPECT_FALSE(db.device(a.id)->passkey_setup);
}

TEST_F(DevicesStore, DeviceSerialisesItsMembersInOrder) {
  Device a = db.device_add("Ada", "h", false);
  EXPECT_EQ(json::dump(device_json(a)),
            R"({"id":)" + std::to_string(a.id) + R"(,"name":"Ada","created_at":")" + a.created_at +
                R"(","last_seen":")" + a.created_at + R"(","push":false,"passkey":false,"passkey_setup":false})");
  // An empty last_seen must stay in the object as null rather than drop out, so the member count
  // is still seven.
  a.last_seen.reset();
  EXPECT_TRUE(Json(a)["last_seen"].is_null());
  EXPECT_EQ(Json(a).size(), 7u);
}

// A successful lookup both reads and writes: it returns the row as it was, then stores the current
// time as last_seen. The test therefore reads the device again to see the stamp.
TEST_F(DevicesStore, TokenLookupStampsLastSeenAndSkipsRevoked) {
  Device a = db.device_add("Ada", "token-hash", false);
  later(60s);
  auto found = db.device_by_token("token-hash");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->last_seen, a.created_at);  // as read, before the stamp
  const std::string stamped = *db.device(a.id)->last_seen;
  EXPECT_EQ(stamped, db::format_timestamp(now_));
  EXPECT_FALSE(db.device_by_token("other"));

  // The clock moves on once more after the revocation, so a stamp wrongly made by the refused
  // lookup would differ from the one taken at 60 seconds.
  db.device_revoke(a.id);
  later(60s);
  EXPECT_FALSE(db.device_by_token("token-hash"));
  EXPECT_EQ(*db.one<std::string>("SELECT last_seen FROM devices WHERE id=?", a.id), stamped);
  EXPECT_FALSE(db.device(a.id));
  EXPECT_TRUE(db.devices().empty());
  EXPECT_EQ(json::dump(Json(db.devices())), "[]");
}

TEST_F(DevicesStore, RevocationClearsPushAndPasskeyButKeepsTheRow) {
  Device a = db.device_add("Ada", "h", true);
  db.device_set_push(a.id, PushSubscription{"https://push.example/1", "p", "s"});
  ASSERT_TRUE(db.device_passkey_set(a.id, DeviceKey{"cred", "key", "mac.example.net", 3}));
  db.device_passkey_count(a.id, 7);
  EXPECT_TRUE(db.device(a.id)->push);
  EXPECT_TRUE(db.device(a.id)->passkey);
  db.device_revoke(a.id);
  // Read straight from the table, since device() answers nothing for a revoked device. The token
  // hash and the passkey counter survive; the push and passkey columns and the setup window are
  // cleared to NULL.
  auto s = db.prepare("SELECT * FROM devices WHERE id=?");
  s.bind_all(a.id);
  ASSERT_TRUE(s.step());
  db::Row r(s);
  EXPECT_TRUE(r.opt_text("revoked_at"));
  for (auto col : {"push_endpoint", "push_p256dh", "push_auth", "passkey_id", "passkey_key", "passkey_rp"})
    EXPECT_FALSE(r.opt_text(col)) << col;
  EXPECT_FALSE(r.opt_int64("passkey_setup_until"));
  EXPECT_EQ(r.int64("passkey_count"), 7);
  EXPECT_EQ(r.text("token_hash"), "h");
  EXPECT_TRUE(db.push_targets().empty());
  EXPECT_FALSE(db.device_passkey(a.id));
}

TEST_F(DevicesStore, PushSubscriptionsSetAndClearTogether) {
  Device a = db.device_add("Ada", "ha", false);
  Device b = db.device_add("Bo", "hb", false);
  db.device_set_push(a.id, std::nullopt);  // nothing to clear: still fine
  EXPECT_FALSE(db.device(a.id)->push);
  // An endpoint with empty key and auth still counts as a subscription and is listed among the
  // targets.
  db.device_set_push(b.id, PushSubscription{"apns:abc", "", ""});
  db.device_set_push(a.id, PushSubscription{"https://push.example/a", "key", "auth"});
  auto targets = db.push_targets();
  ASSERT_EQ(targets.size(), 2u);
  // Ada comes first although Bo subscribed first, so the order of the targets is not the order of
  // subscribing.
  EXPECT_EQ(targets[0].device_id, a.id);
  EXPECT_EQ(targets[0].endpoint, "https://push.example/a");
  EXPECT_EQ(targets[0].p256dh, "key");
  EXPECT_EQ(targets[0].auth, "auth");
  EXPECT_EQ(targets[1].endpoint, "apns:abc");
  db.device_set_push(a.id, std::nullopt);
  EXPECT_EQ(db.push_targets().size(), 1u);
  EXPECT_FALSE(db.one<std::string>("SELECT push_p256dh FROM devices WHERE id=?", a.id));
}

TEST_F(DevicesStore, PairingCodesLiveUntilTheirLastSecondAndServeOnce) {
  // The last argument is what pair_code_take later hands back. The result has three states: true
  // or false from a code that was taken, and nullopt when there was none to take, so a plain truth
  // test would mix up the last two.
  db.pair_code_add("code-1", unix() + 600, true);
  db.pair_code_add("code-2", unix() + 600, false);
  later(600s);
  EXPECT_EQ(db.pair_code_take("code-1"), true);  // exactly at expiry
  EXPECT_EQ(db.pair_code_take("code-1"), std::nullopt);
  // Taking a code marks its row as used instead of deleting it.
  EXPECT_TRUE(db.one<std::string>("SELECT used_at FROM pair_codes WHERE code_hash='code-1'"));
  later(1s);
  EXPECT_EQ(db.pair_code_take("code-2"), std::nullopt);  // one second late
  EXPECT_EQ(db.pair_code_take("unknown"), std::nullopt);

  // A later code sweeps out the expired ones, used or not.
  db.pair_code_add("code-3", unix() + 600, false);
  // The clock now stands at 601 seconds and both earlier codes ended at 600, so just code-3 is
  // left.
  EXPECT_EQ(*db.one<std::int64_t>("SELECT count(*) FROM pair_codes"), 1);
  EXPECT_EQ(db.pair_code_take("code-3"), false);
  // The same hash twice is the database's uniqueness error.
  EXPECT_THROW(db.pair_code_add("code-3", unix() + 600, false), Error);
}

TEST_F(DevicesStore, PasskeyIsStoredOnlyInsideAnOpenWindowAndOnlyOnce) {
  const DeviceKey key{"cred", "key", "mac.example.net", 1};
  // One device for each state: window open, never opened, left to run out, and revoked while its
  // window was open.
  Device open = db.device_add("open", "h1", true);
  Device never = db.device_add("never", "h2", false);
  Device late = db.device_add("late", "h3", true);
  Device gone = db.device_add("gone", "h4", true);
  db.device_revoke(gone.id);

  EXPECT_FALSE(db.device_passkey_set(never.id, key));
  EXPECT_FALSE(db.device_passkey_set(gone.id, key));
  EXPECT_TRUE(db.device_passkey_set(open.id, key));
  EXPECT_FALSE(db.device_passkey_set(open.id, key));  // already has one
  Device after = *db.device(open.id);
  EXPECT_TRUE(after.passkey);
  EXPECT_FALSE(after.passkey_setup);  // storing closes the window
  EXPECT_EQ(db.device_passkey(open.id), key);
  EXPECT_FALSE(db.device_passkey(never.id));

  // The window lasts 900 seconds, so at 901 the key is refused although this device never had one.
  later(901s);
  EXPECT_FALSE(db.device_passkey_set(late.id, key));

  // A reset removes the key and opens a fresh window.
  db.device_passkey_count(open.id, 42);
  // A value other than zero is needed here, so that the zero after the reset shows the counter was
  // really cleared.
  EXPECT_EQ(db.device_passkey(open.id)->counter, 42u);
  db.device_passkey_reset(open.id);
  EXPECT_FALSE(db.device_passkey(open.id));
  EXPECT_TRUE(db.device(open.id)->passkey_setup);
  EXPECT_EQ(*db.one<std::int64_t>("SELECT passkey_count FROM devices WHERE id=?", open.id), 0);
  // The first window would have run out by now, so this store succeeds through the window the
  // reset opened. The same credential may be stored again once the old one is removed.
  EXPECT_TRUE(db.device_passkey_set(open.id, key));
  // A reset of a revoked device changes nothing.
  db.device_passkey_reset(gone.id);
  EXPECT_FALSE(db.one<std::int64_t>("SELECT passkey_setup_until FROM devices WHERE id=?", gone.id));
}

}  // namespace
}  // namespace tolvet
