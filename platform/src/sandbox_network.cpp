#include "sandbox_network.hpp"

#include "sandbox.hpp"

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

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tolvet::platform {

namespace {

// One netlink request adding a "prohibit" route for one block of IPv4 addresses.
struct RouteRequest {
  nlmsghdr header;
  rtmsg route;
  rtattr dst_attr;
  in_addr dst;
};

RouteRequest prohibit(const Ipv4Range& range, std::uint32_t seq) {
  RouteRequest r{};
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = RTM_NEWROUTE;
  r.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
  r.header.nlmsg_seq = seq;
  r.route.rtm_family = AF_INET;
  r.route.rtm_dst_len = static_cast<unsigned char>(range.bits);
  r.route.rtm_table = RT_TABLE_MAIN;
  r.route.rtm_protocol = RTPROT_STATIC;
  r.route.rtm_scope = RT_SCOPE_UNIVERSE;
  r.route.rtm_type = RTN_PROHIBIT;
  r.dst_attr.rta_len = RTA_LENGTH(sizeof(in_addr));
  r.dst_attr.rta_type = RTA_DST;
  r.dst.s_addr = htonl(range.first);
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
    // An address given twice (two interfaces sharing it, or announced again) is closed already.
    if (e != 0 && e != EEXIST) ::_exit(e & 0x7f);
  }
  ::_exit(0);
}

SandboxError not_closed(int e) {
  return SandboxError("the command's network could not be closed to this machine: " + os_text(e), e);
}

bool loopback(std::uint32_t address) { return (address >> 24) == 127; }

void add_once(std::vector<std::uint32_t>& to, std::uint32_t address) {
  if (std::find(to.begin(), to.end(), address) == to.end()) to.push_back(address);
}

}  // namespace

std::vector<std::uint32_t> own_addresses() {
  std::vector<std::uint32_t> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const std::uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    if (!loopback(a)) add_once(out, a);  // the run's loopback is its own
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

std::vector<Ipv4Range> closed_from_the_start() {
  const auto fixed = non_public_ipv4();
  std::vector<Ipv4Range> out(fixed.begin(), fixed.end());
  for (const std::uint32_t a : own_addresses()) out.push_back({a, 32});
  return out;
}

RunNetwork RunNetwork::of(pid_t inner) {
  const std::string ns = "/proc/" + std::to_string(inner) + "/ns/";
  RunNetwork n;
  n.net_ = Fd(::open((ns + "net").c_str(), O_RDONLY | O_CLOEXEC));
  if (n.net_.get() < 0) throw not_closed(errno);
  // The routes are added from the user namespace that owns the network namespace, where the run
  // has one of its own. For an ordinary user bubblewrap makes that one and, late in its set-up, a
  // second inside it for the command, which holds no capability over the network: the first
  // process's own may already be that one, so joining it was refused now and then. As root the
  // run stays in this one.
  n.user_ = Fd(::ioctl(n.net_.get(), NS_GET_USERNS));
  if (n.user_.get() < 0) throw not_closed(errno);
  struct stat owner{}, mine{};
  if (::fstat(n.user_.get(), &owner) != 0 || ::stat("/proc/self/ns/user", &mine) != 0) throw not_closed(errno);
  if (owner.st_dev == mine.st_dev && owner.st_ino == mine.st_ino) n.user_.reset();
  return n;
}

void RunNetwork::close(const std::vector<Ipv4Range>& ranges) const {
  if (ranges.empty()) return;
  std::vector<RouteRequest> requests;
  for (const Ipv4Range& r : ranges) requests.push_back(prohibit(r, static_cast<std::uint32_t>(requests.size() + 1)));
  pid_t child = ::fork();
  if (child < 0) throw not_closed(errno);
  if (child == 0) add_routes(user_.get(), net_.get(), requests);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw not_closed(WIFEXITED(status) ? WEXITSTATUS(status) : EIO);
}

AddressWatch AddressWatch::open() {
  AddressWatch w;
  w.fd_ = Fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (w.fd_.get() < 0) throw not_closed(errno);
  sockaddr_nl at{};
  at.nl_family = AF_NETLINK;
  at.nl_groups = RTMGRP_IPV4_IFADDR;
  if (::bind(w.fd_.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) throw not_closed(errno);
  return w;
}

std::vector<Ipv4Range> AddressWatch::gained() {
  std::vector<std::uint32_t> found;
  bool lost = false;
  for (;;) {
    alignas(nlmsghdr) char buf[16384];
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel dropped announcements this socket had no room for: they are read anew below.
      if (errno == ENOBUFS) {
        lost = true;
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      throw not_closed(errno);
    }
    if (n == 0) break;
    if (from.nl_pid != 0) continue;  // only the kernel's own
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type != RTM_NEWADDR) continue;
      const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      if (ifa->ifa_family != AF_INET) continue;
      int len = static_cast<int>(IFA_PAYLOAD(h));
      for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        // The address itself and, on a link to one peer, the peer's.
        if ((a->rta_type != IFA_LOCAL && a->rta_type != IFA_ADDRESS) || RTA_PAYLOAD(a) != sizeof(in_addr)) continue;
        in_addr v{};
        std::memcpy(&v, RTA_DATA(a), sizeof v);
        add_once(found, ntohl(v.s_addr));
      }
    }
  }
  if (lost)
    for (const std::uint32_t a : own_addresses()) add_once(found, a);
  std::vector<Ipv4Range> out;
  for (const std::uint32_t a : found)
    if (!loopback(a)) out.push_back({a, 32});
  return out;
}

}  // namespace tolvet::platform
