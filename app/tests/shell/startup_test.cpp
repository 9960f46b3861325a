/*
 * Checks the small text-building and text-judging functions behind the window: which address it
 * opens, which pages count as the program's own, and what policy and scripts those pages get. They
 * are plain calls on strings, with no server or window. The expected strings are spelled out in
 * full where the exact text matters, so a change of wording or escaping has to be made here too.
 */
#include "startup.hpp"
#include "window.hpp"

#include <gtest/gtest.h>

namespace tolvet::app {
namespace {

TEST(Startup, ServiceAddressPointsAtTheBridgeInClientMode) {
  EXPECT_EQ(service_address(7777), "http://127.0.0.1:7777/?client=1");
  EXPECT_EQ(service_address(1), "http://127.0.0.1:1/?client=1");
}

TEST(Startup, AnotherInstanceWithAPortSendsTheWindowToItsBridge) {
  EXPECT_EQ(already_running_target(AlreadyRunning(4242, 8123)), "http://127.0.0.1:8123/?client=1");
  EXPECT_EQ(already_running_target(AlreadyRunning(std::nullopt, 7777)), "http://127.0.0.1:7777/?client=1");
}

// The parentheses stay as they are and only spaces become %20. With no process id known, the whole
// "(pid ...)" part drops out along with the space before it.
TEST(Startup, AnotherInstanceWithoutAPortShowsItsTextWithOnlySpacesEscaped) {
  const std::string head =
      "data:text/html,<body style='background:%23161512;color:%23ddd3bb;font:16px Georgia;padding:40px'>";
  EXPECT_EQ(already_running_target(AlreadyRunning(4242, std::nullopt)),
            head + "Wendle%20is%20already%20running%20this%20village%20(pid%204242)."
                   "%20Close%20it%20and%20open%20Wendle%20again.</body>");
  EXPECT_EQ(already_running_target(AlreadyRunning(std::nullopt, std::nullopt)),
            head + "Wendle%20is%20already%20running%20this%20village.%20Close%20it%20and%20open%20Wendle%20again.</body>");
  // Both pages are addresses the window can go to.
  EXPECT_NO_THROW(check_target(already_running_target(AlreadyRunning(4242, std::nullopt))));
  EXPECT_NO_THROW(check_target(already_running_target(AlreadyRunning(4242, 7777))));
  // A target the window can't open raises an Error and isn't passed on.
  EXPECT_THROW(check_target("not an address"), Error);
}

TEST(PageRules, OnlyTheProgramsOwnPagesGetCommandsAndOnlyWebLinksLeave) {
  EXPECT_TRUE(is_own_page("tolvet://localhost/"));
  EXPECT_TRUE(is_own_page("tolvet://localhost/settings?panel=petitions"));
  EXPECT_FALSE(is_own_page("http://127.0.0.1:7777/?client=1"));
  EXPECT_FALSE(is_own_page("data:text/html,<body>hi</body>"));
  // This host merely begins with "localhost", so the test of a page has to compare the complete
  // host.
  EXPECT_FALSE(is_own_page("tolvet://localhost.evil.example/"));
  EXPECT_FALSE(is_own_page("about:blank"));

  EXPECT_TRUE(is_external_link("https://example.org/help"));
  EXPECT_TRUE(is_external_link("http://example.org/"));
  EXPECT_TRUE(is_external_link("mailto:someone@example.org"));
  EXPECT_FALSE(is_external_link("file:///etc/passwd"));
  EXPECT_FALSE(is_external_link("javascript:alert(1)"));
  EXPECT_FALSE(is_external_link("tolvet://localhost/"));
}

// The bridge appears under both ws and http, since a page needs each scheme listed to connect with
// it. Port 0 means no bridge: its address is then left out, but the ban on framing stays.
TEST(PageRules, ThePolicyAllowsOnlyItselfAndTheBridge) {
  const std::string csp = content_security_policy(7777);
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  EXPECT_NE(csp.find("connect-src 'self' data: blob: ws://127.0.0.1:7777 http://127.0.0.1:7777;"), std::string::npos);
  EXPECT_NE(csp.find("frame-src 'none'"), std::string::npos);
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(content_security_policy(0).find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(content_security_policy(0).find("127.0.0.1"), std::string::npos);
}

TEST(PageRules, EventScriptCarriesTheNameAndPayloadAsJavaScript) {
  EXPECT_EQ(emit_script("tolvet", R"({"type":"reloaded"})"),
            R"(window.__TOLVET_SHELL__&&window.__TOLVET_SHELL__.__emit("tolvet",{"type":"reloaded"});)");
  // U+2028 is legal inside JSON, yet older JavaScript engines end the line there and break the
  // string literal, so it mustn't reach the script in raw form.
  EXPECT_EQ(emit_script("tolvet", "{\"text\":\"a\u2028b\"}").find("\u2028"), std::string::npos);
}

}  // namespace
}  // namespace tolvet::app
