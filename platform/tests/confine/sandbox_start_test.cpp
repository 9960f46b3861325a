// Starts that bubblewrap gives up before the command runs: made again while the reason passes, never
// when it lasts, and never once the command has started.

#include "confine/sandbox.hpp"

#include "../../../core/tests/support/patience.hpp"
#include "../quiet_network.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;
using namespace tolvet::platform;
using tolvet::testing::kAnyDevice;
using tolvet::testing::kPatience;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What bubblewrap 0.8 says when the loopback's address is there before it adds it (its errno left
// over from before).
const std::string kLoopback = "bwrap: loopback: Failed RTM_NEWADDR: No child processes";

class SandboxStart : public ::testing::Test {
 protected:
  // Beside the test program: the sandbox's private /tmp would hide a folder in /tmp.
  const fs::path ws = fs::current_path() / ("start-" + std::to_string(::getpid()));
  const fs::path runs = ws / "runs";
  const fs::path starts = ws / "starts";
  const fs::path network_starts = ws / "network-starts";

  SandboxStart() { fs::create_directories(ws); }
  ~SandboxStart() override {
    std::error_code ec;
    fs::remove_all(ws, ec);
  }

  // A stand-in for bubblewrap that counts its starts and, for the first `fails` of them, runs
  // `give_up` (which ends it); after that it is bubblewrap itself.
  fs::path stand_in(int fails, const std::string& give_up) {
    const fs::path script = ws / "bwrap";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "n=$(( $(cat '" << starts.native() << "' 2>/dev/null || echo 0) + 1 ))\n"
                          << "echo $n > '" << starts.native() << "'\n"
                          << "if [ $n -le " << fails << " ]; then\n"
                          << give_up << "\n"
                          << "fi\n"
                          << "exec " << kBwrap << " \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  // The stand-in for slirp4netns (`quiet_network`). The real one brings the namespace's loopback
  // up while bubblewrap does so too, and loses that race now and then on a busy machine, which
  // would add starts of its own to those counted.
  fs::path quiet_network() { return tolvet::testing::quiet_network(ws, network_starts); }

  // A confined run of `command` in the workspace.
  SandboxRun confined(const std::string& command) {
    SandboxRun r;
    r.argv = {"/bin/sh", "-c", command};
    r.folder = ws;
    r.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", ws.native()}};
    r.writable = {ws};
    r.deadline = kPatience;
    return r;
  }
};

}  // namespace

TEST_F(SandboxStart, APassingFailureIsTriedAgainAndALastingOneIsNot) {
  const std::string says = "echo '" + kLoopback + "' >&2; ";
  // As bubblewrap does in a run with network: it reported its sandbox's first process (one that
  // does not exist, so that the run finds no network namespace to set up and slirp4netns is not
  // started) after its complaint, and ended.
  const std::string reported_first = says + "printf '{\\n    \"child-pid\": 99999999\\n}\\n' >&3; exit 1";
  const std::string not_there = "Can't find source path /nowhere: No such file or directory";
  struct Case {
    Confinement confinement;
    bool network;
    int fails;
    std::string give_up;
    int starts;
    int network_starts;  // of them, those that went on to set up the network
    std::string error;   // empty when the command ran
  } cases[] = {
      {Confinement::full, false, 1, says + "exit 1", 2, 0, ""},
      {Confinement::network, true, 1, says + "exit 1", 2, 1, ""},
      {Confinement::full, true, 2, reported_first, 3, 1, ""},
      // Tried a bounded number of times.
      {Confinement::full, true, kStartAttempts, reported_first, kStartAttempts, 0,
       "the sandbox could not start: loopback: Failed RTM_NEWADDR: No child processes"},
      {Confinement::network, false, kStartAttempts, says + "exit 1", kStartAttempts, 0,
       "the sandbox could not start: loopback: Failed RTM_NEWADDR: No child processes"},
      // A lasting failure is told at once.
      {Confinement::full, false, 1, "echo \"bwrap: " + not_there + "\" >&2; exit 1", 1, 0,
       "the sandbox could not start: " + not_there},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove(runs, ec);
    fs::remove(starts, ec);
    fs::remove(network_starts, ec);
    SandboxRun r = confined("echo ran >> " + runs.native());
    r.confinement = c.confinement;
    r.network = c.network;
    r.bwrap = stand_in(c.fails, c.give_up);
    r.slirp4netns = quiet_network();
    r.tun = kAnyDevice;
    const std::string label = c.give_up + " " + std::to_string(c.fails) + (c.network ? " with network" : "");
    try {
      SandboxResult res = run_sandboxed(r);
      EXPECT_EQ(c.error, "") << label;
      EXPECT_EQ(res.code, 0) << label << res.err;
    } catch (const SandboxError& e) {
      EXPECT_EQ(e.what(), c.error) << label;
    }
    EXPECT_EQ(read(starts), std::to_string(c.starts) + "\n") << label;
    std::string network_lines;
    for (int i = 0; i < c.network_starts; ++i) network_lines += "started\n";
    EXPECT_EQ(read(network_starts), network_lines) << label;
    EXPECT_EQ(read(runs), c.error.empty() ? "ran\n" : "") << label;
  }
}

// Once the command has started, what it says and how it ends are its own, even where they look like
// bubblewrap's: it is neither run again nor told as a start that failed.
TEST_F(SandboxStart, ACommandSayingWhatBubblewrapWouldSayRunsOnce) {
  for (bool network : {false, true}) {
    fs::remove(runs);
    SandboxRun r = confined("echo ran >> " + runs.native() + "; echo '" + kLoopback + "' >&2; exit 1");
    r.network = network;
    r.slirp4netns = quiet_network();
    r.tun = kAnyDevice;
    SandboxResult res = run_sandboxed(r);
    EXPECT_EQ(res.code, 1) << network;
    EXPECT_EQ(res.err, kLoopback + "\n") << network;
    EXPECT_EQ(read(runs), "ran\n") << network;
  }
}
