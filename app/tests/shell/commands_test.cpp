/*
 * Drives the page commands without a window: a harness replaces the hooks of Commands with ones
 * that run at once and record what they were asked, then each test sends a command by name and
 * checks the answer and the trace lines. Tests that need an engine take it from the fixture and
 * hand it over with manage before sending; the others show what works, or is refused, without one.
 * The pure helpers for trace lines and the demo prompt are tested directly.
 */
#include "commands.hpp"

#include "base/error.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvet::app {
namespace {

// Commands with tasks run inline, a fixed environment and the trace lines collected.
struct Harness {
  // Looked up at each getenv call, so a test may change a variable after make.
  std::map<std::string, std::string> env;
  std::vector<std::string> lines;
  std::vector<Outcome> outcomes;
  // Copied by make, as check_update is, so it must be set before; notice and reveal are read at
  // the time of the call and may be set later. Left empty, the default hook stays and decodes the
  // request itself.
  std::function<Json(Tolvet, const Json&, std::stop_token)> run;
  std::optional<std::filesystem::path> revealed;
  std::function<std::optional<std::string>(bool, const std::optional<Tolvet>&)> check_update;
  std::function<void(const std::filesystem::path&)> reveal;
  std::function<std::optional<Json>()> notice;
  int restarts = 0;

  // The hooks keep a pointer to this harness, so it must stay in place and outlive the Commands it
  // makes. The tests declare it first for that reason.
  Commands make() {
    Commands::Hooks h = default_hooks();
    // Running the task inside spawn means that the answer has arrived when handle returns, so
    // tests need no waiting.
    h.spawn = [](std::function<void()> f) { f(); };
    h.getenv = [this](const char* n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    h.trace = [this](const std::string& l) { lines.push_back(l); };
    if (run) h.run = run;
    h.notice = [this] { return notice ? notice() : std::nullopt; };
    h.restart = [this] { ++restarts; };
    h.check_update = check_update;
    h.reveal = [this](const std::filesystem::path& p) {
      // A throwing reveal leaves `revealed` unset, so a set path means that the hook went through.
      if (reveal) reveal(p);
      revealed = p;
    };
    return Commands(h);
  }

  // Runs one command and answers its outcome (it must have answered exactly once).
  Outcome call(Commands& c, const std::string& name, const Json& args) {
    outcomes.clear();
    EXPECT_TRUE(c.handle(name, args, [this](Outcome o) { outcomes.push_back(std::move(o)); }));
    EXPECT_EQ(outcomes.size(), 1u) << name;
    // A missing answer has already been recorded as a failure; the made-up rejection keeps the
    // test from reading an empty list.
    return outcomes.empty() ? Outcome::reject("no answer") : outcomes.front();
  }
};

class CommandsTest : public testing::HomeTest {
 protected:
  // Opens the engine on first use and hands out copies of that one afterwards, so a test that
  // never asks for it runs without an engine.
  Tolvet engine() {
    if (!engine_) {
      EngineOptions o;
      o.start_clock = false;
      engine_ = Tolvet::open(Paths::resolve(), std::move(o));
    }
    return *engine_;
  }
  void TearDown() override {
    if (engine_) engine_->shutdown();
  }
  std::optional<Tolvet> engine_;
};

TEST_F(CommandsTest, RpcRefusesARequestThatDoesNotDecodeAndTracesItUnderItsName) {
  struct Case {
    Json req;
    std::string op;
  };
  // The trace names the operation only when it is text: a number, a missing "op" or a request that
  // is no object gives "?". An unknown operation is still traced under its own name.
  const Case cases[] = {
      {Json{{"op", 42}}, "?"},
      {Json::object(), "?"},
      {Json("snapshot"), "?"},
      {Json{{"op", "no_such_operation"}}, "no_such_operation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.dump());
    Harness h;
    Commands cmds = h.make();
    cmds.manage(engine());
    Outcome o = h.call(cmds, "rpc", Json{{"req", c.req}});
    ASSERT_FALSE(o.ok);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(o.error.rfind("bad request: ", 0), 0u) << o.error;
    ASSERT_EQ(h.lines.size(), 1u);
    EXPECT_EQ(h.lines[0], "[rpc] " + c.op + " failed: " + o.error);
  }
}

TEST_F(CommandsTest, RpcAnswersTheValueOrTheErrorWithItsCauses) {
  Harness h;
  h.run = [](Tolvet, const Json& req, std::stop_token) -> Json {
    // The message and its causes are joined with ": " from the outermost to the innermost, giving
    // one line for both the page and the trace.
    if (req["op"] == "fails") throw Error("couldn't do that", {"the disk is full", "errno 28"});
    return Json{{"b", 2}, {"a", 1}};
  };
  Commands cmds = h.make();
  cmds.manage(engine());

  Outcome ok = h.call(cmds, "rpc", Json{{"req", {{"op", "works"}}}});
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, (Json{{"a", 1}, {"b", 2}}));
  EXPECT_TRUE(h.lines.empty()) << "a success writes nothing without tracing";

  Outcome bad = h.call(cmds, "rpc", Json{{"req", {{"op", "fails"}}}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "couldn't do that: the disk is full: errno 28");
  ASSERT_EQ(h.lines.size(), 1u);
  EXPECT_EQ(h.lines[0], "[rpc] fails failed: couldn't do that: the disk is full: errno 28");
}

TEST_F(CommandsTest, ARequestLearnsWhenItsPageHasGone) {
  Harness h;
  std::optional<std::stop_token> seen;
  h.run = [&](Tolvet, const Json&, std::stop_token page) -> Json {
    seen = page;
    return Json::object();
  };
  Commands cmds = h.make();
  cmds.manage(engine());
  std::stop_source page;
  std::vector<Outcome> got;
  // Calls handle directly because `call` passes no stop token. The run hook must get a token tied
  // to this page's source, which the stop further down proves.
  ASSERT_TRUE(cmds.handle("rpc", Json{{"req", {{"op", "choose_backup_file"}}}},
                          [&](Outcome o) { got.push_back(std::move(o)); }, page.get_token()));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->stop_requested());
  page.request_stop();
  EXPECT_TRUE(seen->stop_requested());
}

TEST_F(CommandsTest, TracingLogsEveryRequestWithTheDebugFormOfAFailure) {
  Harness h;
  h.env["TOLVET_TRACE"] = "";  // present, even empty
  h.run = [](Tolvet, const Json& req, std::stop_token) -> Json {
    if (req["op"] == "fails") throw Error("said \"no\"\tand\\left", {"line\nbreak"});
    return Json::object();
  };
  Commands cmds = h.make();
  cmds.manage(engine());
  h.call(cmds, "rpc", Json{{"req", {{"op", "snapshot"}}}});
  h.call(cmds, "rpc", Json{{"req", {{"op", "fails"}}}});
  ASSERT_EQ(h.lines.size(), 2u);
  EXPECT_EQ(h.lines[0], "[rpc] snapshot -> ok");
  // Quotes, backslashes, tabs and line breaks are written as two-character escapes, so a failure
  // stays on one trace line even when its cause contains a line break.
  EXPECT_EQ(h.lines[1], "[rpc] fails -> Err(\"said \\\"no\\\"\\tand\\\\left: line\\nbreak\")");
}

TEST_F(CommandsTest, CommandsThatNeedTheEngineAreRefusedWithoutOneAndTraceNothing) {
  Harness h;
  h.env["TOLVET_TRACE"] = "1";
  Commands cmds = h.make();
  // No engine was handed over, so both are refused before the reveal hook runs and, for rpc,
  // before a trace line is written, although tracing is on.
  for (const char* name : {"rpc", "reveal_settings"}) {
    Outcome o = h.call(cmds, name, Json{{"req", {{"op", "snapshot"}}}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, kNoEngine);
  }
  EXPECT_TRUE(h.lines.empty());
  EXPECT_FALSE(h.revealed.has_value());
}

TEST_F(CommandsTest, MissingOrMistypedArgumentsAreRejectedAndUnknownNamesLeftToTheShell) {
  Harness h;
  Commands cmds = h.make();
  cmds.manage(engine());
  EXPECT_EQ(h.call(cmds, "rpc", Json::object()).error, missing_argument("rpc", "req"));
  EXPECT_EQ(h.call(cmds, "ui_log", Json::object()).error, missing_argument("ui_log", "msg"));
  EXPECT_EQ(h.call(cmds, "ui_log", Json{{"msg", 5}}).error, wrong_argument("ui_log", "msg", "text"));
  EXPECT_EQ(h.call(cmds, "check_update", Json::object()).error, missing_argument("check_update", "install"));
  EXPECT_EQ(h.call(cmds, "check_update", Json{{"install", "yes"}}).error,
            wrong_argument("check_update", "install", "a boolean"));
  bool answered = false;
  // An unknown name returns false and leaves the reply uncalled, so the caller can still answer
  // it. Names are case-sensitive: "RPC" is unknown too.
  EXPECT_FALSE(cmds.handle("open_the_pod_bay_doors", Json::object(), [&](Outcome) { answered = true; }));
  EXPECT_FALSE(cmds.handle("RPC", Json::object(), [&](Outcome) { answered = true; }));
  EXPECT_FALSE(answered);
}

TEST_F(CommandsTest, UiLogWritesOnlyWhenTracing) {
  Harness quiet;
  Commands q = quiet.make();
  Outcome o = quiet.call(q, "ui_log", Json{{"msg", "hello"}});
  EXPECT_TRUE(o.ok);
  EXPECT_TRUE(o.value.is_null());
  EXPECT_TRUE(quiet.lines.empty());

  Harness loud;
  loud.env["TOLVET_TRACE"] = "yes";
  Commands l = loud.make();
  l.handle("ui_log", Json{{"msg", "village drawn"}}, [](Outcome) {});
  ASSERT_EQ(loud.lines.size(), 1u);
  EXPECT_EQ(loud.lines[0], "[ui] village drawn");
}

TEST(DemoPrompt, BlankAbsentOrBrokenValuesAnswerNull) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> answer;
  };
  // Blank includes the ideographic space U+3000, and bytes that are not UTF-8 count as absent.
  // Text with anything visible in it comes back unchanged, outer spaces included.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\t\n", std::nullopt},
      {"\u3000", std::nullopt},
      {"\xff\xfe", std::nullopt},
      {"  build a mill  ", "  build a mill  "},
      {"hello", "hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(demo_prompt_from(c.value), c.answer) << c.value.value_or("<absent>");

  Harness h;
  h.env["TOLVET_DEMO"] = "  plant turnips ";
  Commands cmds = h.make();
  EXPECT_EQ(h.call(cmds, "demo_prompt", Json::object()).value, Json("  plant turnips "));
  h.env["TOLVET_DEMO"] = "   ";
  EXPECT_TRUE(h.call(cmds, "demo_prompt", Json::object()).value.is_null());
}

TEST(Notice, AnswersTheObjectOrNullWhateverGoesWrong) {
  Harness h;
  Commands cmds = h.make();
  h.notice = [] { return Json{{"id", "n7"}, {"title", "Spring fair"}}; };
  EXPECT_EQ(h.call(cmds, "notice", Json::object()).value, (Json{{"id", "n7"}, {"title", "Spring fair"}}));
  h.notice = [] { return std::nullopt; };
  EXPECT_TRUE(h.call(cmds, "notice", Json::object()).value.is_null());
  // Even an exception outside the program's own Error type must become a null answer and not a
  // rejection.
  h.notice = []() -> std::optional<Json> { throw std::runtime_error("boom"); };
  Outcome o = h.call(cmds, "notice", Json::object());
  EXPECT_TRUE(o.ok);
  EXPECT_TRUE(o.value.is_null());
}

TEST_F(CommandsTest, CheckUpdateAnswersTheVersionOrRejectsWithTheUpdatersText) {
  Harness h;
  std::vector<std::pair<bool, bool>> calls;  // install, engine present
  h.check_update = [&](bool install, const std::optional<Tolvet>& e) -> std::optional<std::string> {
    calls.emplace_back(install, e.has_value());
    if (install) throw Error("the update's signature doesn't match");
    return "0.2.9";
  };
  Commands cmds = h.make();
  // No engine is managed yet; the check still runs and the hook sees an empty optional, recorded
  // as the first pair.
  EXPECT_EQ(h.call(cmds, "check_update", Json{{"install", false}}).value, Json("0.2.9"));
  cmds.manage(engine());
  Outcome o = h.call(cmds, "check_update", Json{{"install", true}});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "the update's signature doesn't match");
  EXPECT_EQ(calls, (std::vector<std::pair<bool, bool>>{{false, false}, {true, true}}));

  h.check_update = [](bool, const std::optional<Tolvet>&) -> std::optional<std::string> { return std::nullopt; };
  // The earlier Commands still holds its copy of the old hook, so a new one is needed to pick up
  // the replacement.
  Commands none = h.make();
  EXPECT_TRUE(h.call(none, "check_update", Json{{"install", false}}).value.is_null());
}

TEST_F(CommandsTest, RevealSettingsShowsTheEnginesSettingsFileOrRejectsWithTheSystemsText) {
  Harness h;
  Commands cmds = h.make();
  cmds.manage(engine());
  Outcome o = h.call(cmds, "reveal_settings", Json::object());
  EXPECT_TRUE(o.ok);
  EXPECT_TRUE(o.value.is_null());
  ASSERT_TRUE(h.revealed.has_value());
  EXPECT_EQ(*h.revealed, engine().paths().settings);

  h.reveal = [](const std::filesystem::path&) { throw Error("No such file or directory"); };
  Commands failing = h.make();
  failing.manage(engine());
  EXPECT_EQ(h.call(failing, "reveal_settings", Json::object()).error, "No such file or directory");
}

TEST(Restart, AsksTheShellAndAnswersNothing) {
  Harness h;
  Commands cmds = h.make();
  bool answered = false;
  // A restart is accepted but never answered, so `call`, which expects exactly one answer, can't
  // be used here.
  EXPECT_TRUE(cmds.handle("restart", Json::object(), [&](Outcome) { answered = true; }));
  EXPECT_EQ(h.restarts, 1);
  EXPECT_FALSE(answered);
}

TEST(TraceLines, DebugFormEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_err("plain"), "Err(\"plain\")");
  EXPECT_EQ(debug_err("a\"b\\c"), "Err(\"a\\\"b\\\\c\")");
  // The length is given because the text holds a zero byte, which would otherwise end it after
  // three characters. Controls without a short escape are written by their hexadecimal code.
  EXPECT_EQ(debug_err(std::string("\n\r\t\0\x1b\x7f", 6)), "Err(\"\\n\\r\\t\\0\\u{1b}\\u{7f}\")");
  EXPECT_EQ(debug_err("caf\xC3\xA9"), "Err(\"caf\xC3\xA9\")");
  // Without tracing, a success gives no line and a failure gives the plain text; with tracing both
  // are logged, the failure in its debug form.
  EXPECT_EQ(rpc_trace_line(false, "say", Outcome::answer(nullptr)), std::nullopt);
  EXPECT_EQ(rpc_trace_line(true, "say", Outcome::answer(nullptr)), "[rpc] say -> ok");
  EXPECT_EQ(rpc_trace_line(false, "say", Outcome::reject("no")), "[rpc] say failed: no");
  EXPECT_EQ(rpc_trace_line(true, "say", Outcome::reject("no")), "[rpc] say -> Err(\"no\")");
}

}  // namespace
}  // namespace tolvet::app
