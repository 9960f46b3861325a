/*
 * Starts a real bridge for each test and talks to it over sockets, as raw HTTP text or as a
 * websocket client, judging it by the bytes that come back. The tests follow a common path:
 * prepare files, options or the environment, call start(), then reach the server through port().
 * They cover what a start publishes or refuses, which paths the interface answers and with which
 * headers, who is welcomed as local, and what stopping ends. The last test changes the engine
 * behind a running server and compares its answers with snapshots taken directly.
 */
#include "bridge/server.hpp"

#include "bridge/assets.hpp"
#include "dispatch/snapshot.hpp"
#include "bridge_fixture.hpp"
#include "sandbox/port.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace tolvet {
namespace {

using namespace testing;
namespace fs = std::filesystem;

using BridgeServer = BridgeTest;

// Asks on a connection that is to be closed after the one answer. `extra` goes in before the blank
// line that ends the headers, so each header in it must bring its own "\r\n".
std::string get(std::uint16_t port, const std::string& target, const std::string& extra = "") {
  return raw_http(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n");
}

TEST_F(BridgeServer, ListensOnLoopbackAndWritesRunningJson) {
  start();
  EXPECT_NE(port(), 0);
  // The port the sandbox code reads is a global apart from the server, so it has to follow the
  // port this start really got.
  EXPECT_EQ(sandbox::WENDLE_PORT.load(), port());
  const auto text = read_file(home() / "running.json");
  // Compared as text, not as parsed JSON: the order of the keys and the absence of spaces or a
  // final newline are part of what is checked.
  EXPECT_EQ(text, R"({"pid":)" + std::to_string(::getpid()) + R"(,"port":)" + std::to_string(port()) + "}");
  EXPECT_EQ(file_mode(home() / "running.json"), 0600u);
  EXPECT_EQ(http_status(get(port(), "/")), 200);
}

// The rows pin down how a target is resolved. An unknown path such as /chats/12 gets the index
// page, while a missing /missing.js is a 404. Dot segments are refused even where they would lead
// to a file that exists, as /./index.html would. A target written as a whole URL is answered by
// its path, whatever host it names.
TEST_F(BridgeServer, ServesTheInterfaceOverHttp) {
  start();
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "<html>wendle</html>"},
      {"GET /chats/12?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "<html>wendle</html>"},
      {"GET /assets/app-1.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "run()"},
      {"POST /assets/app-1.js HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi", 200, "run()"},
      {"GET /a/../index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404, ""},
      {"GET /./index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404, ""},
      {"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404, ""},
      {"GET /%2e%2e/running.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404, ""},
      {"GET /missing.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404, ""},
      {"GET http://evil.example/assets/app-1.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "run()"},
      {"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400, "not a websocket upgrade"},
      {"POST /ws HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    const std::string answer = raw_http(port(), c.request);
    EXPECT_EQ(http_status(answer), c.status) << c.request;
    EXPECT_EQ(http_body(answer), c.body) << c.request;
  }
  const std::string js = get(port(), "/assets/app-1.js");
  EXPECT_EQ(http_header(js, "content-type"), "text/javascript");
  // 31536000 seconds are 365 days. The asset may be kept that long without asking, whereas the
  // index page must be checked with the server before each reuse, so that a new page is noticed.
  EXPECT_EQ(http_header(js, "cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(http_header(get(port(), "/"), "cache-control"), "no-cache");
}

// No other site may frame the interface: a frame of a local page would be this computer's own
// caller, and a transparent one turns the user's clicks into the page's buttons.
TEST_F(BridgeServer, NoAnswerMayBeFramedByAnotherSite) {
  write_file(ui() / "sw.js", "self.addEventListener('push', () => {});");
  write_file(ui() / "manifest.webmanifest", "{}");
  start();
  // Status and `page` are independent: /widget.json answers 200 and yet isn't held to the policy
  // of the interface's files.
  struct Case {
    std::string target;
    int status;
    bool page;  // a file of the interface, with its policy
  } cases[] = {
      {"/", 200, true},
      {"/index.html", 200, true},
      {"/chats/12?panel=petitions", 200, true},
      {"/assets/app-1.js", 200, true},
      {"/sw.js", 200, true},
      {"/manifest.webmanifest", 200, true},
      {"/missing.js", 404, false},
      {"/widget.json", 200, false},
      {"/ws", 400, false},
  };
  const std::string host = "127.0.0.1:" + std::to_string(port());
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + c.target);
      const std::string answer =
          raw_http(port(), std::string(method) + " " + c.target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
      // The status is compared for GET alone; the framing headers below are demanded of HEAD too,
      // and of the 404 and 400 answers.
      if (std::string(method) == "GET") {
        EXPECT_EQ(http_status(answer), c.status);
      }
      EXPECT_EQ(http_header(answer, "x-frame-options"), "DENY");
      const auto policy = http_header(answer, "content-security-policy");
      if (c.page) {
        // An assertion, since the next line dereferences the policy.
        ASSERT_TRUE(policy.has_value());
        EXPECT_NE(policy->find("frame-ancestors 'none'"), std::string::npos) << *policy;
      }
    }
  }
}

TEST_F(BridgeServer, PagesCarryThePolicyOfTheHostTheyWereAskedFrom) {
  write_file(ui() / "sw.js", "self.addEventListener('push', () => {});");
  write_file(ui() / "manifest.webmanifest", "{}");
  start();
  const std::string host = "127.0.0.1:" + std::to_string(port());
  for (const char* target : {"/", "/chats/12", "/assets/app-1.js", "/sw.js", "/manifest.webmanifest"}) {
    const std::string answer =
        raw_http(port(), "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(http_status(answer), 200) << target;
    EXPECT_EQ(http_header(answer, "content-security-policy"), bridge::page_policy(" ws://" + host + " wss://" + host))
        << target;
  }
}

TEST_F(BridgeServer, KeepsConnectionsAliveAndAnswersHeadWithoutBody) {
  start();
  // Both requests go out on one connection. The first doesn't ask for a close, so the second is
  // answered only if the server keeps the connection open.
  const std::string two = raw_http(port(),
                                   "GET /assets/app-1.js HTTP/1.1\r\nHost: x\r\n\r\n"
                                   "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(two.find("HTTP/1.1 200"), 0u);
  // The search starts at 1 to pass over the first answer's status line, which stands at 0.
  const auto second = two.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << two;
  EXPECT_EQ(http_body(two.substr(second)), "");
  // HEAD gives the length GET would have: "<html>wendle</html>" is 6 + 6 + 7 = 19 bytes, though
  // none of them are sent.
  EXPECT_EQ(http_header(two.substr(second), "content-length"), "19");
}

TEST_F(BridgeServer, StoredInterfaceIsAskedByRequestPath) {
  auto o = options();
  // Knows a single path and has nothing for /village, so "stored" can come back only if the server
  // falls back to asking for /index.html.
  o.assets = bridge::AssetFn([](std::string_view path) -> std::optional<bridge::Asset> {
    if (path == "/index.html") return bridge::Asset{"stored", "text/html; charset=utf-8", ""};
    return std::nullopt;
  });
  start(std::move(o));
  EXPECT_EQ(http_body(get(port(), "/village")), "stored");
}

TEST_F(BridgeServer, PortInUseFailsWithoutRunningJson) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor listens from its construction and lives
  // to the end of the test, so the port stays taken during the start.
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto o = options();
  o.port = holder.local_endpoint().port();
  try {
    start(std::move(o));
    FAIL() << "started on a port in use";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Address already in use");
  }
  // A failed start must not leave a file behind that announces a running server.
  EXPECT_FALSE(fs::exists(home() / "running.json"));
}

TEST_F(BridgeServer, UnwritableRunningJsonStopsTheStart) {
  fs::create_directories(home() / "running.json");  // a folder where the file goes
  try {
    start();
    FAIL() << "started without running.json";
  } catch (const Error& e) {
    // The wording isn't fixed, just that the failure explains itself.
    EXPECT_FALSE(e.message().empty());
  }
}

TEST_F(BridgeServer, BindAddressComesFromTheEnvironment) {
  {
    // Set but empty is not the same as unset: the empty text is kept and fails to resolve, instead
    // of turning into 127.0.0.1.
    ScopedEnv bind("TOLVET_BIND", std::string(""));
    EXPECT_EQ(bridge::Options{}.bind, "");
    auto o = options();
    o.bind = bridge::default_bind();
    try {
      start(std::move(o));
      FAIL() << "an empty host started";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "could not resolve to any address");
    }
  }
  {
    ScopedEnv bind("TOLVET_BIND", std::string("0.0.0.0"));
    auto o = options();
    // Taken from fresh Options, which read the variable when they are made, so the test doesn't
    // depend on what options() puts there.
    o.bind = bridge::Options{}.bind;
    start(std::move(o));
    // Every IPv4 interface, loopback included.
    EXPECT_EQ(http_status(get(port(), "/")), 200);
    // The fixture's server is stopped and dropped here because the same test starts another one
    // below.
    server->stop();
    server.reset();
  }
  ScopedEnv unset("TOLVET_BIND", std::nullopt);
  EXPECT_EQ(bridge::Options{}.bind, "127.0.0.1");
  // A name goes through the resolver.
  auto o = options();
  o.bind = "localhost";
  start(std::move(o));
  EXPECT_EQ(http_status(get(port(), "/")), 200);
}

// Connecting over loopback isn't enough to count as local. The Host must name this bridge, an
// Origin, if there is one, must be the bridge's own page down to the port, and headers that a
// relay adds rule it out.
TEST_F(BridgeServer, LocalCallersAreWelcomedAndOthersAskedToSignIn) {
  start();
  const std::string p = std::to_string(port());
  struct Case {
    Headers headers;
    bool local;
    const char* why;
  } cases[] = {
      {{}, true, "loopback, Host 127.0.0.1"},
      {{{"Host", "localhost:" + p}, {"Origin", "http://localhost:" + p}}, true, "this bridge's own page"},
      {{{"Host", "localhost:" + p}, {"Origin", "http://localhost:5173"}}, false, "a page of another local port"},
      {{{"Host", "evil.example:" + p}}, false, "forged Host"},
      {{{"Host", "localhost"}, {"Origin", "null"}}, false, "Origin null"},
      {{{"X-Forwarded-For", "1.2.3.4"}}, false, "relayed by a proxy"},
      {{{"X-Forwarded-Proto", "https"}}, false, "relayed by a tunnel"},
  };
  for (const auto& c : cases) {
    WsClient ws(port(), c.headers);
    // The server speaks first, so the verdict is read before anything is sent. It rests on the
    // handshake's headers alone.
    Json first = ws.recv();
    if (c.local)
      EXPECT_EQ(first, (Json{{"auth", "ok"}, {"local", true}})) << c.why;
    else
      EXPECT_EQ(first, (Json{{"auth", "required"}, {"passcode", false}})) << c.why;
  }
}

TEST_F(BridgeServer, StopClosesOpenConnections) {
  start();
  WsClient ws(port());
  // Reading the welcome first makes sure the session is up, so that stop() meets an open
  // connection and the end seen next isn't a leftover welcome.
  ws.recv();
  server->stop();
  EXPECT_TRUE(ws.ended());
  EXPECT_THROW(get(port(), "/"), std::exception);
}

// The snapshot's answer is written out once and handed out again while the village is unchanged;
// each answer is, to the byte, the request's id and what a fresh snapshot answers.
TEST_F(BridgeServer, SnapshotAnswersAreWhatAFreshSnapshotAnswers) {
  start();
  WsClient ws(port());
  ws.recv();
  const std::int64_t town = engine.current_tolvet();
  // Hands back the raw text, so that the comparison below also covers the order of keys and the
  // spacing.
  auto ask = [&](const Json& id) {
    ws.send(Json{{"id", id}, {"req", {{"op", "snapshot"}}}});
    return ws.recv_text();
  };
  struct Case {
    const char* why;
    Json id;
    std::function<void()> change;
  };
  // The order matters, since the rows share one server and their changes add up. The first three
  // ask about an unchanged village with different ids, so a reused answer must still carry the new
  // id; the last two change the store and then the engine's flag, after which an older text would
  // be wrong.
  const std::vector<Case> cases = {
      {"first", 1, [] {}},
      {"unchanged", "two", [] {}},
      {"unchanged, no id", nullptr, [] {}},
      {"a petition filed",
       Json::array({4}),
       [&] { engine.db()->petition_add(town, std::nullopt, "sandbox", "may I?", Json::object()); }},
      {"the halt flag", 5, [&] { engine.set_halted(true); }},
  };
  for (const Case& c : cases) {
    c.change();
    const std::string text = ask(c.id);
    const std::string fresh = json::dump(Json{{"id", c.id}, {"ok", dispatch::snapshot(engine)}});
    // A plain truth check with a cut text keeps a failure readable; an equality check would print
    // both snapshots whole.
    EXPECT_TRUE(text == fresh) << c.why << ": " << text.substr(0, 200);
  }
  // Equality alone would also hold if both sides left the petition out, so its text is looked for
  // once more after all the changes.
  EXPECT_NE(ask(6).find("may I?"), std::string::npos);
}

}  // namespace
}  // namespace tolvet
