/*
 * Tests fetching a page, searching the web, turning HTML into text and telling public addresses
 * from private ones. The fetch and search tests talk to a scripted server on loopback: a test
 * queues replies with push(), calls the tool with a WebNet built by TestNet, then compares the
 * returned text and, where it matters, the requests the server recorded. Replies are used up in
 * the order they were queued, so a test has to queue exactly what it expects to be asked for; one
 * left over shows that a request was not made.
 */
#include "tools/web.hpp"
#include "tools/web_text.hpp"

#include "base/error.hpp"
#include "fake_provider.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>

using namespace tolvet;
using namespace tolvet::testing;
using namespace std::chrono_literals;

namespace {

// Names ending in ".test" resolve through a table; 127.0.0.1 counts as public so that the loopback
// server stands in for the internet, and every other private address stays refused.
struct TestNet {
  // Host name to the addresses it resolves to. A host without an entry makes the resolver throw,
  // as a failed lookup would.
  std::map<std::string, std::vector<std::string>> names;
  std::atomic<int> lookups{0};

  // The resolver captures this object, so the WebNet must not outlive it. Names added after net()
  // was called are still found.
  tools::WebNet net() {
    tools::WebNet n;
    n.resolve = [this](const std::string& host, std::uint16_t) -> std::vector<std::string> {
      ++lookups;
      auto it = names.find(host);
      if (it == names.end()) throw Error("Name or service not known");
      return it->second;
    };
    n.reachable = [](const std::string& a) { return a == "127.0.0.1" || tools::public_ip(a); };
    n.timeout = kPatience;
    return n;
  }
};

// The body matters as much as the header: when a redirect is not followed, web_fetch answers with
// its status and body, and the tests recognise it by them.
ScriptedReply redirect(int status, const std::string& to, std::string body = "moved") {
  ScriptedReply r = ScriptedReply::text(status, std::move(body), "text/html");
  r.headers.emplace_back("Location", to);
  return r;
}

class WebFetchTest : public ::testing::Test {
 protected:
  // mixed.test has one permitted and one private address, to show that a single private one is
  // enough to refuse the host.
  WebFetchTest() {
    dns.names["page.test"] = {"127.0.0.1"};
    dns.names["inside.test"] = {"192.168.1.10"};
    dns.names["mixed.test"] = {"127.0.0.1", "10.0.0.1"};
  }
  std::string url(const std::string& path = "/") const { return fmt::format("http://page.test:{}{}", server.port(), path); }

  FakeProvider server;
  TestNet dns;
};

}  // namespace

TEST(PublicIp, RefusesThisComputerItsNetworkAndReservedRanges) {
  for (std::string a : {"0.1.2.3", "10.0.0.1", "127.0.0.1", "169.254.1.1", "172.16.0.1", "172.31.255.255",
                        "192.168.1.10", "100.64.0.1", "100.100.0.1", "192.0.2.5", "198.51.100.7", "203.0.113.9",
                        "224.0.0.1", "255.255.255.255", "198.18.0.1", "198.19.255.255", "192.0.0.8", "::", "::1",
                        "fc00::1", "fd12::1", "fe80::1", "fec0::1", "ff02::1", "64:ff9b::a00:1", "2002:7f00:1::1",
                        "::ffff:127.0.0.1", "::ffff:10.0.0.1", "localhost", "", "not an address"})
    EXPECT_FALSE(tools::public_ip(a)) << a;
  for (std::string a : {"1.1.1.1", "100.128.0.1", "172.32.0.1", "198.20.0.1", "192.0.1.1", "223.255.255.255",
                        "2606:4700::1111", "::ffff:8.8.8.8", "64:ff9c::1"})
    EXPECT_TRUE(tools::public_ip(a)) << a;
}

// A refusal comes back as an error result, not as an exception. Some hosts are refused by name
// alone (any letter case, .local, .internal, .localhost), others by the address they resolve to,
// and a failed lookup passes on the resolver's own message.
TEST_F(WebFetchTest, AddressesOffThePublicInternetAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string url, refusal;
  } cases[] = {
      {"", "give a full http(s) URL"},
      {"page.test/x", "give a full http(s) URL"},
      {"ftp://page.test/", "give a full http(s) URL"},
      {"file:///etc/passwd", "give a full http(s) URL"},
      {"http://LocalHost:8080/", "web tools only reach the public internet, not this Mac or your network"},
      {"http://printer.local/", "web tools only reach the public internet, not this Mac or your network"},
      {"http://db.internal/", "web tools only reach the public internet, not this Mac or your network"},
      {"http://app.localhost/", "web tools only reach the public internet, not this Mac or your network"},
      {"http://10.1.2.3/", "web tools only reach the public internet, not this Mac or your network"},
      {"http://[::1]:80/", "web tools only reach the public internet, not this Mac or your network"},
      {"https://inside.test/", "web tools only reach the public internet, not this Mac or your network"},
      {"https://mixed.test/", "web tools only reach the public internet, not this Mac or your network"},
      {"https://nowhere.test/", "couldn't find nowhere.test: Name or service not known"},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::web_fetch(c.url, dns.net()), tools::err(c.refusal)) << c.url;

  // A public-looking name that resolves to loopback is refused by the real address test.
  tools::WebNet strict = dns.net();
  strict.reachable = {};
  EXPECT_EQ(tools::web_fetch(url(), strict),
            tools::err("web tools only reach the public internet, not this Mac or your network"));
  // The fetch just above aimed at the server's own port, so a connection made before the address
  // test would be counted here.
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(WebFetchTest, APageComesAsTextWithItsStatusAndAddress) {
  server.push(ScriptedReply::text(200, "<html><head><title>t</title></head><p>a&amp;b</p><script>x()</script><div>c</div>",
                                  "text/html; charset=utf-8"));
  // The title and the script are dropped, the entity is decoded and the div starts a new line,
  // which leaves "a&b" and "c" under the status line.
  EXPECT_EQ(tools::web_fetch(url(), dns.net()), tools::ok("200 " + url() + "\n\na&b\nc"));
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].header("host"), fmt::format("page.test:{}", server.port()));
  EXPECT_EQ(sent[0].header("user-agent"), std::string(tools::kWebUserAgent));
  EXPECT_EQ(tools::kWebUserAgent.size(), 128u);

  // A status of 404 turns the result into an error but keeps the body, so the caller can read what
  // the server said.
  server.push(ScriptedReply::text(404, "not here"));
  EXPECT_EQ(tools::web_fetch(url("/gone"), dns.net()), tools::err("404 " + url("/gone") + "\n\nnot here"));

  // Of 10000 characters the first 6000 are kept, and a space and an ellipsis mark the cut.
  server.push(ScriptedReply::text(200, std::string(10000, 'x')));
  EXPECT_EQ(tools::web_fetch(url(), dns.net()), tools::ok("200 " + url() + "\n\n" + std::string(6000, 'x') + " \u2026"));

  // A body in another charset is decoded; one that looks like markup is converted.
  server.push(ScriptedReply::text(200, "caf\xe9", "text/plain; charset=ISO-8859-1"));
  EXPECT_EQ(tools::web_fetch(url(), dns.net()), tools::ok("200 " + url() + "\n\ncaf\u00e9"));
  // The declared type says nothing about HTML and the body starts with spaces; it is still
  // recognised as markup.
  server.push(ScriptedReply::text(200, "  <b>bold</b>", "application/octet-stream"));
  EXPECT_EQ(tools::web_fetch(url(), dns.net()), tools::ok("200 " + url() + "\n\nbold"));
}

TEST_F(WebFetchTest, RedirectsAreFollowedOnlyToPublicAddressesAndAtMostFiveTimes) {
  const std::string base = fmt::format("http://page.test:{}", server.port());
  struct Case {
    std::string target;
    bool followed;
  } cases[] = {
      {fmt::format("http://127.0.0.2:{}/", server.port()), false},
      {fmt::format("http://[::1]:{}/", server.port()), false},
      {"http://localhost/", false},
      {"http://nas.local/", false},
      {"https://inside.test/", false},  // resolves to a private address: not followed
      {"/relative", true},
      {base + "/absolute", true},
  };
  // A refused target makes the redirect itself the answer, as an error with status 302. A followed
  // one is reported under the address first asked for, not the one it led to.
  for (const auto& c : cases) {
    server.push(redirect(302, c.target, "the redirect's own body"));
    // Queued only when the redirect is followed; otherwise it would stay in the queue and answer
    // the next case's first request.
    if (c.followed) server.push(ScriptedReply::text(200, "arrived"));
    auto out = tools::web_fetch(url("/start"), dns.net());
    if (c.followed)
      EXPECT_EQ(out, tools::ok("200 " + url("/start") + "\n\narrived")) << c.target;
    else
      EXPECT_EQ(out, tools::err("302 " + url("/start") + "\n\nthe redirect's own body")) << c.target;
  }

  // Five redirects in a row are followed; the sixth is the answer.
  std::size_t before = server.requests().size();
  // The request for /start receives the redirect to /hop1, and the request for /hop5 receives the
  // sixth one, a 307 since 6 is even. That makes 1 + 5 = 6 requests, and /hop6 is not asked for.
  for (int i = 1; i <= 6; ++i) server.push(redirect(i % 2 ? 301 : 307, base + "/hop" + std::to_string(i)));
  server.push(ScriptedReply::text(200, "never reached"));
  EXPECT_EQ(tools::web_fetch(url("/start"), dns.net()), tools::err("307 " + url("/start") + "\n\nmoved"));
  EXPECT_EQ(server.requests().size() - before, 6u);
  EXPECT_EQ(server.requests().back().target, "/hop5");
}

TEST_F(WebFetchTest, EachAddressIsCheckedOnceAndConnectedToAsChecked) {
  // A resolver that changes its answer after the check (rebinding) is not asked again.
  int calls = 0;
  tools::WebNet net = dns.net();
  net.resolve = [&](const std::string&, std::uint16_t) -> std::vector<std::string> {
    return ++calls == 1 ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{"10.0.0.1"};
  };
  server.push(ScriptedReply::text(200, "pinned"));
  EXPECT_EQ(tools::web_fetch(url(), net), tools::ok("200 " + url() + "\n\npinned"));
  EXPECT_EQ(calls, 1);

  // The address actually connected to is checked again: refused there, nothing is sent.
  std::atomic<int> checks{0};
  net = dns.net();
  // Passes the check made before connecting and fails each one after it, which imitates ending up
  // at another address than the one checked.
  net.reachable = [&](const std::string& a) { return ++checks == 1 && a == "127.0.0.1"; };
  std::size_t before = server.requests().size();
  // This late refusal is thrown as an Error, unlike the early ones, which are returned as results.
  EXPECT_THROW(tools::web_fetch(url(), net), Error);
  EXPECT_GE(checks.load(), 2);
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(WebFetchTest, BodiesAreBoundedInSizeAndTime) {
  tools::WebNet net = dns.net();
  // 64 * 1024 is the 65536 that the closing note must name. Reaching the limit is no error: the
  // beginning is returned, cut with an ellipsis.
  net.max_body = 64 * 1024;
  ScriptedReply huge = ScriptedReply::text(200, "start ");
  huge.end = ScriptedReply::End::endless;
  server.push(huge);
  auto out = tools::web_fetch(url(), net);
  EXPECT_FALSE(out.is_error);
  EXPECT_TRUE(out.text.starts_with("200 " + url() + "\n\nstart ")) << out.text.substr(0, 80);
  EXPECT_TRUE(out.text.ends_with(" \u2026\n\n(the page is larger than 65536 bytes; only its beginning was read)"));

  // The reply sends "partial" and then stays open. What arrived is not returned; running out of
  // time throws, with a message that names the URL.
  net.timeout = 300ms;
  ScriptedReply slow = ScriptedReply::text(200, "");
  slow.pieces = {"partial"};
  slow.end = ScriptedReply::End::hold;
  server.push(slow);
  try {
    tools::web_fetch(url("/slow"), net);
    ADD_FAILURE() << "a body that never ends was answered";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "couldn't fetch " + url("/slow"));
  }
}

TEST_F(WebFetchTest, SearchListsTheFirstEightResultsOfTheServicesPage) {
  const std::string service = fmt::format("http://search.test:{}/html/", server.port());
  dns.names["search.test"] = {"127.0.0.1"};
  std::string page = "<html><body>";
  for (int i = 1; i <= 12; ++i)
    page += fmt::format(
        "<div><a rel=\"nofollow\" class=\"result__a\" href=\"//search.test/l/?uddg=https%3A%2F%2Fsite{}.example%2Fa%3Fb%3D1&amp;rut=z\">"
        "Title &amp; {}</a><td><a class=\"result__snippet\" href=\"x\">Snippet <b>{}</b></a></td></div>",
        i, i, i);
  server.push(ScriptedReply::text(200, page, "text/html"));
  auto out = tools::web_search("  hello world ", service, dns.net());
  std::string expected = "Results for \"hello world\":\n\n";
  for (int i = 1; i <= 8; ++i)
    expected += fmt::format("{}{}. Title & {}\n   https://site{}.example/a?b=1\n   Snippet {}", i > 1 ? "\n\n" : "", i,
                            i, i, i);
  EXPECT_EQ(out, tools::ok(expected));
  auto sent = server.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/html/");
  EXPECT_EQ(sent.body, "q=hello%20world");

  // Finding nothing is a normal answer; a failing service and a blank query are errors.
  server.push(ScriptedReply::text(200, "<html>nothing</html>", "text/html"));
  EXPECT_EQ(tools::web_search("zzz", service, dns.net()), tools::ok("No results for \"zzz\"."));
  server.push(ScriptedReply::text(503, "busy"));
  EXPECT_EQ(tools::web_search("zzz", service, dns.net()),
            tools::err("the search service answered 503; try again in a minute"));
  EXPECT_EQ(tools::web_search(" \n ", service, dns.net()), tools::err("say what to search for"));
}

// Tag names match whole and in any letter case: <HEAD> is dropped with its content while <header>
// and <scripts> keep theirs. Runs of blanks, no-break spaces included, shrink to one, and unknown
// entities such as &copy; stay as written.
TEST(HtmlToText, DropsWhatIsNotTextAndKeepsLines) {
  struct Case {
    std::string html, text;
  } cases[] = {
      {"<p>a&amp;b</p><script>var x = '<p>';</script><div>c</div>", "a&b\nc"},
      {"<header>kept</header><HEAD><title>gone</title></HEAD>x", "kept x"},
      {"<scripts>stays</scripts><SCRIPT type=x>gone</SCRIPT>", "stays"},
      {"<style>p{}</style><noscript>n</noscript><svg><path/></svg>t", "t"},
      {"one<br/>two<BR>three<li>four<p class=\"x\">five</p>", "one\ntwo\nthree\nfour\nfive"},
      {"&amp;lt;tag&amp;gt; &quot;q&quot; it&#39;s it&rsquo;s a&mdash;b&nbsp;c &copy;", "<tag> \"q\" it's it's a\u2014b c &copy;"},
      {"  lots \t of\u00a0  space \r\n\n\n next  ", "lots of space\nnext"},
      {"before <a href=\"x\" unclosed", "before"},
      {"<script>never closed", "never closed"},  // without its closing tag it ends at ">"
  };
  for (const auto& c : cases) EXPECT_EQ(tools::html_to_text(c.html), c.text) << c.html;
}

// Only two of the five links survive. Those that stay on the service's host, are relative or lack
// an href are dropped. The redirect form is unwrapped only on the service's own host, so
// other.example keeps its uddg and merely gains "https:". A result without a snippet gets an empty
// one.
TEST(ParseSearch, ReadsBlocksAndUnwrapsTheServicesLinks) {
  std::string page =
      "<a class=\"result__a\" href=\"https://direct.example/x?a=1&amp;b=2\">Direct</a>"
      "<a class=\"result__snippet\">S1</a>"
      "<a class=\"result__a\" href=\"https://search.test/y.js?ad=1\">Ad</a>"
      "<a class=\"result__a\" href=\"/relative\">Relative</a>"
      "<a class=\"result__a\" >No link</a>"
      "<a class=\"result__a\" href=\"//other.example/l/?uddg=https%3A%2F%2Fkept.example\">Other host</a>";
  auto results = tools::parse_search(page, "search.test");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (tools::SearchResult{"Direct", "https://direct.example/x?a=1&b=2", "S1"}));
  EXPECT_EQ(results[1], (tools::SearchResult{"Other host", "https://other.example/l/?uddg=https%3A%2F%2Fkept.example", ""}));
}
