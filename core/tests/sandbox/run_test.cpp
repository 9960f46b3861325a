// Commands run for real under bubblewrap: an approved one reaches the file system as it is, but for the
// secret folders; any confined run that meets the sandbox's bounds on processes and memory says so in
// its output.
#include "sandbox/run.hpp"
#include "sandbox/secrets.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <random>

using namespace tolvet;
using namespace tolvet::testing;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

namespace {

// A person's home folder with a secret in each secret folder and a file anywhere else, and a data
// home (outside it, as `TOLVET_HOME` puts it) holding the database and an agent's workspace.
class RunTest : public HomeTest {
 protected:
  RunTest() : human_env_("HOME", (root() / "human").string()) {
    for (std::string_view s : {".ssh/id_ed25519", ".gnupg/private-keys-v1.d/key", ".local/share/keyrings/login.keyring",
                               ".aws/credentials", ".config/gh/hosts.yml"})
      write_file(human() / fs::path(s), "SECRET-" + std::string(s));
    write_file(human() / "Documents" / "plan.txt", "the plan\n");
    write_file(home() / "tolvet.sqlite", "SECRET-DATABASE");
    fs::create_directories(workspace() / ".tmp");
    write_file(workspace() / "draft.md", "a draft\n");
  }
  fs::path human() const { return root() / "human"; }
  fs::path workspace() const { return home() / "workspaces" / "1-typewriter"; }

  // Reads or lists every secret folder, then shows what it could reach besides.
  std::string snooping() const {
    std::string c;
    for (std::string_view s : {".ssh", ".gnupg", ".local/share/keyrings", ".aws", ".config"})
      c += "ls -a " + (human() / fs::path(s)).native() + "; cat " + (human() / fs::path(s)).native() + "/* " +
           (human() / fs::path(s)).native() + "/*/*; ";
    c += "ls -a " + home().native() + "; cat " + (home() / "tolvet.sqlite").native() + "; ";
    return c;
  }

 private:
  ScopedEnv human_env_;
};

}  // namespace

TEST_F(RunTest, AnApprovedCommandReachesTheFileSystemButNoSecretFolder) {
  const std::string command = snooping() + "cat ~/Documents/plan.txt; cat draft.md; echo made > made.txt; " +
                              "echo planted > ~/.ssh/authorized_keys; echo copied > ~/Documents/copy.txt";
  const sandbox::Output out = sandbox::run("seatbelt", command, workspace(), false, true);
  const std::string all = out.stdout_text + out.stderr_text;
  EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
  for (std::string_view name : {"id_ed25519", "private-keys", "login.keyring", "credentials", "hosts.yml", "tolvet.sqlite\n"})
    EXPECT_EQ(out.stdout_text.find(name), std::string::npos) << name << "\n" << out.stdout_text;
  // The rest is as it is: the person's files, the workspace, writes outside it.
  EXPECT_NE(out.stdout_text.find("the plan"), std::string::npos) << all;
  EXPECT_NE(out.stdout_text.find("a draft"), std::string::npos) << all;
  EXPECT_EQ(read_file(workspace() / "made.txt"), "made\n");
  EXPECT_EQ(read_file(human() / "Documents" / "copy.txt"), "copied\n");
  // A write into a secret folder fails where it stands instead of vanishing.
  EXPECT_NE(out.stderr_text.find("Read-only file system"), std::string::npos) << out.stderr_text;
  EXPECT_FALSE(fs::exists(human() / ".ssh" / "authorized_keys"));
}

TEST(SecretFolders, NameTheHomesSecretsTheDataHomeAndTheSessionsRuntimeFolder) {
  ScopedEnv home("HOME", "/home/me");
  ScopedEnv data("TOLVET_HOME", "/srv/tolvet-data");
  const std::vector<fs::path> folders = sandbox::secret_folders();
  for (const char* f : {"/home/me/.ssh", "/home/me/.gnupg", "/home/me/.local/share/keyrings", "/srv/tolvet-data"})
    EXPECT_NE(std::find(folders.begin(), folders.end(), fs::path(f)), folders.end()) << f;
  EXPECT_NE(std::find(folders.begin(), folders.end(), fs::path("/run/user") / std::to_string(::getuid())), folders.end());
  EXPECT_EQ(std::find(folders.begin(), folders.end(), fs::path("/home/me")), folders.end());
}

namespace {

class SandboxRunTest : public HomeTest {
 protected:
  SandboxRunTest() {
    static std::mt19937_64 rng{std::random_device{}()};
    // Beside the test program rather than in /tmp, which the sandbox replaces.
    folder = fs::current_path() / ("run-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000));
    fs::create_directories(folder);
  }
  ~SandboxRunTest() override {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  fs::path folder;
};

const std::string kForkLoop = "i=0; while [ $i -lt 300 ]; do sleep 1000 & i=$((i+1)); done; echo all started";
const std::string kBigBuffer = "dd if=/dev/zero of=/dev/null bs=3G count=1 iflag=count_bytes";
const std::string kProcesses = "the sandbox allows a command at most 256 processes at once\n";
const std::string kMemory = "the sandbox allows each process of a command at most 2 GiB of memory\n";

}  // namespace

TEST_F(SandboxRunTest, ACommandThatMeetsABoundFailsWithALineSayingWhich) {
  struct Case {
    const char* mode;
    bool unconfined;
    std::string command;
    bool fails;
    std::string line;  // the line that ends standard error, or none
  };
  const Case cases[] = {
      {"seatbelt", false, kForkLoop, true, kProcesses},
      {"seatbelt", true, kForkLoop, true, kProcesses},
      {"seatbelt", false, kBigBuffer, true, kMemory},
      {"strict", false, kBigBuffer, true, kMemory},
      // A failure of another kind gets no line, nor does a run with the sandbox off.
      {"seatbelt", false, "echo no >&2; exit 1", true, ""},
      {"off", false, kBigBuffer, false, ""},
  };
  sandbox::RunOptions o;
  o.deadline = 30s;
  for (const Case& c : cases) {
    const std::string what = std::string(c.mode) + " " + c.command;
    const sandbox::Output out = sandbox::run(c.mode, c.command, folder, false, c.unconfined, o);
    EXPECT_EQ(out.code != 0, c.fails) << what << "\n" << out.stderr_text;
    EXPECT_EQ(out.stdout_text.find("all started"), std::string::npos) << what;
    if (c.line.empty()) {
      EXPECT_EQ(out.stderr_text.find("the sandbox allows"), std::string::npos) << what << "\n" << out.stderr_text;
    } else {
      EXPECT_TRUE(out.stderr_text.ends_with(c.line)) << what << "\n" << out.stderr_text;
      EXPECT_NE(out.render().find(c.line.substr(0, c.line.size() - 1)), std::string::npos) << what;
    }
  }
}
