/*
 * Runs the key check against a local fake server and compares the request it sends and the
 * sentence it fails with. Acceptance is silent and a failure is an exception, which the fixture
 * turns into a string that is empty on success. Replies are queued before the call that will use
 * them and are served in that order.
 */
#include "providers/check_key.hpp"

#include "fake_provider.hpp"
#include "net/http_client.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using tolvet::testing::FakeProvider;
using tolvet::testing::ScriptedReply;
using End = ScriptedReply::End;

namespace {

const Secret kKey("sk-check-SECRET-9876");

class CheckKeyTest : public ::testing::Test {
 protected:
  // Empty when the key was accepted.
  std::string check(std::string_view provider, providers::KeyCheckUrls urls) {
    return tolvet::testing::error_text_of([&] { providers::check_key(http, urls, provider, kKey); }, kKey.expose());
  }
  // The two addresses differ on purpose: one stops at the host and the other already ends in /v1,
  // both with a trailing slash. Each must still lead to exactly /v1/models.
  providers::KeyCheckUrls urls() {
    anthropic_url = server.base_url() + "/";
    openai_url = server.base_url() + "/v1/";
    return {anthropic_url, openai_url};
  }

  FakeProvider server;
  http::Client http;
  std::string anthropic_url, openai_url;
};

}  // namespace

TEST_F(CheckKeyTest, RequestsPerProvider) {
  server.push(ScriptedReply::json(200, {{"data", Json::array()}}));
  // A 204 without content counts as acceptance just as a 200 does.
  server.push(ScriptedReply::json(204, nullptr));
  EXPECT_EQ(check("openai", urls()), "");
  EXPECT_EQ(check("anthropic", urls()), "");
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/v1/models");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + kKey.expose());
  // The key travels in one header only, the one its provider expects, and the other must be
  // absent.
  EXPECT_FALSE(sent[0].header("x-api-key"));
  EXPECT_EQ(sent[1].method, "GET");
  EXPECT_EQ(sent[1].target, "/v1/models");
  EXPECT_EQ(sent[1].header("x-api-key"), kKey.expose());
  EXPECT_EQ(sent[1].header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(sent[1].header("authorization"));
}

TEST_F(CheckKeyTest, Sentences) {
  struct Case {
    std::string provider;
    ScriptedReply reply;
    std::string want;
  };
  // Only 401 and 403 blame the key. Other failing codes, such as 429 or 529, say nothing about it,
  // so the sentence just reports the status.
  const std::vector<Case> cases = {
      {"anthropic", ScriptedReply::json(401, {{"error", {{"message", "invalid x-api-key"}}}}), "anthropic didn't accept that key"},
      {"openai", ScriptedReply::json(403, {{"error", "forbidden"}}), "openai didn't accept that key"},
      {"anthropic", ScriptedReply::json(429, {{"error", "slow"}}), "anthropic answered 429 while checking the key"},
      {"openai", ScriptedReply::text(500, "oops"), "openai answered 500 while checking the key"},
      {"anthropic", ScriptedReply::json(529, nullptr), "anthropic answered 529 while checking the key"},
      // The body is not read: an endless one still gives the status at once.
      {"openai", ScriptedReply::events({"data: x\n"}, End::endless), ""},
  };
  for (const auto& c : cases) {
    server.push(c.reply);
    EXPECT_EQ(check(c.provider, urls()), c.want) << c.provider << " " << c.reply.status;
  }
}

TEST_F(CheckKeyTest, OtherProvidersSendNothing) {
  // Names are matched with case, and an unknown one is refused before any request goes out.
  for (const char* p : {"Anthropic", "ollama", "", "OPENAI"}) EXPECT_EQ(check(p, urls()), "keys are for anthropic or openai") << p;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CheckKeyTest, NoAnswer) {
  std::string closed;
  {
    // The inner scope ends the server but keeps its address, which gives a local URL where nothing
    // answers.
    FakeProvider gone;
    closed = gone.base_url();
  }
  const std::string err = check("openai", {closed, closed});
  EXPECT_TRUE(err.starts_with("couldn't reach openai to check the key: couldn't reach " + closed)) << err;
  // Fails on the address alone, before connecting. The empty second URL does not matter, since
  // only the chosen provider's address is used.
  EXPECT_EQ(check("anthropic", {"http://example.com", ""}),
            "couldn't reach anthropic to check the key: won't send a key over plain http to example.com; use an https address");
}

TEST_F(CheckKeyTest, UsesTheSettingsBaseUrls) {
  Settings s;
  // Path prefixes survive. This base gets /v1/models added, while the other already ends in /v1
  // and gets only /models.
  s.anthropic.base_url = server.base_url() + "/anthropic/";
  s.openai.base_url = server.base_url() + "/oai/v1";
  server.push(ScriptedReply::json(401, nullptr));
  server.push(ScriptedReply::json(200, nullptr));
  try {
    providers::check_key(http, s, "anthropic", kKey);
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "anthropic didn't accept that key");
  }
  // A refusal would throw and fail the test, so returning is the proof that the 200 was accepted.
  providers::check_key(http, s, "openai", kKey);
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/anthropic/v1/models");
  EXPECT_EQ(sent[1].target, "/oai/v1/models");
}
