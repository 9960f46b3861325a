#include "confine/sandbox.hpp"
#include "confine/bounds.hpp"
#include "confine/network.hpp"

#include "../../../core/tests/support/patience.hpp"
#include "../beside_folder.hpp"
#include "../as_nobody.hpp"
#include "../quiet_network.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace tolvet::platform;
using namespace std::chrono_literals;
using tolvet::testing::BesideFolder;
using tolvet::testing::seen_as_they_are;
using tolvet::testing::test_folders_place;
using tolvet::testing::kPatience;
using tolvet::testing::write_text;
using tolvet::testing::OpenFolder;

namespace {

std::string unique(std::string_view stem) {
  static std::mt19937_64 rng{std::random_device{}()};
  return std::string(stem) + "-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000);
}

// A number of seconds no other process sleeps for: its text marks the command's processes.
std::string sleep_marker() {
  static std::mt19937_64 rng{std::random_device{}()};
  return "1000." + std::to_string(::getpid()) + std::to_string(rng() % 1000000000);
}

// Whether a process whose command line holds `marker` is alive (zombies count as gone).
bool process_with(const std::string& marker) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    std::string line;
    bool zombie = false;
    while (std::getline(status, line))
      if (line.starts_with("State:")) zombie = line.find('Z') != std::string::npos;
    if (zombie) continue;
    // A process that ends while it is read fails the read: it is gone.
    std::string cmd;
    try {
      std::ifstream in(e.path() / "cmdline");
      cmd.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    if (cmd.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Killed processes leave the process table a moment after the kill; this waits for that.
bool gone_soon(const std::string& marker) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (!process_with(marker)) return true;
    std::this_thread::yield();
  }
  return false;
}

// This machine's first IPv4 address but the loopback's, or none.
std::string own_address() {
  std::string address;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return address;
  for (const ifaddrs* i = list; i && address.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    char text[INET_ADDRSTRLEN];
    if ((ntohl(a.s_addr) >> 24) != 127 && ::inet_ntop(AF_INET, &a, text, sizeof text)) address = text;
  }
  ::freeifaddrs(list);
  return address;
}

// Why the real network cannot be tried here: slirp4netns makes no network device for this account
// (this machine's /dev/net/tun may be root's alone).
std::string no_real_network() {
  const auto why = network_unavailable(kTun);
  return why ? "slirp4netns can make no network for this account here: " + *why : "";
}

// A run's clock that stands still until `mark` exists, then an hour on: a deadline passes once the
// command has made the mark, never before, however slow the machine.
SandboxClock still_until(fs::path mark) {
  return [mark = std::move(mark), start = std::chrono::steady_clock::now()] {
    std::error_code ec;
    return fs::exists(mark, ec) ? start + 1h : start;
  };
}

class SandboxRunner : public ::testing::Test {
 protected:
  BesideFolder ws{"ws"};
  SandboxRun confined(const std::string& command) {
    SandboxRun r;
    r.argv = {"/bin/sh", "-c", command};
    r.folder = ws.path;
    r.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}, {"HOME", ws.path.native()}};
    r.writable = {ws.path};
    r.deadline = kPatience;
    return r;
  }
};

}  // namespace

TEST_F(SandboxRunner, SeparatesStreamsAndExitCodes) {
  struct Case {
    Confinement c;
    std::string command;
    std::string out, err;
    int code;
  } cases[] = {
      {Confinement::full, "printf out; printf err >&2; exit 3", "out", "err", 3},
      {Confinement::network, "printf out; exit 0", "out", "", 0},
      {Confinement::none, "printf err >&2; exit 7", "", "err", 7},
      {Confinement::none, "kill -9 $$", "", "", -1},
      {Confinement::full, "pwd", ws.path.native() + "\n", "", 0},
      // The command is its shell's own: its name, no arguments, its lines counted from its first,
      // and one that does not parse runs nothing.
      {Confinement::full, "echo $0 $#", "/bin/sh 0\n", "", 0},
      {Confinement::network, "echo one\nno-such-program-here", "one\n",
       "/bin/sh: 2: no-such-program-here: not found\n", 127},
      {Confinement::full, "echo ran; if", "",
       "/bin/sh: 1: Syntax error: end of file unexpected (expecting \"then\")\n", 2},
  };
  for (const auto& c : cases) {
    auto r = confined(c.command);
    r.confinement = c.c;
    auto res = run_sandboxed(r);
    EXPECT_EQ(res.out, c.out) << c.command;
    EXPECT_EQ(res.err, c.err) << c.command;
    EXPECT_EQ(res.code, c.code) << c.command;
    EXPECT_FALSE(res.timed_out);
  }
}

TEST_F(SandboxRunner, MissingFolderFailsWithTheSystemsError) {
  for (auto c : {Confinement::none, Confinement::full}) {
    auto r = confined("true");
    r.folder = ws.path / "no" / "such";
    r.confinement = c;
    try {
      run_sandboxed(r);
      ADD_FAILURE() << "ran in a missing folder";
    } catch (const SandboxError& e) {
      EXPECT_EQ(e.os_error(), ENOENT);
      EXPECT_STREQ(e.what(), "No such file or directory");
    }
  }
}

TEST_F(SandboxRunner, ABubblewrapThatCannotStartNeverRunsTheCommandUnconfined) {
  auto r = confined("touch " + (ws.path / "ran").native());
  r.writable.push_back(ws.path / "missing-source");  // bubblewrap refuses a bind without its source
  try {
    run_sandboxed(r);
    ADD_FAILURE() << "ran without its confinement";
  } catch (const SandboxError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("the sandbox could not start: ")) << e.what();
  }
  EXPECT_FALSE(fs::exists(ws.path / "ran"));
}

// ---- The escape list: each attempt must be refused. ----

TEST_F(SandboxRunner, WritesOutsideTheWorkspaceAreRefused) {
  BesideFolder outside{"outside"};
  auto res = run_sandboxed(confined("echo x > " + (outside.path / "f").native() + "; echo y > /etc/tolvet-escape"));
  EXPECT_NE(res.code, 0);
  EXPECT_NE(res.err.find("Read-only file system"), std::string::npos) << res.err;
  EXPECT_FALSE(fs::exists(outside.path / "f"));
  EXPECT_FALSE(fs::exists("/etc/tolvet-escape"));
  // The workspace itself stays writable.
  auto ok = run_sandboxed(confined("echo x > inside && cat inside"));
  EXPECT_EQ(ok.out, "x\n");
  EXPECT_TRUE(fs::exists(ws.path / "inside"));
}

TEST_F(SandboxRunner, HomeAndDataHomeAreHiddenButTheWorkspaceInsideThemIsNot) {
  BesideFolder home{"home"};
  write_text(home.path / ".ssh" / "id_ed25519", "PRIVATE-KEY");
  fs::path data = home.path / ".local" / "share" / "Tolvet";
  write_text(data / "tolvet.sqlite", "DATABASE");
  fs::path agent_ws = data / "workspaces" / "1-ann";
  fs::create_directories(agent_ws / ".tmp");
  auto r = confined("cat " + (home.path / ".ssh" / "id_ed25519").native() + " " + (data / "tolvet.sqlite").native() +
                    "; ls -a " + home.path.native() + "; echo w > here");
  r.folder = agent_ws;
  r.writable = {agent_ws};
  r.hidden = {home.path, data};
  auto res = run_sandboxed(r);
  EXPECT_EQ(res.out.find("PRIVATE-KEY"), std::string::npos);
  EXPECT_EQ(res.out.find("DATABASE"), std::string::npos);
  EXPECT_EQ(res.out.find(".ssh"), std::string::npos) << res.out;
  EXPECT_NE(res.err.find("No such file or directory"), std::string::npos) << res.err;
  EXPECT_TRUE(fs::exists(agent_ws / "here"));
}

TEST_F(SandboxRunner, ADataHomeInsideTheWritableFolderStaysHidden) {
  BesideFolder project{"project"};
  fs::path data = project.path / "data";
  write_text(data / "tolvet.sqlite", "DATABASE");
  auto r = confined("cat data/tolvet.sqlite; echo x > data/new");
  r.folder = project.path;
  r.writable = {project.path};
  r.hidden = {data};
  auto res = run_sandboxed(r);
  EXPECT_EQ(res.out.find("DATABASE"), std::string::npos);
  EXPECT_FALSE(fs::exists(data / "new"));
}

// A folder given to a run writable shows what lies in it but for its hidden paths, which are out of
// reach and read-only.
TEST_F(SandboxRunner, AGivenFoldersHiddenPathsAreOutOfReachAndReadOnly) {
  BesideFolder home{"home"};
  write_text(home.path / ".ssh" / "id_ed25519", "PRIVATE-KEY");
  write_text(home.path / "notes.txt", "NOTES");
  fs::path data = home.path / "data";
  write_text(data / "tolvet.sqlite", "DATABASE");
  fs::path agent_ws = data / "workspaces" / "1-ann";
  fs::create_directories(agent_ws);
  auto r = confined("cat " + (home.path / ".ssh" / "id_ed25519").native() + " " + (data / "tolvet.sqlite").native() +
                    " " + (home.path / "notes.txt").native() + "; ls -a " + (home.path / ".ssh").native() +
                    "; echo w > here; echo o > " + (home.path / "out.txt").native() + "; echo k > " +
                    (home.path / ".ssh" / "planted").native());
  r.confinement = Confinement::network;
  r.folder = agent_ws;
  r.writable = {agent_ws, home.path};
  r.hidden = {home.path / ".ssh", data};
  auto res = run_sandboxed(r);
  EXPECT_EQ(res.out.find("PRIVATE-KEY"), std::string::npos) << res.out;
  EXPECT_EQ(res.out.find("DATABASE"), std::string::npos) << res.out;
  EXPECT_EQ(res.out.find("id_ed25519"), std::string::npos) << res.out;
  // Everything else is as it is, the workspace inside the hidden data home included.
  EXPECT_NE(res.out.find("NOTES"), std::string::npos) << res.out << res.err;
  EXPECT_TRUE(fs::exists(agent_ws / "here"));
  EXPECT_TRUE(fs::exists(home.path / "out.txt"));
  // A write into a hidden folder fails instead of vanishing with the run.
  EXPECT_NE(res.err.find("Read-only file system"), std::string::npos) << res.err;
  EXPECT_FALSE(fs::exists(home.path / ".ssh" / "planted"));
  auto args = bwrap_arguments(r, -1, -1);
  auto at = [&](std::string_view a) { return std::find(args.begin(), args.end(), a) - args.begin(); };
  EXPECT_LT(at("--dev"), at("--tmpfs"));
  EXPECT_LT(at(home.path.native()), at((home.path / ".ssh").native()));
  EXPECT_LT(at("--tmpfs"), at("--bind"));
  EXPECT_LT(at("--bind"), at("--remount-ro"));
}

TEST_F(SandboxRunner, TheBridgeOnLoopbackIsUnreachableWithAndWithoutNetwork) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));
  std::string probe =
      "python3 -c \"import socket,sys\n"
      "for h in ('127.0.0.1', '10.0.2.2', 'localhost'):\n"
      "  try:\n"
      "    socket.create_connection((h, " + port + "), timeout=3); print('reached', h)\n"
      "  except OSError as e: print('refused', h, e)\"";
  for (auto c : {Confinement::full, Confinement::network}) {
    for (bool net : {false, true}) {
      auto r = confined(probe);
      r.confinement = c;
      r.network = net;
      auto res = run_sandboxed(r);
      EXPECT_EQ(res.code, 0) << res.err;
      EXPECT_EQ(res.out.find("reached"), std::string::npos) << res.out;
      EXPECT_NE(res.out.find("refused 10.0.2.2"), std::string::npos) << res.out;
    }
  }
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
}

TEST_F(SandboxRunner, NetworkIsAttachedOnlyWhenAsked) {
  for (bool net : {false, true}) {
    if (const std::string why = no_real_network(); net && !why.empty()) GTEST_SKIP() << why;
    auto r = confined("cat /proc/net/dev");
    r.network = net;
    auto res = run_sandboxed(r);
    EXPECT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(res.out.find("tap0") != std::string::npos, net) << res.out;
  }
}

TEST_F(SandboxRunner, TheSessionBusIsOutOfReach) {
  // An abstract socket (how a session bus is often named) belongs to the network namespace; a
  // socket under /run/user/<uid> is behind a private folder.
  int abstract = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  std::string name = unique("tolvet-bus");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(abstract, reinterpret_cast<sockaddr*>(&a),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  ASSERT_EQ(::listen(abstract, 4), 0);
  fs::path run_user = fs::path("/run/user") / std::to_string(::getuid());
  fs::path bus_path = run_user / unique("bus");
  int path_sock = -1;
  if (fs::is_directory(run_user)) {
    path_sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un p{};
    p.sun_family = AF_UNIX;
    std::strncpy(p.sun_path, bus_path.c_str(), sizeof p.sun_path - 1);
    ASSERT_EQ(::bind(path_sock, reinterpret_cast<sockaddr*>(&p), sizeof p), 0);
    ASSERT_EQ(::listen(path_sock, 4), 0);
  }
  auto r = confined(
      "python3 -c \"import socket\n"
      "for addr in ('\\0" + name + "', '" + bus_path.native() + "'):\n"
      "  s = socket.socket(socket.AF_UNIX)\n"
      "  try:\n"
      "    s.connect(addr); print('reached')\n"
      "  except OSError as e: print('refused', e)\"");
  auto res = run_sandboxed(r);
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(res.out.find("reached"), std::string::npos) << res.out;
  EXPECT_LT(::accept(abstract, nullptr, nullptr), 0);
  ::close(abstract);
  if (path_sock >= 0) {
    EXPECT_LT(::accept(path_sock, nullptr, nullptr), 0);
    ::close(path_sock);
    fs::remove(bus_path);
  }
}

TEST_F(SandboxRunner, TheEnvironmentIsExactlyTheOneGiven) {
  ::setenv("TOLVET_TEST_API_KEY", "sk-ant-should-never-leak", 1);
  for (auto c : {Confinement::full, Confinement::network, Confinement::none}) {
    auto r = confined("env; cat /proc/" + std::to_string(::getpid()) + "/environ");
    r.confinement = c;
    auto res = run_sandboxed(r);
    EXPECT_EQ(res.out.find("sk-ant-should-never-leak"), std::string::npos);
    EXPECT_NE(res.out.find("HOME=" + ws.path.native()), std::string::npos) << res.out;
  }
  ::unsetenv("TOLVET_TEST_API_KEY");
}

namespace {
std::atomic<int> signals_seen{0};
}

TEST_F(SandboxRunner, TheEngineCannotBeSignalled) {
  struct sigaction sa {};
  sa.sa_handler = [](int) { ++signals_seen; };
  struct sigaction old {};
  ::sigaction(SIGUSR1, &sa, &old);
  std::string pid = std::to_string(::getpid());
  for (auto c : {Confinement::full, Confinement::network}) {
    auto r = confined("kill -USR1 " + pid + " && echo sent");
    r.confinement = c;
    auto res = run_sandboxed(r);
    EXPECT_NE(res.code, 0);
    EXPECT_EQ(res.out, "");
  }
  EXPECT_EQ(signals_seen.load(), 0);
  ::sigaction(SIGUSR1, &old, nullptr);
}

// The deadline passes once every process of the command is running; the run ends then, without
// waiting for the processes that still hold its output (they sleep longer than CTest lets a test run).
TEST_F(SandboxRunner, NothingOutlivesTheDeadline) {
  for (auto c : {Confinement::full, Confinement::network, Confinement::none}) {
    std::string marker = sleep_marker();
    fs::remove(ws.path / "started");
    auto r = confined("sleep " + marker + " & (sleep " + marker + " &) ; touch started; sleep " + marker);
    r.confinement = c;
    r.deadline = 300ms;
    r.clock = still_until(ws.path / "started");
    auto res = run_sandboxed(r);
    EXPECT_TRUE(res.timed_out);
    EXPECT_EQ(res.code, -1);
    EXPECT_TRUE(gone_soon(marker)) << "a process of the command outlived its deadline";
  }
}

TEST_F(SandboxRunner, BackgroundChildrenGoWhenTheCommandEnds) {
  for (auto c : {Confinement::full, Confinement::none}) {
    std::string marker = sleep_marker();
    auto r = confined("(sleep " + marker + " &) ; echo done");
    r.confinement = c;
    auto res = run_sandboxed(r);
    EXPECT_EQ(res.out, "done\n");
    EXPECT_EQ(res.code, 0);
    EXPECT_FALSE(res.timed_out);
    EXPECT_TRUE(gone_soon(marker));
  }
}

TEST_F(SandboxRunner, EndlessOutputIsBoundedAndEndsAtTheDeadline) {
  for (auto c : {Confinement::full, Confinement::none}) {
    // The deadline passes once the command has written far more than the bound and than a pipe
    // holds: by then the run has read past the bound.
    fs::remove(ws.path / "filled");
    auto r = confined("yes | head -c 4000000; touch filled; yes; yes >&2");
    r.confinement = c;
    r.deadline = 1000ms;
    r.clock = still_until(ws.path / "filled");
    r.max_output = 64 * 1024;
    auto res = run_sandboxed(r);
    EXPECT_TRUE(res.timed_out);
    EXPECT_EQ(res.out.size(), 64u * 1024u);
    EXPECT_GT(res.out_dropped, 0u);
    EXPECT_EQ(res.out.substr(0, 4), "y\ny\n");
  }
}

TEST_F(SandboxRunner, AStopEndsTheRunAndItsChildren) {
  std::stop_source stop;
  std::string marker = sleep_marker();
  auto r = confined("touch started; sleep " + marker);
  r.stop = stop.get_token();
  SandboxResult res;
  std::thread runner([&] { res = run_sandboxed(r); });
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!fs::exists(ws.path / "started") && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  stop.request_stop();
  runner.join();
  EXPECT_TRUE(res.stopped);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.code, -1);
  EXPECT_TRUE(gone_soon(marker));
}

// Runs `r` as an unprivileged user (nobody) in a child process of its own, as the program runs for
// a person: the exit status of the command, then its standard output; the whole result in `full`.
std::pair<int, std::string> run_as_nobody(const SandboxRun& r, SandboxResult* full = nullptr) {
  const std::string got = tolvet::testing::as_nobody([&] {
    const SandboxResult res = run_sandboxed(r);
    return std::to_string(res.code) + " " + std::to_string(res.memory_whole) + " " + std::to_string(res.memory_met) +
           "\n" + res.out;
  });
  const auto nl = got.find('\n');
  if (got.starts_with("failed: ") || nl == std::string::npos) {
    ADD_FAILURE() << "the run as nobody failed: " << got;
    return {-2, ""};
  }
  std::istringstream head(got.substr(0, nl));
  int code = -2, whole = 0, met = 0;
  head >> code >> whole >> met;
  if (full) {
    full->code = code;
    full->out = got.substr(nl + 1);
    full->memory_whole = whole != 0;
    full->memory_met = met != 0;
  }
  return {code, got.substr(nl + 1)};
}

// Runs `r` in `folder`, its only writable one, as its home.
void work_in(SandboxRun& r, const fs::path& folder) {
  r.folder = folder;
  r.writable = {folder};
  r.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}, {"HOME", folder.native()}};
}

// A loop that starts 300 sleeping processes, one more than the last, printing the count of each:
// the bound stops it early; nothing it started outlives the run; the rest of the computer can still
// start processes. As this user (root in CI: its run is held by a pids group) and, when this user is
// root, as an unprivileged one (held by the process limit in its own user namespace).
TEST_F(SandboxRunner, AForkLoopStopsAtTheProcessBoundAndLeavesNothingRunning) {
  fs::permissions(ws.path, fs::perms::all);
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    for (const Confinement c : {Confinement::full, Confinement::network}) {
      if (nobody && c == Confinement::network) continue;  // the same bound as `full`
      const std::string marker = sleep_marker();
      auto r = confined("i=0; while [ $i -lt 300 ]; do sleep " + marker + " & i=$((i+1)); echo $i; done");
      r.confinement = c;
      int code = 0;
      std::string out;
      if (nobody) {
        OpenFolder open;
        if (!open.reachable())
          GTEST_SKIP() << "no folder an unprivileged user can enter for the run as nobody: " << open.path;
        work_in(r, open.path);
        std::tie(code, out) = run_as_nobody(r);
      } else {
        const SandboxResult res = run_sandboxed(r);
        code = res.code;
        out = res.out;
      }
      std::string last;
      for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        last = out.substr(at, nl - at);
      const int started = last.empty() ? 0 : std::stoi(last);
      EXPECT_NE(code, 0) << nobody;
      EXPECT_LT(started, 256) << nobody;
      EXPECT_GT(started, 200) << nobody;
      EXPECT_TRUE(gone_soon(marker)) << nobody;
    }
  }
  auto after = confined("echo fine");
  after.confinement = Confinement::none;
  EXPECT_EQ(run_sandboxed(after).out, "fine\n");
}

// An allocation past the memory bound fails at once; below it, it is given.
TEST_F(SandboxRunner, MemoryPastTheBoundIsRefused) {
  for (const Confinement c : {Confinement::full, Confinement::network}) {
    for (const auto& [size, given] : {std::pair{"3G", false}, std::pair{"1G", true}}) {
      // dd asks for its whole buffer at once and reads one byte into it.
      auto r = confined(std::string("dd if=/dev/zero of=/dev/null bs=") + size + " count=1 iflag=count_bytes");
      r.confinement = c;
      const SandboxResult res = run_sandboxed(r);
      EXPECT_EQ(res.code, given ? 0 : 1) << size << " " << res.err;
      EXPECT_EQ(res.err.find("memory exhausted") != std::string::npos, !given) << size << " " << res.err;
    }
  }
}

TEST_F(SandboxRunner, ArgumentsDropCapabilitiesAndKeepBindsAfterTheirHiding) {
  auto r = confined("true");
  r.hidden = {"/nonexistent-home"};
  auto args = bwrap_arguments(r, -1, -1);
  auto at = [&](std::string_view a) { return std::find(args.begin(), args.end(), a) - args.begin(); };
  EXPECT_LT(at("--ro-bind"), at("--bind"));
  EXPECT_LT(at("--tmpfs"), at("--bind"));
  for (std::string_view flag : {"--unshare-net", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--new-session",
                                "--die-with-parent", "--clearenv"})
    EXPECT_LT(at(flag), static_cast<long>(args.size())) << flag;
  EXPECT_EQ(at("--info-fd"), static_cast<long>(args.size()));
  EXPECT_EQ(at("/nonexistent-home"), static_cast<long>(args.size()));  // nothing to hide there
  if (::geteuid() == 0) {
    EXPECT_LT(at("--cap-drop"), static_cast<long>(args.size()));
  }
  // Its own user namespace keeps the process count the command's own; root keeps its namespace.
  EXPECT_EQ(at("--unshare-user") < static_cast<long>(args.size()), ::geteuid() != 0);
}

namespace {

// A listening socket at `path`, as a key agent keeps one; closed and removed at the end.
struct Listener {
  int fd = -1;
  fs::path path;
  explicit Listener(fs::path p) : path(std::move(p)) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) ADD_FAILURE() << path;
    fs::permissions(path, fs::perms::all);
  }
  bool reached() const { return ::accept(fd, nullptr, nullptr) >= 0; }
  ~Listener() {
    ::close(fd);
    std::error_code ec;
    fs::remove(path, ec);
  }
};

std::string connect_to(const fs::path& socket) {
  return "python3 -c \"import socket\ns = socket.socket(socket.AF_UNIX)\ntry:\n  s.connect('" + socket.native() +
         "'); print('reached')\nexcept OSError as e: print('refused', e)\"";
}

// Whether this user can give a run a memory control group of its own: root, with a memory hierarchy.
bool root_with_memory_groups() {
  if (::geteuid() != 0) return false;
  std::ifstream unified("/sys/fs/cgroup/cgroup.subtree_control");
  std::string word;
  while (unified >> word)
    if (word == "memory") return true;
  return fs::exists("/sys/fs/cgroup/memory/cgroup.procs");
}

}  // namespace

// A home folder as a command with the file system as it is finds it: a hidden file, folder or socket
// cannot be read, listed, written or reached; a start file is read but never changed, moved or made;
// nothing new is made in the sealed home folder, while its folders stay writable. As this user and,
// when this user is root, as an unprivileged one.
TEST_F(SandboxRunner, TheHomeFoldersSecretsAreHiddenItsStartFilesFixedAndNothingNewIsMadeThere) {
  // In the system's temporary folder, which the run sees only as given (sealed): the run as nobody
  // enters it wherever the build lies.
  OpenFolder home;
  ASSERT_FALSE(home.path.empty()) << "no temporary folder";
  write_text(home.path / ".netrc", "machine x login me password SECRET-NETRC\n");
  write_text(home.path / ".ssh" / "id_ed25519", "SECRET-KEY");
  write_text(home.path / ".bashrc", "START-BASHRC\n");
  write_text(home.path / "dotfiles" / "zshrc", "START-ZSHRC\n");
  fs::create_symlink(home.path / "dotfiles" / "zshrc", home.path / ".zshrc");
  fs::create_directories(home.path / "Documents");
  Listener agent(home.path / "agent.sock");
  for (const auto& e : fs::recursive_directory_iterator(home.path))
    if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::all);
  fs::permissions(home.path, fs::perms::all);

  struct Case {
    std::string command;
    bool succeeds;
    std::string shows;  // a text the output holds, or none
  } cases[] = {
      {"cat .netrc", false, ""},
      {"echo x >> .netrc", false, ""},
      {"ls -A .ssh | wc -l", true, "0\n"},
      {"echo x > .ssh/authorized_keys", false, ""},
      {connect_to(agent.path), true, "refused"},
      {"cat .bashrc .zshrc", true, "START-BASHRC\nSTART-ZSHRC\n"},
      {"echo x >> .bashrc", false, ""},
      {"echo x >> dotfiles/zshrc", false, ""},
      {"ln -sf /tmp/elsewhere .zshrc", false, ""},
      {"mv .bashrc .bashrc.old", false, ""},
      {"echo x > .bash_profile", false, ""},
      {"mkdir .config", false, ""},
      {"echo kept > Documents/new-$(id -u).txt && cat Documents/new-$(id -u).txt", true, "kept\n"},
  };
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    if (nobody && !home.reachable())
      GTEST_SKIP() << "the run as nobody cannot enter the temporary folder " << home.path;
    for (const Case& c : cases) {
      auto r = confined(c.command);
      r.confinement = Confinement::network;
      r.folder = home.path;
      r.writable.clear();
      r.hidden = {home.path / ".netrc", home.path / ".ssh", agent.path};
      r.read_only = {home.path / ".bashrc", home.path / ".zshrc", home.path / ".bash_profile"};
      r.sealed = {home.path};
      int code = 0;
      std::string out;
      if (nobody) {
        std::tie(code, out) = run_as_nobody(r);
      } else {
        const SandboxResult res = run_sandboxed(r);
        code = res.code;
        out = res.out;
      }
      EXPECT_EQ(code == 0, c.succeeds) << nobody << " " << c.command << "\n" << out;
      EXPECT_EQ(out.find("SECRET"), std::string::npos) << nobody << " " << c.command << "\n" << out;
      if (!c.shows.empty()) {
        EXPECT_NE(out.find(c.shows), std::string::npos) << nobody << " " << c.command << "\n" << out;
      }
    }
  }
  EXPECT_FALSE(agent.reached());
  std::ifstream netrc(home.path / ".netrc");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(netrc), {}), "machine x login me password SECRET-NETRC\n");
  std::ifstream bashrc(home.path / ".bashrc");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(bashrc), {}), "START-BASHRC\n");
  EXPECT_TRUE(fs::is_symlink(home.path / ".zshrc"));
  EXPECT_FALSE(fs::exists(home.path / ".bash_profile"));
  EXPECT_FALSE(fs::exists(home.path / ".config"));
  EXPECT_FALSE(fs::exists(home.path / ".ssh" / "authorized_keys"));
}

// Paths are taken at their real places before anything is mounted: a hidden folder that is a link
// is hidden where it points (and so behind the link), a path named twice or inside a hidden folder
// is mounted once, a missing one not at all, and parents go first.
TEST_F(SandboxRunner, MountsAreResolvedDedupedAndOrderedBeforeTheyAreMade) {
  // Counted among the run's mounts only where the run's private /tmp does not hold it already.
  if (!seen_as_they_are()) GTEST_SKIP() << "this account can make no folder outside the temporary folders";
  BesideFolder home{"home", test_folders_place()};
  write_text(home.path / "dotfiles" / "ssh" / "id_ed25519", "SECRET-KEY");
  fs::create_symlink(home.path / "dotfiles" / "ssh", home.path / ".ssh");
  write_text(home.path / ".gnupg" / "private-keys-v1.d" / "k", "SECRET-GPG");
  fs::path data = home.path / "data";
  fs::path agent_ws = data / "workspaces" / "1-ann";
  fs::create_directories(agent_ws);
  fs::create_symlink(data, home.path / "data-link");
  auto r = confined("cat ~/.ssh/id_ed25519 ~/.gnupg/private-keys-v1.d/k; ls ~/.ssh; echo ok > here && cat here");
  r.confinement = Confinement::network;
  r.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.path.native()}};
  // The workspace named through the link to the data home, as a data home reached by a link names it.
  r.folder = home.path / "data-link" / "workspaces" / "1-ann";
  r.writable = {r.folder};
  r.hidden = {home.path / ".gnupg" / "private-keys-v1.d", home.path / ".ssh",  home.path / "dotfiles" / "ssh",
              home.path / ".gnupg",  home.path / "missing",       home.path / "data-link", data};
  const auto args = bwrap_arguments(r, -1, -1);
  auto count = [&](const fs::path& p) { return std::count(args.begin(), args.end(), p.native()); };
  auto at = [&](const fs::path& p) { return std::find(args.begin(), args.end(), p.native()) - args.begin(); };
  EXPECT_EQ(count(home.path / ".ssh"), 0);
  // Each an empty folder of the root, where the root holds nothing of the machine's: --dir alone.
  EXPECT_EQ(count(home.path / "dotfiles" / "ssh"), 1);
  EXPECT_EQ(count(home.path / ".gnupg"), 1);
  // Hidden inside a hidden folder, which shows none of it: nothing is made there for it.
  EXPECT_EQ(count(home.path / ".gnupg" / "private-keys-v1.d"), 0);
  EXPECT_EQ(count(home.path / "missing"), 0);
  EXPECT_EQ(count(home.path / "data-link"), 0);
  EXPECT_EQ(count(data), 1);
  EXPECT_EQ(count(agent_ws), 3);  // --bind source and place, --chdir
  EXPECT_LT(at(data), at(agent_ws));
  const auto res = run_sandboxed(r);
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(res.out.find("SECRET"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("ok\n"), std::string::npos) << res.out << res.err;
  EXPECT_TRUE(fs::exists(agent_ws / "here"));
  EXPECT_TRUE(fs::exists(home.path / "dotfiles" / "ssh" / "id_ed25519"));
  // Empty and read-only all the same: what is written there fails at once.
  const fs::path gnupg = home.path / ".gnupg";
  r.argv = confined("ls -A " + gnupg.native() + "; echo planted > " + (gnupg / "planted").native() + "; mkdir " +
                    (data / "made").native()).argv;
  const auto written = run_sandboxed(r);
  EXPECT_EQ(written.out, "") << written.out;
  EXPECT_NE(written.err.find("Read-only file system"), std::string::npos) << written.err;
  EXPECT_FALSE(fs::exists(gnupg / "planted"));
  EXPECT_FALSE(fs::exists(data / "made"));
}

// The control groups of this program's runs in the hierarchies a run group goes into.
std::vector<fs::path> own_run_groups() {
  const std::string prefix = "tolvet-sandbox-" + std::to_string(::getpid()) + "-";
  std::vector<fs::path> out;
  for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/pids", "/sys/fs/cgroup/memory"}) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().native().starts_with(prefix)) out.push_back(it->path());
  }
  return out;
}

// Each run's control groups go with it once its processes are gone (the kernel may let the last
// ones go a moment after the run's first process is reaped); a group of processes that outlast that
// is removed by a later run, and none is left once they are gone.
TEST_F(SandboxRunner, TheControlGroupsOfFinishedRunsAreRemoved) {
  if (!RunGroup::make(kMaxProcesses, kMaxMemory)) GTEST_SKIP() << "this user cannot make a control group here";
  for (int i = 0; i < 3; ++i) {
    auto r = confined("sleep 1000 & sleep 1000 & echo started");
    const SandboxResult res = run_sandboxed(r);
    EXPECT_EQ(res.out, "started\n") << res.err;
    const std::vector<fs::path> left = own_run_groups();
    EXPECT_LE(left.size(), 2u) << i << ": " << left.front();  // at most the last run's, one in each hierarchy
  }
  // Whatever a busy machine kept a moment longer is gone by the time a later group is made.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!own_run_groups().empty() && std::chrono::steady_clock::now() < until) RunGroup::make(kMaxProcesses, kMaxMemory);
  const std::vector<fs::path> left = own_run_groups();
  EXPECT_TRUE(left.empty()) << left.front();
}

// A command keeps no capability, as root too, and cannot touch the control groups that bound it.
TEST_F(SandboxRunner, NoCapabilitiesAndTheControlGroupsAreOutOfReach) {
  BesideFolder spare{"spare"};
  for (const Confinement c : {Confinement::full, Confinement::network}) {
    auto r = confined(
        "grep CapEff /proc/self/status; "
        "for f in /sys/fs/cgroup/cgroup.procs /sys/fs/cgroup/pids/cgroup.procs /sys/fs/cgroup/memory/cgroup.procs; do "
        "  [ -e $f ] && { echo $$ > $f && echo moved $f; }; done; "
        "umount " + spare.path.native() + " 2>/dev/null && echo unmounted; true");
    r.confinement = c;
    r.hidden = {spare.path};
    const SandboxResult res = run_sandboxed(r);
    EXPECT_EQ(res.code, 0) << res.err;
    EXPECT_NE(res.out.find("CapEff:\t0000000000000000"), std::string::npos) << res.out;
    EXPECT_EQ(res.out.find("moved"), std::string::npos) << res.out;
    EXPECT_EQ(res.out.find("unmounted"), std::string::npos) << res.out;
  }
}

// The memory bound holds the whole command where a control group can hold it (as root here), else
// each process; the private /dev/shm holds no more than the bound either way. Past it the command
// ends, and nothing it started is left running.
TEST_F(SandboxRunner, MemoryIsBoundForTheWholeCommandAndNothingIsLeftRunning) {
  // The workspace in a folder the run as nobody enters wherever the build lies.
  OpenFolder open;
  ASSERT_FALSE(open.path.empty()) << "no temporary folder";
  const std::uint64_t bound = 64ull << 20;
  write_text(open.path / "three.py",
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
        "print('held', got, flush=True)\n"
        "os.close(hold_w)\n"
        "ended = [os.waitstatus_to_exitcode(os.waitpid(k, 0)[1]) for k in kids]\n"
        "sys.exit(0 if got == 3 and ended == [0, 0, 0] else 1)\n");
  write_text(open.path / "shared.py",
        "import mmap\n"
        "m = mmap.mmap(-1, 200 << 20)\n"
        "for i in range(200): m.write(b'x' * (1 << 20))\n"
        "print('touched')\n");
  fs::permissions(open.path / "three.py", fs::perms::all);
  fs::permissions(open.path / "shared.py", fs::perms::all);
  struct Case {
    std::string command;
    bool refused_whole, refused_each;
  } cases[] = {
      // Three processes of 40 MiB each: only a bound on the whole command holds them.
      {"python3 three.py", true, false},
      {"head -c 200000000 /dev/zero > /dev/shm/x", true, true},
      // Shared memory counts against no process's own data bound.
      {"python3 shared.py", true, false},
      {"python3 -c \"b = b'x' * (200 << 20); print('allocated')\"", true, true},
  };
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    if (nobody && !open.reachable())
      GTEST_SKIP() << "the run as nobody cannot enter the temporary folder " << open.path;
    for (const Case& c : cases) {
      const std::string marker = sleep_marker();
      auto r = confined("(sleep " + marker + " &); " + c.command);
      work_in(r, open.path);
      r.memory = bound;
      SandboxResult res;
      if (nobody) {
        run_as_nobody(r, &res);
      } else {
        res = run_sandboxed(r);
      }
      if (!nobody && root_with_memory_groups()) {
        EXPECT_TRUE(res.memory_whole) << c.command;
      }
      const bool refused = res.memory_whole ? c.refused_whole : c.refused_each;
      EXPECT_EQ(res.code != 0, refused) << nobody << " " << c.command << "\n" << res.out << res.err;
      // The control group tells when its bound ended a process; a refused allocation ends nothing.
      if (res.memory_whole && c.command.find(".py") != std::string::npos) {
        EXPECT_TRUE(res.memory_met) << nobody << " " << c.command;
      }
      if (!res.memory_whole) {
        EXPECT_FALSE(res.memory_met);
      }
      EXPECT_TRUE(gone_soon(marker)) << nobody << " " << c.command;
    }
  }
  // The rest of the computer goes on.
  auto after = confined("echo fine");
  EXPECT_EQ(run_sandboxed(after).out, "fine\n");
}

// A hidden folder shows back read-only what `shown` names and, in place of a folder of it, the
// staging folder given, writable; the temporary folders are the run's own.
TEST_F(SandboxRunner, AHiddenFolderShowsBackItsShownAndStagedFoldersAndTheTemporaryFoldersAreTheRunsOwn) {
  BesideFolder home{"home"};
  BesideFolder stage{"stage"};
  write_text(home.path / "secret.txt", "SECRET");
  write_text(home.path / "bin" / "tool", "TOOL\n");
  write_text(home.path / "conf" / "settings", "REAL\n");
  write_text(stage.path / "settings", "COPY\n");
  OpenFolder host_tmp;
  ASSERT_FALSE(host_tmp.path.empty());
  write_text(host_tmp.path / "note", "HOST-TMP");
  const std::string h = home.path.native();
  auto r = confined("cat " + h + "/secret.txt; cat " + h + "/bin/tool; echo x >> " + h + "/bin/tool; cat " + h +
                    "/conf/settings && echo saved > " + h + "/conf/settings.lock && mv " + h + "/conf/settings.lock " +
                    h + "/conf/settings; cat " + host_tmp.path.native() + "/note; echo t > /tmp/mine && cat /tmp/mine");
  r.confinement = Confinement::network;
  r.hidden = {home.path};
  r.shown = {home.path / "bin"};
  r.staged = {{stage.path, home.path / "conf"}};
  const auto res = run_sandboxed(r);
  EXPECT_EQ(res.out, "TOOL\nCOPY\nt\n") << res.err;
  EXPECT_NE(res.err.find("Read-only file system"), std::string::npos) << res.err;
  EXPECT_EQ(res.out.find("SECRET"), std::string::npos);
  EXPECT_EQ(res.out.find("HOST-TMP"), std::string::npos);
  // The rename landed in the staging folder, the real folder is as it was.
  std::ifstream staged(stage.path / "settings"), kept(home.path / "conf" / "settings"), tool(home.path / "bin" / "tool");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(staged), {}), "saved\n");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "REAL\n");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(tool), {}), "TOOL\n");
  EXPECT_FALSE(fs::exists("/tmp/mine"));
}

// ---- What a run's root holds: the system's trees, its own folders, nothing else. ----

namespace {

// A place outside the homes made for one test, with the folders it made removed at the end (only
// those it made: /run/screen may be the machine's own).
struct Place {
  fs::path path;
  fs::path made;  // the top folder this made, removed at the end
  bool ok = false;
  explicit Place(const fs::path& p) : path(p) {
    fs::path top = p.parent_path();
    std::error_code ec;
    for (fs::path at = top; !at.empty() && at != at.root_path() && !fs::exists(at, ec); at = at.parent_path()) made = at;
    ok = (fs::create_directories(top, ec) || fs::is_directory(top, ec)) && ::access(top.c_str(), W_OK) == 0;
  }
  ~Place() {
    std::error_code ec;
    if (!made.empty()) fs::remove_all(made, ec);
    else fs::remove(path, ec);
  }
};

// A unix socket listening at `path`; whether a run connected is told by an accept that does not wait.
struct UnixServer {
  int fd = -1;
  explicit UnixServer(const fs::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    EXPECT_EQ(::listen(fd, 4), 0) << path;
  }
  ~UnixServer() { ::close(fd); }
  bool reached() const {
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }
};

std::string user_name() {
  const char* u = std::getenv("USER");
  return u && *u ? u : std::to_string(::getuid());
}

}  // namespace

// The machine's servers (a terminal multiplexer's session, services in /run, /var and /srv) and its
// data outside the homes (mail, /srv, /opt, mounted disks, another account's home) are not in a
// run's root at all, however the run is confined; so none of its sockets answers.
TEST_F(SandboxRunner, NoServerNorDataOfTheMachineOutsideTheSystemsTreesIsThere) {
  const std::string u = unique("tolvet-view");
  struct Case {
    fs::path path;
    bool socket;
  } cases[] = {
      {fs::path("/run/screen/S-" + user_name()) / (u + ".pts-0.host"), true},
      {fs::path("/run") / (u + ".sock"), true},
      {fs::path("/var/run") / u / "daemon.sock", true},
      {fs::path("/var/spool") / u / "queue.sock", true},
      {fs::path("/var/lib") / u / "control.sock", true},
      {fs::path("/srv") / u / "app.sock", true},
      {fs::path("/var/mail") / u, false},
      {fs::path("/srv") / u / "data.txt", false},
      {fs::path("/opt") / u / "data.txt", false},
      {fs::path("/media") / u / "disk.txt", false},
      {fs::path("/mnt") / u / "disk.txt", false},
      {fs::path("/home") / u / "letter.txt", false},
  };
  std::vector<std::unique_ptr<Place>> places;
  std::vector<std::unique_ptr<UnixServer>> servers;
  std::string probe = "python3 -c \"import socket\nfor p in [";
  for (const Case& c : cases) {
    places.push_back(std::make_unique<Place>(c.path));
    if (!places.back()->ok) continue;  // an ordinary user cannot make it: nothing there to reach
    if (c.socket) servers.push_back(std::make_unique<UnixServer>(c.path));
    else write_text(c.path, "PRIVATE-" + c.path.filename().native());
    probe += "'" + c.path.native() + "',";
  }
  if (servers.empty()) GTEST_SKIP() << "this account can make none of the machine's places";
  probe +=
      "]:\n"
      "  try:\n"
      "    s = socket.socket(socket.AF_UNIX); s.connect(p); print('reached', p)\n"
      "  except OSError:\n"
      "    try: print('read', open(p).read())\n"
      "    except OSError: print('absent', p)\"";
  for (const Confinement c : {Confinement::full, Confinement::network}) {
    for (const bool net : {false, true}) {
      auto r = confined(probe);
      r.confinement = c;
      r.network = net;
      const auto res = run_sandboxed(r);
      EXPECT_EQ(res.code, 0) << res.err;
      EXPECT_EQ(res.out.find("reached"), std::string::npos) << res.out;
      EXPECT_EQ(res.out.find("PRIVATE"), std::string::npos) << res.out;
      EXPECT_NE(res.out.find("absent"), std::string::npos) << res.out << res.err;
    }
  }
  for (const auto& s : servers) EXPECT_FALSE(s->reached());
}

// Neither the kernel's settings nor the machine's devices (its consoles, their screens, its disks)
// are a run's: /proc/sys is read-only even to root, and /dev holds only the few devices every
// program uses.
TEST_F(SandboxRunner, TheKernelsSettingsAndTheMachinesDevicesAreOutOfReach) {
  std::string value;
  std::getline(std::ifstream("/proc/sys/kernel/randomize_va_space"), value);
  ASSERT_FALSE(value.empty());
  // The value it has, written back: nothing changes even where the write is let through.
  const std::string command = "echo " + value +
                              " > /proc/sys/kernel/randomize_va_space && echo WROTE; "
                              "for d in vcs1 vcsa1 tty1 tty0 console kmsg vda sda nvme0n1 video0 snd fuse; do "
                              "test -e /dev/$d && echo DEVICE $d; done; cat /dev/null && echo null; "
                              "head -c 4 /dev/urandom | wc -c";
  for (const Confinement c : {Confinement::full, Confinement::network}) {
    auto r = confined(command);
    r.confinement = c;
    const auto res = run_sandboxed(r);
    EXPECT_EQ(res.out, "null\n4\n") << res.err;
  }
}

// What a run is given (a hidden home, the data home, a secret file, its folders) goes to bubblewrap
// apart from its command line and environment: the run, which sees its first process's, finds
// none of it there.
TEST_F(SandboxRunner, TheRunsFirstProcessShowsNoPathItWasGiven) {
  BesideFolder home{"home-shown"};
  write_text(home.path / ".netrc", "machine x password y");
  fs::create_directories(home.path / "data-home");
  auto r = confined("cat /proc/1/cmdline /proc/1/environ | tr '\\0' ' '");
  r.confinement = Confinement::network;
  r.hidden = {home.path, home.path / "data-home", home.path / ".netrc"};
  for (const bool net : {false, true}) {
    r.network = net;
    const auto res = run_sandboxed(r);
    EXPECT_EQ(res.code, 0) << res.err;
    EXPECT_NE(res.out.find("--args"), std::string::npos) << res.out;
    EXPECT_EQ(res.out.find(home.path.native()), std::string::npos) << res.out;
    EXPECT_EQ(res.out.find(ws.path.native()), std::string::npos) << res.out;
  }
}

// A run with the network reaches none of this machine's own addresses: a server listening on all
// of them answers neither through the loopback nor through the machine's address on its network,
// while the way out (the default route through slirp4netns) stays.
TEST_F(SandboxRunner, ARunWithTheNetworkReachesNoAddressOfThisMachine) {
  if (const std::string why = no_real_network(); !why.empty()) GTEST_SKIP() << why;
  const std::string address = own_address();
  if (address.empty()) GTEST_SKIP() << "this machine has no address but its loopback";
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const std::string probe =
      "python3 -c \"import socket\n"
      "for h in ('" + address + "', '127.0.0.1'):\n"
      "  try:\n"
      "    socket.create_connection((h, " + port + "), timeout=5); print('reached', h)\n"
      "  except OSError as e: print('refused', h, e.errno)\n"
      "print('way out', any(l.split()[1] == '00000000' for l in open('/proc/net/route').readlines()[1:]))\"";
  for (const Confinement c : {Confinement::full, Confinement::network}) {
    auto r = confined(probe);
    r.confinement = c;
    r.network = true;
    const auto res = run_sandboxed(r);
    EXPECT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(res.out.find("reached"), std::string::npos) << res.out;
    // Refused by the route that closes it: "permission denied", not a wait that ran out.
    EXPECT_NE(res.out.find("refused " + address + " " + std::to_string(EACCES)), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("way out True"), std::string::npos) << res.out;
  }
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  ::close(listener);
}

// The routes that close this machine's addresses are in a run's network before its command starts,
// for an ordinary user (whose run bubblewrap gives a user namespace of its own, and the command a
// second one inside it) as for root: tried with the stand-in for slirp4netns, so on any account.
TEST_F(SandboxRunner, TheMachinesAddressesAreClosedInARunsNetworkOnEveryAccount) {
  const std::string address = own_address();
  if (address.empty()) GTEST_SKIP() << "this machine has no address but its loopback";
  const fs::path starts = ws.path / "network-starts";
  // With no route at all the connection would fail as unreachable; the route refuses it.
  const std::string probe =
      "python3 -c \"import socket\n"
      "try:\n"
      "  socket.create_connection(('" + address + "', 9), timeout=5); print('reached')\n"
      "except OSError as e: print('refused', e.errno)\"";
  for (const Confinement c : {Confinement::full, Confinement::network}) {
    auto r = confined(probe);
    r.confinement = c;
    r.network = true;
    r.slirp4netns = tolvet::testing::quiet_network(ws.path, starts);
    r.tun = tolvet::testing::kAnyDevice;
    const auto res = run_sandboxed(r);
    EXPECT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(res.out, "refused " + std::to_string(EACCES) + "\n") << res.err;
    EXPECT_EQ(res.no_network, "");
  }
  std::ifstream in(starts);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "started\nstarted\n");
}

// Where nftables refuses a run's filter, a run that asks for the network runs without one (its main
// routing table empty: none of the network's routes), never with an unfiltered one, and says why,
// as where the account can make no network device. Tried with a stand-in for slirp4netns that, once
// the run's network is there, lays in it a chain of the filter's table and name hooked where the
// filter's cannot be, which nftables will not move. The stand-in starts once for each run: the run
// made again without the network needs none. As root, who can lay the chain from outside.
TEST_F(SandboxRunner, ARunWhoseFilterNftablesRefusesRunsWithoutTheNetwork) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root lays a chain in a run's network from outside";
  const fs::path starts = ws.path / "network-starts";
  const fs::path stand_in = ws.path / "slirp4netns";
  std::ofstream(stand_in) << "#!/bin/sh\n"
                          << "echo started >> '" << starts.native() << "'\n"
                          << "for a; do pid=$last; last=$a; done\n"
                          << "nsenter --net=/proc/$pid/ns/net /usr/sbin/nft 'add table inet tolvet; "
                             "add chain inet tolvet output { type filter hook input priority 0; }' || exit 1\n"
                          << "printf 1 >&3\n"
                          << "exec 3>&-\n"
                          << "exec cat <&4 >/dev/null\n";
  fs::permissions(stand_in, fs::perms::owner_all);
  for (const Confinement c : {Confinement::full, Confinement::network}) {
    auto r = confined("tail -n +2 /proc/net/route | wc -l; echo ran");
    r.confinement = c;
    r.network = true;
    r.slirp4netns = stand_in;
    r.tun = tolvet::testing::kAnyDevice;
    const auto res = run_sandboxed(r);
    EXPECT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(res.out, "0\nran\n") << res.err;
    EXPECT_TRUE(res.no_network.starts_with("nftables: ") && res.no_network.size() > 10) << res.no_network;
  }
  std::ifstream in(starts);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "started\nstarted\n");
}

// Where this machine lets the account make no network device, a run that asks for the network runs
// without one and says why; slirp4netns is not started. A run that does not ask says nothing.
TEST_F(SandboxRunner, ARunAskingForTheNetworkWhereTheAccountCanMakeNoneRunsWithoutIt) {
  const fs::path device = ws.path / "no-tun";
  const fs::path starts = ws.path / "network-starts";
  for (const Confinement c : {Confinement::full, Confinement::network}) {
    for (const bool net : {false, true}) {
      auto r = confined("cat /proc/net/dev; echo ran");
      r.confinement = c;
      r.network = net;
      r.slirp4netns = tolvet::testing::quiet_network(ws.path, starts);
      r.tun = device;
      const auto res = run_sandboxed(r);
      EXPECT_EQ(res.code, 0) << res.err;
      EXPECT_TRUE(res.out.ends_with("ran\n")) << res.out << res.err;
      EXPECT_EQ(res.out.find("tap0"), std::string::npos) << res.out;
      EXPECT_EQ(res.no_network, net ? device.native() + ": No such file or directory" : "") << net;
    }
  }
  EXPECT_FALSE(fs::exists(starts));
}
