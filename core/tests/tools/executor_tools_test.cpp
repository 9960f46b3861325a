// The file, web and connector tools as a model reaches them: through the executor, with its
// argument rules and the read taint.
#include "tools/executor.hpp"

#include "agents_home.hpp"
#include "tools/taint.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

// Calls tools by name for an agent hired with files and web only. The engine is opened in the
// constructor with no connector hooks, so a test can call run() at once.
class ExecutorToolsTest : public AgentsHomeTest {
 protected:
  // Stops the engine while the inbox, whose runner it holds, still exists.
  ~ExecutorToolsTest() override { shut_down(); }
  ExecutorToolsTest() {
    open([this](EngineOptions& o) {
      o.hooks.turn_runner = inbox.runner();
      // Every name lookup throws, so a web request that gets this far fails instead of leaving the
      // machine.
      o.hooks.web_resolve = [](const std::string&, std::uint16_t) -> std::vector<std::string> {
        throw Error("no network in tests");
      };
    });
    worker = hire("worker", {"files", "web"});
  }
  tools::ToolOutcome run(const std::string& name, const Json& input) {
    return tools::run_inner(engine(), worker, name, input, {});
  }

  Inbox inbox;
  AgentRow worker;
};

}  // namespace

TEST_F(ExecutorToolsTest, FileToolsReadTheirArgumentsLeniently) {
  // Content that is not text counts as empty: 42 writes 0 bytes, and the file is still made.
  EXPECT_EQ(run("write_file", {{"path", "n.txt"}, {"content", 42}}), tools::ok("Wrote 0 bytes to n.txt"));
  EXPECT_EQ(run("list_files", {{"path", 7}}), tools::ok("n.txt"));  // a path that is no text lists "."
  // Input that is not an object is treated as having no arguments, so the path falls back to "."
  // again.
  EXPECT_EQ(run("list_files", Json::array()), tools::ok("n.txt"));
  EXPECT_EQ(run("read_file", {{"path", "n.txt"}}), tools::ok(""));
  AgentRow no_files = hire("idle", {"mail"});
  // The file exists and worker could read it, so the refusal comes from this agent's own tools.
  EXPECT_EQ(tools::run_inner(engine(), no_files, "read_file", {{"path", "n.txt"}}, {}),
            tools::err("you do not have the read_file tool"));
}

TEST_F(ExecutorToolsTest, AMarkedTurnHoldsItsWebRequestsForTheHuman) {
  EXPECT_EQ(run("web_fetch", {{"url", "gopher://x"}}), tools::err("give a full http(s) URL"));
  EXPECT_EQ(run("web_search", {{"query", ""}}), tools::err("say what to search for"));
  EXPECT_TRUE(engine().db()->petitions_open().empty());

  // Sets the mark directly, since no connector is set up here that could be read.
  tools::mark_read(engine(), worker.id, "github");
  // The spaces around the query are trimmed before it reaches the petition's text.
  auto out = run("web_search", {{"query", " rust async "}});
  auto open = engine().db()->petitions_open();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(out.text.starts_with("Held: this turn read from github")) << out.text;
  EXPECT_EQ(open[0].kind, "web_after_read");
  EXPECT_EQ(open[0].ask, "WORKER read from github and now wants to search the web for: rust async");
  // Arguments are checked before the hold, so a blank url gets its plain error even in a marked
  // turn and adds no second petition.
  EXPECT_EQ(run("web_fetch", {{"url", "   "}}), tools::err("give a url"));
  EXPECT_EQ(engine().db()->petitions_open().size(), 1u);

  // Approved, the held search runs as the tool would (here: the test network finds nothing).
  engine().answer(open[0].id, "approve", "");
  // The approved search runs outside the original call, so its result, here a failure, comes back
  // as a message.
  auto items = inbox.wait_for(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].text.find("\nfailed: ") != std::string::npos) << items[0].text;
}

// The worker was hired without connector tools, yet gets the connector's own error and not the
// missing-tool refusal that read_file gave above.
TEST_F(ExecutorToolsTest, ConnectorToolsAnswerThatNoneAreSetUp) {
  EXPECT_EQ(run("connector_read", {{"connector", "github"}, {"path", "/user"}}),
            tools::err("no connector called github; connectors: none are set up yet"));
  EXPECT_EQ(run("connector_write", {{"connector", "github"}, {"action", "comment"}, {"params", Json::object()}}),
            tools::err("no connector called github"));
}
