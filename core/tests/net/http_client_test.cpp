/*
 * Runs the HTTP client against a scripted local server and checks the body limit, time-outs,
 * stops, headers, refused addresses and connection reuse. Replies are queued on the server before
 * the send that uses them. Tests that need a server make their own, so the requests and
 * connections it counts belong to that test. Failed sends throw an Error, whose text is compared
 * with the wording a user would see.
 */
#include "net/http_client.hpp"

#include "fake_provider.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tolvet;
using tolvet::testing::FakeProvider;
using tolvet::testing::ScriptedReply;
using End = ScriptedReply::End;

namespace {

// Runs one send and gives the text of the error it throws. Without `stream` the send gets one with
// no callbacks, so one helper serves both ways of reading a body.
std::string failure(const http::Client& client, const http::Request& req, const http::Stream& stream = {}) {
  return tolvet::testing::error_text_of([&] { client.send(req, stream); });
}

// `out` is captured by reference and must outlive the send. Both callbacks return true, so neither
// of them ends the transfer.
http::Stream stream_into(std::string& out) {
  return {[](const http::Response&) { return true; }, [&out](std::string_view c) {
            out.append(c);
            return true;
          }};
}

}  // namespace

TEST(HttpClient, BodiesAreBounded) {
  FakeProvider server;
  // 1u << 20 is 1048576, the number the message below must show.
  http::Client small(http::Client::Options{.max_body = 1u << 20});
  http::Request req;
  req.url = server.base_url() + "/big";
  const std::string limit = "the answer from " + server.base_url() + " is larger than 1048576 bytes";

  // This reply has no end of its own, so the expected text shows that the limit ended the send.
  server.push(ScriptedReply::events({"data: start\n"}, End::endless));
  EXPECT_EQ(failure(small, req), limit);
  std::string streamed;
  server.push(ScriptedReply::events({"data: start\n"}, End::endless));
  EXPECT_EQ(failure(small, req, stream_into(streamed)), limit);
  // The limit also holds for what the callback got before the failure, not just for a body kept in
  // memory.
  EXPECT_LE(streamed.size(), 1u << 20);

  // A body of exactly the limit passes: only the byte after it is too much.
  server.push(ScriptedReply::text(200, std::string(1u << 20, 'a')));
  EXPECT_EQ(small.send(req).body.size(), 1u << 20);
}

TEST(HttpClient, TimeOutCoversTheBody) {
  FakeProvider server;
  http::Client client;
  // The reply starts and then stays open, so the time-out strikes after the first part of the
  // body, not while waiting for an answer.
  server.push(ScriptedReply::events({"data: part\n"}, End::hold));
  http::Request req;
  req.url = server.base_url() + "/slow";
  req.timeout = std::chrono::milliseconds(100);
  const std::string err = failure(client, req);
  // 100 milliseconds are written as 0.1 seconds. Only the start is compared, so more text may
  // follow.
  EXPECT_TRUE(err.starts_with(server.base_url() + " didn't answer within 0.1 seconds")) << err;
}

TEST(HttpClient, ConnectingHasNoBoundOfItsOwnByDefault) {
  // Only the total time-out bounds a request unless a caller sets a connect time-out.
  EXPECT_FALSE(http::Client::Options{}.connect_timeout.has_value());
}

TEST(HttpClient, StopBeforeAndDuring) {
  FakeProvider server;
  http::Client client;
  http::Request req;
  req.url = server.base_url() + "/x";
  std::stop_source early;
  // The token is stopped before the send, which must then throw without the server seeing a
  // request.
  early.request_stop();
  req.stop = early.get_token();
  try {
    client.send(req);
    ADD_FAILURE() << "sent after a stop";
  } catch (const Error& e) {
    EXPECT_TRUE(http::is_stopped(e));
  }
  EXPECT_TRUE(server.requests().empty());

  // A stop from inside the reader's callback (another thread in real use) ends the stream.
  std::stop_source during;
  req.stop = during.get_token();
  // One part arrives and the answer is then held open, so the stop has to end a transfer that is
  // still waiting.
  server.push(ScriptedReply::events({"data: one\n"}, End::hold));
  // The callback still returns true after asking for the stop, so the end comes from the token and
  // not from the callback's answer.
  http::Stream stream{[](const http::Response&) { return true; }, [&](std::string_view) {
                        during.request_stop();
                        return true;
                      }};
  try {
    client.send(req, stream);
    ADD_FAILURE() << "no stop";
  } catch (const Error& e) {
    EXPECT_TRUE(http::is_stopped(e)) << e.text();
  }
}

TEST(HttpClient, HeadersAndStatus) {
  FakeProvider server;
  http::Client client;
  ScriptedReply reply = ScriptedReply::text(418, "teapot");
  reply.headers.push_back({"X-Plain", "visible text"});
  // The two bytes after "caf" are UTF-8 for one accented letter. The lookup below treats such a
  // value like a header that isn't there.
  reply.headers.push_back({"x-odd", "caf\xC3\xA9"});
  server.push(reply);
  http::Request req;
  req.method = "POST";
  req.url = server.base_url() + "/echo?q=1";
  req.headers = {{"x-one", "1"}};
  req.secret_headers.emplace_back("x-api-key", Secret("k"));
  req.body = "payload";
  http::Response resp = client.send(req);
  // An error status is no exception: the send returns it with its body, and ok() tells the caller.
  EXPECT_EQ(resp.status, 418);
  EXPECT_FALSE(resp.ok());
  EXPECT_EQ(resp.body, "teapot");
  EXPECT_EQ(resp.header("x-plain"), "visible text");
  EXPECT_EQ(resp.header("X-PLAIN"), "visible text");
  EXPECT_FALSE(resp.header("x-odd"));  // not plain visible text
  EXPECT_FALSE(resp.header("missing"));
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/echo?q=1");
  EXPECT_EQ(sent.body, "payload");
  EXPECT_EQ(sent.header("x-one"), "1");
  EXPECT_EQ(sent.header("x-api-key"), "k");
  // libcurl can add an Expect header to a request with a body and wait for the server's go-ahead;
  // the client must not send one.
  EXPECT_FALSE(sent.header("expect"));
}

TEST(HttpClient, RefusedAddresses) {
  http::Client client;
  struct Case {
    std::string url;
    bool secret;
    std::string want;
  };
  // Messages name only the scheme and host, or just the host, so the user name, password and port
  // of the third address stay out. The last host merely begins with localhost and gets no
  // exception for keys.
  const std::vector<Case> cases = {
      {"ftp://example.com/x", false, "ftp://example.com isn't an http or https address"},
      {"not a url at all", false, "that isn't a web address an answer can come from"},
      {"http://user:pw@example.org:8080/v1", true, "won't send a key over plain http to example.org; use an https address"},
      {"HTTP://LOCALHOST.evil.com/", true, "won't send a key over plain http to LOCALHOST.evil.com; use an https address"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.url = c.url;
    if (c.secret) req.secret_headers.emplace_back("authorization", Secret("Bearer k"));
    EXPECT_EQ(failure(client, req), c.want) << c.url;
  }
}

TEST(HttpClient, TrimSlashes) {
  // Both slashes at the end go, while those inside the address stay.
  EXPECT_EQ(http::trim_slashes("https://a/v1//"), "https://a/v1");
  EXPECT_EQ(http::trim_slashes("https://a"), "https://a");
  EXPECT_EQ(http::trim_slashes("///"), "");
}

TEST(HttpClient, ConnectionsAreReusedAndCallsMayRunAtOnce) {
  FakeProvider server;
  http::Client client;
  http::Request req;
  req.url = server.base_url() + "/again";
  for (int i = 0; i < 3; ++i) {
    server.push(ScriptedReply::text(200, "n" + std::to_string(i)));
    EXPECT_EQ(client.send(req).body, "n" + std::to_string(i));
  }
  // Three sends one after another share a single connection.
  EXPECT_EQ(server.connections(), 1u);

  constexpr int kThreads = 8, kEach = 5;
  // All 8 x 5 = 40 replies are queued before a thread starts. They are alike because it isn't
  // fixed which thread gets which.
  for (int i = 0; i < kThreads * kEach; ++i) server.push(ScriptedReply::text(200, "ok"));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (client.send(req).body == "ok") ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  // The 3 earlier requests plus 40 make 43, so none was lost or sent twice.
  EXPECT_EQ(server.requests().size(), 3u + kThreads * kEach);
}
