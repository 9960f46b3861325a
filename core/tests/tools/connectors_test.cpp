/*
 * Drives the connector read and write tools through hooks that answer in place of the real
 * services. Each test first calls start(), which opens the engine with or without the connector
 * hooks and then hires the agent that makes the calls; the connectors themselves are database rows
 * added with connector_set. A read goes to the hook and, when a real response comes back, marks
 * the agent's turn with the connector's name, which turn_read returns. A write is planned first,
 * then either held as an open petition or sent, and the outcome of a sent one arrives through the
 * inbox.
 */
#include "tools/connectors.hpp"

#include "agents_home.hpp"
#include "tools/executor.hpp"
#include "tools/taint.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class ConnectorToolsTest : public AgentsHomeTest {
 protected:
  // The hooks capture this object, so the shutdown belongs here, in the destructor's body, which
  // runs before the inbox, the recorded reads and the counter are destroyed.
  ~ConnectorToolsTest() override { shut_down(); }
  void start(bool with_connectors) {
    open([&](EngineOptions& o) {
      o.hooks.turn_runner = inbox.runner();
      // The turn runner above is set in both cases; only the three connector hooks stay unset.
      if (!with_connectors) return;
      o.hooks.connector_read = [this](const Tolvet&, const AgentRow&, const std::string& name, const std::string& base,
                                      const std::string& path, const std::optional<Json>& body) {
        // An absent body is recorded as null, so the record looks the same for no body and for a
        // null one.
        reads.push_back(Json{{"name", name}, {"base", base}, {"path", path}, {"body", body ? *body : Json()}});
        return read_answer;
      };
      o.hooks.connector_plan_write = [](const Tolvet&, const std::string& name, const std::string& base,
                                        const std::string& action,
                                        const Json& params) -> std::variant<PlannedWrite, std::string> {
        // Only "explode" is refused, by returning the string alternative, which becomes the tool's
        // error text. "draft" and "comment" get the same method, path and summary, so the plan
        // does not tell them apart.
        if (action == "explode") return std::string("no action called explode; " + name + " can: comment, draft");
        return PlannedWrite{"comment on an issue",
                            Json{{"method", "POST"}, {"path", "/c"}, {"body", params}},
                            base + "/c"};
      };
      o.hooks.connector_send = [this](const Tolvet&, const std::string&, const std::string&, const Json&) {
        ++sent;
        return std::pair<long, std::string>{201, "made"};
      };
    });
    writer = hire("writer");
  }
  tools::ToolOutcome read(const std::string& name, const std::string& path, const Json& body = nullptr) {
    return tools::connector_read(engine(), writer, name, path, body);
  }
  tools::ToolOutcome write(const std::string& name, const std::string& action, const Json& params) {
    return tools::connector_write(engine(), writer, name, action, params);
  }

  Inbox inbox;
  AgentRow writer;
  std::vector<Json> reads;
  // The second value makes the tool's outcome an error; the third says that a response really
  // came, and that is what marks the turn.
  ConnectorReply read_answer{"200 /user\n\n{}", false, true};
  int sent = 0;
};

}  // namespace

TEST_F(ConnectorToolsTest, WithoutConnectorsNothingIsReadOrWritten) {
  start(false);
  EXPECT_EQ(read("github", "/user"), tools::err("no connector called github; connectors: none are set up yet"));
  EXPECT_EQ(write("github", "comment", Json::object()), tools::err("no connector called github"));
  // Added in the opposite order to the one expected below, so the list of names does not simply
  // follow insertion.
  engine().db()->connector_set("notion", "https://api.notion.com");
  engine().db()->connector_set("linear", "https://api.linear.app");
  EXPECT_EQ(read("github", "/user"), tools::err("no connector called github; connectors: linear, notion"));
  // A connector that is known but has no read hook gets a different error from an unknown one.
  EXPECT_EQ(read("notion", "/v1/users"), tools::err("notion can't be read yet: this program doesn't reach connectors yet"));
  EXPECT_EQ(write("notion", "add_page", Json::object()), tools::err("no action called add_page; notion has no write actions"));
  // Reads that failed before reaching a service leave the turn unmarked.
  EXPECT_EQ(tools::turn_read(engine(), writer.id), std::nullopt);
  EXPECT_TRUE(engine().db()->petitions_open().empty());
}

TEST_F(ConnectorToolsTest, AReadMarksTheTurnWithTheFirstConnectorRead) {
  start(true);
  engine().db()->connector_set("github", "https://api.github.com");
  engine().db()->connector_set("notion", "https://api.notion.com");
  EXPECT_EQ(read("github", "/user"), tools::ok("200 /user\n\n{}"));
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0], (Json{{"name", "github"}, {"base", "https://api.github.com"}, {"path", "/user"}, {"body", nullptr}}));
  EXPECT_EQ(tools::turn_read(engine(), writer.id), "github");

  read_answer = ConnectorReply{"401 /v1/search\n\nno", true, true};
  // A 401 is still a response from the service: the tool reports an error, but the third value is
  // true as for a success.
  EXPECT_EQ(read("notion", "/v1/search", Json{{"query", "x"}}), tools::err("401 /v1/search\n\nno"));
  EXPECT_EQ(reads.back()["body"], (Json{{"query", "x"}}));
  // The first mark stays, so the later read from notion does not replace github.
  EXPECT_EQ(tools::turn_read(engine(), writer.id), "github");

  // An answer that was no response (an example, a refusal) leaves the turn as it was.
  tools::start_turn(engine(), writer.id, std::nullopt);
  read_answer = ConnectorReply{"GitHub at https://api.github.com. Try: /user", false, false};
  EXPECT_EQ(read("github", "/"), tools::ok("GitHub at https://api.github.com. Try: /user"));
  // The mark was github before start_turn, so an empty one here shows both that a new turn clears
  // it and that this read added none.
  EXPECT_EQ(tools::turn_read(engine(), writer.id), std::nullopt);
}

TEST_F(ConnectorToolsTest, AWriteWaitsForTheHumanUnlessTheProjectOrADraftAuthorizesIt) {
  start(true);
  engine().db()->connector_set("github", "https://api.github.com");
  // The plan is made before any petition, so an unknown action leaves nothing for the human to
  // answer.
  EXPECT_EQ(write("github", "explode", Json::object()),
            tools::err("no action called explode; github can: comment, draft"));
  EXPECT_TRUE(engine().db()->petitions_open().empty());

  auto out = write("github", "comment", Json{{"body", "hello"}});
  auto open = engine().db()->petitions_open();
  ASSERT_EQ(open.size(), 1u);
  const Petition& p = open[0];
  // A held write comes back as an error although its petition was made, so the agent cannot take
  // it for sent.
  EXPECT_EQ(out, tools::err("Petition #" + std::to_string(p.id) +
                            " asks the human to approve this github comment. Nothing is sent until they do; the result "
                            "will arrive as a new message. Carry on with something else or end your turn."));
  EXPECT_EQ(p.kind, "connector_write");
  // The human sees the whole request: the base and the plan's "/c" joined into one URL, and the
  // body as indented JSON.
  EXPECT_EQ(p.ask, "WRITER comment on an issue on github: comment\nPOST https://api.github.com/c\n{\n  \"body\": \"hello\"\n}");
  EXPECT_EQ(p.detail, (Json{{"connector", "github"},
                            {"action", "comment"},
                            {"request", {{"method", "POST"}, {"path", "/c"}, {"body", {{"body", "hello"}}}}},
                            {"url", "https://api.github.com/c"}}));
  EXPECT_EQ(sent, 0);

  // A draft goes out at once, still as a petition, and its outcome arrives as a message.
  out = write("github", "draft", Json::object());
  EXPECT_EQ(out, tools::ok("Sending this github draft under drafts save without asking; the result will arrive as a "
                           "new message."));
  // The send happens apart from the tool's answer, so the counter is read only after the message
  // has arrived.
  auto items = inbox.wait_for(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].text.ends_with("it was sent.\n201\nmade")) << items[0].text;
  EXPECT_EQ(sent, 1);

  // The project's grant for the service authorizes any action, and names itself.
  const std::int64_t place = town();
  std::int64_t project = engine().db()->general_project(place);
  engine().db()->grant_add(project, "service", "github", engine().boot_id());
  // The same action that was held above now goes out, so the grant alone makes the difference.
  out = write("github", "comment", Json::object());
  EXPECT_EQ(out, tools::ok("Sending this github comment under the project's authorization for this service; the "
                           "result will arrive as a new message."));
  // The inbox keeps the draft's message, so two items mean one new one.
  EXPECT_EQ(inbox.wait_for(2).size(), 2u);
  EXPECT_EQ(sent, 2);
  const auto last = engine().db()->petitions_open();
  EXPECT_EQ(last.size(), 1u);  // only the first, unauthorized write still waits
}
