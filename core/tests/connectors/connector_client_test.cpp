/*
 * Checks the shared HTTP client against a fake server: one instance for all callers, redirects
 * handed back unfollowed, and an error once a body passes the client's bound.
 */
#include "connectors/client.hpp"

#include "fake_provider.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::testing;

// The one client is shared, answers redirects as they are, and bounds what it reads.
TEST(ConnectorClient, SharedAndFollowsNoRedirect) {
  EXPECT_EQ(&connectors::client(), &connectors::client());

  FakeProvider server;
  server.push(ScriptedReply{302, {{"Location", "/landed"}}, {"moved"}});
  // Waits for a second request that must not come; a client that followed the redirect would
  // return this 200.
  server.push(ScriptedReply::text(200, "here"));
  http::Request req;
  req.url = server.base_url() + "/moved";
  req.timeout = kPatience;
  http::Response r = connectors::client().send(req);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("location"), "/landed");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/moved");
}

TEST(ConnectorClient, BoundsBodies) {
  FakeProvider server;
  // Read from the client's own options, so the expected message follows the setting, which may be
  // at most 16 MiB.
  const std::size_t bound = connectors::client().options().max_body;
  ASSERT_LE(bound, std::size_t(16) << 20);
  ScriptedReply big{200, {{"Content-Type", "text/plain"}}, {}, ScriptedReply::End::endless};
  big.pieces.push_back(std::string(64 * 1024, 'x'));
  server.push(big);
  http::Request req;
  req.url = server.base_url() + "/big";
  req.timeout = kPatience;
  EXPECT_EQ(error_text_of([&] { connectors::client().send(req); }),
            "the answer from " + server.base_url() + " is larger than " + std::to_string(bound) + " bytes");
}
