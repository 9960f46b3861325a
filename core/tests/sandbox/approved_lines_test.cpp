// What the result of a command the person approved in a folder they allowed says of what it was
// refused there: what its approval would have had to name, never that only an approved command may.

#include "served_fixture.hpp"

using namespace tolvet;
using namespace tolvet::served_testing;

namespace {

class ApprovedLines : public Served {
 protected:
  sandbox::Output approved_in_app(const std::string& command) const {
    sandbox::RunOptions o;
    o.approved = true;
    o.allowed.push_back(app());
    return sandbox::run("seatbelt", command, app(), false, true, o);
  }
};

}  // namespace

// Each change an approved run was refused is said with what would have given it; the agent's own
// run, refused the same, is told that an approval would.
TEST_F(ApprovedLines, AnApprovedCommandsResultSaysWhatWouldWork) {
  person_repository();
  struct Case {
    std::string command, approved_line, agent_line;
  } cases[] = {
      {"echo 'export X=1' > .envrc",
       "~/projects/app/.envrc is a hidden entry of your home, which an approved command changes only where its words "
       "name it",
       "~/projects/app/.envrc is a hidden entry of your home, which only a command you approve changes"},
      {"echo '[Desktop Entry]' > src/other.desktop",
       "~/projects/app/src/other.desktop is a launcher of your desktop, which an approved command makes or changes "
       "only where its words name it",
       "~/projects/app/src/other.desktop is a launcher of your desktop, which only a command you approve makes or "
       "changes"},
      {"git -c user.name=A -c user.email=a@x commit -q --allow-empty -m agent",
       "~/projects/app/.git is the folder's git repository, which an approved command writes only where its card "
       "says it writes the repository",
       "~/projects/app/.git is the folder's git repository, which only a command you approve writes"},
      {"ln -s ../../notes.txt notes",
       "~/projects/app/notes would be a link out of its folder, or to a hidden entry or a launcher, which a run in a "
       "folder you allowed never makes; a run in the agent's workspace makes it there",
       "~/projects/app/notes would be a link out of its folder, or to a hidden entry or a launcher, which only a "
       "command you approve makes"},
  };
  for (const Case& c : cases) {
    const sandbox::Output approved = approved_in_app(c.command);
    EXPECT_NE(approved.code, 0) << c.command;
    EXPECT_EQ(approved.refused_home, std::vector<std::string>{c.approved_line}) << c.command;
    EXPECT_FALSE(has(approved.stderr_text, "only a command you approve")) << c.command << "\n" << approved.stderr_text;
    const sandbox::Output agent = in_app(c.command);
    EXPECT_EQ(agent.refused_home, std::vector<std::string>{c.agent_line}) << c.command;
  }
  EXPECT_FALSE(fs::exists(app() / ".envrc"));
  EXPECT_FALSE(fs::exists(app() / "src" / "other.desktop"));
}
