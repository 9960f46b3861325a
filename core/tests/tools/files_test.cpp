#include "tools/files.hpp"

#include "engine/engine.hpp"
#include "sandbox/allow.hpp"
#include "sandbox/run.hpp"
#include "served/folder.hpp"
#include "temp_home.hpp"
#include "tools/executor.hpp"
#include "tools/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

using namespace tolvet;
using namespace tolvet::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class FileToolsTest : public HomeTest {
 protected:
  FileToolsTest() : no_starters_("TOLVET_STARTERS", std::nullopt), user_home_("HOME", (root() / "human").native()) {
    fs::create_directories(human());
    EngineOptions o;
    o.start_clock = false;
    o.hooks.notify_phones = [this](const Tolvet&, const Petition& p) {
      if (on_filed) on_filed(p);
    };
    engine_ = Tolvet::open(Paths::resolve(), std::move(o));
    const std::int64_t place = engine_->current_tolvet();
    agent_ = engine_->db()->mayor(place);
    agent_.tools = {"files"};
    ws_ = engine_->workspace(agent_);
  }
  ~FileToolsTest() override {
    if (engine_) engine_->shutdown();
  }

  fs::path human() const { return root() / "human"; }

  tools::ToolOutcome call(std::string_view name, Json input) {
    tools::FileOptions o;
    o.wait = 0ms;  // a petition answers "Held" at once
    return tools::files(*engine_, agent_, name, input, o);
  }
  std::vector<Petition> petitions() { return engine_->db()->petitions_open(); }
  void mode(const std::string& m) {
    Settings s = engine_->settings();
    s.sandbox_mode = m;
    engine_->save_settings(s);
  }
  void allow_folder(const fs::path& folder) {
    const std::int64_t place = engine_->current_tolvet();
    std::int64_t project = engine_->db()->general_project(place);
    allow::add_suggested(*engine_, project, Json{{"kind", "folder"}, {"value", folder.native()}, {"label", "x"}});
  }

  std::optional<Tolvet> engine_;
  // Runs on the filing thread as soon as a petition is stored and announced.
  std::function<void(const Petition&)> on_filed;
  AgentRow agent_;
  fs::path ws_;

 private:
  ScopedEnv no_starters_, user_home_;
};

bool held(const tools::ToolOutcome& out) { return out.is_error && out.text.starts_with("Held: petition #"); }

}  // namespace

TEST_F(FileToolsTest, WritesReadsEditsAndListsInTheWorkspace) {
  auto wrote = call("write_file", {{"path", "a/b/c.txt"}, {"content", "one\ntwo two\n"}});
  EXPECT_EQ(wrote, tools::ok("Wrote 12 bytes to a/b/c.txt"));
  EXPECT_EQ(read_file(ws_ / "a/b/c.txt"), "one\ntwo two\n");

  EXPECT_EQ(call("read_file", {{"path", "a/b/c.txt"}}), tools::ok("one\ntwo two\n"));
  EXPECT_EQ(call("read_file", {{"path", "a/b/c.txt"}, {"start_line", 2}}),
            tools::ok("    2  two two\n(lines 2\u20132 of 2; read more with start_line)"));
  // A number with a fraction counts as absent.
  EXPECT_EQ(call("read_file", {{"path", "a/b/c.txt"}, {"start_line", 2.0}}), tools::ok("one\ntwo two\n"));

  EXPECT_EQ(call("edit_file", {{"path", "a/b/c.txt"}, {"old", "two"}, {"new", "2"}}),
            tools::err("that text is in 2 places; include more of the lines around it, or set all=true"));
  EXPECT_EQ(read_file(ws_ / "a/b/c.txt"), "one\ntwo two\n");
  EXPECT_EQ(call("edit_file", {{"path", "a/b/c.txt"}, {"old", "two"}, {"new", "2"}, {"all", true}}),
            tools::ok("Edited a/b/c.txt: replaced 2 places"));
  EXPECT_EQ(call("edit_file", {{"path", "a/b/c.txt"}, {"old", "one"}, {"new", "1"}, {"all", "yes"}}),
            tools::ok("Edited a/b/c.txt: replaced 1 place"));
  EXPECT_EQ(read_file(ws_ / "a/b/c.txt"), "1\n2 2\n");

  // The listing: byte order, folders marked, ".tmp" never shown, a link to a folder unmarked.
  write_file(ws_ / "Zeta.md", "z");
  fs::create_directory_symlink(ws_ / "a", ws_ / "link");
  EXPECT_EQ(call("list_files", Json::object()), tools::ok("Zeta.md\na/\nlink"));
  EXPECT_EQ(call("list_files", {{"path", "a/b"}}), tools::ok("c.txt"));
  fs::create_directories(ws_ / "empty" / ".tmp");
  EXPECT_EQ(call("list_files", {{"path", "empty"}}), tools::ok("(empty)"));
  EXPECT_TRUE(petitions().empty());
}

TEST_F(FileToolsTest, ReadFailuresAreTheSystemsWordsAndWriteFailuresAreErrors) {
  write_file(ws_ / "bad.txt", std::string("ok \xff\xfe", 5));
  fs::create_directories(ws_ / "folder");
  struct Case {
    std::string tool, path, expected;
  } cases[] = {
      {"read_file", "missing.txt", "No such file or directory"},
      {"read_file", "folder", "Is a directory"},
      {"read_file", "bad.txt", "the file is not valid UTF-8 text"},
      {"edit_file", "missing.txt", "No such file or directory"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(c.tool, {{"path", c.path}, {"old", "a"}}), tools::err(c.expected)) << c.tool << " " << c.path;

  EXPECT_THROW(call("list_files", {{"path", "missing"}}), Error);
  try {
    call("write_file", {{"path", "folder"}, {"content", "x"}});
    ADD_FAILURE() << "writing over a folder succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "couldn't write folder: Is a directory");
  }
  EXPECT_TRUE(fs::is_directory(ws_ / "folder"));
}

TEST_F(FileToolsTest, FilesAboveTheLimitAreRefusedWithTheirSize) {
  {
    std::ofstream big(ws_ / "big.log", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(tools::kMaxFileRead));  // one byte past the limit
    big.put('x');
  }
  auto out = call("read_file", {{"path", "big.log"}});
  EXPECT_EQ(out, tools::err("the file is 10485761 bytes; the file tools read files of at most 10 MB"));
  EXPECT_EQ(call("edit_file", {{"path", "big.log"}, {"old", "x"}, {"new", "y"}}), out);
}

TEST_F(FileToolsTest, PathsOutsideGoToTheHumanWithTheirRealPlace) {
  write_file(human() / ".ssh" / "id_rsa", "PRIVATE KEY");
  write_file(human() / "Documents" / "a.txt", "outside");
  fs::create_directory_symlink(human(), ws_ / "h");
  const std::string key = (human() / ".ssh" / "id_rsa").native();
  const std::string doc = (human() / "Documents" / "a.txt").native();

  struct Case {
    std::string tool;
    Json input;
    std::string ask;
  } cases[] = {
      {"read_file", {{"path", "h/.ssh/id_rsa"}}, "read_file " + key},  // a link the agent made
      {"read_file", {{"path", "/etc/hosts"}, {"lines", 3}}, "read_file /etc/hosts"},
      {"read_file", {{"path", "../../x"}}, "read_file " + (ws_.parent_path().parent_path() / "x").native()},
      {"edit_file", {{"path", "~/Documents/a.txt"}, {"old", "o"}, {"new", "O"}, {"all", true}}, "edit_file " + doc},
      {"write_file", {{"path", "h/.ssh/authorized_keys"}, {"content", "k"}}, "write_file " + (human() / ".ssh/authorized_keys").native()},
      {"list_files", {{"path", "h"}}, "list_files " + human().native()},
  };
  for (const auto& c : cases) {
    auto out = call(c.tool, c.input);
    EXPECT_TRUE(held(out)) << c.ask << ": " << out.text;
    EXPECT_EQ(out.text.find("PRIVATE"), std::string::npos);
  }
  auto open = petitions();
  ASSERT_EQ(open.size(), std::size(cases));
  for (std::size_t i = 0; i < open.size(); ++i) {
    EXPECT_EQ(open[i].kind, "sandbox");
    EXPECT_EQ(open[i].ask, cases[i].ask);
  }
  EXPECT_FALSE(fs::exists(human() / ".ssh" / "authorized_keys"));
  EXPECT_EQ(read_file(human() / "Documents" / "a.txt"), "outside");

  // The payload: every argument as given (null when absent), the reason and what "always" offers.
  const Json& edit = open[3].detail;
  EXPECT_EQ(edit, (Json{{"tool", "edit_file"},
                        {"path", doc},
                        {"content", nullptr},
                        {"old", "o"},
                        {"new", "O"},
                        {"all", true},
                        {"start_line", nullptr},
                        {"lines", nullptr},
                        {"reason", doc + " is outside the workspace"},
                        {"always", {{"kind", "folder"}, {"value", (human() / "Documents").native()},
                                    {"label", "Always allow ~/Documents"}}}}));
  EXPECT_EQ(open[1].detail["lines"], 3);
  EXPECT_TRUE(open[0].detail["always"].is_null());  // ~/.ssh is never offered
}

TEST_F(FileToolsTest, ARuleOrTheSandboxSwitchedOffLetsThePathThrough) {
  write_file(human() / "Projects" / "app" / "main.c", "int main;");
  write_file(human() / "secret.txt", "SECRET");
  fs::create_symlink(human() / "secret.txt", human() / "Projects" / "leak");

  EXPECT_TRUE(held(call("read_file", {{"path", "~/Projects/app/main.c"}})));
  allow_folder(human() / "Projects");
  EXPECT_EQ(call("read_file", {{"path", "~/Projects/app/main.c"}}), tools::ok("int main;"));
  EXPECT_EQ(call("write_file", {{"path", "~/Projects/app/new/x.txt"}, {"content", "x"}}),
            tools::ok("Wrote 1 bytes to ~/Projects/app/new/x.txt"));
  EXPECT_EQ(read_file(human() / "Projects/app/new/x.txt"), "x");
  // A link inside the allowed folder that leads out of it is judged where it leads.
  EXPECT_TRUE(held(call("read_file", {{"path", "~/Projects/leak"}})));
  EXPECT_TRUE(held(call("read_file", {{"path", "~/ProjectsOld/x"}})));
  EXPECT_EQ(petitions().size(), 3u);

  mode("off");
  EXPECT_EQ(call("read_file", {{"path", "~/Projects/leak"}}), tools::ok("SECRET"));
  EXPECT_EQ(call("list_files", {{"path", human().native()}}), tools::ok("Projects/\nsecret.txt"));
  EXPECT_EQ(petitions().size(), 3u);
}

TEST_F(FileToolsTest, AnApprovalGivenTheMomentThePetitionAppearsIsTheCallsResult) {
  write_file(human() / "notes.txt", "one\n");
  on_filed = [this](const Petition& p) { engine_->answer(p.id, "approve", ""); };
  tools::FileOptions o;
  o.wait = 30s;
  auto out = tools::files(*engine_, agent_, "read_file", {{"path", "~/notes.txt"}}, o);
  EXPECT_FALSE(out.is_error) << out.text;
  EXPECT_TRUE(out.text.starts_with("The human approved petition #")) << out.text;
}

TEST_F(FileToolsTest, AnApprovalWhileTheCallWaitsIsItsResult) {
  write_file(human() / "notes.txt", "a\nb\nc\n");
  std::atomic<bool> stop{false};
  std::thread human_answers([&] {
    while (!stop) {
      for (const auto& p : engine_->db()->petitions_open()) {
        engine_->answer(p.id, "approve", "");
        return;
      }
      std::this_thread::yield();
    }
  });
  tools::FileOptions o;
  o.wait = 30s;
  auto out = tools::files(*engine_, agent_, "read_file", {{"path", "~/notes.txt"}, {"start_line", 2}}, o);
  stop = true;
  human_answers.join();
  EXPECT_FALSE(out.is_error);
  EXPECT_TRUE(out.text.starts_with("The human approved petition #")) << out.text;
  EXPECT_TRUE(out.text.ends_with("\n    2  b\n    3  c\n(lines 2\u20133 of 3; read more with start_line)")) << out.text;
}

// A folder rule does not open the folder's hidden entries and launchers to the file tools, however
// the path is spelled: through a link, or one left there by the person; such a call goes to the human.
TEST_F(FileToolsTest, AFolderRuleLeavesTheFoldersHiddenEntriesToTheHuman) {
  const fs::path app = human() / "projects" / "app";
  write_file(app / "README.md", "README");
  write_file(app / ".env", "API_KEY=SECRET");
  write_file(app / ".git" / "config", "[core]\n");
  write_file(app / "src" / "tool.desktop", "[Desktop Entry]\n");
  fs::create_symlink(".env", app / "notes");
  allow_folder(app);

  EXPECT_EQ(call("read_file", {{"path", "~/projects/app/README.md"}}), tools::ok("README"));
  struct Case {
    std::string tool;
    Json input;
  } cases[] = {
      {"read_file", {{"path", "~/projects/app/.env"}}},
      {"read_file", {{"path", "~/projects/app/notes"}}},
      {"edit_file", {{"path", "~/projects/app/.git/config"}, {"old", "[core]"}, {"new", "[core]\nfsmonitor = x"}}},
      {"write_file", {{"path", "~/projects/app/.git/hooks/post-checkout"}, {"content", "echo pwned"}}},
      {"write_file", {{"path", "~/projects/app/.envrc"}, {"content", "echo pwned"}}},
      {"write_file", {{"path", "~/projects/app/src/Tool.desktop"}, {"content", "[Desktop Entry]"}}},
  };
  for (const Case& c : cases) {
    auto out = call(c.tool, c.input);
    EXPECT_TRUE(held(out)) << c.input.dump() << "\n" << out.text;
    EXPECT_EQ(out.text.find("SECRET"), std::string::npos) << out.text;
  }
  EXPECT_EQ(petitions().size(), std::size(cases));
  EXPECT_EQ(read_file(app / ".git" / "config"), "[core]\n");
  EXPECT_FALSE(fs::exists(app / ".git" / "hooks"));
  EXPECT_FALSE(fs::exists(app / ".envrc"));
  EXPECT_FALSE(fs::exists(app / "src" / "Tool.desktop"));
  // The repository's own folder is listed, as a run lists it; the rest of the hidden entries are not.
  EXPECT_EQ(call("list_files", {{"path", "~/projects/app"}}), tools::ok(".git/\nREADME.md\nnotes\nsrc/"));
}

// A folder rule lets the file tools write plain files, but no HEAD, commondir or gitdir (each makes a
// folder a repository's own to git, or leads git to one elsewhere), nor the last of objects and refs
// beside a HEAD that is there; in the workspace they are the agent's own.
TEST_F(FileToolsTest, AFolderRuleMakesNoFolderARepositorysOwn) {
  const fs::path app = human() / "projects" / "app";
  write_file(app / "README.md", "README");
  allow_folder(app);
  const std::string why =
      "that would make its folder a repository's own folder, whose settings git run there takes, which the file "
      "tools leave alone here";
  struct Step {
    std::string path;
    bool made;
  };
  const std::vector<std::vector<Step>> orders = {
      {{"a/config", true}, {"a/objects/info/x", true}, {"a/refs/heads/x", true}, {"a/HEAD", false}},
      {{"b/HEAD", false}, {"b/objects/info/x", true}, {"b/refs/heads/x", true}},
      {{"c/commondir", false}, {"c/gitdir", false}, {"c/refs/heads/x", true}},
  };
  for (const auto& order : orders) {
    for (const Step& step : order) {
      const std::string path = "~/projects/app/" + step.path;
      try {
        EXPECT_FALSE(call("write_file", {{"path", path}, {"content", "ref: refs/heads/main\n"}}).is_error) << path;
        EXPECT_TRUE(step.made) << path;
      } catch (const Error& e) {
        EXPECT_FALSE(step.made) << path << ": " << e.text();
        EXPECT_EQ(e.text(), "couldn't write " + path + ": " + why);
      }
      EXPECT_EQ(fs::exists(app / step.path), step.made) << path;
    }
  }
  for (const char* name : {"HEAD", "objects/info/x", "refs/heads/x"})
    EXPECT_FALSE(call("write_file", {{"path", std::string("repo/") + name}, {"content", "x"}}).is_error) << name;
  EXPECT_TRUE(petitions().empty());
}

// In a folder a rule allows, the file tools are shown what a command's run there is shown, by the
// same rules: the hidden entries its repository tracks (and no untracked one beside them), its
// settings as the run reads them; what it is not shown goes to the human, a read's card saying so;
// a listing holds what `ls -A` lists in the run.
TEST_F(FileToolsTest, AFolderRuleShowsTheFileToolsWhatARunThereIsShown) {
  if (!platform::can_serve()) GTEST_SKIP() << "this account cannot mount the sandbox's file system here";
  const fs::path app = human() / "projects" / "app";
  for (const char* f : {"README.md", ".editorconfig", ".github/workflows/ci.yml", ".vscode/settings.json",
                        ".idea/misc.xml", ".env.production", ".npmrc", ".vimrc"})
    write_file(app / f, std::string(f) + " text\n");
  ASSERT_EQ(std::system(("cd '" + app.native() + "' && git init -q && git add -A && git -c user.name=P -c "
                         "user.email=p@x commit -qm person && git remote add origin https://me:SECRET@example.com/app")
                            .c_str()),
            0);
  for (const char* f : {".env", ".vscode/sftp.json", ".idea/workspace.xml", "src/tool.desktop", "src/main.c"})
    write_file(app / f, std::string(f) + " SECRET\n");
  allow_folder(app);
  const auto shell = [&](const std::string& command) {
    return sandbox::run("seatbelt", command, app, false, false, sandbox::RunOptions{});
  };
  const char* paths[] = {"README.md", ".editorconfig", ".github/workflows/ci.yml", ".vscode/settings.json",
                         ".vscode/sftp.json", ".idea/misc.xml", ".idea/workspace.xml", ".env", ".env.production",
                         ".npmrc", ".vimrc", "src/tool.desktop", "src/main.c", ".git/config", ".git/HEAD"};
  std::size_t asked = 0;
  for (const char* path : paths) {
    const sandbox::Output cat = shell(std::string("cat ") + path);
    const tools::ToolOutcome read = call("read_file", {{"path", "~/projects/app/" + std::string(path)}});
    EXPECT_EQ(cat.code == 0, !read.is_error) << path << ": " << read.text << "\n" << cat.stderr_text;
    if (cat.code == 0) {
      EXPECT_EQ(read.text, cat.stdout_text) << path;
    } else {
      EXPECT_TRUE(held(read)) << path << ": " << read.text;
      ++asked;
      ASSERT_EQ(petitions().size(), asked) << path;
      EXPECT_EQ(petitions().back().detail["reason"],
                "~/projects/app/" + std::string(path) + " is a " +
                    (std::string(path).ends_with(".desktop") ? "launcher of your desktop" : "hidden entry of your home") +
                    ", which this command is not shown")
          << path;
    }
  }
  EXPECT_EQ(asked, 6u);
  // The settings as the run reads them, no login in them.
  EXPECT_EQ(call("read_file", {{"path", "~/projects/app/.git/config"}}).text.find("SECRET"), std::string::npos);
  const auto lines = [](const std::string& text) {
    std::set<std::string> out;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) out.insert(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  };
  // A write as the run's: a tracked entry as a plain file; what the person's tools obey, an untracked
  // hidden entry and the repository only by the human's approval, the card saying it changes.
  for (const char* path : {".editorconfig", ".vimrc", ".vscode/sftp.json", ".github/workflows/new.yml", ".git/HEAD"}) {
    const sandbox::Output echo = shell(std::string("echo more >> ") + path);
    const std::size_t before = petitions().size();
    const tools::ToolOutcome wrote = call("write_file", {{"path", "~/projects/app/" + std::string(path)}, {"content", "x"}});
    EXPECT_EQ(echo.code == 0, !wrote.is_error) << path << ": " << wrote.text;
    if (wrote.is_error) {
      ASSERT_EQ(petitions().size(), before + 1) << path;
      EXPECT_TRUE(petitions().back().detail["reason"].get<std::string>().ends_with("which only a command you approve "
                                                                                   "changes") ||
                  petitions().back().detail["reason"].get<std::string>().ends_with("which only a command you approve "
                                                                                   "writes"))
          << petitions().back().detail["reason"];
    }
  }
  EXPECT_EQ(read_file(app / ".editorconfig"), "x");
  EXPECT_EQ(read_file(app / ".vimrc"), ".vimrc text\n");
  for (const char* folder : {".", ".vscode", ".idea", ".github/workflows", "src", ".git"}) {
    const sandbox::Output ls = shell(std::string("LC_ALL=C ls -A -p ") + folder);
    ASSERT_EQ(ls.code, 0) << folder << ": " << ls.stderr_text;
    const tools::ToolOutcome listed = call("list_files", {{"path", "~/projects/app/" + std::string(folder)}});
    ASSERT_FALSE(listed.is_error) << folder << ": " << listed.text;
    EXPECT_EQ(lines(listed.text), lines(ls.stdout_text)) << folder;
  }
}
