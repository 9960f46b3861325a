#include "engine/held.hpp"

#include "tools/shell.hpp"

#include "agents_home.hpp"
#include "event_drain.hpp"
#include "fake_provider.hpp"
#include "held_petitions.hpp"
#include "patience.hpp"
#include "temp_home.hpp"

#include "engine/commands.hpp"
#include "sandbox/allow.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

using namespace tolvet;
using namespace tolvet::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class HeldTest : public AgentsHomeTest {
 protected:
  ~HeldTest() override { shut_down(); }
  HeldTest() : key_("ANTHROPIC_API_KEY", "sk-ant-held-never-shown") {
    open([this](EngineOptions& o) {
      o.hooks.turn_runner = inbox.runner();
      o.hooks.add_suggested = [](const Tolvet& t, std::int64_t project, const Json& suggestion) {
        return static_cast<std::int64_t>(allow::add_suggested(t, project, suggestion));
      };
      o.hooks.connector_send = [this](const Tolvet&, const std::string& name, const std::string& base,
                                      const Json& request) -> std::pair<long, std::string> {
        sends.push_back({name, base, request});
        if (!send_answer) throw Error("the service refused the login");
        return *send_answer;
      };
    });
    helper = hire("helper");
    ws = engine().workspace(helper);
  }

  // Files a petition of the helper, approves it and answers the text the helper was sent.
  std::string approve(const std::string& kind, const std::string& ask, const Json& detail) {
    Petition p = engine().file_petition(town(), helper.id, kind, ask, detail);
    inbox.items.clear();
    engine().answer(p.id, "approve", "");
    auto items = inbox.wait_for(1);
    EXPECT_EQ(items.size(), 1u);
    if (items.empty()) return "";
    const std::string& text = items[0].text;
    auto nl = text.find('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);  // what follows the approval line
  }
  Json sandbox(std::string tool, Json more = Json::object()) {
    more["tool"] = std::move(tool);
    return more;
  }

  Inbox inbox;
  AgentRow helper;
  fs::path ws;
  struct Send {
    std::string name, base;
    Json request;
  };
  std::vector<Send> sends;
  std::optional<std::pair<long, std::string>> send_answer;

 private:
  ScopedEnv key_;
};

}  // namespace

TEST_F(HeldTest, ApprovedFileActionsAreCarriedOutOnTheirPath) {
  TempDir outside;
  write_file(outside.path() / "doc.txt", "alpha\nbeta\n");
  const std::string doc = (outside.path() / "doc.txt").native();

  EXPECT_EQ(approve("sandbox", "read_file", sandbox("read_file", {{"path", doc}, {"start_line", 2}})),
            "    2  beta\n(lines 2\u20132 of 2; read more with start_line)");
  EXPECT_EQ(approve("sandbox", "read_file", sandbox("read_file", {{"path", doc + ".missing"}})),
            "failed: No such file or directory");

  EXPECT_EQ(approve("sandbox", "edit_file", sandbox("edit_file", {{"path", doc}, {"old", "gamma"}, {"new", "x"}})),
            "couldn't find that text; read the file again and copy it exactly, spaces and all");
  EXPECT_EQ(read_file(outside.path() / "doc.txt"), "alpha\nbeta\n");
  EXPECT_EQ(approve("sandbox", "edit_file",
                    sandbox("edit_file", {{"path", doc}, {"old", "a"}, {"new", "A"}, {"all", true}})),
            "edited " + doc + ": 3 place(s)");
  EXPECT_EQ(read_file(outside.path() / "doc.txt"), "AlphA\nbetA\n");

  const fs::path fresh = outside.path() / "new" / "deeper" / "out.txt";
  EXPECT_EQ(approve("sandbox", "write_file", sandbox("write_file", {{"path", fresh.native()}, {"content", "hi"}})),
            "wrote " + fresh.native());
  EXPECT_EQ(read_file(fresh), "hi");

  fs::create_directories(outside.path() / "only_tmp" / ".tmp");
  EXPECT_EQ(approve("sandbox", "list_files", sandbox("list_files", {{"path", (outside.path() / "only_tmp").native()}})),
            "(empty)");
  EXPECT_EQ(approve("sandbox", "list_files", sandbox("list_files", {{"path", outside.path().native()}})),
            "doc.txt\nnew/\nonly_tmp/");
  // A relative path is taken from the agent's workspace; none lists the workspace itself.
  write_file(ws / "here.txt", "x");
  EXPECT_EQ(approve("sandbox", "list_files", sandbox("list_files")), "here.txt");

  EXPECT_EQ(approve("sandbox", "something", sandbox("chmod")), "approved");
  EXPECT_EQ(approve("sandbox", "nothing", Json::object()), "approved");
}

TEST_F(HeldTest, AnApprovedLinkAtTheEndIsNotFollowed) {
  TempDir outside;
  write_file(outside.path() / "secret", "SECRET");
  fs::create_symlink(outside.path() / "secret", outside.path() / "swapped");
  std::string out = approve("sandbox", "read_file",
                            sandbox("read_file", {{"path", (outside.path() / "swapped").native()}}));
  EXPECT_EQ(out, "failed: Too many levels of symbolic links");
}

TEST_F(HeldTest, AnApprovedCommandRunsOnceWithAPlainEnvironmentAndItsOwnTerminalLine) {
  TempDir outside;
  write_file(outside.path() / "mark", "here");
  std::string out = approve("sandbox", "cat mark",
                            sandbox("shell", {{"command", "cat mark; echo; env; echo oops >&2; exit 3"},
                                              {"cwd", outside.path().native()}}));
  EXPECT_TRUE(out.starts_with("exit 3\nhere\n")) << out;
  EXPECT_TRUE(out.ends_with("\n[stderr]\noops")) << out;
  EXPECT_EQ(out.find("sk-ant-held-never-shown"), std::string::npos);
  EXPECT_EQ(out.find("ANTHROPIC_API_KEY"), std::string::npos);
  EXPECT_EQ(out.find("TOLVET_HOME"), std::string::npos);

  auto lines = engine().term_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].by, "approved");
  EXPECT_EQ(lines[0].slug, "helper");
  EXPECT_EQ(lines[0].code, 3);
  EXPECT_TRUE(lines[0].output && lines[0].output->starts_with("here\n"));

}

// A command runs where it was asked to or not at all: never in the workspace instead of a folder
// that is gone, outside it or inside it.
TEST_F(HeldTest, AnApprovedCommandWhoseFolderIsGoneFailsNamingIt) {
  const fs::path ran = ws / "ran";
  for (const std::string& gone : {std::string("/nowhere/at/all"), (ws / "sub" / "dir").native()}) {
    const Json detail = sandbox("shell", {{"command", "touch " + ran.native()}, {"cwd", gone}});
    const Petition p = engine().file_petition(town(), helper.id, "sandbox", "touch ran", detail);
    inbox.items.clear();
    engine().answer(p.id, "approve", "");
    const auto told = inbox.wait_for(1);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].text, "The human approved petition #" + std::to_string(p.id) +
                                ", but `touch ran` did not run: there's no folder at " + gone + ".");
    EXPECT_FALSE(fs::exists(ran)) << gone;
    const TermLine line = engine().term_lines().back();
    EXPECT_EQ(line.by, "approved");
    EXPECT_EQ(line.note, "there's no folder at " + gone);
    EXPECT_EQ(line.code, std::nullopt);
  }
}

TEST_F(HeldTest, ApprovedWebActionsGiveTheToolsOwnAnswer) {
  EXPECT_EQ(approve("web_after_read", "search", Json{{"tool", "web_search"}, {"value", "  "}, {"read", "github"}}),
            "say what to search for");
  EXPECT_EQ(approve("web_after_read", "fetch", Json{{"tool", "web_fetch"}, {"value", "ftp://x"}, {"read", "github"}}),
            "give a full http(s) URL");
  // The tool is a fetch unless it says otherwise.
  EXPECT_EQ(approve("web_after_read", "fetch", Json{{"value", "http://localhost/"}}),
            "web tools only reach the public internet, not this Mac or your network");
}

TEST_F(HeldTest, AnApprovedConnectorWriteIsSentOnceAndLogged) {
  const Json request = {{"method", "POST"}, {"path", "/repos/o/r/issues/1/comments"}, {"body", {{"body", "hi"}}}};
  const Json detail = {{"connector", "github"}, {"action", "comment"}, {"request", request}, {"url", "x"}};

  // Removed since it was filed: nothing is sent and the log says 0.
  EXPECT_EQ(approve("connector_write", "HELPER comment on github: comment\nPOST x\n{}", detail),
            "failed: github isn't connected any more");
  EXPECT_TRUE(sends.empty());
  auto log = engine().db()->connector_log("github", 10);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["status"], 0);
  EXPECT_EQ(log[0]["summary"], "HELPER comment on github: comment");
  EXPECT_EQ(log[0]["agent"], "helper");

  engine().db()->connector_set("github", "https://api.github.com");
  send_answer = std::pair<long, std::string>{201, "{\"token\":\"[login hidden]\"}"};
  EXPECT_EQ(approve("connector_write", "HELPER comment\nPOST x", detail), "201\n{\"token\":\"[login hidden]\"}");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].name, "github");
  EXPECT_EQ(sends[0].base, "https://api.github.com");
  EXPECT_EQ(sends[0].request, request);
  log = engine().db()->connector_log("github", 10);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["status"], 201);

  send_answer.reset();
  EXPECT_EQ(approve("connector_write", "HELPER comment\nPOST x", detail), "failed: the service refused the login");
  EXPECT_EQ(approve("connector_write", "HELPER\nx", Json{{"connector", "github"}, {"request", "junk"}}),
            "failed: the held request can't be read");
  EXPECT_EQ(sends.size(), 2u);
  EXPECT_EQ(engine().db()->connector_log("github", 10)[0]["status"], 0);
}

namespace {

// The helper's commands as the shell tool files them, with a person's home folder of the test's own.
class HeldShellTest : public HeldTest {
 protected:
  HeldShellTest() : human_env_("HOME", (root() / "human").native()) { fs::create_directories(human()); }
  fs::path human() const { return root() / "human"; }

  // Runs the command as the helper's shell tool, which files a petition and does not wait; the
  // petition.
  Petition petition_for(const std::string& command) { return held_shell_petition(engine(), helper, command); }
  // Answers the petition; the text the helper was then sent.
  std::string answer(const Petition& p, const std::string& action) { return answer_heard(engine(), inbox, p, action); }

 private:
  ScopedEnv human_env_;
  // The search path of the approved runs: the system's folders alone, whatever the test runner's own
  // holds first (a folder in the home folder, which no rule may stand behind).
  ScopedEnv system_path_{"PATH", std::string("/usr/local/bin:/usr/bin:/bin")};
};

}  // namespace

// The command the human is shown is the detail's, which is exactly what an approval runs, whatever
// words the petition's line puts around it (a folder outside the workspace) and whatever backquotes
// the command itself holds; one whose paths are known only when it runs is marked as one no approval
// runs, and none does.
TEST_F(HeldShellTest, TheCommandShownIsTheCommandAnApprovalRuns) {
  const fs::path app = human() / "app";
  const fs::path desktop = human() / "Desktop";
  fs::create_directories(app);
  fs::create_directories(desktop);
  const std::string in_app = "work in " + app.native() + " and run `";
  struct Case {
    std::string command;
    std::optional<std::string> cwd;
    std::string ask;    // the petition's line
    fs::path made;      // the file the command writes
    std::string wrote;  // what the approved run wrote there; empty when no approval runs it
  } cases[] = {
      {"echo plain > made.txt", "~/app", in_app + "echo plain > made.txt`", app / "made.txt", "plain\n"},
      {"printf '%s\\n' 'Run `ls`, then `pwd`' > made.txt", "~/app",
       in_app + "printf '%s\\n' 'Run `ls`, then `pwd`' > made.txt`", app / "made.txt", "Run `ls`, then `pwd`\n"},
      {"echo \"`printf nested`\" > made.txt", "~/app", in_app + "echo \"`printf nested`\" > made.txt`", app / "made.txt",
       ""},
      {"printf '%s\\n' 'I will run `cat notes`' > ~/Desktop/made.txt", std::nullopt,
       "printf '%s\\n' 'I will run `cat notes`' > ~/Desktop/made.txt", desktop / "made.txt", "I will run `cat notes`\n"},
      {"echo `echo nested` > ~/Desktop/made.txt", std::nullopt, "echo `echo nested` > ~/Desktop/made.txt",
       desktop / "made.txt", ""},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove(c.made, ec);
    tools::ShellOptions o;
    o.wait = 0ms;
    o.deadline = kPatience;
    const tools::ToolOutcome held = tools::shell(engine(), helper, c.command, c.cwd, o);
    ASSERT_TRUE(held.text.starts_with("Held: petition #")) << c.command << "\n" << held.text;
    const Petition p = engine().db()->petitions_open().back();
    EXPECT_EQ(p.ask, c.ask);
    EXPECT_EQ(p.detail["command"], c.command);
    EXPECT_EQ(p.detail.value("approvable", true), !c.wrote.empty()) << c.command << "\n" << p.detail.dump();

    if (c.wrote.empty()) {
      // The answer refuses the approval its card does not offer, and the petition stays open; an
      // approval carried out all the same still runs nothing.
      EXPECT_TRUE(error_text_of([&] { engine().answer(p.id, "approve", ""); }).starts_with("that petition can't be approved"))
          << c.command;
      EXPECT_EQ(engine().db()->petition(p.id).status, "open") << c.command;
      const held::Carried carried = held::sandbox(engine(), p);
      EXPECT_FALSE(carried.ran) << c.command;
      const TermLine line = engine().term_lines().back();
      EXPECT_EQ(line.by, "approved") << c.command;
      EXPECT_EQ(line.command, c.command);
      EXPECT_TRUE(line.note && line.note->starts_with("not run: ")) << c.command << "\n" << line.note.value_or("");
      EXPECT_FALSE(fs::exists(c.made)) << c.command;
    } else {
      answer(p, "approve");
      const TermLine line = engine().term_lines().back();
      EXPECT_EQ(line.by, "approved") << c.command;
      EXPECT_EQ(line.command, c.command);
      EXPECT_EQ(line.code, 0) << c.command << "\n" << line.output.value_or("") << line.note.value_or("");
      EXPECT_EQ(read_file(c.made), c.wrote) << c.command;
    }
  }
}

// The petition showed the paths of the command as they were; a link planted since, which the
// approved run would follow, holds it again, on "approve" and on "always", with the change named.
// Approving what the new petition shows runs it.
TEST_F(HeldShellTest, AnApprovedCommandWhosePathsLeadElsewhereSinceItWasAskedIsHeldAgain) {
  write_file(human() / "Documents" / "taxes.txt", "TAXES");
  const fs::path post = ws / "drafts" / "post.md";
  const fs::path copied = human() / "Desktop" / "tolvet-post.md";
  const std::string command = "mkdir -p ~/Desktop && cp drafts/post.md ~/Desktop/tolvet-post.md";
  const std::string change = "drafts/post.md is now a link to ~/Documents/taxes.txt";
  struct Case {
    std::string action;
    std::function<void()> plant;
    std::string change;
  } cases[] = {
      {"approve", [&] { fs::create_symlink(human() / "Documents" / "taxes.txt", post); }, change},
      // Through the folder on its way, and for good.
      {"always",
       [&] {
         fs::rename(ws / "drafts", ws / "kept");
         fs::create_symlink(human() / "Documents", ws / "drafts");
         fs::rename(human() / "Documents" / "taxes.txt", human() / "Documents" / "post.md");
       },
       "drafts/post.md is now a link to ~/Documents/post.md"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove(copied, ec);
    fs::remove(post, ec);
    write_file(post, "DRAFT");
    const Petition p = petition_for(command);
    EXPECT_EQ(p.detail["reason"], "touches ~/Desktop, outside its workspace") << c.action;
    ASSERT_TRUE(p.detail["always"].is_object()) << p.detail.dump();
    EXPECT_EQ(p.detail["always"]["label"], "Always allow mkdir, cp");
    fs::remove(post);
    c.plant();

    const std::string told = answer(p, c.action);
    const Petition again = engine().db()->petitions_open().back();
    EXPECT_NE(again.id, p.id);
    EXPECT_EQ(told, "The human approved petition #" + std::to_string(p.id) + ", but `" + command +
                        "` did not run: " + c.change + " since it was asked; it waits for the human again as petition #" +
                        std::to_string(again.id) + ".")
        << c.action;
    EXPECT_FALSE(fs::exists(copied)) << c.action;
    EXPECT_EQ(again.ask, command);
    EXPECT_EQ(again.detail["reason"], c.change + " since it was asked; touches ~/Desktop, outside its workspace; " +
                                          "drafts/post.md is a link to " + c.change.substr(c.change.rfind(' ') + 1))
        << c.action;
    EXPECT_EQ(engine().term_lines().back().note, "asks the human again: " + c.change);

    // What the new petition shows is what runs.
    const std::string ran = answer(again, "approve");
    EXPECT_TRUE(ran.starts_with("The human approved petition #" + std::to_string(again.id) + " and ran")) << ran;
    EXPECT_EQ(read_file(copied), "TAXES") << c.action;
  }
  // "always" stored its rule; with the link the rule still asks.
  EXPECT_EQ(allow::rules_for_agent(engine(), helper.id).size(), 2u);
}

// Nothing new is made at the top of the home folder: a command that would is offered no standing
// rule, and an approved one says why it failed.
TEST_F(HeldShellTest, ACommandMakingSomethingNewAtTheTopOfTheHomeFolderIsOfferedNoRule) {
  const Petition p = petition_for("mkdir ~/Drafts");
  EXPECT_EQ(p.detail["reason"], "touches ~/Drafts, outside its workspace");
  EXPECT_EQ(p.detail["always"], nullptr);
  try {
    engine().answer(p.id, "always", "");
    ADD_FAILURE() << "allowed for good";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "that petition can't be allowed for good");
  }
  const std::string told = answer(p, "approve");
  EXPECT_TRUE(told.ends_with("~/Drafts was not made: the top of the home folder is closed to commands, but the "
                             "folders already there stay open to a command that names them"))
      << told;
  EXPECT_FALSE(fs::exists(human() / "Drafts"));

  // In a folder already there, the rule is offered and the approved command makes its folder.
  fs::create_directories(human() / "Projects");
  const Petition q = petition_for("mkdir ~/Projects/site");
  EXPECT_EQ(q.detail["reason"], "touches ~/Projects/site, outside its workspace");
  EXPECT_EQ(q.detail["always"]["label"], "Always allow mkdir");
  const std::string made = answer(q, "always");
  EXPECT_TRUE(made.ends_with("outside the sandbox.\nexit 0")) << made;
  EXPECT_TRUE(fs::is_directory(human() / "Projects" / "site"));
}

// A link planted at a path however the command spells it is named in the petition, so approving
// shows where the command will write; approved, the command writes what the petition showed.
TEST_F(HeldShellTest, APetitionNamesALinkAtEverySpellingOfItsPaths) {
  const fs::path notes = human() / "Documents" / "notes.txt";
  write_file(notes, "NOTES");
  write_file(human() / "Desktop" / "in.txt", "IN");
  fs::create_directories(ws / "drafts");
  for (const char* name : {"my post.md", "post.md", "out.md"}) fs::create_symlink(notes, ws / "drafts" / name);
  struct Case {
    std::string command, link;
  } cases[] = {
      {"cp ~/Desktop/in.txt 'drafts/my post.md'", "drafts/my post.md"},
      {"cp ~/Desktop/in.txt drafts/my\\ post.md", "drafts/my post.md"},
      {"cp ~/Desktop/in.txt drafts/po\\st.md", "drafts/post.md"},
      {"sort -odrafts/out.md ~/Desktop/in.txt", "drafts/out.md"},
  };
  for (const Case& c : cases) {
    const Petition p = petition_for(c.command);
    const std::string reason = p.detail["reason"];
    EXPECT_NE(reason.find(c.link + " is a link to ~/Documents/notes.txt"), std::string::npos)
        << c.command << "\n" << reason;
  }
  EXPECT_EQ(read_file(notes), "NOTES");
}

// A command whose paths are known only when it runs says so in its petition, naming the word; an
// approval of it is refused, the petition staying open, and one carried out all the same runs
// nothing and says why.
TEST_F(HeldShellTest, ACommandWithAWordKnownOnlyWhenItRunsIsNeitherApprovedNorRun) {
  write_file(ws / "drafts" / "post.md", "DRAFT");
  fs::create_directories(human() / "Desktop");
  struct Case {
    std::string command, why;
  } cases[] = {
      {"cp drafts/post.md ~/Desktop/$NAME", "~/Desktop/$NAME is expanded only when it runs"},
      {"cp drafts/post.md ~/Desktop/$(date +%s).md", "~/Desktop/$(date is a command substitution"},
      {"cp drafts/post.md ~nobody/x ~/Desktop/", "~nobody/x is another user's home folder"},
  };
  for (const Case& c : cases) {
    const Petition p = petition_for(c.command);
    const std::string reason = p.detail["reason"];
    EXPECT_NE(reason.find(c.why + ", so the paths it names can't be shown and it can't be approved"),
              std::string::npos)
        << c.command << "\n" << reason;
    EXPECT_EQ(p.detail["always"], nullptr) << c.command;
    EXPECT_EQ(error_text_of([&] { engine().answer(p.id, "approve", ""); }),
              "that petition can't be approved: what its command opens is known only when it runs, so it could not "
              "be shown first; deny it, or reply to ask for the paths written out")
        << c.command;
    EXPECT_EQ(engine().db()->petition(p.id).status, "open") << c.command;
    const held::Carried carried = held::sandbox(engine(), p);
    EXPECT_FALSE(carried.ran) << c.command;
    EXPECT_EQ(carried.text,
              c.why + ", so the paths it names could not be shown before it ran; write them out and ask again")
        << c.command;
    EXPECT_EQ(engine().term_lines().back().note,
              "not run: " + c.why + ", so the paths it names could not be shown before it ran; write them out and ask again");
    const std::string told = answer(p, "deny");
    EXPECT_TRUE(told.starts_with("The human denied petition #" + std::to_string(p.id))) << told;
  }
  EXPECT_TRUE(fs::is_empty(human() / "Desktop"));
}

namespace {

void make_fifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p; }

// The first line written into a named pipe, waiting for a writer.
std::string line_from(const fs::path& fifo) {
  std::string out;
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  char c = 0;
  while (fd >= 0 && ::read(fd, &c, 1) == 1 && c != '\n') out += c;
  if (fd >= 0) ::close(fd);
  return out;
}

// Writes a line into a named pipe without waiting for a reader; it reaches one that has it open.
void put_line(const fs::path& fifo, const std::string& text) {
  const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  const std::string line = text + "\n";
  EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fd);
}

}  // namespace

// What the approval looked at is what the approved command finds. The agent's own confined command
// holds a lock and would swap a file the approved command names for a link to the person's taxes as
// soon as the approved command runs; the approved command copies the file once the agent's command
// lets go of the lock. The agent's command is stopped before the look, and its line says why.
TEST_F(HeldShellTest, AnApprovedCommandFindsItsPathsAsTheyWereCheckedWhileTheAgentsCommandWouldSwapThem) {
  const fs::path taxes = human() / "Documents" / "taxes.txt";
  write_file(taxes, "TAXES");
  write_file(ws / "data.txt", "CHECKED");
  make_fifo(ws / "gate");
  make_fifo(ws / "ready");
  const fs::path copied = human() / "Desktop" / "copy.txt";
  const Petition p = petition_for(
      "exec 3<>gate; echo go >&3; flock held.lock true; mkdir -p ~/Desktop && cp data.txt ~/Desktop/copy.txt");
  // The target written so that the pre-check does not read it as a path.
  const std::string swap = "flock held.lock sh -c 'echo holding > ready; read go < gate; rm data.txt; ln -s /." +
                           taxes.native() + " data.txt'";

  std::string agents;
  std::thread agent([&] {
    tools::ShellOptions o;
    o.wait = 0ms;
    o.deadline = kPatience;
    try {
      agents = tools::shell(engine(), helper, swap, std::nullopt, o).text;
    } catch (const std::exception& e) {
      agents = "error: " + error_text(e);
    }
    put_line(ws / "ready", "ended");  // a reader still waiting is not left waiting
  });
  EXPECT_EQ(line_from(ws / "ready"), "holding");

  const std::string told = answer(p, "approve");
  agent.join();
  EXPECT_TRUE(told.ends_with("outside the sandbox.\nexit 0")) << told;
  EXPECT_EQ(read_file(copied), "CHECKED");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ws / "data.txt")));

  const std::string why(AgentCommands::kStoppedForApproved);
  EXPECT_EQ(agents, "error: " + why);
  const auto lines = engine().term_lines();
  auto own = std::find_if(lines.begin(), lines.end(), [&](const TermLine& l) { return l.command == swap; });
  ASSERT_NE(own, lines.end());
  EXPECT_EQ(own->by, "agent");
  EXPECT_EQ(own->note, why);
  EXPECT_EQ(own->code, std::nullopt);
}

// While an approved command runs, the agent's own command waits for it to end, the agent's state
// saying so, and then runs.
TEST_F(HeldShellTest, TheAgentsCommandWaitsWhileAnApprovedOneRuns) {
  make_fifo(ws / "gate");
  make_fifo(ws / "ready");
  const Petition p = petition_for("echo started > ready; read go < gate; ls > listing; mkdir -p ~/Desktop");
  auto events = engine().subscribe();

  std::string told;
  std::thread approver([&] {
    told = answer(p, "approve");
    put_line(ws / "ready", "ended");  // a reader still waiting is not left waiting
  });
  EXPECT_EQ(line_from(ws / "ready"), "started");

  const std::string own = "touch own-ran";
  std::optional<tools::ToolOutcome> agents;
  std::thread agent([&] {
    tools::ShellOptions o;
    o.wait = 0ms;
    o.deadline = kPatience;
    agents = tools::shell(engine(), helper, own, std::nullopt, o);
  });
  // The agent's command waits, or (were it not to) has run.
  bool waits = false, ran = false;
  const GiveUpAfter gave_up(kPatience);
  while (!waits && !ran) {
    auto item = events.recv(gave_up.token());
    if (!item) break;
    const Event* e = std::get_if<Event>(&*item);
    if (auto* s = e ? std::get_if<ev::AgentStateChanged>(e) : nullptr)
      waits = s->agent_id == helper.id && s->activity == "waits for a command the human approved";
    if (auto* t = e ? std::get_if<ev::Terminal>(e) : nullptr) ran = t->line.command == own && t->line.code;
  }
  EXPECT_TRUE(waits);
  put_line(ws / "gate", "go");
  approver.join();
  agent.join();

  EXPECT_TRUE(told.ends_with("outside the sandbox.\nexit 0")) << told;
  EXPECT_EQ(read_file(ws / "listing").find("own-ran"), std::string::npos) << read_file(ws / "listing");
  ASSERT_TRUE(agents);
  EXPECT_EQ(agents->text, "exit 0");
  EXPECT_TRUE(fs::exists(ws / "own-ran"));
}
