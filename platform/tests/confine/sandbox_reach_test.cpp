// What a run with the network reaches: the public internet alone. Every block of addresses that is
// not the public internet's is closed in its network, the networks this machine reaches by itself
// (a server in another network namespace behind a veth pair) included, and so is an address this
// machine gains while the run goes; what the run sends is decided by the packet, whatever its socket
// names. No traffic leaves this machine: the servers are the test's own, in a namespace and on an
// interface it makes, the public addresses are only looked up in the run's routes (a datagram
// socket's connect sends nothing), and what a run sends for real goes into a network the test makes
// in place of this machine's (`LocalNetwork`).

#include "confine/sandbox.hpp"
#include "confine/network.hpp"

#include "../../../core/tests/support/patience.hpp"
#include "../as_nobody.hpp"
#include "../beside_folder.hpp"
#include "../quiet_network.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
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
  SandboxRun python(const std::string& program, Confinement c) { return python_in(ws, program, c); }
  // The same in `folder`, its workspace.
  SandboxRun python_in(const fs::path& folder, const std::string& program, Confinement c) {
    const fs::path file = folder / "probe.py";
    std::ofstream(file) << program;
    // Readable by the run's account whatever this one's umask.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    SandboxRun r;
    r.argv = {"python3", file.native()};
    r.folder = folder;
    r.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", folder.native()}};
    r.writable = {folder};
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
// run's network as it comes: the run waits for the route that refuses it, then finds it refused, and
// by the filter too, which had it first: a datagram whose socket names the run's device, for which
// a route that refuses is no obstacle, is dropped. The address lies in no closed block, as a public
// one a VPN gives would not.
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
      connect_probe(gained, port) +
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b'tap0')\n"
      "try:\n"
      "  s.sendto(b'gained', ('" + gained + "', " + std::to_string(port) + ")); print('datagram sent')\n"
      "except OSError as e: print('datagram refused', e.errno)\n";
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
    EXPECT_EQ(res.out, "refused 13\ndatagram refused " + std::to_string(EPERM) + "\n") << res.err;
  }
  EXPECT_FALSE(someone_came(listener));
  ::close(listener);
}

namespace {

// Runs `work` on a thread of its own that has left this machine's network namespace for a new,
// empty one: what it starts (`ip`, slirp4netns, bubblewrap) starts there.
void in_a_network_of_its_own(const std::function<void()>& work) {
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "could not leave this machine's network: " << std::strerror(errno);
      return;
    }
    work();
  }).join();
}

// A datagram socket of the far side bound to `port` on any of its addresses (`address` where
// given), a member of `group` on the far interface where given; -1 when it cannot be made.
int datagram_listener(int port, const char* address, const char* group, const std::string& interface) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (address) ::inet_pton(AF_INET, address, &a.sin_addr);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok && group) {
    ip_mreqn m{};
    ::inet_pton(AF_INET, group, &m.imr_multiaddr);
    m.imr_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
    ok = m.imr_ifindex > 0 && ::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
  }
  if (!ok) {
    ::close(s);
    return -1;
  }
  return s;
}

// The port a socket is bound to.
int port_of(int s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  return ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

// The datagrams waiting on `s`, each followed by a space.
std::string datagrams_on(int s) {
  std::string got;
  char buf[2048];
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) got.append(buf, static_cast<std::size_t>(n)) += ' ';
  return got;
}

// The local network and the public internet beyond it, made by the test in place of this machine's,
// so that nothing a run sends leaves this machine. The thread that makes it is in a network
// namespace of its own ("near", `in_a_network_of_its_own`): to the code under test its addresses are
// this machine's, and slirp4netns sends from there what a run sends. A veth pair joins it to a
// second namespace ("far"), its one way out. On the near side 10.77.0.1/24, and 192.88.98.1/24 as
// this machine's public address; on the far side 10.77.0.2, the local network's devices, which
// listen on mDNS's group and port, SSDP's and a port for broadcasts, and 192.88.99.9, a server of
// the public internet with a datagram and a stream listener. The near side's default route leads
// there.
struct LocalNetwork {
  const std::string far_name = "tolvet-lan-" + std::to_string(::getpid());
  const std::string near = "tln0";
  const std::string far = "tlf0";
  std::string failure;
  int mdns = -1, ssdp = -1, broadcasts = -1, server_datagrams = -1, server_streams = -1;

  LocalNetwork() {
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "netns", "add", far_name},
        {"ip", "link", "add", near, "type", "veth", "peer", "name", far},
        {"ip", "link", "set", far, "netns", far_name},
        {"ip", "addr", "add", "10.77.0.1/24", "dev", near},
        {"ip", "addr", "add", "192.88.98.1/24", "brd", "+", "dev", near},
        {"ip", "link", "set", near, "up"},
        {"ip", "route", "add", "default", "via", "10.77.0.2"},
        {"ip", "-n", far_name, "link", "set", "lo", "up"},
        {"ip", "-n", far_name, "addr", "add", "10.77.0.2/24", "dev", far},
        {"ip", "-n", far_name, "addr", "add", "192.88.99.9/32", "dev", far},
        {"ip", "-n", far_name, "link", "set", far, "up"},
    };
    for (const auto& step : steps)
      if (run_tool(step) != 0) {
        failure = "could not make the local network at: " + step[1] + " " + step[2] + " " + step[3];
        return;
      }
    // The listeners are made in the far namespace, by a thread that joins it.
    std::thread([this] {
      const int ns = ::open(("/run/netns/" + far_name).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
        if (ns >= 0) ::close(ns);
        return;
      }
      ::close(ns);
      mdns = datagram_listener(5353, nullptr, "224.0.0.251", far);
      ssdp = datagram_listener(1900, nullptr, "239.255.255.250", far);
      broadcasts = datagram_listener(6771, nullptr, nullptr, far);
      server_datagrams = datagram_listener(0, "192.88.99.9", nullptr, far);
      int ignored = 0;
      server_streams = listen_on("192.88.99.9", ignored);
    }).join();
    if (mdns < 0 || ssdp < 0 || broadcasts < 0 || server_datagrams < 0 || server_streams < 0)
      failure = "could not listen in the far network";
  }
  ~LocalNetwork() {
    for (const int s : {mdns, ssdp, broadcasts, server_datagrams, server_streams})
      if (s >= 0) ::close(s);
    run_tool({"ip", "link", "del", near});
    run_tool({"ip", "netns", "del", far_name});
  }
  // What the local network's devices were sent.
  std::string devices_got() const {
    return "mdns: " + datagrams_on(mdns) + "ssdp: " + datagrams_on(ssdp) + "broadcasts: " + datagrams_on(broadcasts);
  }
};

// A datagram a run sends: what it says, where to, how its socket names its way out ("interface":
// IP_MULTICAST_IF tap0; "device": SO_BINDTODEVICE tap0; "": as routed), and whether the filter lets
// it out.
struct Datagram {
  const char* name;
  const char* address;
  int port;
  const char* way;
  bool let_out;
};
constexpr Datagram kDatagrams[] = {
    // The local network's multicast groups, its broadcast addresses and one of its devices.
    {"mdns-by-interface", "224.0.0.251", 5353, "interface", false},
    {"mdns-by-device", "224.0.0.251", 5353, "device", false},
    {"ssdp-by-interface", "239.255.255.250", 1900, "interface", false},
    {"ssdp-by-device", "239.255.255.250", 1900, "device", false},
    {"broadcast-by-device", "255.255.255.255", 6771, "device", false},
    {"network-broadcast-by-device", "10.77.0.255", 6771, "device", false},
    {"device-by-device", "10.77.0.2", 6771, "device", false},
    // This machine's public address and its network's broadcast address, public unicast to the
    // run but for the filter's set of this machine's addresses.
    {"own-address-by-device", "192.88.98.1", 6771, "device", false},
    {"own-broadcast-by-device", "192.88.98.255", 6771, "device", false},
    // slirp4netns's gateway, and its name server but on its own port (slirp4netns sends what comes
    // there on to this machine's name server, at that port).
    {"gateway", "10.0.2.2", 53, "", false},
    {"name-server-elsewhere", "10.0.2.3", 1900, "", false},
    {"name-server", "10.0.2.3", 53, "", true},
    // The public internet, last: the server waits for it.
    {"public", "192.88.99.9", 0, "", true},
};

// A python program that sends each of `kDatagrams` with a TTL of 2, broadcasts allowed, the public
// one to the server's `datagram_port`, saying for each "sent" or the error's number; then says
// whether a connection to the server's `stream_port` is "reached" (or "refused" with the error's
// number), and whether a datagram to the run's own loopback, IPv4 and IPv6, comes back.
std::string datagrams_probe(int datagram_port, int stream_port) {
  std::string cases;
  for (const Datagram& d : kDatagrams)
    cases += "  ('" + std::string(d.name) + "', '" + d.address + "', " +
             std::to_string(d.port == 0 ? datagram_port : d.port) + ", '" + d.way + "'),\n";
  return "import socket, struct\n"
         "def send(name, address, port, way):\n"
         "  s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         "  s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)\n"
         "  s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, 2)\n"
         "  s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)\n"
         "  if way == 'interface':\n"
         "    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,\n"
         "                 struct.pack('=4s4si', bytes(4), bytes(4), socket.if_nametoindex('tap0')))\n"
         "  if way == 'device': s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b'tap0')\n"
         "  try:\n"
         "    s.sendto(name.encode(), (address, port)); print(name, 'sent')\n"
         "  except OSError as e: print(name, e.errno)\n"
         "for c in (\n" + cases + "):\n"
         "  send(*c)\n"
         "try:\n"
         "  socket.create_connection(('192.88.99.9', " + std::to_string(stream_port) + "), timeout=5); print('stream reached')\n"
         "except OSError as e: print('stream refused', e.errno)\n"
         "for family, address in ((socket.AF_INET, '127.0.0.1'), (socket.AF_INET6, '::1')):\n"
         "  r = socket.socket(family, socket.SOCK_DGRAM); r.bind((address, 0)); r.settimeout(5)\n"
         "  socket.socket(family, socket.SOCK_DGRAM).sendto(b'back', r.getsockname())\n"
         "  print(address, r.recv(16).decode())\n";
}

// What a run of the probe says when the filter drops what it must (EPERM) and lets out the rest.
std::string datagrams_filtered() {
  std::string out;
  for (const Datagram& d : kDatagrams) out += std::string(d.name) + " " + (d.let_out ? "sent" : std::to_string(EPERM)) + "\n";
  return out + "stream reached\n127.0.0.1 back\n::1 back\n";
}

// Makes the child of a run as nobody able to open the network device, as a person's account is
// where this machine lets slirp4netns make one (root's alone here): in a mount namespace of the
// child's own, /dev/net becomes an empty folder of its own with a device node open to all.
bool give_the_device() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("tmpfs", "/dev/net", "tmpfs", 0, "mode=0755") != 0) return false;
  return ::mknod(kTun, S_IFCHR | 0666, ::makedev(10, 200)) == 0 && ::chmod(kTun, 0666) == 0;
}

// `r` run as nobody in a child process given the network device (`give_the_device`): its exit
// status, `no_network` and standard output; `err` holds the child's whole report.
SandboxResult as_nobody_with_the_device(const SandboxRun& r) {
  const std::string got = tolvet::testing::as_nobody(
      [&] {
        const SandboxResult s = run_sandboxed(r);
        return std::to_string(s.code) + "\n" + s.no_network + "\n" + s.out;
      },
      give_the_device);
  SandboxResult res;
  std::istringstream lines(got);
  std::string code;
  std::getline(lines, code);
  std::getline(lines, res.no_network);
  res.out.assign(std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>());
  res.code = code.starts_with("failed: ") ? -2 : std::atoi(code.c_str());
  res.err = got;
  return res;
}

}  // namespace

// Datagrams to the local network's multicast groups (mDNS, SSDP), its broadcast addresses and one of
// its devices, to this machine's public address and its network's broadcast address, sent from a run
// with the network by a socket that names its own way out (the run's tap0 by IP_MULTICAST_IF or
// SO_BINDTODEVICE, for which a route that refuses is no obstacle) with a TTL of 2, reach nothing: the
// run's filter drops each by the packet, and so it does what goes to slirp4netns's own addresses but
// its name server's port. The public internet is still reached after them, by a datagram and a
// stream, and the run's own loopback answers. As root, and as an ordinary user (nobody) where the
// account may make a network device. The public datagram, sent last, is waited for: slirp4netns sends
// what a run sends in order, each on at once.
TEST_F(SandboxReach, NoDatagramToTheLocalNetworksGroupsBroadcastsOrDevicesLeavesARunHoweverItsSocketNamesItsWay) {
  if (const std::string why = cannot_make_networks(); !why.empty()) GTEST_SKIP() << why;
  if (const std::string why = no_real_network(); !why.empty()) GTEST_SKIP() << why;
  in_a_network_of_its_own([&] {
    LocalNetwork lan;
    ASSERT_EQ(lan.failure, "");
    const std::string probe = datagrams_probe(port_of(lan.server_datagrams), port_of(lan.server_streams));
    for (const bool nobody : {false, true})
      for (const Confinement c : {Confinement::full, Confinement::network}) {
        SCOPED_TRACE(std::string(nobody ? "nobody, " : "root, ") + (c == Confinement::full ? "full" : "network"));
        SandboxResult res;
        if (nobody) {
          tolvet::testing::OpenFolder open;
          if (!open.reachable()) GTEST_SKIP() << "no folder an unprivileged user can enter: " << open.path;
          res = as_nobody_with_the_device(python_in(open.path, probe, c));
        } else {
          res = run_sandboxed(python(probe, c));
        }
        EXPECT_EQ(res.code, 0) << res.err;
        EXPECT_EQ(res.no_network, "");
        EXPECT_EQ(res.out, datagrams_filtered()) << res.err;
        // Waited for only where the run sent it.
        pollfd p{lan.server_datagrams, POLLIN, 0};
        if (res.out.find("\npublic sent\n") != std::string::npos) {
          EXPECT_EQ(::poll(&p, 1, static_cast<int>(kPatience.count())), 1);
        }
        EXPECT_EQ(datagrams_on(lan.server_datagrams), "public ");
        EXPECT_TRUE(someone_came(lan.server_streams));
        EXPECT_EQ(lan.devices_got(), "mdns: ssdp: broadcasts: ");
      }
  });
}

// A first process that bubblewrap reports in the network namespace the run's caller is in (one that
// ended at once and whose number went to another process) is never taken for the run's: nothing of
// the run's network is set there, and the run fails. Tried in a network of the test's own, with a
// stand-in for bubblewrap that reports itself and ends once told to go on, and the stand-in for
// slirp4netns.
TEST_F(SandboxReach, TheNetworkOfTheRunsCallerIsNeverTakenForTheRuns) {
  if (const std::string why = cannot_make_networks(); !why.empty()) GTEST_SKIP() << why;
  const fs::path bwrap = ws / "bwrap";
  std::ofstream(bwrap) << "#!/bin/sh\n"
                       << "printf '{\\n    \"child-pid\": %d\\n}\\n' $$ >&3\n"
                       << "exec head -c 1 <&4 >/dev/null\n";
  fs::permissions(bwrap, fs::perms::owner_all);
  in_a_network_of_its_own([&] {
    ASSERT_EQ(run_tool({"ip", "link", "set", "lo", "up"}), 0);
    SandboxRun r = python("print('ran')", Confinement::full);
    r.bwrap = bwrap;
    r.slirp4netns = tolvet::testing::quiet_network(ws, ws / "network-starts");
    r.tun = tolvet::testing::kAnyDevice;
    std::string error;
    try {
      run_sandboxed(r);
    } catch (const SandboxError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "the command's network could not be closed to this machine: " + std::string(std::strerror(ESRCH)));
    std::ifstream routes("/proc/thread-self/net/route");
    std::string header, route;
    std::getline(routes, header);
    EXPECT_FALSE(std::getline(routes, route)) << route;
    EXPECT_NE(run_tool({"nft", "list", "table", "inet", "tolvet"}), 0);
  });
}

// A block this machine takes as its own by a local route alone (`ip route add local ... dev lo`, as
// proxies and anycast set-ups make one), which no interface holds: read from the kernel's local
// table, and closed to a run like an address of an interface. The block is a public one, taken in a
// network namespace the test makes, so nothing leaves this machine.
TEST_F(SandboxReach, ABlockThisMachineTakesByALocalRouteIsClosedToARun) {
  if (const std::string why = cannot_make_networks(); !why.empty()) GTEST_SKIP() << why;
  if (const std::string why = no_real_network(); !why.empty()) GTEST_SKIP() << why;
  in_a_network_of_its_own([&] {
    ASSERT_EQ(run_tool({"ip", "link", "set", "lo", "up"}), 0);
    ASSERT_EQ(run_tool({"ip", "route", "add", "local", "45.76.210.0/24", "dev", "lo"}), 0);
    ASSERT_EQ(run_tool({"ip", "route", "add", "local", "45.76.210.128/25", "dev", "lo"}), 0);
    // Each block once, none inside another, and never the loopback's.
    const std::vector<Ipv4Range> local = local_routes();
    std::vector<std::string> blocks;
    for (const Ipv4Range& r : local) {
      in_addr v{htonl(r.first)};
      blocks.push_back(std::string(::inet_ntoa(v)) + "/" + std::to_string(r.bits));
    }
    EXPECT_EQ(blocks, std::vector<std::string>{"45.76.210.0/24"});
    int port = 0;
    const int listener = listen_on("45.76.210.7", port);
    ASSERT_GE(listener, 0);
    for (const Confinement c : {Confinement::full, Confinement::network}) {
      SCOPED_TRACE(c == Confinement::full ? "full" : "network");
      const SandboxResult res = run_sandboxed(python(connect_probe("45.76.210.7", port), c));
      EXPECT_EQ(res.code, 0) << res.err;
      EXPECT_EQ(res.out, "refused 13\n") << res.err;
    }
    EXPECT_FALSE(someone_came(listener));
    ::close(listener);
  });
}
