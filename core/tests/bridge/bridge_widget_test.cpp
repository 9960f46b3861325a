/*
 * Checks the small status document that a desktop widget fetches, first as a pure function and
 * then over HTTP. The first tests pass hand-made snapshots, spending figures and a fixed time to
 * the document builder, so exact text can be compared without a server or a clock. The later ones
 * start a real server on the shared fixture, send raw requests to its route and compare the
 * answers with the engine's own state. There start() must come before a request, since the request
 * needs the server's port.
 */
#include "bridge/widget.hpp"

#include "bridge_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tolvet;
using namespace tolvet::testing;
using bridge::utc_rfc3339;
using bridge::widget_document;

namespace {

// Counts from the Unix epoch, so at_ns(0) appears in a document as 1970-01-01T00:00:00+00:00.
clock::Time at_ns(std::int64_t ns) { return clock::Time(std::chrono::nanoseconds(ns)); }

// The fraction is written in groups of three digits, none when it is zero: half a second gives
// .500, not .5, and 1000 ns gives .000001.
TEST(WidgetTime, WritesUtcWithTheFewestFractionDigits) {
  // A whole second, so each case's offset alone decides the fraction expected.
  const std::int64_t base = 1767225600LL * 1000000000LL;  // 2026-01-01T00:00:00Z
  struct Case {
    std::int64_t ns;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "2026-01-01T00:00:00+00:00"},
      {500000000, "2026-01-01T00:00:00.500+00:00"},
      {1000000, "2026-01-01T00:00:00.001+00:00"},
      {123456000, "2026-01-01T00:00:00.123456+00:00"},
      {1000, "2026-01-01T00:00:00.000001+00:00"},
      {123456789, "2026-01-01T00:00:00.123456789+00:00"},
      {1, "2026-01-01T00:00:00.000000001+00:00"},
      {86399LL * 1000000000LL + 999000000, "2026-01-01T23:59:59.999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_rfc3339(at_ns(base + c.ns)), c.text);
}

// The name is put in although the document leaves it out, so the exact comparison below would show
// it leaking through.
Json agent(std::int64_t village, const char* slug, const char* state, Json activity = "", bool mayor = false) {
  return Json{{"tolvet_id", village}, {"slug", slug},        {"state", state},
              {"activity", activity}, {"is_mayor", mayor},   {"name", std::string(slug) + " name"}};
}

// Settlement 2 is current, and "far" lives in settlement 1, so it must vanish from the agents. Its
// petition comes first and must stay, because petitions are counted across settlements. That
// petition's ask has 121 characters, one more than the document keeps.
Json snapshot() {
  return Json{{"current_tolvet", 2},
              {"tolvets", Json::array({{{"id", 1}, {"name", "Elsewhere"}}, {{"id", 2}, {"name", "Orvane"}}})},
              {"agents", Json::array({agent(2, "mayor", "thinking", "", true), agent(1, "far", "working"),
                                      agent(2, "scout", "working", "web_search: bevy"), agent(2, "typewriter", "at_rest"),
                                      agent(2, "late", "waiting_on_you"), agent(2, "stuck", "halted")})},
              {"petitions", Json::array({{{"agent", "far"}, {"kind", "sandbox"}, {"ask", std::string(121, 'a')}},
                                         {{"agent", "scout"}, {"kind", "question"}, {"ask", "?"}}})}};
}

TEST(WidgetDocument, SumsUpTheCurrentSettlement) {
  // Working is 2 because thinking (mayor) and working (scout) both count, while at_rest,
  // waiting_on_you and halted do not. Left is 5.0 - 0.88 = 4.12. Comparing the dumped text also
  // pins the order of the keys and the form of the numbers.
  const Json doc = widget_document(snapshot(), 0.88, 5.0, at_ns(0));
  EXPECT_EQ(json::dump(doc),
            R"({"agents":[{"activity":"","mayor":true,"slug":"mayor","state":"thinking"},)"
            R"({"activity":"web_search: bevy","mayor":false,"slug":"scout","state":"working"},)"
            R"({"activity":"","mayor":false,"slug":"typewriter","state":"at_rest"},)"
            R"({"activity":"","mayor":false,"slug":"late","state":"waiting_on_you"},)"
            R"({"activity":"","mayor":false,"slug":"stuck","state":"halted"}],)"
            R"("at":"1970-01-01T00:00:00+00:00","budget":5.0,)"
            R"("first_petition":{"agent":"far","ask":")" + std::string(120, 'a') + " \xE2\x80\xA6" +
                R"(","kind":"sandbox"},"left":4.12,"petitions":2,"spent":0.88,"village":"Orvane","working":2})");
}

TEST(WidgetDocument, MissingPartsNeverFailIt) {
  struct Case {
    const char* what;
    Json snapshot;
    std::string village;
    std::size_t agents;
    std::uint64_t petitions;
  };
  Json no_current = snapshot();
  // No settlement has id 9, so the name falls back to "Wendle" and no agent matches, yet both
  // petitions are still counted.
  no_current["current_tolvet"] = 9;
  Json odd = snapshot();
  odd["tolvets"] = "x";
  odd["agents"] = 5;
  odd["petitions"] = Json::object();
  const std::vector<Case> cases = {
      {"no settlement named", no_current, "Wendle", 0, 2},
      {"members of the wrong kind", odd, "Wendle", 0, 0},
      {"empty snapshot", Json::object(), "Wendle", 0, 0},
      {"not an object", Json(nullptr), "Wendle", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json doc = widget_document(c.snapshot, 0, 1, at_ns(0));
    EXPECT_EQ(doc["village"], c.village);
    EXPECT_EQ(doc["agents"].size(), c.agents);
    EXPECT_EQ(doc["working"], 0u);
    EXPECT_EQ(doc["petitions"], c.petitions);
    // The nine members are present whatever the snapshot lacks, so a reader never has to test for
    // a missing key.
    EXPECT_EQ(doc.size(), 9u);
    if (c.petitions == 0) {
      EXPECT_TRUE(doc["first_petition"].is_null());
    }
  }

  // Missing members of an entry are written as null; an ask that is no text counts as empty.
  Json sparse = {{"current_tolvet", 1},
                 {"tolvets", Json::array({{{"id", 1}}})},
                 {"agents", Json::array({{{"tolvet_id", 1}}})},
                 {"petitions", Json::array({{{"ask", 5}}})}};
  // The settlement is found here but has no name, which gives null; the "Wendle" fallback is only
  // for when no entry matches.
  const Json doc = widget_document(sparse, 0, 1, at_ns(0));
  EXPECT_TRUE(doc["village"].is_null());
  EXPECT_EQ(doc["agents"][0], (Json{{"activity", nullptr}, {"mayor", nullptr}, {"slug", nullptr}, {"state", nullptr}}));
  EXPECT_EQ(doc["first_petition"], (Json{{"agent", nullptr}, {"ask", ""}, {"kind", nullptr}}));
}

TEST(WidgetDocument, FiguresStayExactLeftNeverNegativeAndNonFiniteIsNull) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct Case {
    double spent, budget;
    Json left;
  };
  // Overspending is cut off at zero: 5.0 - 7.25 = -2.25 becomes 0.0. The 0.3 - 0.1 case expects
  // the very double the subtraction yields, so rounding to 0.2 would fail. A NaN or infinite spent
  // leaves 0.0, whereas an infinite budget leaves an infinite rest, written as null.
  const std::vector<Case> cases = {
      {7.25, 5.0, 0.0}, {1.0, 5.0, 4.0}, {0.1, 0.3, 0.3 - 0.1}, {nan, 5.0, 0.0}, {1.0, inf, nullptr}, {inf, 5.0, 0.0},
  };
  for (const auto& c : cases) {
    const Json doc = widget_document(Json::object(), c.spent, c.budget, at_ns(0));
    EXPECT_EQ(doc["left"], c.left) << c.spent << " of " << c.budget;
    EXPECT_EQ(doc["spent"], std::isfinite(c.spent) ? Json(c.spent) : Json(nullptr));
    EXPECT_EQ(doc["budget"], std::isfinite(c.budget) ? Json(c.budget) : Json(nullptr));
  }
  // 120 kept characters, a space and the three UTF-8 bytes of the ellipsis make 124.
  EXPECT_EQ(widget_document(snapshot(), 0, 5, at_ns(0))["first_petition"]["ask"].get<std::string>().size(), 124u);
  // An ask of exactly 120 characters is at the limit and passes whole, with no ellipsis.
  Json exact = snapshot();
  exact["petitions"][0]["ask"] = std::string(120, 'b');
  EXPECT_EQ(widget_document(exact, 0, 5, at_ns(0))["first_petition"]["ask"], std::string(120, 'b'));
}

class WidgetRoute : public BridgeTest {
 protected:
  // Extra headers go in just before the blank line that ends the request, so each must bring its
  // own CRLF.
  std::string get(const std::string& extra = "") {
    return raw_http(port(), "GET /widget.json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                                "\r\nConnection: close\r\n" + extra + "\r\n");
  }
};

TEST_F(WidgetRoute, AnswersCallersOnThisComputer) {
  start();
  const std::string answer = get();
  ASSERT_EQ(http_status(answer), 200) << answer;
  EXPECT_EQ(http_header(answer, "Content-Type"), "application/json");
  EXPECT_EQ(http_header(answer, "Cache-Control"), "no-store");
  const Json doc = json::parse(http_body(answer));
  std::vector<std::string> names;
  for (const auto& [k, v] : doc.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"agents", "at", "budget", "first_petition", "left", "petitions", "spent",
                                             "village", "working"}));
  // Read after the answer was made, so the equality holds only while nothing is spent in between.
  const auto [spent, budget] = engine.budget_now();
  EXPECT_EQ(doc["spent"], spent);
  EXPECT_EQ(doc["budget"], budget);
  EXPECT_FALSE(doc["agents"].empty());
  EXPECT_EQ(doc["agents"][0]["slug"], "mayor");
  EXPECT_EQ(doc["agents"][0]["mayor"], true);
  EXPECT_TRUE(doc["at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(doc["petitions"], 0);

  // Filed without an agent, hence the null below; the second fetch must show it, so an answer kept
  // from the first would fail.
  engine.file_petition(engine.current_tolvet(), std::nullopt, "question", "Which way?", Json::object());
  const Json later = json::parse(http_body(get()));
  EXPECT_EQ(later["petitions"], 1);
  EXPECT_EQ(later["first_petition"], (Json{{"agent", nullptr}, {"ask", "Which way?"}, {"kind", "question"}}));
}

TEST_F(WidgetRoute, IsAbsentForPhonesAndProxies) {
  start();
  // Each header is tried alone on an otherwise local request, so any one of them is enough for a
  // 404. The empty body and absent Cache-Control keep the refusal from looking like the widget's
  // own answer.
  for (const std::string extra : {"X-Forwarded-For: 203.0.113.9\r\n", "Origin: http://evil.example\r\n",
                                  "CF-Connecting-IP: 203.0.113.9\r\n"}) {
    const std::string answer = get(extra);
    EXPECT_EQ(http_status(answer), 404) << extra;
    EXPECT_EQ(http_body(answer), "") << extra;
    EXPECT_FALSE(http_header(answer, "Cache-Control")) << extra;
  }
  // The connection still comes from this computer; only the Host name differs, and that alone
  // gives the 404.
  const std::string other_host = raw_http(port(), "GET /widget.json HTTP/1.1\r\nHost: wendle.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(http_status(other_host), 404);
}

TEST_F(WidgetRoute, ASnapshotFailureIsA500WithItsText) {
  start();
  // Dropped once the server is up, so it is the request's snapshot that fails; the table's name in
  // the body shows the error text was passed on.
  engine.db()->run("DROP TABLE petitions");
  const std::string answer = get();
  EXPECT_EQ(http_status(answer), 500);
  EXPECT_EQ(http_header(answer, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(http_body(answer).find("petitions"), std::string::npos) << http_body(answer);
}

}  // namespace
