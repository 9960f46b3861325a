/*
 * Checks how the person's answer to an agent's petition settles it and what follows: a text to the
 * agent, a held command, a merge, a stored rule, a repeated message or a raised allowance. The
 * fixture's engine hands agents' turns to an Inbox, so a test files a petition, answers it, then
 * reads the petition's row and the messages that arrived. Where no message may arrive, a marker is
 * delivered afterwards and has to be the first one seen. The last test calls the allowance
 * arithmetic directly, without an engine.
 */
#include "engine/answer.hpp"
#include "base/text.hpp"
#include "agents_home.hpp"
#include "fake_provider.hpp"
#include "pricing/model.hpp"
#include "store/time.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

using namespace tolvet;
using namespace tolvet::testing;
using namespace std::chrono_literals;

namespace {

class AnswerTest : public AgentsHomeTest {
 protected:
  // The hooks use this class's members, which are destroyed before the base class is. The engine
  // therefore has to stop here, while the inbox and the flags still exist.
  ~AnswerTest() override { shut_down(); }
  AnswerTest() {
    // The hooks read the flags when they are called, not when the engine opens, so a test can make
    // merging or storing fail halfway through.
    open([this](EngineOptions& o) {
      o.hooks.turn_runner = inbox.runner();
      o.hooks.merge_agents = [this](const Tolvet& t, std::int64_t keep, std::int64_t absorb) {
        if (!merging) throw Error("agents can't be merged yet");
        // Kept in the order (keep, absorb), so a test can tell if the two ids were mixed up on the
        // way.
        merged = {keep, absorb};
        return t.db()->agent(keep);
      };
      o.hooks.add_suggested = [this](const Tolvet&, std::int64_t project, const Json& suggestion) -> std::int64_t {
        if (!rules) throw Error("rules can't be stored");
        stored_rules.emplace_back(project, suggestion);
        return 1;
      };
    });
    // Hiring needs the open engine, so the helper can't be set up before open().
    helper = hire("helper");
  }

  Petition file(const std::string& kind, const std::string& ask, const Json& detail = Json::object()) {
    return engine().file_petition(town(), helper.id, kind, ask, detail);
  }
  Petition petition(std::int64_t id) { return engine().db()->petition(id); }
  // The one text the helper was sent after the answer.
  Inbox::Item sent() {
    // A failed EXPECT doesn't end the function, so an empty list needs the blank item; items[0]
    // would be out of range.
    auto items = inbox.wait_for(1);
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? Inbox::Item{} : items[0];
  }

  Inbox inbox;
  AgentRow helper;
  bool merging = true;
  bool rules = true;
  std::optional<std::pair<std::int64_t, std::int64_t>> merged;
  std::vector<std::pair<std::int64_t, Json>> stored_rules;
};

// Serves both as the petition's "always" detail and as the value the storing hook must receive,
// which shows that it arrives unaltered.
const Json kSuggestion = {{"kind", "programs"}, {"value", Json::array({"git"})}, {"label", "git"}};
const std::string kNotApprovable =
    "that petition can't be approved: what its command opens is known only when it runs, so it could not be "
    "shown first; deny it, or reply to ask for the paths written out";

}  // namespace

TEST_F(AnswerTest, RefusalsChangeNothing) {
  struct Case {
    std::string kind;
    Json detail;
    bool settled;
    std::string action;
    std::string reply;
    std::string error;
  };
  // The cases also fix which refusal wins. A settled petition is reported as such even for the
  // action "bogus". "always" needs a sandbox petition with a suggestion that isn't null: a
  // web_after_read petition is refused although it has one. Action names are matched by case, and
  // a reply of spaces, tab and line break counts as empty. A command marked not approvable can't
  // get through by way of "always" either.
  const std::vector<Case> cases = {
      {"question", Json::object(), true, "approve", "", "that petition is already settled"},
      {"question", Json::object(), true, "bogus", "", "that petition is already settled"},
      {"question", Json::object(), false, "reply", " \t\n ", "type a reply first"},
      {"question", Json::object(), false, "reply", "", "type a reply first"},
      {"question", Json::object(), false, "always", "", "that petition can't be allowed for good"},
      {"sandbox", Json{{"tool", "shell"}, {"always", nullptr}}, false, "always", "", "that petition can't be allowed for good"},
      {"sandbox", Json{{"tool", "shell"}}, false, "always", "", "that petition can't be allowed for good"},
      {"web_after_read", Json{{"always", kSuggestion}}, false, "always", "", "that petition can't be allowed for good"},
      {"question", Json::object(), false, "Approve", "", "approve, deny or reply"},
      {"question", Json::object(), false, "", "yes", "approve, deny or reply"},
      {"sandbox", Json{{"always", kSuggestion}}, false, "ALWAYS", "", "approve, deny or reply"},
      // A command whose card offers no approval: approving it through the request refuses, saying why.
      {"sandbox", Json{{"tool", "shell"}, {"command", "cat $f"}, {"approvable", false}}, false, "approve", "",
       kNotApprovable},
      {"sandbox", Json{{"tool", "shell"}, {"command", "cat $f"}, {"approvable", false}, {"always", kSuggestion}},
       false, "always", "", kNotApprovable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.action);
    Petition p = file(c.kind, "may I?", c.detail);
    // Settled directly in the database and not through answer(), so this preparation sends the
    // agent nothing that would arrive before the marker.
    if (c.settled) engine().db()->petition_resolve(p.id, "denied", std::nullopt);
    // Read after the optional settling, so the comparison below covers just what the refused
    // answer did.
    Petition before = petition(p.id);
    EXPECT_EQ(error_text_of([&] { engine().answer(p.id, c.action, c.reply); }), c.error);
    // Compares the whole petition, so a changed status, reply or time of settling would show.
    EXPECT_EQ(petition(p.id), before);
  }
  EXPECT_TRUE(stored_rules.empty());
  // For an unknown number the database's own error text comes through.
  EXPECT_EQ(error_text_of([&] { engine().answer(9999, "approve", ""); }), "Query returned no rows");
  // Nothing reached the agent: the first message it gets is this one.
  engine().deliver(helper.id, Envelope{nullptr, std::nullopt, "marker", {}, std::nullopt, std::nullopt,
                                       MessageOrigin::human(), engine().epoch()});
  EXPECT_EQ(sent().text, "marker");
}

TEST_F(AnswerTest, EachKindSendsItsText) {
  struct Case {
    std::string kind;
    std::string ask;
    Json detail;
    std::string action;
    std::string reply;
    std::string status;
    std::string text;  // "#" stands for the petition's number
  };
  // Longer than the 120 that the ask is clipped to in the text, so the case shows that the agent
  // isn't sent the whole ask back.
  const std::string long_ask(200, 'x');
  // The texts are compared in full, including trailing spaces and line breaks. A sandbox petition
  // for the tool "frob" has no command to run, so its result line is just "approved"; a shell call
  // would give an exit code and output there.
  const std::vector<Case> cases = {
      {"question", "Formal or playful?", {}, "approve", "", "approved",
       "The human approved your petition ## (\"Formal or playful?\")."},
      {"question", "Formal or playful?", {}, "approve", "  go on ", "approved",
       "The human approved your petition ## (\"Formal or playful?\"). Reason: go on"},
      {"objection", "I won't delete it", {}, "deny", "", "denied",
       "The human denied your petition ## (\"I won't delete it\")."},
      {"question", long_ask, {}, "reply", "  formal\n", "answered",
       "The human answers your petition ## (\"" + model::clip(long_ask, 120) + "\"): formal"},
      {"sandbox", "rm -rf ~/old", Json{{"tool", "shell"}}, "deny", " too risky ", "denied",
       "The human denied petition ## (`rm -rf ~/old`). Reason: too risky Find another way or stop."},
      {"sandbox", "rm -rf ~/old", Json{{"tool", "shell"}}, "reply", "use the bin", "answered",
       "The human answers your petition ## (\"rm -rf ~/old\"): use the bin"},
      {"sandbox", "frobnicate", Json{{"tool", "frob"}}, "approve", "", "approved",
       "The human approved petition ## and ran `frobnicate` outside the sandbox.\napproved"},
      {"web_after_read", "MAYOR read from github and now wants to fetch: x", Json{{"tool", "web_fetch"}}, "deny", "",
       "denied", "The human kept petition ## on the Mac; nothing went out. "},
      {"web_after_read", "MAYOR read from github and now wants to fetch: x", Json{{"tool", "web_fetch"}}, "reply",
       "not now", "answered", "The human kept petition ## on the Mac; nothing went out. Reason: not now not now"},
      {"connector_write", "post it", Json::object(), "deny", "", "denied",
       "The human didn't approve petition ##; nothing was sent. "},
      {"connector_write", "post it", Json::object(), "reply", "later", "answered",
       "The human didn't approve petition ##; nothing was sent. Reason: later later"},
      {"merge", "Merge @a into @b? same job", Json{{"keep_id", 1}, {"absorb_id", 2}}, "deny", "", "denied",
       "The human kept them apart (petition ##)."},
      {"merge", "Merge @a into @b? same job", Json{{"keep_id", 1}, {"absorb_id", 2}}, "reply", "no", "answered",
       "The human kept them apart (petition ##). Reason: no"},
      {"fault", "HELPER hit a fault: down", Json{{"message", "hi"}, {"from", "human"}}, "reply", "fixed it",
       "answered", "The human answers your petition ## (\"HELPER hit a fault: down\"): fixed it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.action + " " + c.reply);
    // sent() reads the first item, which would otherwise be the previous case's message.
    inbox.items.clear();
    Petition p = file(c.kind, c.ask, c.detail);
    engine().answer(p.id, c.action, c.reply);
    Petition after = petition(p.id);
    EXPECT_EQ(after.status, c.status);
    std::string trimmed(text::trim(c.reply));
    // The reply is stored trimmed, so "  go on " becomes "go on", and an empty one is stored as no
    // reply at all.
    EXPECT_EQ(after.reply, trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed));
    EXPECT_TRUE(after.resolved_at.has_value());
    std::string want = c.text;
    // For petition 4 the "##" becomes "#4". A case's text must contain "##": if find() came up
    // empty, replace() would throw out_of_range.
    want.replace(want.find("##"), 2, "#" + std::to_string(p.id));
    Inbox::Item got = sent();
    EXPECT_EQ(got.text, want);
    // The text comes from the system even though the person caused it, and it starts with an empty
    // chain.
    EXPECT_EQ(got.origin, MessageOrigin::system());
    EXPECT_TRUE(got.chain.empty());
  }
}

TEST_F(AnswerTest, NothingIsSentForADeniedFaultOrAnyBudgetAnswer) {
  Petition fault = file("fault", "HELPER hit a fault: x", Json{{"message", "again"}, {"from", "human"}});
  engine().answer(fault.id, "deny", "no");
  // Filed without an agent, so there is nobody to send the answer to. The petition is still
  // settled as answered.
  Petition budget = engine().file_petition(town(), std::nullopt, "budget", "Allowance reached", Json::object());
  engine().answer(budget.id, "reply", "whatever");
  EXPECT_EQ(petition(budget.id).status, "answered");
  engine().deliver(helper.id, Envelope{nullptr, std::nullopt, "marker", {}, std::nullopt, std::nullopt,
                                       MessageOrigin::human(), engine().epoch()});
  EXPECT_EQ(sent().text, "marker");
}

TEST_F(AnswerTest, AWaitingToolCallGetsTheTextInsteadOfAMessage) {
  Petition p = file("sandbox", "ls ~", Json{{"tool", "shell"}});
  // Registered before the answer, as a tool call still waiting for it would be. The answer then
  // goes to the waiter and not to the agent's queue.
  auto waiter = engine().add_petition_waiter(p.id);
  engine().answer(p.id, "deny", "");
  // Waiting zero seconds demands that answer() has already filled the waiter by the time it
  // returns.
  ASSERT_EQ(waiter->future().wait_for(0s), std::future_status::ready);
  ReplyResult r = waiter->future().get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "The human denied petition #" + std::to_string(p.id) + " (`ls ~`). Find another way or stop.");
  // Answering took the waiter out of the engine, so there is none left to be answered a second
  // time.
  EXPECT_EQ(engine().take_petition_waiter(p.id), nullptr);
  engine().deliver(helper.id, Envelope{nullptr, std::nullopt, "marker", {}, std::nullopt, std::nullopt,
                                       MessageOrigin::human(), engine().epoch()});
  EXPECT_EQ(sent().text, "marker");
}

TEST_F(AnswerTest, ALateAnswerReachesTheAgentInThePetitionsTask) {
  // The helper's turn files a question and ends; the answer later runs in the same task.
  std::promise<Petition> filed;
  // Runs for the answer's message too. The text check keeps that second turn from filing again,
  // where a second set_value on the promise would throw.
  inbox.answer = [&filed](const Tolvet& t, const Inbox::Item& i, std::stop_token) {
    if (i.text == "ask the human") {
      Tolvet e = t;
      filed.set_value(e.file_petition(e.current_tolvet(), i.agent, "question", "which tone?", Json::object()));
    }
    return TurnResult::answered("ok");
  };
  engine().deliver(helper.id, Envelope{nullptr, std::nullopt, "ask the human", {}, std::nullopt, std::nullopt,
                                       MessageOrigin::human(), engine().epoch()});
  auto petition_filed = filed.get_future();
  // The petition is filed during the agent's own turn. The wait has a limit, so a turn that never
  // files fails the test and doesn't hang it.
  ASSERT_EQ(petition_filed.wait_for(kPatience), std::future_status::ready);
  Petition p = petition_filed.get();
  // The petition belongs to the task of the turn that filed it. That turn and the one the answer
  // starts make the two counted at the end.
  auto task = engine().db()->petition_task(p.id);
  ASSERT_TRUE(task.has_value());

  engine().answer(p.id, "reply", "formal");
  auto items = inbox.wait_for(2);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].origin, MessageOrigin::system());
  EXPECT_EQ(items[1].text, "The human answers your petition #" + std::to_string(p.id) + " (\"which tone?\"): formal");
  // Its turn (begun before the runner saw the message) is recorded in the petition's task.
  EXPECT_EQ(engine().db()->one<std::int64_t>("SELECT COUNT(*) FROM turns WHERE task_id=?", *task), 2);
}

TEST_F(AnswerTest, TheAgentLeavesWaitingOnYouOnlyWithNoOtherPetitionOpen) {
  Petition first = file("question", "one?");
  Petition second = file("question", "two?");
  // Set by hand, because filing a petition from outside a turn isn't what this test relies on for
  // the state.
  engine().set_state(helper.id, AgentState::waiting_on_you, "asks: one?");
  engine().answer(first.id, "approve", "");
  EXPECT_EQ(engine().state_of(helper.id)->first, AgentState::waiting_on_you);
  // The detail named the question that has just been settled, so it is cleared although the agent
  // still waits for the second.
  EXPECT_EQ(engine().state_of(helper.id)->second, "");
  engine().answer(second.id, "deny", "");
  EXPECT_EQ(engine().state_of(helper.id)->first, AgentState::at_rest);
}

TEST_F(AnswerTest, ApprovedFaultRunsTheMessageAgainFromItsFirstSender) {
  struct Case {
    Json from;
    MessageOrigin origin;
  };
  const std::int64_t boss = mayor().id;
  // The sender is read back from the petition's detail. An object with a numeric id is an agent,
  // and "system" is the system. An id given as the text "7", or no sender at all, falls back to
  // the human.
  const std::vector<Case> cases = {
      {Json{{"id", boss}, {"slug", "mayor"}}, MessageOrigin::agent(boss, "mayor")},
      {"system", MessageOrigin::system()},
      {"human", MessageOrigin::human()},
      {Json{{"id", "7"}, {"slug", "mayor"}}, MessageOrigin::human()},
      {nullptr, MessageOrigin::human()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.dump());
    inbox.items.clear();
    Petition p = file("fault", "HELPER hit a fault: down", Json{{"error", "down"}, {"message", "try again"}, {"from", c.from}});
    engine().answer(p.id, "approve", "");
    Inbox::Item got = sent();
    EXPECT_EQ(got.text, "try again");
    EXPECT_EQ(got.origin, c.origin);
  }
  // A fault whose message is not a text runs nothing.
  inbox.items.clear();
  // Approving still settles this petition, so the odd detail doesn't make the answer fail.
  Petition odd = file("fault", "HELPER hit a fault: down", Json{{"message", 5}});
  engine().answer(odd.id, "approve", "");
  EXPECT_EQ(petition(odd.id).status, "approved");
  engine().deliver(helper.id, Envelope{nullptr, std::nullopt, "marker", {}, std::nullopt, std::nullopt,
                                       MessageOrigin::human(), engine().epoch()});
  EXPECT_EQ(sent().text, "marker");
}

TEST_F(AnswerTest, ApprovedMergeTellsTheKeptAgent) {
  AgentRow other = hire("other");
  Petition p = file("merge", "Merge @other into @helper? same", Json{{"absorb_id", other.id}, {"keep_id", helper.id}});
  engine().answer(p.id, "approve", "fine");
  // The detail lists the absorbed agent first, so this shows that the ids are taken by key and not
  // by position.
  EXPECT_EQ(merged, std::make_pair(helper.id, other.id));
  EXPECT_EQ(sent().text, "The human approved petition #" + std::to_string(p.id) +
                             ": @helper now does both jobs in one house. Reason: fine");

  // A merge that fails leaves the petition settled and sends nothing.
  merging = false;
  inbox.items.clear();
  Petition q = file("merge", "Merge?", Json{{"absorb_id", "x"}, {"keep_id", helper.id}});
  EXPECT_EQ(error_text_of([&] { engine().answer(q.id, "approve", ""); }), "agents can't be merged yet");
  EXPECT_EQ(petition(q.id).status, "approved");
  // The petition was settled before the merge was tried. Approving it again therefore doesn't
  // retry a failed merge.
  EXPECT_EQ(error_text_of([&] { engine().answer(q.id, "approve", ""); }), "that petition is already settled");
}

TEST_F(AnswerTest, AlwaysStoresTheSuggestionInTheProjectThenApproves) {
  // Subscribed before the answer, so that the settings event it causes is caught.
  auto events = engine().subscribe();
  Petition p = file("sandbox", "git status", Json{{"tool", "other"}, {"always", kSuggestion}});
  engine().answer(p.id, "always", "");
  EXPECT_EQ(petition(p.id).status, "approved");
  ASSERT_EQ(stored_rules.size(), 1u);
  const std::int64_t place = town();
  // The petition was filed outside any particular project, so the rule goes to the settlement's
  // general one.
  EXPECT_EQ(stored_rules[0].first, engine().db()->general_project(place));
  EXPECT_EQ(stored_rules[0].second, kSuggestion);
  EXPECT_EQ(only<ev::Settings>(drain(events)).size(), 1u);
  EXPECT_EQ(sent().text,
            "The human approved petition #" + std::to_string(p.id) + " and ran `git status` outside the sandbox.\napproved");

  // A rule that cannot be stored ends the answer; the petition stays settled and nothing is sent.
  rules = false;
  inbox.items.clear();
  Petition q = file("sandbox", "git log", Json{{"tool", "other"}, {"always", kSuggestion}});
  EXPECT_EQ(error_text_of([&] { engine().answer(q.id, "always", ""); }), "rules can't be stored");
  // The order is settle, store the rule, then send. A rule that fails to store stops the answer
  // after the first step.
  EXPECT_EQ(petition(q.id).status, "approved");
}

TEST_F(AnswerTest, AnApprovedHeldActionIsCarriedOutAndItsResultSent) {
  // This command really runs: its exit code and output end up in the text the agent gets.
  Petition p = file("sandbox", "echo held", Json{{"tool", "shell"}, {"command", "echo held"}});
  engine().answer(p.id, "approve", "");
  EXPECT_EQ(sent().text,
            "The human approved petition #" + std::to_string(p.id) + " and ran `echo held` outside the sandbox.\nexit 0\nheld");
  // A sandbox petition without an agent ends the answer with "no agent".
  Petition orphan = engine().file_petition(town(), std::nullopt, "sandbox", "ls", Json{{"tool", "shell"}});
  EXPECT_EQ(error_text_of([&] { engine().answer(orphan.id, "approve", ""); }), "no agent");
  // Settling comes before carrying out, so the error about the missing agent leaves the petition
  // approved.
  EXPECT_EQ(petition(orphan.id).status, "approved");
}

TEST_F(AnswerTest, TwoAnswersToOnePetitionSettleItOnce) {
  Petition p = file("question", "race?");
  std::promise<void> go;
  // Holds both threads until go is set, so that the two answers overlap as closely as possible.
  std::shared_future<void> start = go.get_future().share();
  auto answer = [&](std::string action) {
    start.wait();
    return error_text_of([&] { engine().answer(p.id, action, ""); });
  };
  auto a = std::async(std::launch::async, answer, "approve");
  auto b = std::async(std::launch::async, answer, "deny");
  go.set_value();
  std::vector<std::string> errors = {a.get(), b.get()};
  // The answer that succeeded gives an empty text, which sorts first whichever thread won.
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors[0], "");
  // Which text the loser gets depends on timing: either it already saw the petition settled, or it
  // passed that check and failed when it tried to settle it.
  EXPECT_TRUE(errors[1] == "that petition is already settled" ||
              errors[1] == "petition " + std::to_string(p.id) + " is not open")
      << errors[1];
  EXPECT_EQ(inbox.wait_for(1).size(), 1u);
}

TEST_F(AnswerTest, ApprovedBudgetRaisesTodaysAllowance) {
  Petition p = engine().file_petition(town(), std::nullopt, "budget", "Allowance reached", Json::object());
  // The spaces and both dollar signs are dropped, which leaves 7.5 as today's allowance.
  engine().answer(p.id, "approve", " $$7.5 ");
  EXPECT_DOUBLE_EQ(engine().budget_now().second, 7.5);
  Petition q = engine().file_petition(town(), std::nullopt, "budget", "Allowance reached", Json::object());
  // The number in a denial is not taken as an amount, so the allowance stays at 7.5.
  engine().answer(q.id, "deny", "12");
  EXPECT_DOUBLE_EQ(engine().budget_now().second, 7.5);
}

TEST(RaisedBudget, ArithmeticAndHostileReplies) {
  struct Case {
    double spent, budget, daily;
    std::string reply;
    double want;
  };
  // With 3 spent, an allowance of 4 and 10 a day, "5" is above the allowance and becomes the new
  // one, while "0.5" is below it and is added: 4.5. An empty reply gives 9, which is 4 plus half
  // of 10, and so does a reply that isn't a usable amount, such as "0", "-3", "0x10" or 400 nines,
  // which overflow a double. With 8 spent, 4 + 1 = 5 wouldn't cover the spending, so the result is
  // 8.01. A daily figure that isn't finite gives 3.01, a cent above the spending.
  const std::vector<Case> cases = {
      {3, 4, 10, "$5", 5},         {3, 4, 10, "0.5", 4.5},  {3, 4, 10, "", 9},      {8, 4, 10, "1", 8.01},
      {3, 4, 10, "$ 5", 9},        {3, 4, 10, " 5 ", 5},    {3, 4, 10, "$$5", 5},    {3, 4, 10, "5.", 5},
      {3, 4, 10, ".5", 4.5},       {3, 4, 10, "inf", 9},    {3, 4, 10, "nan", 9},    {3, 4, 10, "1e999", 9},
      {3, 4, 10, "0x10", 9},       {3, 4, 10, "-3", 9},     {3, 4, 10, "0", 9},      {3, 4, 10, "1.2.3", 9},
      {3, 4, 10, "five", 9},       {3, 4, 10, "5 dollars", 9}, {3, 4, 10, ".", 9},
      {3, 4, 10, std::string(400, '9'), 9},
      {3, 4, std::numeric_limits<double>::infinity(), "", 3.01},
      {3, 4, std::numeric_limits<double>::quiet_NaN(), "", 3.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    double got = raised_budget(c.spent, c.budget, c.daily, c.reply);
    EXPECT_TRUE(std::isfinite(got));
    // Sums such as 8.01 have no exact binary form, so a tiny difference is allowed.
    EXPECT_NEAR(got, c.want, 1e-9);
  }
}
