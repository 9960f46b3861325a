/*
 * Runs the pairing and device operations through the JSON request channel and checks the answers
 * against what the store holds. A phone comes into being in two steps: `pair_start` issues a code,
 * and redeeming that code on the store adds the device. The later tests build their phones that
 * way, then list, reset or revoke them, and read the events that reached a subscriber.
 */
#include "dispatch/rpc.hpp"
#include "engine_home.hpp"
#include "phone/pairing.hpp"
#include "rpc_calls.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class PhoneArms : public EngineHomeTest {
 protected:
  // Redeems the code straight on the store, so a device called `name` exists without a web request
  // being made. The code that was used up is returned.
  std::string pair_one(const std::string& name) {
    Json p = call(engine(), R"({"op":"pair_start"})");
    phone::redeem_with(*engine().db(), p["code"].get<std::string>(), name, std::nullopt);
    return p["code"];
  }
};

TEST_F(PhoneArms, PairStartShowsATenMinuteCodeAndALinkWhenThereIsAnAddress) {
  Json p = call(engine(), R"({"op":"pair_start"})");
  const std::string code = p["code"];
  EXPECT_EQ(code.size(), 9u);
  EXPECT_EQ(code[4], '-');
  EXPECT_TRUE(p["url"].is_null());
  EXPECT_EQ(p["minutes"], 10);
  EXPECT_EQ(p["expires_at"].get<std::int64_t>(), *engine().db()->one<std::int64_t>("SELECT expires_at FROM pair_codes"));
  EXPECT_EQ(p.size(), 4u);

  Settings s = engine().settings();
  s.phone.public_url = "https://mac.example.net/";
  engine().save_settings(s);
  p = call(engine(), R"({"op":"pair_start"})");
  // The link carries the code without its dash: characters 0 to 3 joined to those from 5 on, so
  // "ABCD-EFGH" would give "ABCDEFGH". The slash that ends the public address is dropped too.
  const std::string bare = p["code"].get<std::string>().substr(0, 4) + p["code"].get<std::string>().substr(5);
  EXPECT_EQ(p["url"], "https://wendle.app/p#u=https://mac.example.net&pair=" + bare);
  // Codes from the pairing request open a Face ID window for the device.
  auto r = phone::redeem_with(*engine().db(), p["code"].get<std::string>(), "x", std::nullopt);
  EXPECT_TRUE(r.device.passkey_setup);
}

TEST_F(PhoneArms, DevicesListsLivingPhonesInOrder) {
  EXPECT_EQ(call(engine(), R"({"op":"devices"})"), Json::array());
  pair_one("Ada");
  pair_one("Bo");
  Json list = call(engine(), R"({"op":"devices"})");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "Ada");
  EXPECT_EQ(list[1]["name"], "Bo");
  for (const char* m : {"id", "name", "created_at", "last_seen", "push", "passkey", "passkey_setup"})
    EXPECT_TRUE(list[0].contains(m)) << m;
  // Seven names found above and a size of seven together mean that a device has no other fields.
  EXPECT_EQ(list[0].size(), 7u);
}

TEST_F(PhoneArms, RevokeAndResetAnswerEmptyAndAnnounceTheChange) {
  pair_one("Ada");
  const std::int64_t id = call(engine(), R"({"op":"devices"})")[0]["id"];
  // Subscribed after the pairing, so the four events counted below belong to the two resets and
  // two revokes.
  auto rx = engine().subscribe();

  EXPECT_EQ(call(engine(), R"({"op":"passkey_reset","device_id":)" + std::to_string(id) + "}"), Json::object());
  EXPECT_TRUE(call(engine(), R"({"op":"devices"})")[0]["passkey_setup"]);
  EXPECT_EQ(call(engine(), R"({"op":"revoke_device","device_id":)" + std::to_string(id) + "}"), Json::object());
  EXPECT_EQ(call(engine(), R"({"op":"devices"})"), Json::array());
  // Unknown and already revoked ids are no error, and still announce.
  EXPECT_EQ(call(engine(), R"({"op":"revoke_device","device_id":9999})"), Json::object());
  EXPECT_EQ(call(engine(), R"({"op":"passkey_reset","device_id":)" + std::to_string(id) + "}"), Json::object());
  EXPECT_EQ(drain_types(rx), (std::vector<std::string>{"devices", "devices", "devices", "devices"}));
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(refusal(engine(), R"({"op":"revoke_device"})").rfind("bad request: missing field `device_id`", 0), 0u);
}

}  // namespace
