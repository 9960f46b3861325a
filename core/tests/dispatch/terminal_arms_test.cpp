/*
 * Exercises the terminal and allow-rule requests through the engine's request channel, from the
 * JSON sent to the answer or refusal that comes back. Results are checked in the answer itself, in
 * the engine's stored terminal lines and in the events drained from a subscription, which has to
 * be opened before the requests whose events are counted. The last test goes through
 * dispatch::answer_json instead, because it needs the text as written and not just the parsed
 * value.
 */
#include "engine_home.hpp"
#include "rpc_calls.hpp"
#include "sandbox/allow.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class TerminalArms : public EngineHomeTest {
 protected:
  AgentRow mayor() {
    std::int64_t place = engine().current_tolvet();
    return engine().db()->mayor(place);
  }
  // Json(command).dump() supplies the quotes and escapes, so a command with quotation marks of its
  // own, like the python one below, stays valid inside the request.
  Json run(const std::string& command) {
    return call(engine(), fmt::format(R"({{"op":"terminal_run","agent_id":{},"command":{}}})", mayor().id,
                                      Json(command).dump()));
  }
};

}  // namespace

// Stdout comes before stderr, with a newline put between them when stdout lacks one ("a" and "b\n"
// give "a\nb\n"). Stderr of only whitespace adds nothing, and a non-zero code alone brings no
// note, as exit 3 shows. In the network case 2>&1 points stderr at the pipe before >&- closes
// stdout, so tail gets python's error, and exit 1 sets the code that tail would otherwise decide.
TEST_F(TerminalArms, TheHumansCommandRunsInTheSandboxAndAnswersItsFinishedLine) {
  struct Case {
    std::string command;
    // Null means the output is not compared for this case.
    Json output;
    Json code;
    // Null is compared here, unlike in output: the line's own note must then be null.
    Json note;
  } cases[] = {
      {"echo err >&2", "err\n", 0, nullptr},
      {"echo out; echo '   ' >&2", "out\n", 0, nullptr},
      {"printf a; echo b >&2; exit 3", "a\nb\n", 3, nullptr},
      {"echo x > /etc/tolvet-arm-test", "/bin/sh: 1: cannot create /etc/tolvet-arm-test: Read-only file system\n", 2,
       "the sandbox stopped this (no network, no writes outside the workspace)"},
      {"python3 -c \"import urllib.request; urllib.request.urlopen('http://example.com', timeout=5)\" 2>&1 >&- | "
       "tail -1 >&2; exit 1",
       nullptr, 1, "the sandbox stopped this (no network, no writes outside the workspace)"},
  };
  auto events = engine().subscribe();
  for (const auto& c : cases) {
    // The padding must be missing from the answered command, so this also checks the trimming.
    Json line = run("  " + c.command + "  ");
    EXPECT_EQ(line["by"], "you");
    EXPECT_EQ(line["command"], c.command);
    EXPECT_EQ(line["slug"], mayor().slug);
    if (!c.output.is_null()) {
      EXPECT_EQ(line["output"], c.output) << c.command;
    }
    EXPECT_EQ(line["code"], c.code) << c.command << " " << line.dump();
    EXPECT_EQ(line["note"], c.note) << c.command << " " << line.dump();
  }
  EXPECT_FALSE(std::filesystem::exists("/etc/tolvet-arm-test"));
  auto types = drain_types(events);
  // Each of the five runs sends two terminal events, 5 * 2 = 10.
  EXPECT_EQ(std::count(types.begin(), types.end(), "terminal"), 10);
}

TEST_F(TerminalArms, RefusalsAddNoLine) {
  EXPECT_EQ(refusal(engine(), fmt::format(R"({{"op":"terminal_run","agent_id":{},"command":"  \n "}})", mayor().id)),
            "type a command");
  EXPECT_EQ(refusal(engine(), R"({"op":"terminal_run","agent_id":99999,"command":"ls"})"),
            "Query returned no rows");
  EXPECT_TRUE(engine().term_lines().empty());
}

TEST_F(TerminalArms, TheLogAnswersTheNewest400OldestFirst) {
  AgentRow a = mayor();
  EXPECT_EQ(call(engine(), R"({"op":"terminal_log"})"), Json::array());
  for (int i = 0; i < 450; ++i) engine().term_start(a, "agent", "c" + std::to_string(i));
  Json log = call(engine(), R"({"op":"terminal_log"})");
  ASSERT_EQ(log.size(), 400u);
  // Ids start at 1 in a fresh home, so of 450 lines the newest 400 are ids 51 to 450, commands c50
  // to c449.
  EXPECT_EQ(log[0]["id"], 51);
  EXPECT_EQ(log[399]["command"], "c449");
  EXPECT_EQ(log[0]["output"], nullptr);
}

TEST_F(TerminalArms, AllowRulesAreListedAndRemovedFromEveryProject) {
  EXPECT_EQ(call(engine(), R"({"op":"allow_rules"})"), Json::array());
  std::int64_t place = engine().current_tolvet();
  std::int64_t project = engine().db()->general_project(place);
  // One suggestion of kind "programs" with two values becomes two separate rules of kind
  // "program".
  allow::add_suggested(engine(), project, Json{{"kind", "programs"}, {"value", {"git", "npm"}}});
  Json listed = call(engine(), R"({"op":"allow_rules"})");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["kind"], "program");
  EXPECT_EQ(listed[0]["value"], "git");
  EXPECT_EQ(listed[0]["project"], project);
  auto events = engine().subscribe();
  EXPECT_EQ(call(engine(), R"({"op":"allow_rule_remove","rule":{"kind":"program","value":"git"}})"), Json::object());
  // A rule can also be sent as a [kind, value] pair. Removing one that was not listed still
  // succeeds and still sends a settings event, hence two events below.
  EXPECT_EQ(call(engine(), fmt::format(R"({{"op":"allow_rule_remove","rule":["folder","/nowhere"],"project":{}}})",
                                       project)),
            Json::object());
  EXPECT_EQ(drain_types(events), (std::vector<std::string>{"settings", "settings"}));
  Json left = call(engine(), R"({"op":"allow_rules"})");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["value"], "npm");
  // rfind from position 0 can match only at the start, so this checks a prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(refusal(engine(), R"({"op":"allow_rule_remove","rule":{"kind":"pipe","value":"x"}})").rfind(
                "bad request: unknown variant `pipe`", 0),
            0u);
}

// What the transports write of the terminal's lines and of the listed rules keeps each object's
// members in their own order, with the same values as the sorted answer; any other answer is the
// value itself.
TEST_F(TerminalArms, TheLinesAndTheRulesAreWrittenWithTheirMembersInTheirOwnOrder) {
  std::int64_t place = engine().current_tolvet();
  std::int64_t project = engine().db()->general_project(place);
  allow::add_suggested(engine(), project, Json{{"kind", "programs"}, {"value", {"git"}}});
  engine().term_start(mayor(), "agent", "ls");
  const std::vector<std::string> line{"id", "at", "agent_id", "slug", "by", "command", "output", "code", "note"};
  struct Case {
    std::string request;
    std::vector<std::string> members;  // of the answer's first object, as written
    // False for terminal_run, since asking again to compare would run the command a second time
    // and add another line.
    bool reads_only;
  } cases[] = {
      {R"({"op":"terminal_log"})", line, true},
      {fmt::format(R"({{"op":"terminal_run","agent_id":{},"command":"printf y"}})", mayor().id), line, false},
      {R"({"op":"allow_rules"})", {"kind", "value", "project", "project_name"}, true},
  };
  for (const Case& c : cases) {
    const dispatch::Answer a = dispatch::answer_json(engine(), json::parse(c.request));
    ASSERT_TRUE(a.text) << c.request;
    const OJson written = OJson::parse(*a.text);
    const OJson& first = written.is_array() ? written.at(0) : written;
    std::vector<std::string> members;
    for (auto it = first.begin(); it != first.end(); ++it) members.push_back(it.key());
    EXPECT_EQ(members, c.members) << *a.text;
    if (c.reads_only) EXPECT_EQ(json::parse(*a.text), call(engine(), c.request)) << c.request;
  }
  EXPECT_EQ(engine().term_lines().back().output, "y");
  const dispatch::Answer other = dispatch::answer_json(engine(), json::parse(R"({"op":"ledger"})"));
  EXPECT_FALSE(other.text);
  EXPECT_EQ(other.value, call(engine(), R"({"op":"ledger"})"));
}
