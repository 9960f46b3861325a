/*
 * Exercises the connector write actions from lookup to finished request: an action is found by
 * connector and name, its parameters are checked, and the resulting method, path and body are
 * compared with expected values. Whole actions go through `refusal` and `build`, and single
 * parameter helpers through `checked`. Refusals arrive as thrown `Error`s, which the helpers turn
 * into strings so that one EXPECT_EQ covers success and failure alike. The exact wording of those
 * messages is therefore pinned here too. The golden test also depends on files on disk, found
 * through an environment variable.
 */
#include "connectors/writes.hpp"

#include "base/error.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tolvet;
using namespace tolvet::connectors;

namespace {

// The fallback is a relative path, so without the variable the golden test finds its files only
// when run from the directory that holds `core`. With the variable set to /x the result is
// /x/connectors.
std::filesystem::path data_dir() {
  const char* dir = std::getenv("TOLVET_TEST_DATA");
  return std::filesystem::path(dir ? dir : "core/tests/data") / "connectors";
}

// The refusal of building `action` of `connector` from `params`, or "built".
std::string refusal(std::string_view connector, std::string_view action, const Json& params) {
  // An unknown pair gives null, which gets its own text here so that a misspelt name in a test
  // can't pass for a parameter refusal.
  const WriteAction* w = write_action(connector, action);
  if (!w) return "no such action";
  try {
    // The request itself is dropped; what matters is whether making it throws.
    w->request(params);
  } catch (const Error& e) {
    // Only `Error` becomes text. An exception of an unrelated type escapes, and gtest reports the
    // test as failed.
    return e.text();
  }
  return "built";
}

// The lookup result is dereferenced directly, so callers must name an action that exists. A
// refusal isn't caught here and fails the calling test.
WriteRequest build(std::string_view connector, std::string_view action, const Json& params) {
  return write_action(connector, action)->request(params);
}

// The "! " prefix keeps a refusal apart from a returned value, since both come back as plain
// strings.
std::string checked(const std::function<std::string()>& check) {
  try {
    return check();
  } catch (const Error& e) {
    return "! " + e.text();
  }
}

}  // namespace

TEST(WriteActions, EightInTheirOrder) {
  // Each row is connector, action name and summary, in the order `writes()` must list them. Later
  // assertions pick actions by index, so a new action in the middle shifts them.
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"github", "comment", "comment on an issue or pull request"},
      {"github", "open_issue", "open an issue"},
      {"linear", "create_issue", "create an issue"},
      {"linear", "comment", "comment on an issue"},
      {"gmail", "draft", "save a draft (never sends)"},
      {"google-calendar", "create_event", "add an event to your own calendar (no guests are invited)"},
      {"notion", "add_page", "add a page under a page you've shared with the integration"},
      {"slack", "post", "post a message to a channel"},
  };
  // A size mismatch has to stop the test, because the loop indexes `writes()` by the length of
  // `expected`.
  ASSERT_EQ(writes().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(writes()[i].connector, std::get<0>(expected[i]));
    EXPECT_EQ(writes()[i].name, std::get<1>(expected[i]));
    EXPECT_EQ(writes()[i].summary, std::get<2>(expected[i]));
  }
  // Index 5 is the calendar event and index 7 the Slack post, counted from zero in the table
  // above. Parameters are compared as an ordered list of name and description.
  EXPECT_EQ(writes()[5].params, (std::vector<std::pair<std::string, std::string>>{
                                    {"summary", "the event's title"},
                                    {"start", "start time, RFC 3339"},
                                    {"end", "end time, RFC 3339"},
                                    {"description", "notes for the event"}}));
  EXPECT_EQ(writes()[7].params[0], (std::pair<std::string, std::string>{"channel", "the channel's id, e.g. C0123456"}));
}

TEST(WriteActions, FoundByConnectorAndName) {
  // These two stop the test on null because the result for linear is dereferenced further down.
  ASSERT_NE(write_action("github", "comment"), nullptr);
  ASSERT_NE(write_action("linear", "comment"), nullptr);
  // Two connectors have an action called "comment", so the name alone doesn't identify one.
  EXPECT_NE(write_action("github", "comment"), write_action("linear", "comment"));
  EXPECT_EQ(write_action("linear", "comment")->connector, "linear");
  EXPECT_EQ(write_action("gmail", "send"), nullptr);
  // Connector names match by exact case.
  EXPECT_EQ(write_action("Github", "comment"), nullptr);
  EXPECT_EQ(write_actions("github").size(), 2u);
  // The actions of one connector keep the order of `writes()`, so `open_issue` follows `comment`.
  EXPECT_EQ(write_actions("github")[1]->name, "open_issue");
  // An unknown connector gives an empty list, not an error.
  EXPECT_TRUE(write_actions("todoist").empty());
  for (const char* name : {"github", "linear", "gmail", "google-calendar", "notion", "slack"})
    EXPECT_FALSE(write_actions(name).empty()) << name;
}

// Each golden file holds the parameters an agent gives and the one exact request they make.
TEST(WriteActions, GoldenBodies) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
    // Other files may lie in the same directory; they are neither parsed nor counted.
    if (entry.path().extension() != ".json") continue;
    ++files;
    const Json golden = Json::parse(tolvet::testing::read_file(entry.path()));
    // Each file needs the keys connector, action, params and request. `golden` is const, and on a
    // const nlohmann object operator[] requires the key to be present.
    const WriteRequest r = build(golden["connector"].get<std::string>(), golden["action"].get<std::string>(),
                                 golden["params"]);
    EXPECT_EQ(to_json(r), golden["request"]) << entry.path().filename();
  }
  // Without the count, an empty directory would pass with nothing compared. Adding or removing a
  // golden file means changing this number.
  EXPECT_EQ(files, 8);
}

TEST(WriteActions, EveryParameterIsNeeded) {
  const Json full = {{"to", "a@example.com"}, {"subject", "Hi"}, {"body", "text"}};
  for (const char* missing : {"to", "subject", "body"}) {
    // A fresh copy each round, so only one parameter is absent at a time.
    Json p = full;
    p.erase(missing);
    EXPECT_EQ(refusal("gmail", "draft", p), std::string("draft needs ") + missing);
    // A null value and an empty string are reported just like a key that isn't there.
    p[missing] = nullptr;
    EXPECT_EQ(refusal("gmail", "draft", p), std::string("draft needs ") + missing);
    p[missing] = "";
    EXPECT_EQ(refusal("gmail", "draft", p), std::string("draft needs ") + missing);
  }
  Json blank = full;
  // Blanks alone count as present, so they pass the "needs" check and are refused later, once
  // trimming leaves nothing.
  blank["subject"] = "   ";
  EXPECT_EQ(refusal("gmail", "draft", blank), "subject is empty");
  // An array has no named fields, so the first parameter, channel, is the one reported.
  EXPECT_EQ(refusal("slack", "post", Json::array({"C1", "hi"})), "post needs channel");
  // The unchanged set builds, which shows that the refusals above come from the one field altered.
  EXPECT_EQ(refusal("gmail", "draft", full), "built");
}

TEST(WriteParams, TextChecks) {
  const Json p = {{"s", "  hi there \n"}, {"n", 42}, {"f", 4.2}, {"b", true},      {"a", Json::array()},
                  {"o", Json::object()}, {"z", nullptr}, {"e", " \t "}, {"long", "h\xC3\xA9llo"}};
  // Each row is key, length limit and expected result. Numbers are accepted and turned into text,
  // while booleans, containers, null and a missing key all get the same refusal.
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"s", 100, "hi there"},
      {"n", 100, "42"},
      {"f", 100, "4.2"},
      {"b", 100, "! b should be text"},
      {"a", 100, "! a should be text"},
      {"o", 100, "! o should be text"},
      {"z", 100, "! z should be text"},
      {"missing", 100, "! missing should be text"},
      {"e", 100, "! e is empty"},
      // Five code points in six bytes.
      {"long", 5, "h\xC3\xA9llo"},
      {"long", 4, "! long is longer than 4 characters"},
  };
  for (const auto& [name, max, want] : cases) {
    // C++17 doesn't let a lambda capture structured bindings, so they are given ordinary names
    // before `[&]` uses them.
    const std::string& n = name;
    const std::size_t m = max;
    EXPECT_EQ(checked([&] { return text_param(p, n, m); }), want) << name;
  }
}

TEST(WriteParams, PathRepoTimeAndHeaderChecks) {
  auto path = [](const Json& v) { return checked([&] { return path_param(Json{{"id", v}}, "id"); }); };
  EXPECT_EQ(path("abc-1_2.x"), "abc-1_2.x");
  // Outer blanks are trimmed before the characters are checked; a blank inside, as in "a b" below,
  // is refused.
  EXPECT_EQ(path("  C0123  "), "C0123");
  // The value becomes one segment of a request path. A slash, a question mark or ".." would change
  // which address is meant, and "%2e" is refused because of its percent sign.
  for (const char* bad : {".", "..", "a/b", "a b", "#general", "caf\xC3\xA9", "a?b", "a%2e"})
    EXPECT_EQ(path(bad), "! id has characters an address can't take") << bad;
  // 201 is one over the limit, and length has its own message even though each character is
  // acceptable.
  EXPECT_EQ(path(std::string(201, 'a')), "! id is longer than 200 characters");

  // Trimming applies to the value as a whole and not to its halves: " octo/demo.js " is accepted
  // but "owner /name" is not. Exactly one slash must separate two non-empty names.
  auto repo = [](const Json& v) { return checked([&] { return repo_param(Json{{"repo", v}}); }); };
  EXPECT_EQ(repo("octo/demo"), "octo/demo");
  EXPECT_EQ(repo(" octo/demo.js "), "octo/demo.js");
  for (const char* bad : {"octo", "octo/demo/x", "../demo", "octo/..", "octo/de!mo", "/demo", "octo/", "owner /name",
                          "owner/ name", "o wner/name"})
    EXPECT_EQ(repo(bad), "! repo should be owner/name") << bad;

  auto time = [](const Json& v) { return checked([&] { return time_param(Json{{"start", v}}, "start"); }); };
  const std::string kTime = "! start should be a time like 2026-11-02T15:00:00+00:00";
  // Accepted values come back unchanged. They cover a leap day, second 60, a fraction, a negative
  // offset and lower-case t and z.
  for (const char* good : {"2026-11-02T15:00:00+00:00", "2026-11-02T15:00:00Z", "2024-02-29T23:59:60.123-11:30",
                           "2026-11-02t15:00:00z"})
    EXPECT_EQ(time(good), good);
  // The day is checked against its month and year: 29 February passes for 2024 above but not for
  // 2025. The offset is required and needs its colon, and a dot needs digits after it.
  for (const char* bad : {"Monday at 3pm", "2026-11-02T15:00:00", "2026-11-02", "2026-13-02T15:00:00Z",
                          "2025-02-29T10:00:00Z", "2026-11-02T24:00:00Z", "2026-11-02T15:00:00+0000",
                          "2026-11-02T15:00:00.Z", "2026-11-02 15:00:00Z", "2026-11-02T15:00:00+00:00x"})
    EXPECT_EQ(time(bad), kTime) << bad;

  auto header = [](const Json& v) { return checked([&] { return header_param(Json{{"to", v}}, "to", 300); }); };
  EXPECT_EQ(header("a@example.com"), "a@example.com");
  // In a mail header a line break would end the field, and the rest would be read as a header of
  // its own, here an extra recipient.
  EXPECT_EQ(header("a@example.com\nBcc: x@example.com"), "! to must be one line");
  EXPECT_EQ(header("a@example.com\rBcc: x@example.com"), "! to must be one line");
}

TEST(WriteActions, GithubNumbers) {
  // The number may be given as JSON number or text, and the path carries it in plain decimal,
  // without a plus sign or leading zeros.
  auto path = [](const Json& number) {
    return build("github", "comment", {{"repo", "octo/demo"}, {"number", number}, {"body", "hi"}}).path;
  };
  EXPECT_EQ(path(42), "/repos/octo/demo/issues/42/comments");
  EXPECT_EQ(path("+42"), "/repos/octo/demo/issues/42/comments");
  EXPECT_EQ(path("007"), "/repos/octo/demo/issues/7/comments");
  for (const Json& bad : {Json("-1"), Json("4.2"), Json(4.2), Json("+"), Json("1e3"), Json("4 2")})
    EXPECT_EQ(refusal("github", "comment", {{"repo", "octo/demo"}, {"number", bad}, {"body", "hi"}}),
              "number should be a whole number")
        << bad.dump();
  EXPECT_EQ(refusal("github", "comment", {{"repo", "octo/demo"}, {"number", ""}, {"body", "hi"}}),
            "comment needs number");
  // Thirteen digits, one more than allowed. The length refusal applies although the text is a
  // whole number.
  EXPECT_EQ(refusal("github", "comment", {{"repo", "octo/demo"}, {"number", "1234567890123"}, {"body", "hi"}}),
            "number is longer than 12 characters");
  // The number is checked before the repository.
  EXPECT_EQ(refusal("github", "comment", {{"repo", "bad"}, {"number", "x"}, {"body", "hi"}}),
            "number should be a whole number");
  EXPECT_EQ(refusal("github", "open_issue", {{"repo", "owner /name"}, {"title", "t"}, {"body", "b"}}),
            "repo should be owner/name");
}

TEST(WriteActions, GmailSubjects) {
  // Returns the encoded message of a draft, which sits at message.raw in the request body.
  auto raw_message = [](const std::string& subject) {
    auto r = build("gmail", "draft", {{"to", "a@example.com"}, {"subject", subject}, {"body", "x"}});
    return r.body["message"]["raw"].get<std::string>();
  };
  // "To: a@example.com\r\nSubject: Plain words\r\n..." in base64url without padding.
  const std::string plain = raw_message("Plain words");
  // The base64url alphabet has no plus sign, and padding is left off, so neither character may
  // occur.
  EXPECT_EQ(plain.find('='), std::string::npos);
  EXPECT_EQ(plain.find('+'), std::string::npos);
  // The whole string is compared, so the order of the headers, the line ends and the body are
  // fixed together.
  EXPECT_EQ(plain, "VG86IGFAZXhhbXBsZS5jb20NClN1YmplY3Q6IFBsYWluIHdvcmRzDQpDb250ZW50LVR5cGU6IHRleHQvcGxhaW47IGNoYXJzZXQ9"
                   "dXRmLTgNCg0KeA");
  EXPECT_EQ(refusal("gmail", "draft", {{"to", "a@example.com\nb@example.com"}, {"subject", "s"}, {"body", "x"}}),
            "to must be one line");
  EXPECT_EQ(refusal("gmail", "draft", {{"to", "a@example.com"}, {"subject", "s\r\nBcc: b"}, {"body", "x"}}),
            "subject must be one line");
}

TEST(WriteActions, CalendarTimes) {
  // `base` leaves out `start`; each case adds its own, so that field alone decides the outcome.
  const Json base = {{"summary", "s"}, {"description", "d"}, {"end", "2026-11-02T16:00:00Z"}};
  Json words = base;
  words["start"] = "Monday 3pm";
  EXPECT_EQ(refusal("google-calendar", "create_event", words), "start should be a time like 2026-11-02T15:00:00+00:00");
  Json no_offset = base;
  no_offset["start"] = "2026-11-02T15:00:00";
  EXPECT_EQ(refusal("google-calendar", "create_event", no_offset),
            "start should be a time like 2026-11-02T15:00:00+00:00");
  // Nothing checks that the end comes after the start, and the times are kept as written.
  Json backwards = base;
  // With its offset this is 13:00 UTC on 3 November, 21 hours after the end in `base`.
  backwards["start"] = "2026-11-03T15:00:00+02:00";
  auto r = build("google-calendar", "create_event", backwards);
  EXPECT_EQ(r.body["start"]["dateTime"], "2026-11-03T15:00:00+02:00");
  // The action promises that no guests are invited, so the key must be absent altogether.
  EXPECT_FALSE(r.body.contains("attendees"));
}

TEST(WriteActions, NotionBlocks) {
  // The lambda returns by value, so the block list is copied out before the temporary request is
  // destroyed.
  auto blocks = [](const std::string& body) {
    return build("notion", "add_page", {{"parent_page_id", "p1"}, {"title", "t"}, {"body", body}}).body["children"];
  };
  EXPECT_EQ(blocks("one\n\ntwo\n\nthree").size(), 3u);
  std::string many;
  // Paragraphs are numbered 0 to 149, so the content shows which ones survive the cap of 100.
  // Number 99 comes last: the first hundred are kept and the remainder is dropped without an
  // error.
  for (int i = 0; i < 150; ++i) many += "paragraph " + std::to_string(i) + "\n\n";
  const Json hundred = blocks(many);
  ASSERT_EQ(hundred.size(), 100u);
  EXPECT_EQ(hundred[99]["paragraph"]["rich_text"][0]["text"]["content"], "paragraph 99");
  // 4500 code points, each two bytes: runs of 2000, 2000 and 500 code points.
  std::string wide;
  for (int i = 0; i < 4500; ++i) wide += "\xC3\xA9";
  const Json items = blocks(wide)[0]["paragraph"]["rich_text"];
  ASSERT_EQ(items.size(), 3u);
  // 2000 code points of two bytes each make 4000 bytes. Cutting the 9000 bytes every 2000 bytes
  // would give five items instead of three.
  EXPECT_EQ(items[0]["text"]["content"].get<std::string>().size(), 4000u);
  EXPECT_EQ(items[1]["text"]["content"].get<std::string>().size(), 4000u);
  EXPECT_EQ(items[2]["text"]["content"].get<std::string>().size(), 1000u);
  // Only two adjacent newlines split paragraphs. Here a carriage return stands between them, so
  // the text stays one block.
  EXPECT_EQ(blocks("one\r\n\r\ntwo").size(), 1u);
  // The body is checked before the page and the title.
  EXPECT_EQ(refusal("notion", "add_page", {{"parent_page_id", "../x"}, {"title", "t"}, {"body", std::string(20001, 'a')}}),
            "body is longer than 20000 characters");
  EXPECT_EQ(refusal("notion", "add_page", {{"parent_page_id", "../x"}, {"title", "t"}, {"body", "b"}}),
            "parent_page_id has characters an address can't take");
}

TEST(WriteActions, SlackChannels) {
  // The parameter takes a channel id such as C1; the "#" of a channel name fails the path check.
  EXPECT_EQ(refusal("slack", "post", {{"channel", "#general"}, {"text", "hi"}}),
            "channel has characters an address can't take");
  EXPECT_EQ(refusal("slack", "post", {{"channel", "C1"}, {"text", std::string(4001, 'x')}}),
            "text is longer than 4000 characters");
}

TEST(WriteRequests, ReadBackFromObjectOrArray) {
  const Json body = {{"body", "hi"}};
  // The unknown key `extra` is ignored, not refused.
  const WriteRequest from_object =
      WriteRequest::from_json({{"method", "POST"}, {"path", "/a"}, {"body", body}, {"extra", 1}});
  EXPECT_EQ(from_object.method, "POST");
  EXPECT_EQ(from_object.path, "/a");
  EXPECT_EQ(from_object.body, body);
  // The array form is read by position: method, path, body. A null body is a valid value.
  const WriteRequest from_array = WriteRequest::from_json(Json::array({"POST", "/b", nullptr}));
  EXPECT_EQ(from_array.path, "/b");
  EXPECT_TRUE(from_array.body.is_null());

  // Gives the refusal text, or "read" when the value was accepted.
  auto refused = [](const Json& v) {
    try {
      WriteRequest::from_json(v);
    } catch (const Error& e) {
      return e.text();
    }
    return std::string("read");
  };
  EXPECT_EQ(refused({{"method", "POST"}, {"body", 1}}), "missing field `path`");
  // `body` may be null but not absent, unlike action parameters, where both count as missing.
  EXPECT_EQ(refused({{"method", "POST"}, {"path", "/a"}}), "missing field `body`");
  EXPECT_EQ(refused("POST /a"), "invalid type: string \"POST /a\", expected struct WriteRequest");
  EXPECT_EQ(refused(7), "invalid type: integer `7`, expected struct WriteRequest");
  // The array form needs exactly its three elements; a short one is refused by length and not by
  // the field it lacks.
  EXPECT_EQ(refused(Json::array({"POST", "/a"})), "invalid length 2, expected struct WriteRequest with 3 elements");
  EXPECT_EQ(refused({{"method", 1}, {"path", "/a"}, {"body", nullptr}}), "invalid type: integer `1`, expected a string");
  // Writing the request back gives just the three known fields, so `extra` is gone.
  EXPECT_EQ(to_json(from_object), (Json{{"method", "POST"}, {"path", "/a"}, {"body", body}}));
}
