#include "cloud/service.hpp"

#include "cloud/locate.hpp"
#include "cloud_home.hpp"
#include "fake_provider.hpp"
#include "rpc_calls.hpp"
#include "settings/vault.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace tolvet::testing {
namespace {

using CloudJoin = CloudTest;
using CloudRegistration = CloudTest;

TEST_F(CloudJoin, TwoCallersAtOnceMakeOneJoinAndShareItsSecret) {
  Tolvet& t = engine();
  cloud.hold_joins();
  std::latch started(2);
  std::string a, b;
  std::thread first([&] {
    started.count_down();
    a = cloud::secret(t).expose();
  });
  std::thread second([&] {
    started.count_down();
    b = cloud::secret(t).expose();
  });
  started.wait();
  cloud.release_joins();
  first.join();
  second.join();
  EXPECT_EQ(a, "secret-1");
  EXPECT_EQ(b, "secret-1");
  auto joins = cloud.requests("POST /v1/join");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].body, "{}");
  EXPECT_FALSE(joins[0].header("authorization")) << "nobody is signed in before the join";

  // The secret is kept: in the vault, the id in the file and in the engine's settings.
  EXPECT_EQ(cloud::secret(t).expose(), "secret-1");
  EXPECT_EQ(cloud.requests("POST /v1/join").size(), 1u);
  Settings fresh = t.settings_fresh();
  EXPECT_EQ(fresh.cloud.mac_id, "mac-1");
  EXPECT_EQ(fresh.cloud.secret.expose(), "secret-1");
  EXPECT_TRUE(fresh.cloud.tunnel_token.empty());
}

TEST_F(CloudJoin, RefusedOrIncompleteJoinsStoreNothing) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {500, "", "the Wendle service refused to let this Mac join (500 Internal Server Error)"},
      {503, "", "the Wendle service refused to let this Mac join (503 Service Unavailable)"},
      {503, R"({"error":"closed for the winter"})", "closed for the winter"},
      {400, R"({"error":7})", "the Wendle service refused to let this Mac join (400 Bad Request)"},
      {200, "not json at all", "the Wendle service sent no mac_id"},
      {200, R"({"secret":"s"})", "the Wendle service sent no mac_id"},
      {200, R"({"mac_id":"m"})", "the Wendle service sent no secret"},
      {201, R"({"mac_id":"m","secret":5})", "the Wendle service sent no secret"},
  };
  Tolvet& t = engine();
  for (const Case& c : cases) {
    cloud.script("POST /v1/join", c.status, c.body);
    EXPECT_EQ(error_text_of([&] { cloud::secret(t); }), c.error) << c.body;
    Settings s = t.settings_fresh();
    EXPECT_TRUE(s.cloud.secret.empty()) << c.body;
    EXPECT_TRUE(s.cloud.mac_id.empty()) << c.body;
  }
}

TEST_F(CloudJoin, AnUnreachableOrInsecureServiceFailsWithASentence) {
  std::string closed;
  {
    FakeCloud gone;
    closed = gone.base_url();
  }
  write_settings(closed);
  Tolvet& t = engine();
  std::string error = error_text_of([&] { cloud::secret(t); });
  EXPECT_EQ(error.rfind("couldn't reach the Wendle service: ", 0), 0u) << error;

  for (const std::string url : {"http://cloud.example.com", "ftp://127.0.0.1", "not a url"}) {
    write_settings(url);
    t.settings_fresh();
    EXPECT_EQ(error_text_of([&] { cloud::secret(t); }).rfind("the Wendle service address must start with https://", 0),
              0u)
        << url;
  }
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(CloudRegistration, RegisteringSendsTheTrimmedInviteAndKeepsTheAddress) {
  Tolvet& t = engine();
  EXPECT_EQ(tunnel_starts.load(), 1) << "the engine starts the tunnel when it opens";
  Json answer = call(t, R"({"op":"cloud_register","invite":"  spring-invite \n"})");
  EXPECT_EQ(answer, Json({{"public_url", "https://village-7.wendle.test"}}));

  auto sent = cloud.requests("POST /v1/register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json(), Json({{"invite", "spring-invite"}, {"name", cloud::computer_name()}, {"port", 7801}}));
  EXPECT_FALSE(sent[0].header("authorization")) << "a computer that never joined sends no secret";
  EXPECT_TRUE(cloud.requests("POST /v1/join").empty());

  Settings s = t.settings_fresh();
  EXPECT_EQ(s.phone.public_url, "https://village-7.wendle.test");
  EXPECT_EQ(s.cloud.mac_id, "mac-registered");
  EXPECT_EQ(s.cloud.secret.expose(), "secret-registered");
  EXPECT_EQ(s.cloud.tunnel_token.expose(), "tunnel-token-7");
  EXPECT_EQ(tunnel_starts.load(), 2);

  // A second registration is refused before anything is sent.
  EXPECT_EQ(refusal(t, R"({"op":"cloud_register","invite":"again"})"),
            "this Mac already has a phone address: https://village-7.wendle.test");
  EXPECT_EQ(cloud.requests("POST /v1/register").size(), 1u);
}

TEST_F(CloudRegistration, AJoinedComputerSendsItsSecret) {
  Tolvet& t = engine();
  cloud::secret(t);
  call(t, R"({"op":"cloud_register","invite":"x"})");
  auto sent = cloud.requests("POST /v1/register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer secret-1");
}

TEST_F(CloudRegistration, WithoutCloudflaredNothingIsSent) {
  std::filesystem::remove(root() / "bin" / "cloudflared");
  Tolvet& t = engine();
  // It says how to get the program on this system.
  const std::string said = refusal(t, R"({"op":"cloud_register","invite":"x"})");
  EXPECT_EQ(said,
            "cloudflared is missing: install Cloudflare's cloudflared package for Debian "
            "(https://developers.cloudflare.com/cloudflare-one/connections/connect-networks/downloads/), then try again");
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(CloudRegistration, RefusedOrIncompleteRegistrationsStoreNothing) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Json full = {{"public_url", "https://a.test"}, {"mac_id", "m"}, {"secret", "s"}, {"tunnel_token", "tt"}};
  auto without = [&](const char* name) {
    Json j = full;
    j.erase(name);
    return j.dump();
  };
  const Case cases[] = {
      {403, R"({"error":"that invite was already used"})", "that invite was already used"},
      {500, "", "the Wendle service refused"},
      {404, "<html>", "the Wendle service refused"},
      {200, "<html>", "the Wendle service sent no public_url"},
      {200, without("mac_id"), "the Wendle service sent no mac_id"},
      {200, without("secret"), "the Wendle service sent no secret"},
      {200, without("tunnel_token"), "the Wendle service sent no tunnel_token"},
  };
  Tolvet& t = engine();
  for (const Case& c : cases) {
    cloud.script("POST /v1/register", c.status, c.body);
    EXPECT_EQ(refusal(t, R"({"op":"cloud_register","invite":"x"})"), c.error) << c.body;
    Settings s = t.settings_fresh();
    EXPECT_TRUE(s.cloud.tunnel_token.empty()) << c.body;
    EXPECT_TRUE(s.cloud.secret.empty()) << c.body;
    EXPECT_TRUE(s.phone.public_url.empty()) << c.body;
  }
  EXPECT_EQ(tunnel_starts.load(), 1) << "only the engine's own start";
}

TEST_F(CloudRegistration, LeavingForgetsEverythingAndTheNextUseJoinsAfresh) {
  Tolvet& t = engine();
  EXPECT_EQ(refusal(t, R"({"op":"cloud_leave"})"), "this Mac has no Wendle phone address");
  EXPECT_TRUE(cloud.requests("DELETE /v1/mac").empty());

  call(t, R"({"op":"cloud_register","invite":"x"})");
  EXPECT_EQ(call(t, R"({"op":"cloud_leave"})"), Json::object());
  auto sent = cloud.requests("DELETE /v1/mac");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer secret-registered");
  EXPECT_EQ(tunnel_stops.load(), 1);
  Settings s = t.settings_fresh();
  EXPECT_TRUE(s.phone.public_url.empty());
  EXPECT_TRUE(s.cloud.mac_id.empty());
  EXPECT_TRUE(s.cloud.secret.empty());
  EXPECT_TRUE(s.cloud.tunnel_token.empty());
  EXPECT_FALSE(vault::get(home(), "cloud.secret"));

  EXPECT_EQ(cloud::secret(t).expose(), "secret-1");
  EXPECT_EQ(t.settings_fresh().cloud.mac_id, "mac-1");
}

TEST_F(CloudRegistration, LeavingCountsAnUnknownComputerAsGoneAndKeepsEverythingOnOtherRefusals) {
  Tolvet& t = engine();
  call(t, R"({"op":"cloud_register","invite":"x"})");

  cloud.script("DELETE /v1/mac", 404);
  EXPECT_EQ(refusal(t, R"({"op":"cloud_leave"})"), "the Wendle service refused");
  cloud.script("DELETE /v1/mac", 500, R"({"error":"try later"})");
  EXPECT_EQ(refusal(t, R"({"op":"cloud_leave"})"), "try later");
  Settings kept = t.settings_fresh();
  EXPECT_EQ(kept.phone.public_url, "https://village-7.wendle.test");
  EXPECT_EQ(kept.cloud.tunnel_token.expose(), "tunnel-token-7");
  EXPECT_EQ(tunnel_stops.load(), 0);

  cloud.script("DELETE /v1/mac", 401);
  EXPECT_EQ(call(t, R"({"op":"cloud_leave"})"), Json::object());
  Settings s = t.settings_fresh();
  EXPECT_TRUE(s.cloud.tunnel_token.empty());
  EXPECT_TRUE(s.phone.public_url.empty());
  EXPECT_EQ(tunnel_stops.load(), 1);
}

}  // namespace
}  // namespace tolvet::testing
