// The Gemini CLI runner: its arguments and private settings, the session ids, the two decoders,
// the token counts and reported errors, the "--help" probe and its cache, the sign-in check, and
// runs of the fake program as `gemini` (environment, files, drafts, the 30-minute limit, the
// agents' tools through the endpoint).
#include "cli_runs.hpp"

#include "cli/gemini.hpp"
#include "cli/hub.hpp"
#include "dispatch/hooks.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>

namespace tolvet::testing {
namespace {

namespace fs = std::filesystem;
using claude_code::Outcome;
using CliRun = claude_code::Run;
using nlohmann::json;

// With delta true the text is added to what came before; with delta false it replaces it, which
// the draft test below traces.
std::string said(const std::string& text, bool delta = true) {
  return json{{"type", "message"}, {"role", "assistant"}, {"content", text}, {"delta", delta}}.dump();
}
std::string tool_use() { return R"({"type":"tool_use","tool_name":"wendle__notes_write","parameters":{}})"; }
std::string init(const std::string& session) { return json{{"type", "init"}, {"session_id", session}}.dump(); }
// Of the 50 input tokens 20 were cached, so tests that end with this line expect 30 input tokens
// and 20 read from the cache. The stream decoder needs such a closing line: without one the run
// counts as failed.
std::string result_ok() {
  return R"({"type":"result","status":"success","stats":{"input_tokens":50,"output_tokens":7,"cached":20}})";
}

const std::string kSignInMissing =
    "Gemini's Google sign-in is missing or has expired. In Settings, choose Sign in for Gemini, then try again.";

TEST(GeminiArgs, PromptFormatFixedFlagsModelAndSession) {
  struct Case {
    std::string model;
    std::optional<std::string> stored;
    std::string format;
    std::vector<std::string> tail;
  };
  // The stored session decides the last pair: none gives "--session-id" with the fresh id, one
  // gives "--resume". As with the other runner, an empty name or "default" leaves out the model,
  // and a doubled prefix is stripped, so "gemini:gemini:flash" gives "flash".
  const std::vector<Case> cases = {
      {"gemini:default", std::nullopt, "stream-json", {"--session-id", "S"}},
      {"gemini:", "S", "json", {"--resume", "S"}},
      {"gemini:gemini-3-pro", std::nullopt, "json", {"--model", "gemini-3-pro", "--session-id", "S"}},
      {"gemini:gemini:flash", "S", "stream-json", {"--model", "flash", "--resume", "S"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    CliRun r;
    r.model = c.model;
    r.prompt = "say \"hi\"\nand more";
    r.session = c.stored;
    // Option and prompt form one argument joined by an equals sign, so a prompt that begins with a
    // dash cannot be taken for another option. Quotes and line breaks pass unchanged because no
    // shell is involved.
    std::vector<std::string> want = {"--prompt=say \"hi\"\nand more", "--output-format", c.format, "--skip-trust",
                                     "--allowed-mcp-server-names", "wendle", "--approval-mode", "default"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(gemini_cli::args(r, "S", c.format), want);
  }
}

TEST(GeminiSettings, TheDocumentIsSortedAndExcludesEveryBuiltInTool) {
  // The text fixes the whole document, so any added or dropped setting shows up here. The timeout
  // is in milliseconds: 900000 is 15 minutes, the same time the other runner gives its tools as
  // 900 seconds.
  const std::string want =
      R"({"admin":{"extensions":{"enabled":false}},"context":{"fileName":["WENDLE-NO-CONTEXT.md"]},)"
      R"("general":{"enableAutoUpdate":false},"hooksConfig":{"enabled":false},"mcp":{"allowed":["wendle"]},)"
      R"("mcpServers":{"wendle":{"headers":{"Authorization":"Bearer tok-1"},"httpUrl":"http://127.0.0.1:5151/mcp",)"
      R"("timeout":900000,"trust":true}},"privacy":{"usageStatisticsEnabled":false},"skills":{"enabled":false},)"
      R"("tools":{"core":["wendle-no-built-in-tools"],"exclude":["run_shell_command","glob","grep_search",)"
      R"("list_directory","read_file","read_many_files","write_file","replace","ask_user","write_todos",)"
      R"("save_memory","activate_skill","get_internal_docs","enter_plan_mode","exit_plan_mode",)"
      R"("google_web_search","web_fetch"]}})";
  // Parsing the dump and dumping it again goes through nlohmann's default object, which keeps its
  // keys in order, so the comparison does not depend on the order in which the settings were put
  // together.
  EXPECT_EQ(json::parse(gemini_cli::settings(5151, Secret(std::string("tok-1"))).dump()).dump(), want);
  EXPECT_EQ(gemini_cli::settings(5151, Secret(std::string("tok-1")))["tools"]["exclude"].size(), 17u);
}

TEST(GeminiSession, FreshIdsAreRandomVersionFourUuids) {
  // The 4 that opens the third group is the UUID version, and 8, 9, a or b at the start of the
  // fourth marks the standard variant. The remaining 122 bits are random, so a repeat among 200
  // ids would point to a generator that starts from the same state.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = gemini_cli::new_session_id();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(GeminiDraft, KeepsTheAssistantTextSinceTheLastToolCall) {
  struct Step {
    std::string line;
    bool shown;
    std::string draft;
  };
  // The steps share one draft, so each expected text depends on the lines before it. A tool call
  // empties the draft but returns false, as there is nothing new to show. A whole message whose
  // content is not text empties it as well, also with false. User messages, empty pieces, tool
  // results and unreadable lines leave it as it was.
  const std::vector<Step> steps = {
      {said("Let me "), true, "Let me "},
      {"  " + said("look.") + "\r", true, "Let me look."},
      {R"({"type":"message","role":"user","content":"ignored","delta":true})", false, "Let me look."},
      {said("", true), false, "Let me look."},
      {tool_use(), false, ""},
      {said("Found"), true, "Found"},
      {said("Replaced whole", false), true, "Replaced whole"},
      {R"({"type":"message","role":"assistant","content":7,"delta":false})", false, ""},
      {said("again"), true, "again"},
      {"not json", false, "again"},
      {R"({"type":"tool_result","status":"success"})", false, "again"},
  };
  // The caller owns this text and passes it back for each line; the decoder keeps nothing between
  // calls.
  std::string draft;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.line);
    EXPECT_EQ(gemini_cli::draft_line(s.line, draft), s.shown);
    EXPECT_EQ(draft, s.draft);
  }
}

TEST(GeminiParseStream, AnswersTheTextAfterTheLastToolCallElseAllTheText) {
  auto lines = [](const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\r\n";
    return out;
  };
  Outcome o = gemini_cli::parse_stream(
      lines({init("sess-9"), said("I'll check. "), tool_use(), said("It is "), said("done."),
             R"({"type":"error","severity":"warning","message":"slow quota"})", result_ok()}),
      "");
  Outcome want;
  want.text = "It is done.";
  want.session_id = "sess-9";
  want.input_tokens = 30;
  want.output_tokens = 7;
  want.cache_read = 20;
  EXPECT_EQ(o, want);

  // Nothing but blanks follows the last tool call, so the answer falls back to all the pieces in
  // order: "First ", "part." and the two blanks. The text is not trimmed, which is why the blanks
  // appear in the expected value.
  o = gemini_cli::parse_stream(lines({init("s"), said("First "), tool_use(), said("part."), tool_use(), said("  "),
                                      result_ok()}),
                               "");
  EXPECT_EQ(o.text, "First part.  ");

  // A final line without its line feed counts; an init without a text id gives no session.
  o = gemini_cli::parse_stream(R"({"type":"init","session_id":3})" "\n" + said("ok") + "\n" + result_ok(), "");
  EXPECT_EQ(o.text, "ok");
  EXPECT_EQ(o.session_id, "");
}

TEST(GeminiParseStream, ErrorsAndMissingResultsSaySo) {
  struct Case {
    std::string out, err, want;
  };
  const std::string err1 = R"({"type":"error","message":"quota exceeded"})";
  const std::string err2 = R"({"type":"error","message":"second"})";
  // The error of the final result wins over earlier error events, and among those the first wins,
  // even if the result says success. An error without a readable message becomes "the run failed".
  // When no result line came at all, the wording changes to "Gemini failed:", followed by the
  // error output or, if that is blank, by what the program printed. Of 450 characters 400 are
  // kept.
  const std::vector<Case> cases = {
      {err1 + "\n" + err2 + "\n" + result_ok(), "", "Gemini: quota exceeded"},
      {err1 + "\n" + err2 + "\n" + R"({"type":"result","status":"error","error":{"message":"final word"}})", "",
       "Gemini: final word"},
      {R"({"type":"result","status":"error","error":{"message":"anything","code":41}})", "", kSignInMissing},
      {R"({"type":"result","status":"error","error":{"message":"Please LOGIN"}})", "", kSignInMissing},
      {R"({"type":"result","status":"error","error":"broken"})", "", "Gemini: the run failed"},
      {R"({"type":"error"})" "\n" + result_ok(), "", "Gemini: the run failed"},
      {said("assistant text without a result"), "the error output", "Gemini failed: the error output"},
      {"plain words", " \n", "Gemini failed: plain words"},
      // The program's line ends are not part of the report.
      {said("no result"), "boom\n", "Gemini failed: boom"},
      {"plain words\r\n", "", "Gemini failed: plain words"},
      {R"({"type":"error","message":"quota exceeded\n"})", "", "Gemini: quota exceeded"},
      {"", std::string(450, 'x'), "Gemini failed: " + std::string(400, 'x') + " …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(error_of([&] { gemini_cli::parse_stream(c.out, c.err); }), c.want);
  }
}

TEST(GeminiParse, ReadsOneDocumentFromItsFirstBrace) {
  // The program may print a notice before its document, so reading starts at the first brace.
  Outcome o = gemini_cli::parse(
      "Loaded cached credentials.\n" R"({"session_id":"s-2","response":"Hello","stats":{"models":{"m":{"tokens":{"prompt":100,"cached":120,"candidates":4}}}}})"
      "\n",
      "");
  // input_tokens is left at 0 because the 120 cached tokens exceed the prompt's 100, and the
  // difference must not wrap below zero.
  Outcome want;
  want.text = "Hello";
  want.session_id = "s-2";
  want.output_tokens = 4;
  want.cache_read = 120;
  EXPECT_EQ(o, want);

  // A response or session id of the wrong type becomes empty text; the document itself was
  // readable, so this is not reported as a failure.
  o = gemini_cli::parse(R"({"response":5,"session_id":null})", "");
  EXPECT_EQ(o.text, "");
  EXPECT_EQ(o.session_id, "");

  struct Case {
    std::string out, err, want;
  };
  // An error inside a readable document gets the short "Gemini:" form, with code 41 meaning the
  // sign-in. Output without a usable document gets "Gemini failed:" and prefers the error output
  // over the broken text.
  const std::vector<Case> cases = {
      {R"({"error":{"message":"bad request","code":400}})", "", "Gemini: bad request"},
      {R"({"error":{"message":"x","code":41}})", "", kSignInMissing},
      {"no document at all", "", "Gemini failed: no document at all"},
      {"{ broken", "the program's complaint", "Gemini failed: the program's complaint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(error_of([&] { gemini_cli::parse(c.out, c.err); }), c.want);
  }
}

TEST(GeminiUsage, SumsModelsOrReadsTheFlatCounts) {
  struct Case {
    std::string stats;
    pricing::Usage want;
  };
  // The expected values are input, output, cache read and cache creation. In the second case model
  // a gives 100 - 30 = 70 input and 5 + 2 = 7 output, thoughts included, and model b, with its
  // other key names, adds 10 and 3: 80 and 10. A "models" object, even an empty one, hides the
  // flat counts. Negative, fractional and text counts are taken as 0.
  const std::vector<Case> cases = {
      {R"({"models":{"a":{"tokens":{"prompt":100,"cached":120}}}})", {0, 0, 120, 0}},
      {R"({"models":{"a":{"tokens":{"prompt":100,"cached":30,"candidates":5,"thoughts":2}},)"
       R"("b":{"tokens":{"input":10,"output":3}}}})",
       {80, 10, 30, 0}},
      {R"({"models":{"a":{"tokens":{"cached":30,"candidates":-1}},"b":{"tokens":"x"},"c":7}})", {0, 0, 30, 0}},
      {R"({"models":{}, "input_tokens":99})", {0, 0, 0, 0}},
      {R"({"input_tokens":100,"output_tokens":9,"cached":40})", {60, 9, 40, 0}},
      {R"({"input_tokens":10,"cached":40})", {0, 0, 40, 0}},
      {R"({"input_tokens":1.5,"output_tokens":"9"})", {0, 0, 0, 0}},
      {"null", {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stats);
    const pricing::Usage u = gemini_cli::usage_of(json::parse(c.stats));
    EXPECT_EQ(u.input_tokens, c.want.input_tokens);
    EXPECT_EQ(u.output_tokens, c.want.output_tokens);
    EXPECT_EQ(u.cache_read_tokens, c.want.cache_read_tokens);
    EXPECT_EQ(u.cache_creation_tokens, 0u);
  }
}

TEST(GeminiFailure, Code41OrSignInWordsMeanTheSignIn) {
  // The code has to be the whole number 41; the text "41" and 41.5 do not count. The words are
  // found in any mix of cases and decide even when the code is another one, as with 500. A message
  // of 401 characters is already cut to 400 and an ellipsis.
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"whatever", 41, kSignInMissing},
      {"whatever", "41", "Gemini: whatever"},
      {"whatever", 41.5, "Gemini: whatever"},
      {"OAuth token expired", nullptr, kSignInMissing},
      {"Please Sign In again", nullptr, kSignInMissing},
      {"LOGIN required", 500, kSignInMissing},
      {"model overloaded", 503, "Gemini: model overloaded"},
      {std::string(401, 'z'), nullptr, "Gemini: " + std::string(400, 'z') + " …"},
  };
  for (const auto& [message, code, want] : cases) EXPECT_EQ(gemini_cli::failure(message, code).text(), want) << message;
}

// HOME points into a temporary folder and the key is unset, so a sign-in on the test machine
// cannot leak in. tmp_ must be declared first because the constructor uses its path.
class GeminiSignIn : public ::testing::Test {
 protected:
  GeminiSignIn() : home_env_("HOME", (tmp_.path() / "home").string()), key_("GEMINI_API_KEY", std::nullopt) {}
  TempDir tmp_;
  ScopedEnv home_env_, key_;
};

TEST_F(GeminiSignIn, AnApiKeyEvenEmptyOrTheGoogleSignInFile) {
  EXPECT_FALSE(gemini_cli::signed_in());
  fs::create_directories(tmp_.path() / "home" / ".gemini" / "oauth_creds.json");  // a folder is not the file
  EXPECT_FALSE(gemini_cli::signed_in());
  {
    // Being set is what counts, not the value. At this moment a folder still stands where the
    // sign-in file would be, so the variable alone brings the "yes".
    ScopedEnv key("GEMINI_API_KEY", "");
    EXPECT_TRUE(gemini_cli::signed_in());
  }
  // The folder has to go first, since a file cannot be written over it.
  fs::remove(tmp_.path() / "home" / ".gemini" / "oauth_creds.json");
  write_file(tmp_.path() / "home" / ".gemini" / "oauth_creds.json", "{}");
  EXPECT_TRUE(gemini_cli::signed_in());
}

// Fixture for whole runs, signed in through the key and with a help text that offers stream-json,
// so runs stream unless a test changes that. No clock is replaced: the sign-in here depends on the
// environment and a file, not on a remembered answer.
class GeminiRunner : public CliRunnerTest<gemini_cli::run> {
 protected:
  // Two variables are traps: OPENAI_API_KEY must not reach the program, and GEMINI_SYSTEM_MD must
  // be replaced by the path of the run's own prompt file instead of being handed on.
  GeminiRunner()
      : home_env_("HOME", (tmp_.path() / "home").string()),
        key_("GEMINI_API_KEY", "g-key"),
        project_("GOOGLE_CLOUD_PROJECT", "my-project"),
        secret_env_("OPENAI_API_KEY", "sk-not-for-children"),
        system_md_("GEMINI_SYSTEM_MD", "/elsewhere.md") {
    fake.scenario_for("--help", json::array({step("out", "  --output-format  [string] [choices: \"text\", \"json\", \"stream-json\"]")}));
  }

  CliRun run_for(const std::string& prompt = "hello") {
    return run_of("gemini:default", 'c', work_.path() / "accounts" / "gemini" / "7", prompt);
  }

  ScopedEnv home_env_, key_, project_, secret_env_, system_md_;
  FakeCli fake;
};

TEST_F(GeminiRunner, RunsInThePrivateFolderWithItsSettingsPromptFileAndGoogleVariablesOnly) {
  // The words on the error output and the exit code of 2 are there to be ignored: a result line
  // with success decides, and the answer is the text after the tool call.
  fake.scenario(json::array({step("out", init("new-session")), step("out", said("Hel")), step("out", said("lo")),
                             step("out", tool_use()), step("out", said("Done.")), step("err", "a warning\n"),
                             step("out", result_ok()), step("exit", 2)}));
  CliRun r = run_for("do it");
  Outcome o = gemini_cli::run(r);
  EXPECT_EQ(o.text, "Done.");
  EXPECT_EQ(o.session_id, "new-session");
  EXPECT_EQ(o.input_tokens, 30u);
  // Pieces add up to "Hello", the tool call clears the draft without sending an empty one, and the
  // next piece starts afresh.
  EXPECT_EQ(drafts, (std::vector<std::string>{"Hel", "Hello", "Done."}));

  json log = fake.log();
  EXPECT_EQ(log["name"], "gemini");
  EXPECT_EQ(log["cwd"], r.folder.string());
  const json argv = log["argv"];
  // Ten arguments are the eight fixed ones and the session pair; the default model adds none. The
  // check stops the test on a mismatch because the positions 8 and 9 are read next.
  ASSERT_EQ(argv.size(), 10u);
  EXPECT_EQ(argv[8], "--session-id");
  EXPECT_TRUE(std::regex_match(argv[9].get<std::string>(),
                               std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
  // The id is random, so it is taken from the received list and put back in to build the expected
  // one.
  EXPECT_EQ(argv, json(gemini_cli::args(r, argv[9], "stream-json")));

  // These are the settings as the program saw them while it ran. They hold the token, so the mode
  // must be 0600, readable and writable by the owner alone.
  EXPECT_EQ(log["gemini_settings"], gemini_cli::settings(4321, r.token).dump());
  EXPECT_EQ(log["gemini_settings_mode"], 0600);
  EXPECT_EQ(file_mode(r.folder / ".gemini" / "settings.json"), 0600u);
  EXPECT_EQ(read_file(r.folder / "system.md"), "You are the helper.");

  const json env = log["env"];
  EXPECT_EQ(env["GEMINI_API_KEY"], "g-key");
  EXPECT_EQ(env["GOOGLE_CLOUD_PROJECT"], "my-project");
  EXPECT_EQ(env["GEMINI_SYSTEM_MD"], (r.folder / "system.md").string());
  EXPECT_EQ(env["NO_BROWSER"], "true");
  EXPECT_TRUE(env["PATH"].get<std::string>().starts_with(fake.folder().string() + ":"));
  const std::set<std::string> allowed = {"PATH", "HOME", "USER", "LOGNAME", "TMPDIR", "LANG", "LC_ALL", "LC_CTYPE",
                                         "SHELL", "__CF_USER_TEXT_ENCODING", "GEMINI_API_KEY", "GEMINI_CLI_HOME",
                                         "GOOGLE_API_KEY", "GOOGLE_CLOUD_PROJECT", "GOOGLE_CLOUD_LOCATION",
                                         "GOOGLE_GENAI_USE_VERTEXAI", "GOOGLE_APPLICATION_CREDENTIALS",
                                         "GEMINI_SYSTEM_MD", "NO_BROWSER"};
  for (const auto& [name, value] : env.items()) EXPECT_TRUE(allowed.contains(name)) << name;

  // The help probe ran once, with the same kind of environment; the next turn resumes the session
  // and gets a new token in a settings file written anew.
  EXPECT_EQ(fake.runs_for("--help"), 1);
  // The name is "log-", the first argument "--help" and ".json" put together, which explains the
  // three dashes.
  const json help_env = json::parse(fake.file("log---help.json"))["env"];
  EXPECT_FALSE(help_env.contains("OPENAI_API_KEY"));
  EXPECT_EQ(help_env["GEMINI_API_KEY"], "g-key");
  fake.scenario(json::array({step("out", said("again")), step("out", result_ok())}));
  r.session = "new-session";
  // A changed token proves that the settings are written for each turn: a file kept from the first
  // turn would still carry the old one.
  r.token = Secret(std::string(32, 'd'));
  EXPECT_EQ(gemini_cli::run(r).text, "again");
  EXPECT_EQ(fake.runs_for("--help"), 1);
  log = fake.log();
  EXPECT_EQ(log["argv"][8], "--resume");
  EXPECT_EQ(log["argv"][9], "new-session");
  EXPECT_EQ(log["gemini_settings"], gemini_cli::settings(4321, r.token).dump());
}

TEST_F(GeminiRunner, AProgramWithoutStreamJsonIsReadAsOneDocument) {
  // This help text lacks the word stream-json, so the runner must ask for "json", the third
  // argument, and read the output as a single document. No drafts can come from that, as the text
  // is complete only at the end.
  fake.scenario_for("--help", json::array({step("out", "--output-format [choices: \"text\", \"json\"]")}));
  fake.scenario(json::array({step("out", "Loaded cached credentials."),
                             step("out", R"({"session_id":"doc-1","response":"Whole answer","stats":{}})")}));
  Outcome o = gemini_cli::run(run_for());
  EXPECT_EQ(o.text, "Whole answer");
  EXPECT_EQ(o.session_id, "doc-1");
  EXPECT_TRUE(drafts.empty());
  EXPECT_EQ(fake.log()["argv"][2], "json");
}

TEST_F(GeminiRunner, TheHelpAnswerIsKeptForTheLastProgramAskedFalseToo) {
  // A copy under another name gives a second path, and the path is what tells one program's kept
  // answer from another's.
  fs::copy_file(fake.program("gemini"), fake.folder() / "gemini-b");
  const fs::path a = fake.program("gemini"), b = fake.folder() / "gemini-b";
  EXPECT_TRUE(gemini_cli::streams(a));
  EXPECT_TRUE(gemini_cli::streams(a));
  EXPECT_EQ(fake.runs_for("--help"), 1);

  // Too slow: killed with what it started, and "no" is kept.
  fake.scenario_for("--help", json::array({step("grandchild", true), step("hang", true)}));
  std::vector<std::chrono::milliseconds> limits;
  // The probe's limit is 20 seconds, recorded by the wait that is passed in and made to pass once
  // the grandchild runs.
  EXPECT_FALSE(gemini_cli::streams(b, passes_once_grandchild_started(fake, limits)));
  EXPECT_EQ(limits, std::vector<std::chrono::milliseconds>{std::chrono::seconds(20)});
  EXPECT_TRUE(ends(std::stoi(fake.file("grandchild.pid"))));
  // The program would now answer "yes", so the "no" that follows must be the kept one, and the
  // count of 2 confirms that no new probe ran.
  fake.scenario_for("--help", json::array({step("out", "stream-json")}));
  EXPECT_FALSE(gemini_cli::streams(b));
  EXPECT_EQ(fake.runs_for("--help"), 2);

  // Only the last program is kept: asking about the first again runs its help once more.
  EXPECT_TRUE(gemini_cli::streams(a));
  EXPECT_EQ(fake.runs_for("--help"), 3);
}

TEST_F(GeminiRunner, NotInstalledOrNotSignedInStopsBeforeAnythingIsWritten) {
  {
    ScopedEnv path("PATH", "/nowhere");
    EXPECT_EQ(failure(run_for()), "The Google sign-in needs Google's Gemini CLI. In Settings, choose Install for Gemini.");
  }
  {
    ScopedEnv key("GEMINI_API_KEY", std::nullopt);
    EXPECT_EQ(failure(run_for()), "Sign in with Google first: Settings → Providers → Gemini → Sign in.");
  }
  // run_for just builds the description of a run, so calling it here to learn the folder creates
  // nothing. The missing folder shows that both refusals come before the settings, with their
  // token, are written.
  EXPECT_FALSE(fs::exists(run_for().folder));
  EXPECT_FALSE(fs::exists(fake.folder() / "log.json"));
}

TEST_F(GeminiRunner, ThirtyMinutesKillTheProgramAndItsGroup) {
  // No step reads standard input, because this program gets its prompt as an argument. The
  // grandchild again comes before the text whose draft lets the limit pass.
  fake.scenario(json::array({step("grandchild", true), step("out", said("working")), step("hang", true)}));
  CliRun r = run_for();
  LimitPassingWhenBusy limit;
  r.stream = [&](const std::string&) { limit.busy = true; };
  r.wait = limit.waiter();
  EXPECT_EQ(failure(r), "Gemini took more than 30 minutes and was stopped");
  EXPECT_EQ(limit.limits, std::vector<std::chrono::milliseconds>{std::chrono::minutes(30)});
  EXPECT_TRUE(ends(std::stoi(fake.file("grandchild.pid"))));
  EXPECT_TRUE(ends(fake.log()["pid"].get<pid_t>()));
}

TEST_F(GeminiRunner, TheProgramCallsTheAgentsToolsWithTheTokenOfItsSettings) {
  const AgentRow helper = hire("helper", {"notes"});
  // The result line at the end is needed: without it the stream decoder would report a failure
  // although the tool call went through.
  fake.scenario(json::array({notes_write_call("from gemini"), step("out", said("noted")), step("out", result_ok())}));
  CliRun r = run_for();
  // The pass must exist before the run starts and last through it, since the tool call arrives at
  // the endpoint in the meantime.
  const claude_code::Pass pass = admit_to_endpoint(engine(), helper, r);
  EXPECT_EQ(gemini_cli::run(r).text, "noted");
  json call = json::parse(fake.file("call.json"));
  EXPECT_EQ(call["status"], 200) << call.dump();
  EXPECT_EQ(engine().db()->notes(helper.id), "from gemini");
}

class GeminiHooks : public AgentsHomeTest {};

TEST_F(GeminiHooks, TheProgramsHooksAskTheProgramAndItsSignIn) {
  EngineHooks hooks;
  dispatch::install_program_hooks(hooks);
  Settings s;
  // HOME is the fixture's own root, so the sign-in file looked for is the one this test writes
  // further down.
  ScopedEnv home("HOME", root().string());
  ScopedEnv key("GEMINI_API_KEY", std::nullopt);
  {
    ScopedEnv path("PATH", "/nowhere");
    ScopedEnv named("TOLVET_GEMINI", std::nullopt);
    EXPECT_FALSE(hooks.gemini_ready());
    EXPECT_FALSE(hooks.configured(s, "gemini:default"));
  }
  FakeCli fake;
  // The program can be found from here on, but neither key nor file exists, so both hooks still
  // say no: an installed program is not enough.
  EXPECT_FALSE(hooks.gemini_ready());
  EXPECT_FALSE(hooks.configured(s, "gemini:default"));
  // The same hooks give a new answer as soon as the file exists, so they look each time and keep
  // nothing from the earlier questions.
  write_file(root() / ".gemini" / "oauth_creds.json", "{}");
  EXPECT_TRUE(hooks.gemini_ready());
  EXPECT_TRUE(hooks.configured(s, "gemini:gemini-3-pro"));
}

}  // namespace
}  // namespace tolvet::testing
