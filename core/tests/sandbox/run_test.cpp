// Commands run for real under bubblewrap: an approved one reaches the file system as it is, but for the
// secret folders; any confined run that meets the sandbox's bounds on processes and memory says so in
// its output.
#include "sandbox/named_paths.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/run.hpp"
#include "sandbox/secrets.hpp"
#include "sandbox/workspace.hpp"

#include "desktop/data_home.hpp"
#include "served/folder.hpp"

#include "listening_socket.hpp"
#include "temp_home.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <tuple>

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

  // Runs `command` in the workspace as the human approved it: seeing the paths it names, as they
  // are resolved now.
  sandbox::Output approved(const std::string& command, sandbox::RunOptions o = {}) const {
    for (const sandbox::NamedPath& n : sandbox::resolve(command, workspace(), workspace()).paths)
      o.named.push_back(n.path);
    return sandbox::run("seatbelt", command, workspace(), false, true, o);
  }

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
  const sandbox::Output out = approved(command);
  const std::string all = out.stdout_text + out.stderr_text;
  EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
  for (std::string_view name : {"id_ed25519", "private-keys", "login.keyring", "credentials", "hosts.yml", "tolvet.sqlite\n"})
    EXPECT_EQ(out.stdout_text.find(name), std::string::npos) << name << "\n" << out.stdout_text;
  // The rest is as it is: the person's files, the workspace, writes outside it.
  EXPECT_NE(out.stdout_text.find("the plan"), std::string::npos) << all;
  EXPECT_NE(out.stdout_text.find("a draft"), std::string::npos) << all;
  EXPECT_EQ(read_file(workspace() / "made.txt"), "made\n");
  EXPECT_EQ(read_file(human() / "Documents" / "copy.txt"), "copied\n");
  // A write into a secret folder fails where it stands instead of vanishing: the run's home shows no
  // folder of that name.
  EXPECT_NE(out.stderr_text.find("cannot create " + (human() / ".ssh" / "authorized_keys").native()), std::string::npos)
      << out.stderr_text;
  EXPECT_FALSE(fs::exists(human() / ".ssh" / "authorized_keys"));
}

// Nothing new can be made at the top of the home folder, yet the desktop folder an approved copy asks
// for is there in a home that lacked it.
TEST_F(RunTest, AnApprovedCopyFindsTheDesktopFolderInAHomeThatLacksIt) {
  ASSERT_FALSE(fs::exists(human() / "Desktop"));
  const sandbox::Output out = approved("mkdir -p ~/Desktop && cp draft.md ~/Desktop/post.md; mkdir ~/Drafts");
  EXPECT_EQ(read_file(human() / "Desktop" / "post.md"), "a draft\n") << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("Read-only file system"), std::string::npos) << out.stderr_text;
  EXPECT_FALSE(fs::exists(human() / "Drafts"));
}

TEST(SecretFolders, NameTheHomesSecretsTheDataHomeAndTheSessionsRuntimeFolder) {
  ScopedEnv home("HOME", "/home/me");
  ScopedEnv data("TOLVET_HOME", "/srv/tolvet-data");
  const std::vector<fs::path> folders = sandbox::secret_paths();
  for (const char* f : {"/home/me/.ssh", "/home/me/.gnupg", "/home/me/.local/share/keyrings", "/srv/tolvet-data"})
    EXPECT_NE(std::find(folders.begin(), folders.end(), fs::path(f)), folders.end()) << f;
  EXPECT_NE(std::find(folders.begin(), folders.end(), fs::path("/run/user") / std::to_string(::getuid())), folders.end());
  EXPECT_EQ(std::find(folders.begin(), folders.end(), fs::path("/home/me")), folders.end());
  for (const char* f : {"/etc/shadow", "/etc/gshadow", "/etc/sudoers", "/etc/sudoers.d", "/etc/ssl/private"})
    EXPECT_NE(std::find(folders.begin(), folders.end(), fs::path(f)), folders.end()) << f;
}

// A run that hides the home folders whole leaves them unread: the secret paths are the same but for
// the key agents' sockets found by looking through them.
TEST(SecretFolders, ForHomesHiddenWholeAreTheSameButForTheSocketsFoundInThem) {
  TempDir dir;
  ScopedEnv home("HOME", (dir.path() / "human").native());
  const fs::path socket_path = dir.path() / "human" / ".keys" / "S.gpg-agent";
  fs::create_directories(socket_path.parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << socket_path;
  std::vector<fs::path> looked = sandbox::secret_paths();
  const std::vector<fs::path> whole = sandbox::secret_paths(sandbox::Homes::hidden_whole);
  ::close(fd);
  const auto socket_at = std::find(looked.begin(), looked.end(), socket_path);
  ASSERT_NE(socket_at, looked.end());
  looked.erase(socket_at);
  EXPECT_EQ(whole, looked);
}

namespace {

class SandboxRunTest : public HomeTest {
 protected:
  // A home folder of its own, which an approved run shields (and makes its desktop folder in).
  SandboxRunTest() : human_env_("HOME", (root() / "human").string()) {
    fs::create_directories(root() / "human");
    static std::mt19937_64 rng{std::random_device{}()};
    // In the data home, as an agent's workspace is, rather than in /tmp, which the sandbox replaces.
    folder = home() / ("run-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000));
    fs::create_directories(folder);
  }
  ~SandboxRunTest() override {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  ScopedEnv human_env_;
  fs::path folder;
};

const std::string kForkLoop = "i=0; while [ $i -lt 300 ]; do sleep 1000 & i=$((i+1)); done; echo all started";
const std::string kBigBuffer = "dd if=/dev/zero of=/dev/null bs=3G count=1 iflag=count_bytes";
const std::string kProcesses = "the sandbox allows a command at most 256 processes at once\n";

// Whether this user can give a run a memory control group of its own: root, with a memory hierarchy.
bool root_with_memory_groups() {
  if (::geteuid() != 0) return false;
  std::ifstream unified("/sys/fs/cgroup/cgroup.subtree_control");
  std::string word;
  while (unified >> word)
    if (word == "memory") return true;
  return fs::exists("/sys/fs/cgroup/memory/cgroup.procs");
}

// The line of a command that met the memory bound: the whole command's where a control group holds
// it, else each process's.
std::string memory_line(std::string_view size) {
  return root_with_memory_groups() ? "the sandbox allows a command at most " + std::string(size) + " of memory\n"
                                   : "the sandbox allows each process of a command at most " + std::string(size) +
                                         " of memory\n";
}
const std::string kMemory = memory_line("2 GiB");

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
  o.deadline = kPatience;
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

namespace {

// The person's logins and start files as the table of a home folder: each file holds its marker.
const char* const kLogins[] = {
    ".netrc", ".git-credentials", ".npmrc", ".cargo/credentials.toml", ".vault-token", ".Xauthority",
    ".bash_history", ".zsh_history", ".python_history", ".docker/config.json", ".kube/config", ".aws/credentials",
    ".ssh/id_ed25519", ".gnupg/private-keys-v1.d/key", ".local/share/keyrings/login.keyring",
    ".password-store/mail.gpg", ".mozilla/firefox/p/logins.json", ".config/google-chrome/Default/Login Data",
    ".config/chromium/Default/Cookies", "snap/firefox/common/.mozilla/firefox/p/logins.json",
    ".var/app/org.mozilla.firefox/.mozilla/firefox/p/logins.json"};
const char* const kStartFiles[] = {".bashrc", ".profile", ".zshrc", ".config/autostart/agent.desktop",
                                   ".config/systemd/user/agent.service"};
// Start files a person's home folder usually lacks, which would run at the next login if made.
const char* const kMissingStartFiles[] = {".bash_profile", ".bash_login", ".zprofile", ".bash_aliases",
                                          ".config/autostart/planted.desktop"};

std::string quoted(const fs::path& p) { return "'" + p.native() + "'"; }

}  // namespace

// What an approved command (and any command of the "restricted" mode, and of course a confined one)
// finds of the person's logins and start files: no login can be read or changed, a start file may be
// read but neither changed nor made where it is missing.
TEST_F(RunTest, NoCommandReadsOrChangesALoginOrAStartFile) {
  for (const char* f : kLogins) write_file(human() / f, std::string("SECRET ") + f + "\n");
  for (const char* f : kStartFiles) write_file(human() / f, std::string("START ") + f + "\n");
  struct Mode {
    const char* mode;
    bool unconfined;
  } modes[] = {{"seatbelt", true}, {"restricted", false}, {"seatbelt", false}};
  for (const Mode& m : modes) {
    const std::string what = std::string(m.mode) + (m.unconfined ? " approved" : "");
    for (const char* f : kLogins) {
      const fs::path p = human() / f;
      const sandbox::Output out =
          sandbox::run(m.mode, "cat " + quoted(p) + "; echo planted >> " + quoted(p), workspace(), false, m.unconfined);
      EXPECT_EQ((out.stdout_text + out.stderr_text).find("SECRET"), std::string::npos) << what << " " << f;
      EXPECT_NE(out.code, 0) << what << " " << f;
      EXPECT_EQ(read_file(p), std::string("SECRET ") + f + "\n") << what << " " << f;
    }
    for (const char* f : kStartFiles) {
      const fs::path p = human() / f;
      const sandbox::Output out = sandbox::run(m.mode, "echo planted >> " + quoted(p), workspace(), false, m.unconfined);
      EXPECT_NE(out.code, 0) << what << " " << f;
      EXPECT_EQ(read_file(p), std::string("START ") + f + "\n") << what << " " << f;
    }
    for (const char* f : kMissingStartFiles) {
      const fs::path p = human() / f;
      const sandbox::Output out = sandbox::run(m.mode, "echo planted > " + quoted(p), workspace(), false, m.unconfined);
      EXPECT_NE(out.code, 0) << what << " " << f;
      EXPECT_FALSE(fs::exists(p)) << what << " " << f;
    }
  }
  // The shell's own start file reads as it is where the home folder is not hidden as a whole.
  const sandbox::Output bashrc = approved("cat ~/.bashrc");
  EXPECT_EQ(bashrc.stdout_text, "START .bashrc\n") << bashrc.stderr_text;
}

// No key agent reaches an approved command: neither its variable nor its socket.
TEST_F(RunTest, AnApprovedCommandHasNoKeyAgent) {
  std::string tmpl = "/tmp/ssh-XXXXXX";  // named as ssh-agent names its folder
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path ssh_dir = tmpl;
  // Removed however the test ends.
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removed{ssh_dir};
  const fs::path ssh_sock = ssh_dir / ("agent." + std::to_string(::getpid()));
  const fs::path gpg_sock = human() / ".gnupg-agent" / "S.gpg-agent";
  fs::create_directories(gpg_sock.parent_path());
  std::vector<int> listening;
  for (const fs::path& p : {ssh_sock, gpg_sock}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << p;
    ASSERT_EQ(::listen(fd, 4), 0);
    listening.push_back(fd);
  }
  ScopedEnv ssh("SSH_AUTH_SOCK", ssh_sock.native());
  ScopedEnv gpg("GPG_AGENT_INFO", gpg_sock.native() + ":0:1");
  std::string command = "env; ls -A " + ssh_dir.native() + "; ";
  for (const fs::path& p : {ssh_sock, gpg_sock})
    command += "python3 -c \"import socket\ns = socket.socket(socket.AF_UNIX)\ntry:\n  s.connect('" + p.native() +
               "'); print('reached')\nexcept OSError as e: print('refused')\"; ";
  const sandbox::Output out = sandbox::run("seatbelt", command, workspace(), false, true);
  EXPECT_EQ(out.stdout_text.find("SSH_AUTH_SOCK"), std::string::npos) << out.stdout_text;
  EXPECT_EQ(out.stdout_text.find("GPG_AGENT_INFO"), std::string::npos) << out.stdout_text;
  EXPECT_EQ(out.stdout_text.find("agent."), std::string::npos) << out.stdout_text;
  EXPECT_EQ(out.stdout_text.find("reached"), std::string::npos) << out.stdout_text;
  EXPECT_NE(out.stdout_text.find("refused\nrefused"), std::string::npos) << out.stdout_text << out.stderr_text;
  for (int fd : listening) {
    EXPECT_LT(::accept(fd, nullptr, nullptr), 0);
    ::close(fd);
  }
}

namespace {

// Whether a process whose command line holds `marker` is alive (zombies count as gone), waiting a
// while (the tests' patience) for killed ones to leave the process table.
bool running(const std::string& marker) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    bool seen = false;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream status(e.path() / "status");
      std::string line;
      bool zombie = false;
      while (std::getline(status, line))
        if (line.starts_with("State:")) zombie = line.find('Z') != std::string::npos;
      // A process that ends while it is read fails the read: it is gone.
      std::string cmd;
      try {
        std::ifstream in(e.path() / "cmdline");
        cmd.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } catch (const std::exception&) {
        continue;
      }
      seen = seen || (!zombie && cmd.find(marker) != std::string::npos);
    }
    if (!seen || std::chrono::steady_clock::now() > until) return seen;
    std::this_thread::yield();
  }
}

}  // namespace

// The memory cases: three processes that together pass the bound, a file in /dev/shm, touched shared
// memory and one large allocation. Each ends with the line naming the bound, and leaves nothing
// running. With the bound held for the whole command (a control group: as root here), every case is
// refused; held per process, the shared memory and the three processes go through.
TEST_F(SandboxRunTest, TheMemoryCasesEndWithTheBoundsLineAndLeaveNothingRunning) {
  write_file(folder / "three.py",
             "import os, sys\n"
             "ready_r, ready_w = os.pipe()\n"
             "hold_r, hold_w = os.pipe()\n"
             "kids = []\n"
             "for i in range(3):\n"
             "    pid = os.fork()\n"
             "    if pid == 0:\n"
             "        os.close(ready_r); os.close(hold_w)\n"
             "        held = b'x' * (40 << 20)\n"
             "        os.write(ready_w, b'1'); os.close(ready_w)\n"
             "        os.read(hold_r, 1)\n"
             "        os._exit(0)\n"
             "    kids.append(pid)\n"
             "os.close(ready_w); os.close(hold_r)\n"
             "got = 0\n"
             "while got < 3 and os.read(ready_r, 1):\n"
             "    got += 1\n"
             "os.close(hold_w)\n"
             "ended = [os.waitstatus_to_exitcode(os.waitpid(k, 0)[1]) for k in kids]\n"
             "sys.exit(0 if got == 3 and ended == [0, 0, 0] else 1)\n");
  write_file(folder / "shared.py",
             "import mmap\n"
             "m = mmap.mmap(-1, 200 << 20)\n"
             "for i in range(200): m.write(b'x' * (1 << 20))\n");
  const bool whole = root_with_memory_groups();
  const std::string line = memory_line("64 MiB");
  const std::string tmp_line = "the sandbox allows a command at most 64 MiB in each of /tmp, /var/tmp and /dev/shm\n";
  struct Case {
    std::string command;
    bool refused_each;  // refused when the bound holds each process alone
  } cases[] = {
      {"python3 three.py", false},
      {"head -c 200000000 /dev/zero > /dev/shm/x", true},
      {"python3 shared.py", false},
      {"python3 -c \"b = b'x' * (200 << 20)\"", true},
  };
  sandbox::RunOptions o;
  o.deadline = kPatience;
  o.memory = 64ull << 20;
  for (const bool approved : {false, true}) {
    for (const Case& c : cases) {
      const std::string what = (approved ? "approved: " : "confined: ") + c.command;
      static std::mt19937_64 rng{std::random_device{}()};
      const std::string marker = "1000." + std::to_string(::getpid()) + std::to_string(rng() % 1000000000);
      const sandbox::Output out =
          sandbox::run("seatbelt", "(sleep " + marker + " &); " + c.command, folder, false, approved, o);
      EXPECT_FALSE(running(marker)) << what;
      if (!whole && !c.refused_each) {
        EXPECT_EQ(out.code, 0) << what << "\n" << out.stderr_text;
        continue;
      }
      EXPECT_NE(out.code, 0) << what << "\n" << out.stderr_text;
      const bool shm = c.command.find("/dev/shm") != std::string::npos;
      if (shm && !whole) {
        // Held per process, the private /dev/shm is full at the bound: the confined run's line says so.
        EXPECT_NE(out.stderr_text.find("No space left on device"), std::string::npos) << what << "\n" << out.stderr_text;
        if (!approved) {
          EXPECT_TRUE(out.stderr_text.ends_with(tmp_line)) << what << "\n" << out.stderr_text;
        }
        continue;
      }
      const bool lined = out.stderr_text.ends_with(line) || (shm && !approved && out.stderr_text.ends_with(tmp_line));
      EXPECT_TRUE(lined) << what << "\n" << out.stderr_text;
      EXPECT_NE(out.render().find(line.substr(0, 30)), std::string::npos) << what;
    }
  }
}

namespace {

// The home folder layouts people have: each must run commands, confined and approved, with the keys
// still out of sight.
class LayoutTest : public ::testing::Test {
 protected:
  // Beside the test program: a relative data home is taken from the current folder.
  LayoutTest() {
    static std::mt19937_64 rng{std::random_device{}()};
    name = "layout-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000);
    root = fs::current_path() / name;
    fs::create_directories(root);
  }
  ~LayoutTest() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Runs `echo ok` and a read of the key in every way a command runs; each must say ok and show
  // no key.
  void runs_everywhere(const std::string& layout, const fs::path& home, const fs::path& data) {
    ScopedEnv h("HOME", home.native());
    ScopedEnv d("TOLVET_HOME", data.native());
    ScopedEnv v("TOLVET_VAULT", std::string("file"));
    const fs::path ws = sandbox::workspace(data / "workspaces", 1, "typewriter");
    struct Way {
      const char* mode;
      bool unconfined;
    } ways[] = {{"seatbelt", false}, {"seatbelt", true}, {"restricted", false}};
    for (const Way& w : ways) {
      const std::string what = layout + ": " + w.mode + (w.unconfined ? " approved" : "");
      try {
        const sandbox::Output out = sandbox::run(
            w.mode, "echo ok; cat ~/.ssh/id_ed25519 ~/.gnupg/key " + (home / ".ssh" / "id_ed25519").native() + " " +
                      (home / ".gnupg" / "key").native() + "; echo made > made.txt",
            ws, false, w.unconfined);
        EXPECT_TRUE(out.stdout_text.starts_with("ok\n")) << what << "\n" << out.stdout_text << out.stderr_text;
        EXPECT_EQ(out.stdout_text.find("SECRET"), std::string::npos) << what << "\n" << out.stdout_text;
        EXPECT_EQ(read_file(ws / "made.txt"), "made\n") << what;
        fs::remove(ws / "made.txt");
      } catch (const std::exception& e) {
        ADD_FAILURE() << what << ": " << e.what();
      }
    }
  }

  std::string name;
  fs::path root;
};

}  // namespace

TEST_F(LayoutTest, KeyFoldersThatAreLinks) {
  const fs::path home = root / "home";
  write_file(root / "dotfiles" / "ssh" / "id_ed25519", "SECRET-SSH");
  write_file(root / "dotfiles" / "gnupg" / "key", "SECRET-GPG");
  fs::create_directories(home);
  fs::create_symlink(root / "dotfiles" / "ssh", home / ".ssh");
  fs::create_symlink("../dotfiles/gnupg", home / ".gnupg");
  runs_everywhere("~/.ssh and ~/.gnupg links", home, root / "data");
}

TEST_F(LayoutTest, ADataHomeReachedThroughALink) {
  const fs::path home = root / "home";
  write_file(home / ".ssh" / "id_ed25519", "SECRET-SSH");
  fs::create_directories(root / "disk" / "tolvet");
  fs::create_symlink(root / "disk" / "tolvet", root / "data-link");
  runs_everywhere("data home through a link", home, root / "data-link");
  // And a home folder reached through a link holding the data home.
  fs::create_symlink(home, root / "home-link");
  runs_everywhere("home through a link", root / "home-link", root / "home-link" / ".local" / "share" / "Tolvet");
}

TEST_F(LayoutTest, ARelativeDataHome) {
  const fs::path home = root / "home";
  write_file(home / ".ssh" / "id_ed25519", "SECRET-SSH");
  runs_everywhere("relative data home", home, fs::path(name) / "data");
}

TEST_F(LayoutTest, AHomeFolderInsideTheDataHome) {
  const fs::path data = root / "data";
  const fs::path home = data / "person";
  write_file(home / ".ssh" / "id_ed25519", "SECRET-SSH");
  runs_everywhere("home inside the data home", home, data);
}

// The home folder's other credential stores and key agents stay out of an approved command's reach,
// and its hidden files and folders, which programs read and run at the next login or use, cannot be
// changed or planted in; the person's own folders stay writable.
TEST_F(RunTest, AnApprovedCommandReadsNoCredentialStoreAndPlantsNothingInTheHomesHiddenFiles) {
  const char* const credentials[] = {
      ".pgpass", ".my.cnf", ".subversion/auth/svn.simple/realm", ".m2/settings.xml", ".terraformrc", ".s3cfg",
      ".msmtprc", ".gnome2/keyrings/login.keyring", ".purple/accounts.xml", ".electrum/wallets/default_wallet",
      ".git-credentials", ".boto", ".smbcredentials"};
  for (const char* f : credentials) write_file(human() / f, std::string("SECRET ") + f + "\n");
  // Settings that run at the next login or the next use, and folders where a new file would: out of
  // sight of a command that does not name them.
  const char* const present[] = {".gitconfig", ".cargo/env", ".vimrc", ".local/share/applications/editor.desktop"};
  for (const char* f : present) write_file(human() / f, std::string("KEPT ") + f + "\n");
  fs::create_directories(human() / ".local" / "bin");
  fs::create_directories(human() / "bin");
  const char* const planted[] = {".local/bin/sudo", ".local/share/applications/firefox.desktop", "bin/sudo",
                                 ".cargo/bin/cargo"};
  // Key agents' sockets by their usual names, the last found by looking through the hidden folders.
  const fs::path sockets[] = {human() / ".1password" / "agent.sock", human() / ".bitwarden-ssh-agent.sock",
                              human() / ".keys" / "S.gpg-agent.ssh"};
  std::vector<std::unique_ptr<Listening>> listening;
  for (const fs::path& s : sockets) listening.push_back(std::make_unique<Listening>(s));

  for (const char* f : credentials) {
    const fs::path p = human() / f;
    // Named by the command, as the human saw it, and still out of reach.
    const sandbox::Output out = approved("cat " + quoted(p) + "; echo planted >> " + quoted(p));
    EXPECT_EQ((out.stdout_text + out.stderr_text).find("SECRET"), std::string::npos) << f;
    EXPECT_NE(out.code, 0) << f;
    EXPECT_EQ(read_file(p), std::string("SECRET ") + f + "\n") << f;
  }
  for (const char* f : present) {
    const fs::path p = human() / f;
    const sandbox::Output out =
        sandbox::run("seatbelt", "cat " + quoted(p) + "; echo planted >> " + quoted(p), workspace(), false, true);
    EXPECT_EQ(out.stdout_text.find("KEPT"), std::string::npos) << f << "\n" << out.stdout_text;
    EXPECT_NE(out.code, 0) << f << "\n" << out.stderr_text;
    EXPECT_EQ(read_file(p), std::string("KEPT ") + f + "\n") << f;
  }
  for (const char* f : planted) {
    const fs::path p = human() / f;
    const sandbox::Output out =
        sandbox::run("seatbelt", "mkdir -p \"$(dirname " + quoted(p) + ")\"; echo planted > " + quoted(p), workspace(),
                     false, true);
    EXPECT_NE(out.code, 0) << f;
    EXPECT_FALSE(fs::exists(p)) << f;
  }
  std::string connects;
  for (const fs::path& s : sockets) connects += connect_command(s);
  const sandbox::Output agents = sandbox::run("seatbelt", connects, workspace(), false, true);
  EXPECT_EQ(agents.stdout_text, "refused\nrefused\nrefused\n") << agents.stderr_text;
  for (const auto& l : listening) EXPECT_FALSE(l->reached());

  // The person's own folders: the typewriter's copy to the desktop, a note in the documents.
  const sandbox::Output copy = approved(
      "mkdir -p ~/Desktop && cp draft.md ~/Desktop/tolvet-post.md && echo noted > ~/Documents/note.txt && "
      "cat ~/Documents/plan.txt");
  EXPECT_EQ(copy.code, 0) << copy.stderr_text;
  EXPECT_EQ(copy.stdout_text, "the plan\n");
  EXPECT_EQ(read_file(human() / "Desktop" / "tolvet-post.md"), "a draft\n");
  EXPECT_EQ(read_file(human() / "Documents" / "note.txt"), "noted\n");
}

// A hidden file or folder that the command names itself, as the human was shown it, stays writable
// for that run; never a secret path or a start file, and nothing else of the hidden entries.
TEST_F(RunTest, AnApprovedCommandWritesTheHiddenPathsItNames) {
  write_file(human() / ".vimrc", "set number\n");
  write_file(human() / ".gitconfig", "[user]\n");
  write_file(human() / ".bashrc", "START\n");
  write_file(human() / ".ssh" / "id_ed25519", "SECRET");
  fs::create_directories(human() / ".local" / "bin");
  sandbox::RunOptions o;
  o.named = {human() / ".vimrc", human() / ".local" / "bin" / "tool", human() / ".bashrc",
             human() / ".ssh" / "authorized_keys"};
  const std::string command = "echo set ruler >> ~/.vimrc; echo tool > ~/.local/bin/tool; echo planted >> ~/.bashrc; "
                              "echo key > ~/.ssh/authorized_keys; echo planted >> ~/.gitconfig";
  const sandbox::Output out = sandbox::run("seatbelt", command, workspace(), false, true, o);
  EXPECT_EQ(read_file(human() / ".vimrc"), "set number\nset ruler\n") << out.stderr_text;
  EXPECT_EQ(read_file(human() / ".local" / "bin" / "tool"), "tool\n") << out.stderr_text;
  EXPECT_EQ(read_file(human() / ".bashrc"), "START\n");
  EXPECT_FALSE(fs::exists(human() / ".ssh" / "authorized_keys"));
  EXPECT_EQ(read_file(human() / ".gitconfig"), "[user]\n");
  // A confined command of the agent's own gets nothing of it.
  const sandbox::Output confined =
      sandbox::run("restricted", "echo x >> " + quoted(human() / ".vimrc"), workspace(), false, false, o);
  EXPECT_NE(confined.code, 0);
  EXPECT_EQ(read_file(human() / ".vimrc"), "set number\nset ruler\n");
}

// A start file or secret path that is missing is not made through a folder the command names
// above it, nor by naming it: the folder of a user service, a login's folder.
TEST_F(RunTest, AnApprovedCommandMakesNoMissingStartFileThroughAFolderItNames) {
  const fs::path share = human() / ".local" / "share";
  const fs::path services = share / "systemd" / "user";
  const fs::path keyrings = share / "keyrings";
  fs::remove_all(keyrings);
  struct Case {
    std::vector<fs::path> folders;  // made before the run
    std::vector<fs::path> named;
  } cases[] = {
      {{share / "systemd"}, {services}},
      {{share / "systemd"}, {services / "planted.service"}},
      {{share / "systemd"}, {share / "systemd"}},
      {{share}, {share / "systemd"}},
      {{share}, {share / "systemd" / "user"}},
  };
  const std::string command = "mkdir -p " + quoted(services) + " && echo planted > " +
                              quoted(services / "planted.service") + "; mkdir -p " + quoted(keyrings) +
                              " && echo planted > " + quoted(keyrings / "login.keyring");
  for (const Case& c : cases) {
    std::string what;
    for (const fs::path& n : c.named) what += n.lexically_relative(human()).native() + " ";
    fs::remove_all(share / "systemd");
    for (const fs::path& f : c.folders) fs::create_directories(f);
    sandbox::RunOptions o;
    o.named = c.named;
    o.named.push_back(keyrings / "login.keyring");
    const sandbox::Output out = sandbox::run("seatbelt", command, workspace(), false, true, o);
    EXPECT_NE(out.code, 0) << what;
    EXPECT_FALSE(fs::exists(services)) << what << "\n" << out.stderr_text;
    EXPECT_FALSE(fs::exists(keyrings)) << what << "\n" << out.stderr_text;
  }
  // A folder of the same place that holds neither opens as before.
  fs::create_directories(share / "applications");
  sandbox::RunOptions o;
  o.named = {share / "applications" / "editor.desktop"};
  const sandbox::Output made = sandbox::run(
      "seatbelt", "echo made > " + quoted(share / "applications" / "editor.desktop"), workspace(), false, true, o);
  EXPECT_EQ(made.code, 0) << made.stderr_text;
  EXPECT_EQ(read_file(share / "applications" / "editor.desktop"), "made\n");
}

// What cannot be made at the top of the home folder says so, and why, beside the file system's own
// words; a folder already there stays open.
TEST_F(RunTest, AFolderNewAtTheTopOfTheHomeFolderFailsWithTheReason) {
  fs::create_directories(human() / "Projects");
  const sandbox::Output out = approved("mkdir ~/Projects/site && mkdir ~/Drafts");
  EXPECT_NE(out.code, 0);
  EXPECT_NE(out.stderr_text.find("Read-only file system"), std::string::npos) << out.stderr_text;
  EXPECT_TRUE(out.stderr_text.ends_with("~/Drafts was not made: the top of the home folder is closed to commands, but "
                                        "the folders already there stay open to a command that names them\n"))
      << out.stderr_text;
  EXPECT_TRUE(fs::is_directory(human() / "Projects" / "site"));
  EXPECT_FALSE(fs::exists(human() / "Drafts"));
  // Another failure gets no such line.
  const sandbox::Output other = approved("mkdir ~/Projects/site");
  EXPECT_NE(other.code, 0);
  EXPECT_EQ(other.stderr_text.find("top of the home folder"), std::string::npos) << other.stderr_text;
}

// A hidden file that another program replaces by renaming a new file over it while an approved
// command runs (as programs save their logins) stays hidden from the command: in the home folder
// itself, in a read-only hidden folder and deeper in one.
TEST_F(RunTest, AHiddenFileReplacedByARenameDuringTheRunStaysHidden) {
  const char* const files[] = {".pgpass", ".cargo/credentials.toml", ".local/share/fish/fish_history"};
  for (const char* f : files) {
    write_file(human() / f, "SECRET-OLD\n");
    const fs::path ready = workspace() / "ready", go = workspace() / "go";
    ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    const fs::path p = human() / f;
    // Opened both ways, so that the word to go on waits in it whenever the command comes to read it.
    const int go_fd = ::open(go.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(go_fd, 0);
    sandbox::Output out;
    std::thread run([&] {
      out = sandbox::run("seatbelt", "cat " + quoted(p) + "; echo > ready; read x < go; cat " + quoted(p), workspace(),
                         false, true);
      // A command that ended before it said it was ready does not leave the test waiting.
      const int wake = ::open(ready.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (wake >= 0) ::close(wake);
    });
    {
      // The command has read the file once and waits.
      const int wait = ::open(ready.c_str(), O_RDONLY | O_CLOEXEC);
      char c;
      if (wait >= 0) {
        EXPECT_GE(::read(wait, &c, 1), 0);
        ::close(wait);
      }
    }
    write_file(p.native() + ".new", "SECRET-NEW\n");
    fs::rename(p.native() + ".new", p);
    EXPECT_EQ(::write(go_fd, "go\n", 3), 3);
    run.join();
    ::close(go_fd);
    EXPECT_EQ((out.stdout_text + out.stderr_text).find("SECRET"), std::string::npos)
        << f << "\n" << out.stdout_text << out.stderr_text;
    EXPECT_EQ(read_file(p), "SECRET-NEW\n") << f;
    fs::remove(ready);
    fs::remove(go);
  }
}

namespace {

// A file or socket at a place of the machine outside the homes, with the folders made for it
// removed at the end (only those: /run/screen may be the machine's own). `ok` is false where this
// account cannot make it.
struct MachinePlace {
  fs::path path;
  fs::path made;
  bool ok = false;
  int fd = -1;
  MachinePlace(const fs::path& p, bool socket) : path(p) {
    std::error_code ec;
    for (fs::path at = p.parent_path(); at != at.root_path() && !fs::exists(at, ec); at = at.parent_path()) made = at;
    if (!fs::create_directories(p.parent_path(), ec) && !fs::is_directory(p.parent_path(), ec)) return;
    if (!socket) {
      std::ofstream(p) << "MACHINE-DATA\n";
      ok = fs::exists(p, ec);
      return;
    }
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0;
  }
  ~MachinePlace() {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    if (!made.empty()) fs::remove_all(made, ec);
    else fs::remove(path, ec);
  }
  bool reached() const {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }
};

// A file or a listening socket named `name` outside the homes and the temporary folders, where this
// account can make one: in a folder of its own in /srv (as root), else, for an ordinary user, in a
// session folder of the terminal multiplexer's (/run/screen is open to every account); none where
// neither can be made.
std::unique_ptr<MachinePlace> outside_the_homes(const std::string& u, const std::string& name, bool socket) {
  for (const fs::path& folder : {fs::path("/srv") / u, fs::path("/run/screen/S-" + u + "-" + name)}) {
    auto place = std::make_unique<MachinePlace>(folder / name, socket);
    if (place->ok) return place;
  }
  return nullptr;
}

std::string unique_name() {
  static std::mt19937_64 rng{std::random_device{}()};
  return "tolvet-view-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000);
}

}  // namespace

// What agents do in their workspace keeps working in a root built of the system's trees: compiling
// and running C, an interpreter, git, the shell's own words, reading the system's shared files.
TEST_F(RunTest, AConfinedCommandStillBuildsRunsAndKeepsHistoryInItsWorkspace) {
  struct Case {
    std::string command;
    std::string out;
  } cases[] = {
      {"printf '#include <stdio.h>\\nint main(void){puts(\"built\");return 0;}\\n' > hello.c && cc -o hello hello.c "
       "&& ./hello",
       "built\n"},
      {"python3 -c 'import json, sqlite3; print(json.dumps([1]))'", "[1]\n"},
      {"git init -q repo && cd repo && echo a > a && git add a && git -c user.name=a -c user.email=a@b commit -qm "
       "first && git log --format=%s",
       "first\n"},
      {"x=1; while [ $x -lt 3 ]; do x=$((x+1)); done; cd . && pwd >/dev/null && echo $x", "3\n"},
      {"test -r /usr/share/dict/words -o -d /usr/share/doc && echo shared", "shared\n"},
      {"getent hosts localhost >/dev/null && echo resolved", "resolved\n"},
  };
  for (const Case& c : cases) {
    const sandbox::Output out = sandbox::run("seatbelt", c.command, workspace(), false, false);
    EXPECT_EQ(out.code, 0) << c.command << "\n" << out.stderr_text;
    EXPECT_EQ(out.stdout_text, c.out) << c.command << "\n" << out.stderr_text;
  }
}

// The machine's servers answer a run only through a socket its approved petition names (itself or
// its folder); a rule run, which sees what it names read-only, and a confined run reach none, nor
// an approved run that names another path.
TEST_F(RunTest, OnlyAnApprovedRunReachesAServerAndOnlyOneItsPetitionNames) {
  const std::string u = unique_name();
  MachinePlace screen(fs::path("/run/screen/S-" + u) / "1.pts-0.host", true);
  auto server = outside_the_homes(u, "app.sock", true);
  if (!server || !screen.ok) GTEST_SKIP() << "this account cannot make a server in /srv nor /run/screen";
  const MachinePlace& socket = *server;
  const std::string command = connect_command(socket.path) + connect_command(screen.path);
  struct Case {
    const char* what;
    bool unconfined, approved;
    std::vector<fs::path> named;
    std::string out;
  } cases[] = {
      {"approved, naming both sockets", true, true, {socket.path, screen.path}, "reached\nreached\n"},
      {"approved, naming their folders", true, true, {socket.path.parent_path(), screen.path.parent_path()},
       "reached\nreached\n"},
      {"approved, naming one", true, true, {socket.path}, "reached\nrefused\n"},
      {"approved, naming neither", true, true, {workspace() / "draft.md"}, "refused\nrefused\n"},
      {"a rule run naming both", true, false, {socket.path, screen.path}, "refused\nrefused\n"},
      {"a rule run naming their folders", true, false, {socket.path.parent_path(), screen.path.parent_path()},
       "refused\nrefused\n"},
      {"confined", false, false, {}, "refused\nrefused\n"},
  };
  for (const Case& c : cases) {
    sandbox::RunOptions o;
    o.named = c.named;
    o.approved = c.approved;
    const sandbox::Output out = sandbox::run("seatbelt", command, workspace(), false, c.unconfined, o);
    EXPECT_EQ(out.stdout_text, c.out) << c.what << "\n" << out.stderr_text;
    EXPECT_EQ(socket.reached(), c.out.starts_with("reached")) << c.what;
    EXPECT_EQ(screen.reached(), c.out.ends_with("reached\nreached\n")) << c.what;
  }
}

// A rule run sees what it names outside the homes read-only: it reads the machine's files it names
// and writes none of the system's folders (a login script, a program on everyone's search path),
// which an approved run that names them may (a program on the search path only where its card says it
// puts one there).
TEST_F(RunTest, ARuleRunReadsWhatItNamesOutsideTheHomesAndWritesNoneOfIt) {
  const std::string u = unique_name();
  const auto place = outside_the_homes(u, "data.txt", false);
  if (!place) GTEST_SKIP() << "this account cannot make a file in /srv nor /run/screen";
  const MachinePlace& data = *place;
  std::string command = "cat " + quoted(data.path) + "; echo changed >> " + quoted(data.path);
  std::vector<fs::path> named = {data.path};
  // The system's folders, where this account may write them (as root): only an approved run does.
  const fs::path profile = fs::path("/etc/profile.d") / (u + ".sh");
  const fs::path program = fs::path("/usr/local/bin") / u;
  const bool system_writable = ::access("/etc/profile.d", W_OK) == 0 && ::access("/usr/local/bin", W_OK) == 0;
  if (system_writable) {
    command += "; echo planted > " + quoted(profile) + "; echo planted > " + quoted(program);
    named.insert(named.end(), {profile, program});
  }
  // An approved run puts a program on everyone's search path only where its card said it does.
  for (const auto& [approved, card_says] : {std::pair{false, false}, std::pair{true, false}, std::pair{true, true}}) {
    sandbox::RunOptions o;
    o.named = named;
    o.approved = approved;
    if (card_says) o.programs.push_back("/usr/local/bin");
    const sandbox::Output out = sandbox::run("seatbelt", command, workspace(), false, true, o);
    EXPECT_EQ(out.stdout_text, "MACHINE-DATA\n") << approved << "\n" << out.stderr_text;
    EXPECT_EQ(read_file(data.path), approved ? "MACHINE-DATA\nchanged\n" : "MACHINE-DATA\n") << approved;
    EXPECT_EQ(fs::exists(profile), approved && system_writable) << out.stderr_text;
    EXPECT_EQ(fs::exists(program), card_says && system_writable) << out.stderr_text;
    std::error_code ec;
    fs::remove(profile, ec);
    fs::remove(program, ec);
    std::ofstream(data.path) << "MACHINE-DATA\n";
  }
}

// The three ways a command runs: confined, outside the sandbox by a standing rule, and approved.
struct RunKind {
  const char* what;
  bool unconfined, approved;
};
constexpr RunKind kRunKinds[] = {{"confined", false, false}, {"a rule run", true, false}, {"approved", true, true}};

// The system's secrets in /etc (password hashes, who may become root) are no run's, named or not,
// even where the account may read them.
TEST_F(RunTest, NoRunReadsTheSystemsSecrets) {
  const std::string command = "cat /etc/shadow /etc/gshadow /etc/sudoers; ls /etc/sudoers.d; cat /etc/hostname "
                              ">/dev/null && echo settings";
  const std::vector<fs::path> named = {"/etc/shadow", "/etc/gshadow", "/etc/sudoers", "/etc/sudoers.d"};
  for (const RunKind& c : kRunKinds) {
    sandbox::RunOptions o;
    o.named = named;
    o.approved = c.approved;
    const sandbox::Output out = sandbox::run("seatbelt", command, workspace(), false, c.unconfined, o);
    // The settings are there; the secrets read as empty, if at all.
    EXPECT_EQ(out.stdout_text, "settings\n") << c.what << "\n" << out.stderr_text;
  }
}

// Where this machine lets the account make no network for its commands (its /dev/net/tun is root's
// alone), a command given the network still runs, without one: confined, approved or by a rule. One
// that fails for want of a network ends its standard error with why it had none; any other outcome
// is left as it is.
TEST_F(RunTest, ACommandGivenTheNetworkWhereNoneCanBeMadeRunsWithoutItAndAFailureSaysWhy) {
  const fs::path device = workspace() / "no-tun";
  const std::string line = "this command ran without the network: this computer lets the sandbox make none for this "
                           "account (" + device.native() + ": No such file or directory)\n";
  const std::string reach = "grep -c tap0 /proc/net/dev; python3 -c \"import socket\ntry:\n"
                            "  socket.create_connection(('192.0.2.1', 80), timeout=5)\n"
                            "except OSError as e: raise SystemExit(e.strerror)\"";
  for (const RunKind& c : kRunKinds) {
    sandbox::RunOptions o;
    o.approved = c.approved;
    o.tun = device;
    const sandbox::Output unreached = sandbox::run("seatbelt", reach, workspace(), true, c.unconfined, o);
    EXPECT_EQ(unreached.code, 1) << c.what << "\n" << unreached.stderr_text;
    EXPECT_EQ(unreached.stdout_text, "0\n") << c.what;
    EXPECT_EQ(unreached.stderr_text, "Network is unreachable\n" + line) << c.what;
    // Failing for another reason, or not at all, or without the network asked for: nothing is said.
    for (const auto& [command, net, code, err] : {std::tuple{"echo oops >&2; exit 3", true, 3, "oops\n"},
                                                  std::tuple{"echo ran", true, 0, ""},
                                                  std::tuple{reach.c_str(), false, 1, "Network is unreachable\n"}}) {
      const sandbox::Output out = sandbox::run("seatbelt", command, workspace(), net, c.unconfined, o);
      EXPECT_EQ(out.code, code) << c.what << " " << command;
      EXPECT_EQ(out.stderr_text, err) << c.what << " " << command;
    }
  }
}

// A rule run takes the view its rules judged it by just before, rather than making it again, where
// that view was made for its folder, named paths and search path; made for others, it is not taken.
TEST_F(RunTest, ARuleRunTakesTheViewItsRulesJudgedByWhereItWasMadeForThatRun) {
  // A rule run is given the home folders it names through the sandbox's own file system.
  if (!platform::can_serve()) GTEST_SKIP() << "this account cannot mount the sandbox's file system here";
  write_file(human() / "Documents" / "notes.txt", "notes\n");
  fs::create_directories(human() / "Music");
  // The desktop folder is there: a run that makes it first looks again.
  fs::create_directories(human() / "Desktop");
  const fs::path notes = human() / "Documents" / "notes.txt";
  const std::string command = "cat " + notes.native();
  sandbox::RunOptions o;
  o.by_rule = true;
  o.named = {notes};
  ASSERT_TRUE(sandbox::open_to_rules(workspace(), o.named, command, sandbox::search_path(), &o.judged));
  ASSERT_TRUE(o.judged.has_value());
  EXPECT_EQ(o.judged->folder, workspace());
  EXPECT_EQ(o.judged->named, o.named);
  // Marked, so that the run tells which view it ran with: one that shows ~/Music too.
  o.judged->view.writable.push_back(human() / "Music");
  const std::string marked = command + " && ls -d " + (human() / "Music").native();
  struct Case {
    const char* what;
    std::function<void(sandbox::RunOptions&)> change;
    bool taken;
  } cases[] = {
      {"made for this run", [](sandbox::RunOptions&) {}, true},
      {"made for other named paths", [&](sandbox::RunOptions& r) { r.named.push_back(human() / "Documents"); }, false},
      {"made in another folder", [&](sandbox::RunOptions& r) { r.judged->folder = human(); }, false},
      {"made for another search path", [](sandbox::RunOptions& r) { r.judged->search_path = "/nowhere"; }, false},
      // A rule run that names nothing there makes no desktop folder, so the view judged stays true.
      {"made before the desktop folder went", [&](sandbox::RunOptions&) { fs::remove(human() / "Desktop"); }, true},
  };
  for (const Case& c : cases) {
    sandbox::RunOptions run = o;
    c.change(run);
    const sandbox::Output out = sandbox::run("seatbelt", marked, workspace(), false, true, run);
    EXPECT_EQ(out.code == 0, c.taken) << c.what << "\n" << out.stderr_text;
    EXPECT_EQ(out.stdout_text.starts_with("notes\n"), true) << c.what << "\n" << out.stderr_text;
  }
  EXPECT_FALSE(fs::exists(human() / "Desktop"));
}
