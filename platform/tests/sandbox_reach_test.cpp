// What a run with the network reaches: the public internet alone. Every block of addresses that is
// not the public internet's is closed in its network, the networks this machine reaches by itself
// (a server in another network namespace behind a veth pair) included, and so is an address this
// machine gains while the run goes. No traffic leaves this machine: the servers are the test's own,
// in a namespace and on an interface it makes, and the public addresses are only looked up in
// the run's routes (a datagram socket's connect sends nothing).

#include "sandbox.hpp"
#include "sandbox_network.hpp"

#include "../../core/tests/support/patience.hpp"
#include "beside_folder.hpp"
#include "quiet_network.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace tolvet::platform;
using tolvet::testing::kPatience;

namespace {

// Runs `argv` (found on the search path), its output dropped, and gives its exit status, or -1.
int run_tool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int e = ::posix_spawnp(&pid, args[0], &quiet, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&quiet);
  if (e != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Why the network namespaces and interfaces these tests make cannot be made here, or empty.
std::string cannot_make_networks() {
  if (::geteuid() != 0) return "only root makes network namespaces and interfaces";
  if (run_tool({"ip", "-V"}) != 0) return "iproute2's ip is not installed";
  return "";
}

// Why the real network cannot be tried here: slirp4netns makes no network device for this account.
std::string no_real_network() {
  const auto why = network_unavailable(kTun);
  return why ? "slirp4netns can make no network for this account here: " + *why : "";
}

// A listening TCP socket on `address` (any of this namespace's when empty); its port in `port`.
int listen_on(const std::string& address, int& port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!address.empty()) ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    return -1;
  }
  port = ntohs(a.sin_port);
  return s;
}

// Whether a connection waits on `listener`.
bool someone_came(int listener) {
  const int c = ::accept(listener, nullptr, nullptr);
  if (c < 0) return false;
  ::close(c);
  return true;
}

// A python program that connects to `address`:`port` and says "reached", or "refused" with the
// error's number.
std::string connect_probe(const std::string& address, int port) {
  return "import socket\n"
         "try:\n"
         "  socket.create_connection(('" + address + "', " + std::to_string(port) + "), timeout=5); print('reached')\n"
         "except OSError as e: print('refused', e.errno)\n";
}

class SandboxReach : public ::testing::Test {
 protected:
  tolvet::testing::BesideFolder folder{"reach"};
  const fs::path ws = folder.path;
  // A run with the network of `program`, a python program written to the workspace.
  SandboxRun python(const std::string& program, Confinement c) {
    const fs::path file = ws / "probe.py";
    std::ofstream(file) << program;
    SandboxRun r;
    r.argv = {"python3", file.native()};
    r.folder = ws;
    r.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", ws.native()}};
    r.writable = {ws};
    r.deadline = kPatience;
    r.confinement = c;
    r.network = true;
    return r;
  }
};

// Addresses of every kind, each with what a connect to it finds in a run: "open" for the public
// internet and slirp4netns's own gateway and name server; "13" (EACCES, a route that refuses it)
// for the private networks, the shared one, link-local, the documentation and benchmarking blocks,
// multicast and the reserved rest.
struct Destination {
  const char* address;
  bool public_internet;
};
constexpr Destination kDestinations[] = {
    {"1.1.1.1", true},        {"8.8.8.8", true},         {"10.233.7.2", false},    {"172.17.0.2", false},
    {"192.168.122.1", false}, {"100.64.0.1", false},     {"169.254.169.254", false}, {"192.0.2.1", false},
    {"198.51.100.7", false},  {"203.0.113.9", false},    {"198.18.0.1", false},    {"192.0.0.8", false},
    {"224.0.0.251", false},   {"240.0.0.1", false},
};

std::string route_probe(const std::vector<std::string>& addresses) {
  std::string list;
  for (const auto& a : addresses) list += "'" + a + "', ";
  return "import socket\n"
         "for a in (" + list + "):\n"
         "  s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         "  try:\n"
         "    s.connect((a, 53)); print(a, 'open')\n"
         "  except OSError as e: print(a, e.errno)\n";
}

}  // namespace

// Through slirp4netns: the default route stays for the public internet and slirp4netns's own
// network (its gateway, its name server); every other block is refused by a route.
TEST_F(SandboxReach, OnlyThePublicInternetAndSlirpsOwnNetworkAreRouted) {
  if (const std::string why = no_real_network(); !why.empty()) GTEST_SKIP() << why;
  std::vector<std::string> addresses = {"10.0.2.2", "10.0.2.3"};
  std::string expected = "10.0.2.2 open\n10.0.2.3 open\n";
  for (const Destination& d : kDestinations) {
    addresses.push_back(d.address);
    expected += std::string(d.address) + (d.public_internet ? " open\n" : " 13\n");
  }
  for (const Confinement c : {Confinement::full, Confinement::network}) {
    const SandboxResult res = run_sandboxed(python(route_probe(addresses), c));
    EXPECT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(res.out, expected) << res.err;
  }
}

// The same routes on every account, tried with the stand-in for slirp4netns (no way out at all, so
// the public internet is unreachable rather than refused).
TEST_F(SandboxReach, EveryBlockButThePublicInternetIsRefusedOnEveryAccount) {
  std::vector<std::string> addresses;
  std::string expected;
  for (const Destination& d : kDestinations) {
    addresses.push_back(d.address);
    expected += std::string(d.address) + (d.public_internet ? " 101\n" : " 13\n");  // ENETUNREACH, EACCES
  }
  for (const Confinement c : {Confinement::full, Confinement::network}) {
    SandboxRun r = python(route_probe(addresses), c);
    r.slirp4netns = tolvet::testing::quiet_network(ws, ws / "network-starts");
    r.tun = tolvet::testing::kAnyDevice;
    const SandboxResult res = run_sandboxed(r);
    EXPECT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(res.out, expected) << res.err;
  }
}

namespace {

// A network namespace of the test's own joined to this one by a veth pair: this side 10.233.7.1,
// the far side 10.233.7.2, a server listening there. Removed with its interfaces at the end.
struct FarNetwork {
  const std::string name = "tolvet-reach-" + std::to_string(::getpid());
  const std::string near = "tvn" + std::to_string(::getpid());
  const std::string far = "tvf" + std::to_string(::getpid());
  int listener = -1;
  int port = 0;
  std::string failure;

  FarNetwork() {
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", name},
        {"ip", "link", "add", near, "type", "veth", "peer", "name", far},
        {"ip", "link", "set", far, "netns", name},
        {"ip", "addr", "add", "10.233.7.1/24", "dev", near},
        {"ip", "link", "set", near, "up"},
        {"ip", "-n", name, "addr", "add", "10.233.7.2/24", "dev", far},
        {"ip", "-n", name, "link", "set", far, "up"},
    };
    for (const auto& step : steps)
      if (run_tool(step) != 0) {
        failure = "could not make the far network at: " + step[1] + " " + step[2];
        return;
      }
    // The server's socket is made in the far namespace, by a thread that joins it.
    std::thread([this] {
      const int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) listener = listen_on("10.233.7.2", port);
      if (ns >= 0) ::close(ns);
    }).join();
    if (listener < 0) failure = "could not listen in the far network";
  }
  ~FarNetwork() {
    if (listener >= 0) ::close(listener);
    run_tool({"ip", "link", "del", near});
    run_tool({"ip", "netns", "del", name});
  }
};

// A pair of interfaces of the test's own in this namespace (a veth pair, which every kernel with
// network namespaces has), removed at the end.
struct OwnInterface {
  const std::string name = "tva" + std::to_string(::getpid());
  const std::string peer = "tvb" + std::to_string(::getpid());
  bool made = run_tool({"ip", "link", "add", name, "type", "veth", "peer", "name", peer}) == 0 &&
              run_tool({"ip", "link", "set", name, "up"}) == 0;
  ~OwnInterface() { run_tool({"ip", "link", "del", name}); }
};

}  // namespace

// A server this machine reaches in another network namespace, as a container's or a virtual
// machine's, answers this machine but not a run.
TEST_F(SandboxReach, AServerThisMachineReachesBehindAVethPairIsNotReachedByARun) {
  if (const std::string why = cannot_make_networks(); !why.empty()) GTEST_SKIP() << why;
  if (const std::string why = no_real_network(); !why.empty()) GTEST_SKIP() << why;
  FarNetwork far;
  ASSERT_EQ(far.failure, "");
  // This machine reaches it.
  const int mine = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(far.port));
  ::inet_pton(AF_INET, "10.233.7.2", &to.sin_addr);
  ASSERT_EQ(::connect(mine, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  ::close(mine);
  pollfd p{far.listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(kPatience.count())), 1);
  ASSERT_TRUE(someone_came(far.listener));
  for (const Confinement c : {Confinement::full, Confinement::network}) {
    const SandboxResult res = run_sandboxed(python(connect_probe("10.233.7.2", far.port), c));
    EXPECT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(res.out, "refused 13\n") << res.err;
  }
  EXPECT_FALSE(someone_came(far.listener));
}

// An address this machine gains while a run goes (a network joined, a VPN come up) is closed in the
// run's network as it comes: the run waits for the route that refuses it, then finds it refused.
// The address lies in no closed block, as a public one a VPN gives would not.
TEST_F(SandboxReach, AnAddressThisMachineGainsDuringARunIsClosedInIt) {
  if (const std::string why = cannot_make_networks(); !why.empty()) GTEST_SKIP() << why;
  if (const std::string why = no_real_network(); !why.empty()) GTEST_SKIP() << why;
  const std::string gained = "192.88.99.9";
  OwnInterface own;
  ASSERT_TRUE(own.made);
  int port = 0;
  const int listener = listen_on("", port);
  ASSERT_GE(listener, 0);
  const fs::path ready = ws / "ready";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  // Watches its routes from before it says it is ready; each announcement of a new one, it looks
  // for the one of the gained address.
  const std::string program =
      "import socket, struct\n"
      "routes = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)\n"
      "routes.bind((0, 0x40))\n"
      "want = '%08X' % struct.unpack('=I', socket.inet_aton('" + gained + "'))[0]\n"
      "def closed(): return any(l.split()[1] == want for l in open('/proc/net/route').readlines()[1:])\n"
      "open('" + ready.native() + "', 'w').write('ready')\n"
      "while not closed(): routes.recv(65536)\n" +
      connect_probe(gained, port);
  for (const Confinement c : {Confinement::full, Confinement::network}) {
    SCOPED_TRACE(c == Confinement::full ? "full" : "network");
    const int reader = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    SandboxResult res;
    std::thread run([&] {
      try {
        res = run_sandboxed(python(program, c));
      } catch (const std::exception& e) {
        res.err = e.what();
      }
      // Wakes the wait below however the run went.
      const int w = ::open(ready.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
    });
    std::string said;
    for (;;) {
      pollfd p{reader, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kPatience.count())) != 1) break;
      char buf[16];
      const ssize_t n = ::read(reader, buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<std::size_t>(n));
      if (said == "ready") break;
    }
    if (said == "ready") {
      EXPECT_EQ(run_tool({"ip", "addr", "add", gained + "/32", "dev", own.name}), 0);
    }
    run.join();
    ::close(reader);
    run_tool({"ip", "addr", "del", gained + "/32", "dev", own.name});
    EXPECT_EQ(said, "ready") << res.err;
    EXPECT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(res.out, "refused 13\n") << res.err;
  }
  EXPECT_FALSE(someone_came(listener));
  ::close(listener);
}
