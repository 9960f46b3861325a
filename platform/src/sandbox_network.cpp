#include "sandbox_network.hpp"

#include "sandbox.hpp"
#include "spawn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/nsfs.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace tolvet::platform {

namespace {

// One netlink request adding a "prohibit" route for one IPv4 address.
struct RouteRequest {
  nlmsghdr header;
  rtmsg route;
  rtattr dst_attr;
  in_addr dst;
};

RouteRequest prohibit(in_addr address, std::uint32_t seq) {
  RouteRequest r{};
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = RTM_NEWROUTE;
  r.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
  r.header.nlmsg_seq = seq;
  r.route.rtm_family = AF_INET;
  r.route.rtm_dst_len = 32;
  r.route.rtm_table = RT_TABLE_MAIN;
  r.route.rtm_protocol = RTPROT_STATIC;
  r.route.rtm_scope = RT_SCOPE_UNIVERSE;
  r.route.rtm_type = RTN_PROHIBIT;
  r.dst_attr.rta_len = RTA_LENGTH(sizeof(in_addr));
  r.dst_attr.rta_type = RTA_DST;
  r.dst = address;
  return r;
}

// In the child: sends each request and reads its answer; the exit status says how it went (0, or
// the first errno met).
[[noreturn]] void add_routes(int user_ns, int net_ns, const std::vector<RouteRequest>& requests) {
  if (user_ns >= 0 && ::setns(user_ns, CLONE_NEWUSER) != 0) ::_exit(errno & 0x7f);
  if (::setns(net_ns, CLONE_NEWNET) != 0) ::_exit(errno & 0x7f);
  int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) ::_exit(errno & 0x7f);
  for (const RouteRequest& r : requests) {
    if (::send(s, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) ::_exit(errno & 0x7f);
    alignas(nlmsghdr) char buf[4096];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) ::_exit(EIO);
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    if (h->nlmsg_type != NLMSG_ERROR) ::_exit(EIO);
    const int e = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
    // An address given twice (two interfaces sharing it) is closed already.
    if (e != 0 && e != EEXIST) ::_exit(e & 0x7f);
  }
  ::_exit(0);
}

}  // namespace

std::vector<std::string> own_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) == 127) continue;  // the run's loopback is its own
    char text[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &a, text, sizeof text)) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<std::string> network_unavailable(const std::filesystem::path& tun) {
  Fd device(::open(tun.c_str(), O_RDWR | O_CLOEXEC));
  if (device.get() >= 0) return std::nullopt;
  const int e = errno;
  // Short of descriptors or memory for a moment: slirp4netns is tried, and says so if it fails.
  if (e == EMFILE || e == ENFILE || e == ENOMEM || e == EINTR) return std::nullopt;
  return tun.native() + ": " + os_text(e);
}

void close_addresses(pid_t inner, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return;
  std::vector<RouteRequest> requests;
  for (const std::string& text : addresses) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) == 1)
      requests.push_back(prohibit(a, static_cast<std::uint32_t>(requests.size() + 1)));
  }
  const std::string ns = "/proc/" + std::to_string(inner) + "/ns/";
  const auto failed = [](int e) {
    return SandboxError("the command's network could not be closed to this machine: " + os_text(e), e);
  };
  Fd net(::open((ns + "net").c_str(), O_RDONLY | O_CLOEXEC));
  if (net.get() < 0) throw failed(errno);
  // The routes are added from the user namespace that owns the network namespace, where the run
  // has one of its own. For an ordinary user bubblewrap makes that one and, late in its set-up, a
  // second inside it for the command, which holds no capability over the network: the first
  // process's own may already be that one, so joining it was refused now and then. As root the
  // run stays in this one.
  Fd user(::ioctl(net.get(), NS_GET_USERNS));
  if (user.get() < 0) throw failed(errno);
  struct stat owner{}, mine{};
  if (::fstat(user.get(), &owner) != 0 || ::stat("/proc/self/ns/user", &mine) != 0) throw failed(errno);
  if (owner.st_dev == mine.st_dev && owner.st_ino == mine.st_ino) user.reset();
  pid_t child = ::fork();
  if (child < 0) throw failed(errno);
  if (child == 0) add_routes(user.get(), net.get(), requests);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw failed(WIFEXITED(status) ? WEXITSTATUS(status) : EIO);
  }
}

}  // namespace tolvet::platform
