// A folder a standing rule allows, prepared ahead of its first run: the run is served the mount made
// for it, with what the person changed meanwhile.

#include "served_fixture.hpp"
#include "../../../platform/tests/served/mounted.hpp"

#include "sandbox/prepare.hpp"
#include "served/prepare.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <fstream>
#include <sstream>

using namespace tolvet;
using namespace tolvet::testing;
using namespace tolvet::served_testing;
namespace fs = std::filesystem;

namespace {

// The device of the one mount in `under` (that of the file system it serves), 0 where there is not
// exactly one.
dev_t mount_device(const fs::path& under) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::vector<fs::path> points;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, at;
    fields >> id >> parent >> device >> root >> at;
    if (fs::path(at).parent_path() == under) points.emplace_back(at);
  }
  struct stat st {};
  if (points.size() != 1 || ::stat(points.front().c_str(), &st) != 0) return 0;
  return st.st_dev;
}

// The device a run prints of its folder (`stat -c %d .` last in its words).
dev_t printed_device(const std::string& out) {
  const std::size_t end = out.find_last_not_of('\n');
  if (end == std::string::npos) return 0;
  const std::size_t start = out.find_last_of('\n', end);
  return static_cast<dev_t>(std::stoull(out.substr(start == std::string::npos ? 0 : start + 1)));
}

// Whether the mounts in `under` come to be `n`, looked at until they do or for ten seconds at most.
bool mounts_come_to(const fs::path& under, int n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (mounts_in(under) != n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class Allowed : public Served {
 protected:
  void SetUp() override {
    Served::SetUp();
    // What a rule keeps stays, whatever the machine's memory now.
    platform::serving::tell_memory_short(false);
  }
  void TearDown() override {
    sandbox::allowed_folder_kept(app(), false);
    platform::serving::tell_memory_short(std::nullopt);
    platform::settle_served();
  }
  fs::path under() const { return home() / platform::kServedFolder; }
  // Runs `command` in the project as the person approved it there, the project being a folder they
  // allowed, its card naming the repository and `named`.
  sandbox::Output approved_in_app(const std::string& command, std::vector<fs::path> named = {}) const {
    sandbox::RunOptions o;
    o.approved = true;
    o.allowed.push_back(app());
    o.repository = true;
    o.named = std::move(named);
    return sandbox::run("seatbelt", command, app(), false, true, o);
  }
  // Runs `command` in the project as a rule allowing it lets it.
  sandbox::Output ruled_in_app(const std::string& command) const {
    sandbox::RunOptions o;
    o.by_rule = true;
    o.allowed.push_back(app());
    return sandbox::run("seatbelt", command, app(), false, true, o);
  }
};

}  // namespace

// The folder's mount is made when it is allowed, and its first run works in it (no other is made):
// its git sees the person's change made after the preparation, and nothing the rules hide.
TEST_F(Served, AnAllowedFoldersFirstRunIsServedTheMountPreparedForIt) {
  person_repository();
  for (int i = 0; i < 2000; ++i) write_file(app() / "src" / std::to_string(i / 100) / (std::to_string(i) + ".txt"), "x\n");
  ASSERT_EQ(person("cd '" + app().native() + "' && git add -A src && git -c user.name=P -c user.email=p@x commit -qm files"),
            0);
  const fs::path under = home() / platform::kServedFolder;
  sandbox::prepare_allowed(app());
  platform::settle_prepared();
  ASSERT_EQ(mounts_in(under), 1);

  write_file(app() / "README.md", "README, changed by the person\n");
  const sandbox::Output out = in_app("git status --short; ls -a");
  EXPECT_EQ(out.code, 0) << out.stderr_text;
  EXPECT_TRUE(has(out.stdout_text, " M README.md\n")) << out.stdout_text;
  EXPECT_FALSE(has(out.stdout_text, ".env")) << out.stdout_text;
  EXPECT_EQ(mounts_in(under), 1);
}

// Nothing is prepared for a folder outside the homes, nor for one that is not there.
TEST_F(Served, NothingIsPreparedOutsideTheHomesNorForAFolderNotThere) {
  fs::create_directories(root() / "elsewhere");
  for (const fs::path& folder : {root() / "elsewhere", human() / "gone", home() / "workspaces"}) {
    sandbox::prepare_allowed(folder);
    platform::settle_prepared();
    EXPECT_EQ(mounts_in(home() / platform::kServedFolder), 0) << folder;
  }
}

// The command that brings the folder's rule, approved as the rule is made, works in the mount made
// ready for the folder, and so do the agent's runs and approved commands after it, each shown what
// its own rules show: what the approval's card named (the .env) is there for it alone.
TEST_F(Allowed, TheCommandThatBringsTheRuleAndTheRunsAfterItShareThePreparedMount) {
  person_repository();
  for (int i = 0; i < 500; ++i) write_file(app() / "src" / std::to_string(i / 50) / (std::to_string(i) + ".txt"), "x\n");
  ASSERT_EQ(person("cd '" + app().native() + "' && git add -A src && git -c user.name=P -c user.email=p@x commit -qm files"),
            0);
  write_file(app() / "README.md", "README, changed by the person\n");
  // As the rule is stored: the folder kept and prepared, and the command run at once.
  sandbox::allowed_folder_kept(app(), true);
  sandbox::prepare_allowed(app());
  const sandbox::Output approved = approved_in_app("git status --porcelain; cat .env; ls -a; stat -c %d .", {app() / ".env"});
  ASSERT_EQ(approved.code, 0) << approved.stderr_text;
  EXPECT_TRUE(has(approved.stdout_text, " M README.md\n")) << approved.stdout_text;
  EXPECT_TRUE(has(approved.stdout_text, "SECRET-ENV\n")) << approved.stdout_text;
  const dev_t prepared = mount_device(under());
  ASSERT_NE(prepared, 0u);
  EXPECT_EQ(printed_device(approved.stdout_text), prepared);

  const sandbox::Output agent = ruled_in_app("git status --porcelain; cat .env; ls -a; stat -c %d .");
  EXPECT_TRUE(has(agent.stdout_text, " M README.md\n")) << agent.stdout_text;
  EXPECT_FALSE(has(agent.stdout_text, ".env")) << agent.stdout_text;
  EXPECT_FALSE(has(agent.stdout_text, "SECRET")) << agent.stdout_text;
  EXPECT_EQ(printed_device(agent.stdout_text), prepared);

  const sandbox::Output again = approved_in_app("cat .env; ls -a; stat -c %d .", {app() / ".env"});
  EXPECT_TRUE(has(again.stdout_text, "SECRET-ENV\n")) << again.stdout_text;
  EXPECT_TRUE(has(again.stdout_text, "\n.env\n")) << again.stdout_text;
  EXPECT_EQ(printed_device(again.stdout_text), prepared);
  const sandbox::Output unnamed = approved_in_app("cat .env; ls -a; stat -c %d .");
  EXPECT_FALSE(has(unnamed.stdout_text, ".env")) << unnamed.stdout_text;
  EXPECT_FALSE(has(unnamed.stdout_text, "SECRET")) << unnamed.stdout_text;
  EXPECT_EQ(printed_device(unnamed.stdout_text), prepared);
  EXPECT_EQ(mounts_in(under()), 1);
}

// While the folder's rule stands, its mount stays hours unused and the next run works in it; once
// the rule is gone, the mount goes.
TEST_F(Allowed, TheFoldersMountStaysWhileItsRuleStandsAndGoesWithIt) {
  person_repository();
  const sandbox::Output first = ruled_in_app("git status --porcelain; stat -c %d .");
  ASSERT_EQ(first.code, 0) << first.stderr_text;
  const dev_t served = printed_device(first.stdout_text);
  EXPECT_EQ(mount_device(under()), served);
  // A run's mount no rule keeps, which marks when the kept mounts were looked at.
  const fs::path other = human() / "other";
  fs::create_directories(other);
  ASSERT_EQ(sandbox::run("seatbelt", "true", other, false, false).code, 0);
  ASSERT_EQ(mounts_in(under()), 2);
  platform::serving::pass_kept_time(std::chrono::hours(3));
  ASSERT_TRUE(mounts_come_to(under(), 1));
  EXPECT_EQ(mount_device(under()), served);
  const sandbox::Output later = ruled_in_app("git status --porcelain; stat -c %d .");
  ASSERT_EQ(later.code, 0) << later.stderr_text;
  EXPECT_EQ(printed_device(later.stdout_text), served);
  EXPECT_EQ(mounts_in(under()), 1);

  sandbox::allowed_folder_kept(app(), false);
  EXPECT_TRUE(mounts_come_to(under(), 0));
}
