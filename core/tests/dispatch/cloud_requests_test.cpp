// "cloud_register" and "cloud_leave" through the request channel, against the loopback fake of the
// maker's service and a fake cloudflared: what the settings page sees of them (the snapshot's
// settings, the pairing link), an unreachable service, and refusals that never repeat the invite or
// the secret.

#include "cloud_home.hpp"
#include "engine/events.hpp"
#include "fake_cloud.hpp"
#include "rpc_calls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tolvet::testing {
namespace {

constexpr const char* kInvite = "WNDL-7QX2-K9PA";
// The raw strings leave a blank on each side of the invite, so the request carries "
// WNDL-7QX2-K9PA ". RefusalsNeverRepeatTheInviteOrTheSecret depends on this padding when it checks
// that the service received the bare invite.
const std::string kRegister = std::string(R"({"op":"cloud_register","invite":" )") + kInvite + R"( "})";

class CloudRequests : public CloudTest {
 protected:
  // A service address where nothing listens any more.
  static std::string closed_address() {
    // The returned string is built before this local is destroyed, so the caller holds a
    // well-formed address whose server has already gone.
    FakeCloud gone;
    return gone.base_url();
  }

  // Points the settings file's `[cloud] url` at `address`, keeping everything else in the file.
  void move_service(const std::string& address) {
    // The search text is the running fake's address with its quotes and closing slash, so this
    // works only while the file still points at that fake. After one move the address has to be
    // put back before the next.
    std::string text = read_file(home() / "settings.toml");
    const std::string from = "url = \"" + cloud.base_url() + "/\"";
    const auto at = text.find(from);
    // A fatal assertion in a helper leaves the helper and not the test that called it, so the
    // calling test runs on with the old address.
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), "url = \"" + address + "/\"");
    write_file(home() / "settings.toml", text);
    engine().settings_fresh();
  }

  Json settings_view() { return call(engine(), R"({"op":"snapshot"})")["settings"]; }
};

// Follows one registration from start to end: register, settings event, snapshot, pairing link,
// leave, and the same views again.
TEST_F(CloudRequests, TheAddressReachesTheSettingsViewAndThePairingLinkAndLeavesWithTheRegistration) {
  Tolvet& t = engine();
  EXPECT_EQ(settings_view()["public_url"], "");
  EXPECT_EQ(settings_view()["cloud_address"], false);
  auto events = t.subscribe();

  EXPECT_EQ(call(t, kRegister), Json({{"public_url", "https://village-7.wendle.test"}}));
  std::vector<std::string> types = drain_types(events);
  // Other event types may be in the stream, so the check looks for "settings" anywhere in it.
  EXPECT_NE(std::find(types.begin(), types.end(), "settings"), types.end()) << "the page reloads its settings";
  Json view = settings_view();
  EXPECT_EQ(view["public_url"], "https://village-7.wendle.test");
  EXPECT_EQ(view["cloud_address"], true);
  // The whole view is searched as text, so a secret is noticed under whatever member name it might
  // appear.
  const std::string dump = view.dump();
  for (const char* hidden : {"secret-registered", "tunnel-token-7", kInvite})
    EXPECT_EQ(dump.find(hidden), std::string::npos) << hidden << " in " << dump;

  Json pairing = call(t, R"({"op":"pair_start"})");
  ASSERT_TRUE(pairing["url"].is_string());
  // rfind with position 0 compares the beginning only; the pairing code after "pair=" is left out
  // of the comparison.
  EXPECT_EQ(pairing["url"].get<std::string>().rfind("https://wendle.app/p#u=https://village-7.wendle.test&pair=", 0), 0u)
      << pairing["url"];

  EXPECT_EQ(call(t, R"({"op":"cloud_leave"})"), Json::object());
  // The earlier events were drained after registering, so a "settings" found here comes from
  // leaving.
  types = drain_types(events);
  EXPECT_NE(std::find(types.begin(), types.end(), "settings"), types.end());
  view = settings_view();
  EXPECT_EQ(view["public_url"], "");
  EXPECT_EQ(view["cloud_address"], false);
  EXPECT_TRUE(call(t, R"({"op":"pair_start"})")["url"].is_null()) << "no address, no pairing link";
  // One start is the engine's own, the other comes with the registration. The single stop belongs
  // to leaving: the next test registers too, fails to leave, and counts no stop.
  EXPECT_EQ(tunnel_starts.load(), 2);
  EXPECT_EQ(tunnel_stops.load(), 1);
}

TEST_F(CloudRequests, AnUnreachableServiceChangesNothing) {
  Tolvet& t = engine();
  const std::string closed = closed_address();
  move_service(closed);
  std::string error = refusal(t, kRegister);
  EXPECT_EQ(error.rfind("couldn't reach the Wendle service: ", 0), 0u) << error;
  Settings s = t.settings_fresh();
  EXPECT_TRUE(s.phone.public_url.empty());
  EXPECT_TRUE(s.cloud.tunnel_token.empty());
  EXPECT_TRUE(s.cloud.mac_id.empty());
  EXPECT_EQ(tunnel_starts.load(), 1) << "only the engine's own start";

  // Registered, then the service goes away: leaving fails and keeps the address and the tunnel.
  const std::string fake = cloud.base_url();
  // move_service looks for the fake's address, which the file no longer holds, so the way back is
  // written by hand. Only the address is replaced; the quotes and the slash around it stay.
  std::string text = read_file(home() / "settings.toml");
  text.replace(text.find(closed), closed.size(), fake);
  write_file(home() / "settings.toml", text);
  t.settings_fresh();
  call(t, kRegister);
  move_service(closed);
  error = refusal(t, R"({"op":"cloud_leave"})");
  EXPECT_EQ(error.rfind("couldn't reach the Wendle service: ", 0), 0u) << error;
  s = t.settings_fresh();
  EXPECT_EQ(s.phone.public_url, "https://village-7.wendle.test");
  EXPECT_EQ(s.cloud.tunnel_token.expose(), "tunnel-token-7");
  EXPECT_EQ(tunnel_stops.load(), 0);
}

TEST_F(CloudRequests, AnswersWhoseMembersAreNotTextStoreNothing) {
  struct Case {
    Json answer;
    std::string error;
  };
  const Json full = {{"public_url", "https://a.test"}, {"mac_id", "m"}, {"secret", "s"}, {"tunnel_token", "tt"}};
  // Each call changes one member in a fresh copy of the full answer, so a case has a single fault
  // and its refusal can name that member.
  auto with = [&](const char* name, Json value) {
    Json j = full;
    j[name] = std::move(value);
    return j;
  };
  // Wrong types and null count as not sent. The last case wraps a complete answer in an array,
  // which has no members of its own, so the refusal names public_url.
  const Case cases[] = {
      {with("public_url", 5), "the Wendle service sent no public_url"},
      {with("public_url", nullptr), "the Wendle service sent no public_url"},
      {with("mac_id", Json::array({"m"})), "the Wendle service sent no mac_id"},
      {with("secret", true), "the Wendle service sent no secret"},
      {with("tunnel_token", Json::object()), "the Wendle service sent no tunnel_token"},
      {Json::array({full}), "the Wendle service sent no public_url"},
  };
  Tolvet& t = engine();
  for (const Case& c : cases) {
    // The status is 200, so it is the content of the answer that gets refused.
    cloud.script("POST /v1/register", 200, c.answer.dump());
    EXPECT_EQ(refusal(t, kRegister), c.error) << c.answer.dump();
    Settings s = t.settings_fresh();
    EXPECT_TRUE(s.cloud.tunnel_token.empty()) << c.answer.dump();
    EXPECT_TRUE(s.cloud.mac_id.empty()) << c.answer.dump();
    EXPECT_TRUE(s.phone.public_url.empty()) << c.answer.dump();
  }
  // Still the engine's own start: no refused answer brought the tunnel up.
  EXPECT_EQ(tunnel_starts.load(), 1);
}

TEST_F(CloudRequests, RefusalsNeverRepeatTheInviteOrTheSecret) {
  Tolvet& t = engine();
  std::vector<std::string> errors;
  // Three ways for the service to fail: a refusing status with no body, a server error with a
  // page, and a success that lacks most members.
  for (auto [status, body] : {std::pair{403, std::string()}, std::pair{500, std::string("<html>")},
                              std::pair{200, std::string(R"({"public_url":"https://a.test"})")}}) {
    cloud.script("POST /v1/register", status, body);
    errors.push_back(refusal(t, kRegister));
  }
  const std::string closed = closed_address();
  move_service(closed);
  errors.push_back(refusal(t, kRegister));
  std::string text = read_file(home() / "settings.toml");
  text.replace(text.find(closed), closed.size(), cloud.base_url());
  write_file(home() / "settings.toml", text);
  t.settings_fresh();

  call(t, kRegister);
  // The engine is registered by now, so a second registration is refused without being sent, as
  // the count of four below shows.
  errors.push_back(refusal(t, kRegister));
  cloud.script("DELETE /v1/mac", 403);
  errors.push_back(refusal(t, R"({"op":"cloud_leave"})"));
  move_service(closed);
  errors.push_back(refusal(t, R"({"op":"cloud_leave"})"));

  // Three scripted answers, one unreachable service, one repeated registration and two failed
  // leaves make seven.
  ASSERT_EQ(errors.size(), 7u);
  for (const std::string& e : errors) {
    EXPECT_FALSE(e.empty());
    // "7QX2" is the middle group of the invite, so a refusal that quotes a shortened invite fails
    // as well.
    for (const char* hidden : {kInvite, "7QX2", "secret-registered", "tunnel-token-7"})
      EXPECT_EQ(e.find(hidden), std::string::npos) << hidden << " in: " << e;
  }
  // The invite went to the service once per registration that was sent, trimmed.
  auto sent = cloud.requests("POST /v1/register");
  // The three scripted answers and the one success reached the fake. The attempt at the closed
  // address and the repeated registration did not.
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& r : sent) EXPECT_EQ(r.json()["invite"], kInvite);
}

}  // namespace
}  // namespace tolvet::testing
