#pragma once

// A person's home with a project in it, served to the runs of the tests of what a run the human did
// not approve may do there, and the person's own commands beside them.

#include "base/error.hpp"
#include "sandbox/home_rules.hpp"
#include "sandbox/run.hpp"
#include "served/folder.hpp"
#include "temp_home.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tolvet::served_testing {

using namespace tolvet::testing;
namespace fs = std::filesystem;

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs `command` with the whole environment of a plain shell, outside any sandbox: the person.
inline int person(const std::string& command) { return std::system(command.c_str()); }

// A person's home with a project in it, and a data home beside it.
class Served : public HomeTest {
 protected:
  Served() : human_env_("HOME", (root() / "human").native()) {
    write_file(app() / "README.md", "README\n");
    write_file(app() / ".env", "SECRET-ENV\n");
    write_file(app() / ".git" / "config", "[remote \"origin\"]\n\turl = https://me:SECRET-TOKEN@example.com/app\n");
    write_file(app() / "src" / "tool.desktop", "SECRET-LAUNCHER\n");
    write_file(human() / "notes.txt", "notes\n");
    write_file(human() / ".ssh" / "id_ed25519", "SECRET-KEY\n");
    fs::create_directories(workspace());
  }
  void SetUp() override {
    if (!platform::can_serve()) GTEST_SKIP() << "this account cannot mount the sandbox's file system here";
  }
  fs::path human() const { return root() / "human"; }
  fs::path app() const { return human() / "projects" / "app"; }
  fs::path workspace() const { return home() / "workspaces" / "1-typewriter"; }
  // Runs the command in the workspace as a rule lets it, or as the human approved it, naming the
  // project.
  sandbox::Output by_rule(const std::string& command, bool rule = true, std::vector<fs::path> named = {}) const {
    sandbox::RunOptions o;
    o.named = named.empty() ? std::vector<fs::path>{app()} : std::move(named);
    o.by_rule = rule;
    o.approved = !rule;
    return sandbox::run("seatbelt", command, workspace(), false, true, o);
  }
  // Runs the command confined in the project, as in a folder a rule allows.
  sandbox::Output in_app(const std::string& command, const sandbox::RunOptions& o = {}) const {
    return sandbox::run("seatbelt", command, app(), false, false, o);
  }
  // Makes the project a repository of the person's, with one commit.
  void person_repository() const {
    fs::remove_all(app() / ".git");
    ASSERT_EQ(person("cd '" + app().native() +
                     "' && git init -q && git -c user.name=P -c user.email=p@x add README.md && "
                     "git -c user.name=P -c user.email=p@x commit -qm person && "
                     "git remote add origin https://me:SECRET-TOKEN@example.com/app"),
              0);
  }

 private:
  ScopedEnv human_env_;
};

// A fifo of the workspace's through which a run and the test take turns: the run says it started,
// the test does the person's work, then lets the run go on.
struct Turns {
  fs::path ready, go;
  int ready_fd = -1, go_fd = -1;  // held open for the test's whole turn, so that no word is lost
  explicit Turns(const fs::path& ws) : ready(ws / "ready"), go(ws / "go") {
    ::mkfifo(ready.c_str(), 0600);
    ::mkfifo(go.c_str(), 0600);
    ready_fd = ::open(ready.c_str(), O_RDWR | O_CLOEXEC);
    go_fd = ::open(go.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~Turns() {
    ::close(ready_fd);
    ::close(go_fd);
  }
  // The words the run says to take its turn: it says it started, then waits.
  static std::string wait_words() { return "echo started > ready && read x < go"; }
  // Waits for the run to say it started (a minute at most: a run that failed never says it).
  bool started() const {
    pollfd p{ready_fd, POLLIN, 0};
    return ::poll(&p, 1, 60000) == 1;
  }
  void let_go() const { (void)!::write(go_fd, "go\n", 3); }
};

}  // namespace tolvet::served_testing
