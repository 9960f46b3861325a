// The Codex runner: its arguments, the decoding of its JSON event lines, and runs of the fake
// program as `codex` (sign-in check, prompt on standard input, drafts, the 30-minute limit, a
// dropped run, the agents' tools through the endpoint), plus the remembered sign-in answer and the
// sign-in file.
#include "cli_runs.hpp"

#include "base/clock.hpp"
#include "cli/codex.hpp"
#include "cli/hub.hpp"
#include "dispatch/hooks.hpp"
#include "settings/neighbours.hpp"
#include "settings/settings.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <set>

namespace tolvet::testing {
namespace {

namespace fs = std::filesystem;
using claude_code::Outcome;
using CliRun = claude_code::Run;
using nlohmann::json;

std::string agent_message(const std::string& type, const std::string& text) {
  return json{{"type", type}, {"item", {{"id", "i1"}, {"type", "agent_message"}, {"text", text}}}}.dump();
}

// Order matters here, since expected_args turns each name into a "--disable" pair in this sequence
// and the argument lists are compared whole. A feature added to the runner must be added here at
// the same place, and the count of 29 checked below must move with it.
const std::vector<std::string> kDisabled = {"shell_tool",
                                            "shell_snapshot",
                                            "unified_exec",
                                            "unified_exec_tty",
                                            "write_stdin_approval",
                                            "code_mode",
                                            "code_mode_only",
                                            "js_repl",
                                            "js_repl_tools_only",
                                            "image_generation",
                                            "multi_agent",
                                            "multi_agent_v2",
                                            "apps",
                                            "plugins",
                                            "remote_plugin",
                                            "plugin_sharing",
                                            "browser_use",
                                            "browser_use_external",
                                            "browser_use_full_cdp_access",
                                            "in_app_browser",
                                            "in_app_local_automation",
                                            "computer_use",
                                            "view_image",
                                            "hooks",
                                            "tool_suggest",
                                            "skill_search",
                                            "skill_mcp_dependency_install",
                                            "workspace_dependencies",
                                            "goals"};

// Input for comparing argument lists, not for starting a program. The folder and port are fixed
// because expected_args spells both out again inside its literal overrides.
CliRun plain_run() {
  CliRun r;
  r.model = "chatgpt:default";
  r.system = "You are the helper.";
  r.prompt = "hello";
  r.token = Secret(std::string(32, 'b'));
  r.port = 4321;
  r.folder = "/data/accounts/chatgpt/7";
  return r;
}

// The whole argument list of a run, built the long way.
std::vector<std::string> expected_args(const CliRun& r, const std::optional<std::string>& effort,
                                       const std::optional<std::string>& model) {
  // The system.md path and port 4321 are written as literals, so this list fits runs made by
  // plain_run and no others. The values carry their own quotes because "-c" takes a TOML value:
  // the strings are quoted, while 0, 1 and 900 stay bare numbers.
  std::vector<std::string> a = {"exec", "--json", "--color", "never", "--skip-git-repo-check",
                                "--ignore-user-config", "--ignore-rules", "--sandbox", "read-only", "-C",
                                r.folder.string(), "-c", "cli_auth_credentials_store=\"keyring\"",
                                "-c", "approval_policy=\"never\"", "-c", "agents.max_depth=0",
                                "-c", "agents.max_threads=1", "-c", "web_search=\"disabled\"",
                                "-c", "model_instructions_file=\"/data/accounts/chatgpt/7/system.md\"",
                                "-c", "mcp_servers.wendle.url=\"http://127.0.0.1:4321/mcp\"",
                                "-c", "mcp_servers.wendle.bearer_token_env_var=\"WENDLE_MCP_TOKEN\"",
                                "-c", "mcp_servers.wendle.default_tools_approval_mode=\"approve\"",
                                "-c", "mcp_servers.wendle.tool_timeout_sec=900"};
  if (effort) {
    a.push_back("-c");
    a.push_back("model_reasoning_effort=\"" + *effort + "\"");
  }
  for (const auto& f : kDisabled) {
    a.push_back("--disable");
    a.push_back(f);
  }
  if (model) {
    a.push_back("-m");
    a.push_back(*model);
  }
  // "resume" and the thread id come after all the options, so the options belong to the outer
  // command and the prompt marker still ends the list.
  if (r.session) {
    a.push_back("resume");
    a.push_back(*r.session);
  }
  // A lone dash makes the program read its prompt from standard input, which keeps the prompt out
  // of the argument list.
  a.push_back("-");
  return a;
}

TEST(CodexArgs, FollowTheFixedOrderWithOverridesFeaturesModelAndSession) {
  struct Case {
    std::string model;
    std::optional<std::string> effort;
    std::optional<std::string> session;
    std::optional<std::string> want_effort;
    std::optional<std::string> want_model;
  };
  // An empty name and "default" both leave out "-m", so the program picks its own model. A doubled
  // prefix is stripped completely: "chatgpt:chatgpt:gpt-x" gives "gpt-x". Effort is matched by
  // exact spelling, so "max", "Low" and an empty text give no override at all instead of reaching
  // the program.
  const std::vector<Case> cases = {
      {"chatgpt:default", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"chatgpt:", "low", std::nullopt, "low", std::nullopt},
      {"chatgpt:gpt-x", "medium", "thread-9", "medium", "gpt-x"},
      {"chatgpt:chatgpt:gpt-x", "high", std::nullopt, "high", "gpt-x"},
      {"chatgpt:default", "xhigh", "t", "xhigh", std::nullopt},
      {"chatgpt:default", "minimal", std::nullopt, "minimal", std::nullopt},
      {"chatgpt:default", "max", std::nullopt, std::nullopt, std::nullopt},
      {"chatgpt:default", "Low", std::nullopt, std::nullopt, std::nullopt},
      {"chatgpt:default", "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " / " + c.effort.value_or("-") + " / " + c.session.value_or("-"));
    CliRun r = plain_run();
    r.model = c.model;
    r.effort = c.effort;
    r.session = c.session;
    // Whole vectors are compared, so a moved, missing or extra argument fails as surely as a wrong
    // value.
    EXPECT_EQ(codex::args(r, r.folder / "system.md"), expected_args(r, c.want_effort, c.want_model));
  }
  EXPECT_EQ(kDisabled.size(), 29u);
}

TEST(CodexTomlStr, WritesAJsonStringLiteralThatIsAlsoATomlBasicString) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"a \"quoted\" \\ path", "\"a \\\"quoted\\\" \\\\ path\""},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {std::string("nul\x01", 4), "\"nul\\u0001\""},
      {"del\x7f", "\"del\\u007f\""},
      {"Ærø ✓", "\"Ærø ✓\""},
      {"", "\"\""},
      {"bad \xff byte", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(codex::toml_str(in), want) << in;
}

TEST(CodexDraft, TakesTheWholeTextOfTheLatestAgentMessage) {
  // Blanks and a carriage return around the line are tolerated. An item of another kind, a text
  // that is not a string, an item that is not an object and a line that is not JSON all mean "no
  // draft" and must not throw, since this runs on whatever the program prints.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {agent_message("item.updated", "Half"), "Half"},
      {"  " + agent_message("item.completed", "Whole") + " \r", "Whole"},
      {agent_message("item.started", "early"), std::nullopt},
      {agent_message("item.updated", ""), std::nullopt},
      {R"({"type":"item.updated","item":{"type":"reasoning","text":"hmm"}})", std::nullopt},
      {R"({"type":"item.updated","item":{"type":"agent_message","text":5}})", std::nullopt},
      {R"({"type":"item.updated","item":"agent_message"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(codex::draft_line(line), want) << line;
}

TEST(CodexParse, ReadsThreadLastMessageAndTokensLessTheCachedOnes) {
  // The garbage line, the carriage return, the blanks around the last event and its missing line
  // feed are all deliberate: each line is decoded by itself, and one that cannot be read must not
  // spoil the others.
  const std::string out =
      R"({"type":"thread.started","thread_id":"th-1"})" "\n"
      R"({"type":"turn.started"})" "\n"
      "garbage line\n" +
      agent_message("item.completed", "first") + "\r\n" + agent_message("item.completed", "second") + "\n" +
      R"({"type":"error","message":"a passing complaint"})" "\n"
      R"(  {"type":"turn.completed","usage":{"input_tokens":1000,"cached_input_tokens":300,"output_tokens":42}}  )";
  // The program counts cached tokens within its input, so they are taken out: 1000 - 300 = 700
  // input tokens and 300 read from the cache. The later of the two messages is the answer, and the
  // error event is dropped because an answer exists.
  Outcome want;
  want.text = "second";
  want.session_id = "th-1";
  want.input_tokens = 700;
  want.output_tokens = 42;
  want.cache_read = 300;
  EXPECT_EQ(codex::parse(out, "stderr words"), want);

  // More cached than input: no input tokens; counts that are not whole non-negative numbers are 0;
  // a thread id that is not text is empty.
  const std::string odd =
      R"({"type":"thread.started","thread_id":7})" "\n" + agent_message("item.completed", "ok") + "\n" +
      R"({"type":"turn.completed","usage":{"input_tokens":100,"cached_input_tokens":300,"output_tokens":-1}})";
  // Here 100 - 300 would wrap round to a huge number in an unsigned count, so the result stops at
  // 0 while the 300 cached tokens are still reported.
  Outcome o = codex::parse(odd, "");
  EXPECT_EQ(o.session_id, "");
  EXPECT_EQ(o.input_tokens, 0u);
  EXPECT_EQ(o.cache_read, 300u);
  EXPECT_EQ(o.output_tokens, 0u);
  EXPECT_EQ(o.cache_write, 0u);
  EXPECT_EQ(o.cost, 0.0);
}

TEST(CodexParse, WithoutAnAgentMessageTheReportSaysWhy) {
  const std::string signed_out = "ChatGPT's sign-in has expired. In Settings, choose Sign in for ChatGPT, then try again.";
  struct Case {
    std::string out, err, want;
  };
  // The cases fix which source wins. A failed turn comes first, with "the turn failed" when it has
  // no message, even after an earlier error event. Next comes the first error event, then the
  // error output, then "no answer". Sign-in wording, found without regard to case in events or in
  // the error output, replaces the report. Long reports are cut, so 500 characters become 400 and
  // an ellipsis.
  const std::vector<Case> cases = {
      {R"({"type":"error","message":"401 Unauthorized"})", "", signed_out},
      {R"({"type":"error","message":"Please LOG IN again"})", "", signed_out},
      {"", "error: not logged in; run codex login", signed_out},
      {R"({"type":"error","message":"rate limited"})" "\n" R"({"type":"turn.failed","error":{}})", "",
       "ChatGPT (Codex): the turn failed"},
      {R"({"type":"error","message":"first"})" "\n" R"({"type":"error","message":"second"})", "boom",
       "ChatGPT (Codex): first"},
      {R"({"type":"error","message":"first"})" "\n" R"({"type":"turn.failed","error":{"message":"quota"}})", "",
       "ChatGPT (Codex): quota"},
      {R"({"type":"error","message":5})", "the error output", "ChatGPT (Codex): the error output"},
      // The program's line ends are not part of the report.
      {"", "boom\n", "ChatGPT (Codex): boom"},
      {"", "\r\n  boom\r\n\n", "ChatGPT (Codex): boom"},
      {R"({"type":"turn.failed","error":{"message":"quota\n"}})", "", "ChatGPT (Codex): quota"},
      {"", " \n\t", "ChatGPT (Codex): no answer"},
      {agent_message("item.completed", ""), "", "ChatGPT (Codex): no answer"},
      {agent_message("item.updated", "only a draft"), "", "ChatGPT (Codex): no answer"},
      {"", std::string(500, 'e'), "ChatGPT (Codex): " + std::string(400, 'e') + " …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + " | " + c.err);
    try {
      // A return without an exception would skip the catch block and its check, so the next line
      // has to record that as a failure itself.
      codex::parse(c.out, c.err);
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.want);
    }
  }
  // An agent message wins over any error the program also printed.
  EXPECT_EQ(codex::parse(R"({"type":"error","message":"401"})" "\n" + agent_message("item.completed", "fine"), "")
                .text,
            "fine");
}

// A clock that moves an hour on every reading, so no remembered sign-in answer is ever reused.
clock::Time hours_apart() {
  // The counter is shared by all tests in this process and is atomic because other threads may
  // read the clock too. It starts at 1000000 hours, far above the fixed times used below (60, 70
  // and 80 years of 365 days are 525600, 613200 and 700800 hours), so an answer remembered under
  // one clock is not within ten seconds of another.
  static std::atomic<long> n{1000000};
  return clock::Time(std::chrono::hours(n++));
}

// Fixture for whole runs: the environment is replaced first, then the clock, and the fake program
// comes last, with its status command already answering "signed in". The hour-stepping clock makes
// every run ask that command again, so a test can change the answer between runs.
class CodexRunner : public CliRunnerTest<codex::run> {
 protected:
  // OPENAI_API_KEY is set so that the check of the child's environment has something to catch: a
  // runner that passed its whole environment on would fail it.
  CodexRunner()
      : home_env_("HOME", (tmp_.path() / "home").string()),
        codex_home_("CODEX_HOME", (tmp_.path() / "codex-home").string()),
        secret_env_("OPENAI_API_KEY", "sk-not-for-children"),
        clock_(hours_apart) {
    fake.scenario_for("login", json::array());  // signed in
  }

  // The letter fills the 32-character token, which the first test looks for in the child's
  // environment. The folder lies under the fixture's work folder, so what a run writes there stays
  // within the test.
  CliRun run_for(const std::string& prompt = "hello") {
    return run_of("chatgpt:default", 'b', work_.path() / "accounts" / "chatgpt" / "7", prompt);
  }

  // Members are built in this order and destroyed in the reverse one, so the fake program goes
  // before the clock and the environment it ran under.
  ScopedEnv home_env_, codex_home_, secret_env_;
  clock::Override clock_;
  FakeCli fake;
};

TEST_F(CodexRunner, RunsInThePrivateFolderWithThePromptOnItsInputAndOnlyAllowedVariables) {
  // The closing exit code of 3 is there on purpose: once an agent message has been completed, the
  // answer counts and the exit code does not turn the run into a failure.
  fake.scenario(json::array({step("stdin", true), step("out", R"({"type":"thread.started","thread_id":"th-7"})"),
                             step("out", agent_message("item.updated", "Thinking")),
                             step("out", agent_message("item.completed", "Thinking done")),
                             step("out", R"({"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":3}})"),
                             step("exit", 3)}));
  CliRun r = run_for("do the thing\nwith two lines");
  r.session = "th-7";
  r.effort = "high";
  Outcome o = codex::run(r);
  EXPECT_EQ(o.text, "Thinking done");
  EXPECT_EQ(o.session_id, "th-7");
  EXPECT_EQ(o.input_tokens, 10u);
  // Both the updated and the completed event reach the stream, and each draft holds the whole text
  // so far, so a receiver replaces the old draft instead of appending to it.
  EXPECT_EQ(drafts, (std::vector<std::string>{"Thinking", "Thinking done"}));

  json log = fake.log();
  EXPECT_EQ(log["name"], "codex");
  // The expected list is built by the same function the runner uses, which the argument test
  // checks separately. What matters here is that the program really received it, with system.md
  // inside the run's own folder.
  EXPECT_EQ(log["argv"], json(codex::args(r, r.folder / "system.md")));
  EXPECT_EQ(log["cwd"], r.folder.string());
  EXPECT_EQ(fake.file("stdin.txt"), "do the thing\nwith two lines");
  EXPECT_EQ(read_file(r.folder / "system.md"), "You are the helper.");

  const json env = log["env"];
  EXPECT_EQ(env["WENDLE_MCP_TOKEN"], std::string(32, 'b'));
  EXPECT_EQ(env["CODEX_HOME"], (tmp_.path() / "codex-home").string());
  EXPECT_EQ(env["HOME"], (tmp_.path() / "home").string());
  // This is an upper limit, not a list of what must be present: a variable the machine lacks is
  // fine, but any name outside the set fails. A variable newly passed to the program has to be
  // added here.
  const std::set<std::string> allowed = {"PATH", "HOME", "USER", "LOGNAME", "TMPDIR", "LANG", "LC_ALL", "LC_CTYPE",
                                         "SHELL", "__CF_USER_TEXT_ENCODING", "CODEX_HOME", "WENDLE_MCP_TOKEN"};
  for (const auto& [name, value] : env.items()) EXPECT_TRUE(allowed.contains(name)) << name;
  EXPECT_TRUE(env["PATH"].get<std::string>().starts_with(fake.folder().string() + ":"));

  // The next turn writes the system prompt over the old one.
  fake.scenario(json::array({step("stdin", true), step("out", agent_message("item.completed", "again"))}));
  // The second prompt is shorter than the first, so a write that did not cut the file down would
  // leave the tail of "You are the helper." behind.
  r.system = "Shorter.";
  EXPECT_EQ(codex::run(r).text, "again");
  EXPECT_EQ(read_file(r.folder / "system.md"), "Shorter.");
}

TEST_F(CodexRunner, NotInstalledOrNotSignedInStopsBeforeTheProgramRuns) {
  {
    // With no program to be found, the run must stop before asking about the sign-in. The count of
    // one status run at the end of the test covers this block too.
    ScopedEnv path("PATH", "/nowhere");
    EXPECT_EQ(failure(run_for()), "The ChatGPT sign-in needs OpenAI's Codex app. In Settings, choose Install for ChatGPT.");
  }
  fake.scenario_for("login", json::array({step("exit", 1)}));
  fake.scenario(json::array({step("out", agent_message("item.completed", "should not run"))}));
  EXPECT_EQ(failure(run_for()), "Sign in with ChatGPT first: Settings → Providers → ChatGPT → Sign in.");
  // The main run would leave log.json behind. Its absence, together with the single status run,
  // shows that the sign-in check alone was started.
  EXPECT_FALSE(fs::exists(fake.folder() / "log.json"));
  EXPECT_EQ(fake.runs_for("login"), 1);
}

TEST_F(CodexRunner, ThirtyMinutesKillTheProgramAndItsGroup) {
  // The grandchild is started before the draft is printed, so by the time the draft lets the limit
  // pass there is a second process in the group to be killed.
  fake.scenario(json::array({step("stdin", true), step("grandchild", true),
                             step("out", agent_message("item.updated", "working")), step("hang", true)}));
  CliRun r = run_for();
  LimitPassingWhenBusy limit;
  r.stream = [&](const std::string& draft) {
    drafts.push_back(draft);
    limit.busy = true;
  };
  // The injected wait stands in for real time: it notes the limit it was asked for and lets it
  // pass once the draft has set busy, so the test ends quickly and still proves the 30 minutes.
  r.wait = limit.waiter();
  EXPECT_EQ(failure(r), "ChatGPT (Codex) took more than 30 minutes and was stopped");
  EXPECT_EQ(limit.limits, std::vector<std::chrono::milliseconds>{std::chrono::minutes(30)});
  // Killing the program alone would leave the grandchild running, so both process ids are checked.
  EXPECT_TRUE(ends(std::stoi(fake.file("grandchild.pid"))));
  EXPECT_TRUE(ends(fake.log()["pid"].get<pid_t>()));
}

TEST_F(CodexRunner, ADroppedRunKillsTheProgramEvenBeforeItReadsItsInput) {
  // The prompt is larger than a pipe holds and the program never reads it.
  fake.scenario(json::array({step("grandchild", true), step("hang", true)}));
  std::stop_source stop;
  // At 1048576 bytes the prompt keeps the runner in the middle of writing it, so the stop request
  // has to be noticed there and not just while output is being read.
  CliRun r = run_for(std::string(1 << 20, 'p'));
  r.stop = stop.get_token();
  // The pid file shows that the program and its child are running before the stop is requested, so
  // the kill has both to reach. The thread is declared after the stop source and joins when
  // destroyed, so the source outlives it.
  std::jthread stopper([&] {
    while (!fs::exists(fake.folder() / "grandchild.pid")) std::this_thread::yield();
    stop.request_stop();
  });
  EXPECT_EQ(failure(r), "the turn was stopped");
  EXPECT_TRUE(ends(std::stoi(fake.file("grandchild.pid"))));
  EXPECT_TRUE(ends(fake.log()["pid"].get<pid_t>()));
}

TEST_F(CodexRunner, StartAndInputFailuresSaySo) {
  {
    CliRun r = run_for();
    // Nobody can create a folder under /proc, so this fails the same way whichever user runs the
    // tests.
    r.folder = "/proc/no-such/folder";
    const std::string text = failure(r);
    EXPECT_TRUE(text.starts_with("could not create the folder /proc/no-such/folder")) << text;
  }
  {
    // A program that ends at once without reading: the prompt cannot be written.
    fake.scenario(json::array({step("exit", 0)}));
    // A short prompt could fit into the pipe's buffer and seem written although nobody reads it.
    // One mebibyte does not fit, so the write has to meet the closed end, and that must come back
    // as an error and not end the process by a signal.
    CliRun r = run_for(std::string(1 << 20, 'p'));
    const std::string text = failure(r);
    EXPECT_TRUE(text.starts_with("could not write to the program's input")) << text;
  }
  {
    // Signed in a moment ago, then the program can no longer be started.
    clock::Override fixed(clock::Time(std::chrono::hours(24 * 365 * 80)));
    fake.scenario(json::array({step("stdin", true), step("out", agent_message("item.completed", "ok"))}));
    EXPECT_EQ(codex::run(run_for()).text, "ok");
    // Replacing the permissions with read alone removes the right to execute, so the file is still
    // there but starting it fails.
    fs::permissions(fake.program("codex"), fs::perms::owner_read);
    ScopedEnv named("TOLVET_CODEX", fake.program("codex").string());
    const std::string text = failure(run_for());
    EXPECT_TRUE(text.starts_with("running " + fake.program("codex").string() + ": ")) << text;
  }
}

TEST_F(CodexRunner, TheProgramCallsTheAgentsToolsThroughTheEndpoint) {
  const AgentRow helper = hire("helper", {"notes"});
  fake.scenario(json::array(
      {step("stdin", true), notes_write_call("from codex"), step("out", agent_message("item.completed", "noted"))}));
  CliRun r = run_for();
  // Admission has to come before the run, because the program calls the endpoint while it is
  // running. The pass is held in a named variable so that it lives until the test ends.
  const claude_code::Pass pass = admit_to_endpoint(engine(), helper, r);
  EXPECT_EQ(codex::run(r).text, "noted");
  json call = json::parse(fake.file("call.json"));
  EXPECT_EQ(call["status"], 200) << call.dump();
  // The status shows that the call was accepted; the note in the database, under this agent's id,
  // shows that it was carried out for the right agent.
  EXPECT_EQ(engine().db()->notes(helper.id), "from codex");
}

// Fixture for the sign-in check alone, without a run. CODEX_HOME is unset so that the folder under
// HOME applies, and tmp_ must stay the first member because the constructor reads its path for
// home_env_.
class CodexSignIn : public ::testing::Test {
 protected:
  CodexSignIn() : home_env_("HOME", (tmp_.path() / "home").string()), codex_home_("CODEX_HOME", std::nullopt) {}
  TempDir tmp_;
  ScopedEnv home_env_, codex_home_;
  FakeCli fake;
};

TEST_F(CodexSignIn, TheAnswerIsRememberedForTenSeconds) {
  const clock::Time start = clock::Time(std::chrono::hours(24 * 365 * 60));
  clock::Time now = start;
  // The clock reads the variable by reference, so each assignment to now moves time for the code
  // under test.
  clock::Override clock([&] { return now; });
  fake.scenario_for("login", json::array());
  EXPECT_TRUE(codex::signed_in());
  EXPECT_EQ(fake.runs_for("login"), 1);
  json log = json::parse(fake.file("log-login.json"));
  EXPECT_EQ(log["argv"], json::array({"login", "status", "-c", "cli_auth_credentials_store=\"keyring\""}));
  // Narrower than the list for a run: the status command gets no WENDLE_MCP_TOKEN, since it has no
  // business with the endpoint.
  const std::set<std::string> allowed = {"HOME", "USER", "LOGNAME", "TMPDIR", "LANG", "PATH", "CODEX_HOME"};
  for (const auto& [name, value] : log["env"].items()) EXPECT_TRUE(allowed.contains(name)) << name;

  // From here the program would answer "no", so a "yes" at 5 and at 9.999 seconds can come from
  // memory alone. At 11 seconds the answer is too old and the program is asked again. That "no" is
  // remembered as well: 15 seconds is just 4 after it, and the count stays at 2.
  fake.scenario_for("login", json::array({step("exit", 1)}));
  now = start + std::chrono::seconds(5);
  EXPECT_TRUE(codex::signed_in());
  now = start + std::chrono::milliseconds(9999);
  EXPECT_TRUE(codex::signed_in());
  EXPECT_EQ(fake.runs_for("login"), 1);
  now = start + std::chrono::seconds(11);
  EXPECT_FALSE(codex::signed_in());
  EXPECT_EQ(fake.runs_for("login"), 2);
  now = start + std::chrono::seconds(15);
  EXPECT_FALSE(codex::signed_in());
  EXPECT_EQ(fake.runs_for("login"), 2);
}

TEST_F(CodexSignIn, ASlowStatusCommandIsKilledAndCountsAsNo) {
  clock::Override clock(hours_apart);
  fake.scenario_for("login", json::array({step("grandchild", true), step("hang", true)}));
  std::vector<std::chrono::milliseconds> limits;
  // The wait is passed in, so the 6-second limit is recorded and made to pass as soon as the
  // grandchild exists, without the test sitting through it.
  EXPECT_FALSE(codex::signed_in(passes_once_grandchild_started(fake, limits)));
  EXPECT_EQ(limits, std::vector<std::chrono::milliseconds>{std::chrono::seconds(6)});
  EXPECT_TRUE(ends(std::stoi(fake.file("grandchild.pid"))));
  EXPECT_TRUE(ends(json::parse(fake.file("log-login.json"))["pid"].get<pid_t>()));
}

TEST_F(CodexSignIn, WithoutTheProgramTheAnswerIsNoAndNothingIsRemembered) {
  const clock::Time start = clock::Time(std::chrono::hours(24 * 365 * 70));
  // Time stands still for the whole test. Had the "no" for the absent program been remembered, it
  // would still be fresh when the program appears, and the later check would wrongly answer "no".
  clock::Override clock(start);
  {
    ScopedEnv path("PATH", "/nowhere");
    EXPECT_FALSE(codex::signed_in());
    EXPECT_FALSE(codex::available());
  }
  fake.scenario_for("login", json::array());
  EXPECT_TRUE(codex::available());
  EXPECT_TRUE(codex::signed_in());
  EXPECT_EQ(fake.runs_for("login"), 1);
}

TEST_F(CodexSignIn, TheSignInFileIsUnderCodexHomeElseInDotCodex) {
  const fs::path home = tmp_.path() / "home";
  EXPECT_EQ(codex::login_file(), std::nullopt);
  write_file(home / ".codex" / "auth.json", "{}");
  EXPECT_EQ(codex::login_file(), home / ".codex" / "auth.json");
  {
    // CODEX_HOME replaces the default folder and does not add to it: the file under .codex still
    // exists here, yet the answer is empty until one appears in the named folder.
    ScopedEnv codex_home("CODEX_HOME", (tmp_.path() / "elsewhere").string());
    EXPECT_EQ(codex::login_file(), std::nullopt);
    fs::create_directories(tmp_.path() / "elsewhere" / "auth.json");  // a folder is not the file
    EXPECT_EQ(codex::login_file(), std::nullopt);
    fs::remove(tmp_.path() / "elsewhere" / "auth.json");
    write_file(tmp_.path() / "elsewhere" / "auth.json", "{}");
    EXPECT_EQ(codex::login_file(), tmp_.path() / "elsewhere" / "auth.json");
  }
}

class CodexHooks : public AgentsHomeTest {};

TEST_F(CodexHooks, TheProgramsHooksAskTheProgramAndItsSignIn) {
  // The hour-stepping clock lets the change from signed out to signed in show at once; with time
  // standing still, the remembered "no" would hide it.
  clock::Override clock(hours_apart);
  EngineHooks hooks;
  dispatch::install_program_hooks(hooks);
  Settings s;
  {
    ScopedEnv path("PATH", "/nowhere");
    // Both ways to the program are closed, the search path and the variable that names it, so a
    // copy installed on the test machine cannot change the result.
    ScopedEnv named("TOLVET_CODEX", std::nullopt);
    EXPECT_FALSE(hooks.codex_ready());
    EXPECT_FALSE(hooks.configured(s, "chatgpt:default"));
  }
  FakeCli fake;
  fake.scenario_for("login", json::array({step("exit", 1)}));
  EXPECT_FALSE(hooks.codex_ready());
  EXPECT_FALSE(hooks.configured(s, "chatgpt:default"));
  fake.scenario_for("login", json::array());
  EXPECT_TRUE(hooks.codex_ready());
  EXPECT_TRUE(hooks.configured(s, "chatgpt:gpt-x"));
}

// The interface's state judges a model from the last known sign-in: asking never starts the status
// program; the neighbours' thread does, and a change shows once it has asked again.
TEST_F(CodexHooks, TheInterfaceJudgesAModelFromTheLastKnownSignIn) {
  clock::Override clock(hours_apart);
  // The neighbours are shared by the whole process, so they are cleared in a destructor: that also
  // runs when one of the ASSERT lines leaves the test early.
  struct Reset {
    ~Reset() { settings::set_neighbours({}); }
  } reset;
  EngineHooks hooks;
  dispatch::install_program_hooks(hooks);
  Settings s;
  FakeCli fake;
  fake.scenario_for("login", json::array());  // signed in
  EXPECT_FALSE(hooks.connected(s, "chatgpt:gpt-x"));  // not known yet: asked for
  EXPECT_EQ(fake.runs_for("login"), 0);
  ASSERT_GE(settings::await_neighbour_refreshes(1, kPatience), 1u);
  EXPECT_TRUE(hooks.connected(s, "chatgpt:gpt-x"));
  // The number of status runs is noted, not fixed, because the background thread may have
  // refreshed more than once. What counts is that it does not grow while the interface asks.
  const int runs = fake.runs_for("login");
  EXPECT_GE(runs, 1);

  fake.scenario_for("login", json::array({step("exit", 1)}));  // signed out meanwhile
  // Twenty questions still get the old "yes" although the program would now say "no", which shows
  // that the answer is the stored one.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(hooks.connected(s, "chatgpt:gpt-x"));
  EXPECT_EQ(fake.runs_for("login"), runs);
  EXPECT_FALSE(hooks.configured(s, "chatgpt:gpt-x"));  // the live check asks the program
  // The count is read before the refresh is asked for, so waiting for done + 1 means waiting for a
  // refresh that finished after this point, when the program already answered "signed out".
  const std::uint64_t done = settings::neighbour_refreshes();
  settings::refresh_neighbours();
  ASSERT_GE(settings::await_neighbour_refreshes(done + 1, kPatience), done + 1);
  EXPECT_FALSE(hooks.connected(s, "chatgpt:gpt-x"));
}

}  // namespace
}  // namespace tolvet::testing
