#include "confine/network.hpp"

#include "confine/sandbox.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <linux/nsfs.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <nftables/libnftables.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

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

// Sends each route request through the routing socket `s` and reads its answer: 0, or the first
// errno met.
int add_routes(int s, const std::vector<RouteRequest>& requests) {
  for (const RouteRequest& r : requests) {
    if (::send(s, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return errno;
    alignas(nlmsghdr) char buf[4096];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) return EIO;
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    if (h->nlmsg_type != NLMSG_ERROR) return EIO;
    const int e = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
    // An address given twice (two interfaces sharing it, or announced again) is closed already.
    if (e != 0 && e != EEXIST) return e;
  }
  return 0;
}

// The exit status of a child that could not set the filter, above every errno a child exits with.
constexpr int kFilterRefused = 200;

// A run's filter: its table (in the family that holds IPv4 and IPv6) and the set of this
// machine's addresses in it.
constexpr std::string_view kTable = "inet tolvet";
constexpr char kTableName[] = "tolvet";
constexpr char kOwnSet[] = "own";

// slirp4netns's name server in the run's network, at its usual address: the one address of that
// network the filter lets the run reach, and only its port 53.
constexpr std::string_view kNameServer = "10.0.2.3";
// Its gateway, from which it reports a host it cannot reach.
constexpr std::string_view kGateway = "10.0.2.2";

std::string dotted(std::uint32_t address) {
  in_addr v{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &v, text, sizeof text);
  return text;
}

// The nftables commands of a run's filter, applied as one transaction. The output hook drops by
// default; the run's loopback passes, slirp4netns's name server on port 53, and what goes to an
// address in neither set: `closed`, every block that is not the public internet (multicast, the
// broadcast address and the reserved rest among them), `local`, the blocks this machine takes as its
// own by a local route, and `own`, this machine's addresses. An IPv6
// packet matches no IPv4 rule: it is dropped unless it stays on the loopback. A refused connection
// is answered by a reset, so that it fails at once rather than waiting to time out; a refused
// datagram fails its send ("operation not permitted"). The input hook holds the same from the other
// side: what comes from an address in either set is dropped but the name server's answers and
// slirp4netns's reports of an unreachable host (ICMP, from its gateway). So an address this machine
// gains is refused both ways as soon as it is in `own`: a packet that left the run before then, to
// what was not yet this machine's address, gets no answer into the run after.
std::string filter_commands(const std::vector<std::uint32_t>& own, const std::vector<Ipv4Range>& local) {
  const auto list = [](const auto& ranges) {
    std::string out;
    for (const Ipv4Range& r : ranges) out += (out.empty() ? "" : ", ") + dotted(r.first) + "/" + std::to_string(r.bits);
    return out;
  };
  const std::string blocks = list(non_public_ipv4());
  std::string mine;
  for (const std::uint32_t a : own) mine += (mine.empty() ? "" : ", ") + dotted(a);
  const std::string t(kTable), set(kOwnSet), ns(kNameServer);
  std::string c = "add table " + t + "\n";
  c += "add set " + t + " closed { type ipv4_addr; flags interval; elements = { " + blocks + " }; }\n";
  // The blocks this machine takes as its own by a local route, closed the same way.
  c += "add set " + t + " local { type ipv4_addr; flags interval; }\n";
  if (!local.empty()) c += "add element " + t + " local { " + list(local) + " }\n";
  c += "add set " + t + " " + set + " { type ipv4_addr; }\n";
  if (!own.empty()) c += "add element " + t + " " + set + " { " + mine + " }\n";
  c += "add chain " + t + " output { type filter hook output priority filter; policy drop; }\n";
  c += "add rule " + t + " output oif lo accept\n";
  c += "add rule " + t + " output ip daddr " + ns + " udp dport 53 accept\n";
  c += "add rule " + t + " output ip daddr " + ns + " tcp dport 53 accept\n";
  c += "add rule " + t + " output ip daddr != @closed ip daddr != @local ip daddr != @" + set + " accept\n";
  c += "add rule " + t + " output meta l4proto tcp reject with tcp reset\n";
  c += "add chain " + t + " input { type filter hook input priority filter; policy drop; }\n";
  c += "add rule " + t + " input iif lo accept\n";
  c += "add rule " + t + " input ip saddr " + ns + " udp sport 53 accept\n";
  c += "add rule " + t + " input ip saddr " + ns + " tcp sport 53 accept\n";
  c += "add rule " + t + " input ip saddr " + std::string(kGateway) + " ip protocol icmp accept\n";
  c += "add rule " + t + " input ip saddr != @closed ip saddr != @local ip saddr != @" + set + " accept\n";
  return c;
}

// Netlink messages to the kernel's netfilter written one after another: each a header, nftables'
// own header and attributes, nested ones among them.
class Batch {
 public:
  void begin(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, std::uint8_t family, std::uint16_t res_id) {
    at_ = b_.size();
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    h.nlmsg_seq = seq;
    put(&h, sizeof h);
    nfgenmsg g{};
    g.nfgen_family = family;
    g.version = NFNETLINK_V0;
    g.res_id = htons(res_id);
    put(&g, sizeof g);
  }
  void end() {
    const auto len = static_cast<std::uint32_t>(b_.size() - at_);
    std::memcpy(b_.data() + at_ + offsetof(nlmsghdr, nlmsg_len), &len, sizeof len);
  }
  void attr(std::uint16_t type, const void* data, std::size_t size) {
    const nlattr a{static_cast<std::uint16_t>(NLA_HDRLEN + size), type};
    put(&a, sizeof a);
    put(data, size);
  }
  std::size_t nest(std::uint16_t type) {
    const std::size_t at = b_.size();
    const nlattr a{0, static_cast<std::uint16_t>(type | NLA_F_NESTED)};
    put(&a, sizeof a);
    return at;
  }
  void end_nest(std::size_t at) {
    const auto len = static_cast<std::uint16_t>(b_.size() - at);
    std::memcpy(b_.data() + at + offsetof(nlattr, nla_len), &len, sizeof len);
  }
  const std::vector<char>& bytes() const { return b_; }

 private:
  void put(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    b_.insert(b_.end(), p, p + size);
    b_.resize(NLMSG_ALIGN(b_.size()), 0);
  }
  std::vector<char> b_;
  std::size_t at_ = 0;
};

// Adds `addresses` to the filter's set of this machine's addresses through the netfilter socket
// `s`, as one transaction (a batch of one message, numbered `seq` to `seq` + 2, the middle one
// answered); 0 when the kernel took it, else its errno.
int add_to_own(int s, const std::vector<std::uint32_t>& addresses, std::uint32_t seq) {
  Batch b;
  b.begin(NFNL_MSG_BATCH_BEGIN, 0, seq, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
  b.end();
  b.begin((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM, NLM_F_CREATE | NLM_F_ACK, seq + 1, NFPROTO_INET, 0);
  b.attr(NFTA_SET_ELEM_LIST_TABLE, kTableName, sizeof kTableName);
  b.attr(NFTA_SET_ELEM_LIST_SET, kOwnSet, sizeof kOwnSet);
  const std::size_t list = b.nest(NFTA_SET_ELEM_LIST_ELEMENTS);
  for (const std::uint32_t a : addresses) {
    const std::size_t element = b.nest(NFTA_LIST_ELEM);
    const std::size_t key = b.nest(NFTA_SET_ELEM_KEY);
    const std::uint32_t value = htonl(a);
    b.attr(NFTA_DATA_VALUE, &value, sizeof value);
    b.end_nest(key);
    b.end_nest(element);
  }
  b.end_nest(list);
  b.end();
  b.begin(NFNL_MSG_BATCH_END, 0, seq + 2, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
  b.end();
  const std::vector<char>& bytes = b.bytes();
  if (::send(s, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return errno;
  // The kernel answers the message that asked (its refusal of the batch's start where it took none
  // of it); an answer to an earlier batch is passed over.
  for (;;) {
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type != NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) continue;
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (e->msg.nlmsg_seq < seq || e->msg.nlmsg_seq > seq + 2) continue;
      return -e->error;
    }
  }
}

// Tells the parent through `report` the first line of nftables's complaint, from after its
// "Error: " (before which it names where in the commands it met the error).
void report_refusal(int report, const char* words) {
  std::string_view w = words ? words : "";
  w = w.substr(0, w.find('\n'));
  if (const auto at = w.find("Error: "); at != std::string_view::npos) w.remove_prefix(at + 7);
  w = w.substr(0, 400);
  const std::string text = "nftables: " + std::string(w.empty() ? "refused the filter" : w);
  ssize_t n = ::write(report, text.data(), text.size());
  (void)n;
}

// Sends the descriptors `fds` through the socket `s` in one message.
bool hand_over(int s, const int (&fds)[2]) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(c), fds, sizeof fds);
  return ::sendmsg(s, &m, MSG_NOSIGNAL) == 1;
}

// The two descriptors `hand_over` sent through `s`, taken without waiting (they came before their
// sender ended); false when there are none.
bool take_over(int s, Fd& first, Fd& second) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  if (::recvmsg(s, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1) return false;
  const cmsghdr* c = CMSG_FIRSTHDR(&m);
  if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(2 * sizeof(int)))
    return false;
  int fds[2];
  std::memcpy(fds, CMSG_DATA(c), sizeof fds);
  first = Fd(fds[0]);
  second = Fd(fds[1]);
  return true;
}

// In the child: joins the run's namespaces, opens a routing and a netfilter socket there, applies
// `filter` (nftables commands), adds the routes of `requests` and hands both sockets over through
// `handover` for the routes and filter updates that come later. The exit status says how it went:
// 0, the first errno met, or `kFilterRefused` with nftables's words written to `report`.
[[noreturn]] void in_run_network(int user_ns, int net_ns, const std::string& filter,
                                 const std::vector<RouteRequest>& requests, int report, int handover) {
  if (user_ns >= 0 && ::setns(user_ns, CLONE_NEWUSER) != 0) ::_exit(errno & 0x7f);
  if (::setns(net_ns, CLONE_NEWNET) != 0) ::_exit(errno & 0x7f);
  const int sockets[2] = {::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE),
                          ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER)};
  if (sockets[0] < 0 || sockets[1] < 0) ::_exit(errno & 0x7f);
  nft_ctx* nft = ::nft_ctx_new(NFT_CTX_DEFAULT);
  if (!nft) {
    report_refusal(report, "no nftables context");
    ::_exit(kFilterRefused);
  }
  ::nft_ctx_buffer_output(nft);
  ::nft_ctx_buffer_error(nft);
  if (::nft_run_cmd_from_buffer(nft, filter.c_str()) != 0) {
    report_refusal(report, ::nft_ctx_get_error_buffer(nft));
    ::_exit(kFilterRefused);
  }
  if (const int e = add_routes(sockets[0], requests)) ::_exit(e & 0x7f);
  ::_exit(hand_over(handover, sockets) ? 0 : (errno & 0x7f));
}

SandboxError not_closed(int e) {
  return SandboxError("the command's network could not be closed to this machine: " + os_text(e), e);
}

bool loopback(std::uint32_t address) { return (address >> 24) == 127; }

void add_once(std::vector<std::uint32_t>& to, std::uint32_t address) {
  if (address != 0 && std::find(to.begin(), to.end(), address) == to.end()) to.push_back(address);
}

// Runs `in_run_network` in a child and waits for it; its exit status (see there), with the words it
// reported in `words` and the sockets it handed over in `routes` and `netfilter`. Throws
// `SandboxError` when it cannot start.
int in_child(int user_ns, int net_ns, const std::string& filter, const std::vector<RouteRequest>& requests,
             std::string& words, Fd& routes, Fd& netfilter) {
  auto [report_r, report_w] = make_pipe();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) throw not_closed(errno);
  Fd handover_r(pair[0]), handover_w(pair[1]);
  pid_t child = ::fork();
  if (child < 0) throw not_closed(errno);
  if (child == 0) in_run_network(user_ns, net_ns, filter, requests, report_w.get(), handover_w.get());
  report_w.reset();
  handover_w.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return EIO;
  if (WEXITSTATUS(status) == kFilterRefused) {
    // Written in one piece before the child ended; read without waiting for others that may hold
    // the pipe's other end (children forked meanwhile by other threads).
    char buf[512];
    ::fcntl(report_r.get(), F_SETFL, O_NONBLOCK);
    const ssize_t n = ::read(report_r.get(), buf, sizeof buf);
    words.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (words.empty()) words = "nftables: refused the filter";
  }
  if (WEXITSTATUS(status) == 0 && !take_over(handover_r.get(), routes, netfilter)) return EIO;
  return WEXITSTATUS(status);
}

}  // namespace

std::vector<std::uint32_t> own_addresses() {
  std::vector<std::uint32_t> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const std::uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    if (loopback(a)) continue;  // the run's loopback is its own
    add_once(out, a);
    // Its network's broadcast address, or the peer at the other end of its link.
    const sockaddr* other = i->ifa_ifu.ifu_broadaddr;
    if ((i->ifa_flags & (IFF_BROADCAST | IFF_POINTOPOINT)) && other && other->sa_family == AF_INET) {
      const std::uint32_t b = ntohl(reinterpret_cast<const sockaddr_in*>(other)->sin_addr.s_addr);
      if (!loopback(b)) add_once(out, b);
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<Ipv4Range> local_routes() {
  std::vector<Ipv4Range> found;
  Fd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (s.get() < 0) return found;
  struct {
    nlmsghdr header;
    rtmsg route;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = RTM_GETROUTE;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.header.nlmsg_seq = 1;
  ask.route.rtm_family = AF_INET;
  ask.route.rtm_table = RT_TABLE_LOCAL;
  if (::send(s.get(), &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) return found;
  for (bool done = false; !done;) {
    alignas(nlmsghdr) char buf[32768];
    const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
      if (rt->rtm_family != AF_INET || rt->rtm_type != RTN_LOCAL || rt->rtm_dst_len > 32) continue;
      // The kernel may answer with every table: the local one is told by its number.
      std::uint32_t table = rt->rtm_table;
      std::optional<std::uint32_t> dst;
      int len = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) == sizeof(std::uint32_t)) std::memcpy(&table, RTA_DATA(a), sizeof table);
        if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) == sizeof(in_addr)) {
          in_addr v{};
          std::memcpy(&v, RTA_DATA(a), sizeof v);
          dst = ntohl(v.s_addr);
        }
      }
      if (table != RT_TABLE_LOCAL || !dst) continue;
      const int bits = rt->rtm_dst_len;
      const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
      const Ipv4Range r{*dst & mask, bits};
      if (!loopback(r.first)) found.push_back(r);  // the run's loopback is its own
    }
  }
  // Each block once, none inside another: the filter's set of blocks takes no overlapping ones.
  const auto inside = [](const Ipv4Range& a, const Ipv4Range& b) {
    const std::uint32_t mask = b.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - b.bits);
    return b.bits <= a.bits && (a.first & mask) == b.first;
  };
  std::sort(found.begin(), found.end(), [](const Ipv4Range& a, const Ipv4Range& b) {
    return a.bits != b.bits ? a.bits < b.bits : a.first < b.first;
  });
  std::vector<Ipv4Range> out;
  for (const Ipv4Range& r : found)
    if (std::none_of(out.begin(), out.end(), [&](const Ipv4Range& o) { return inside(r, o); })) out.push_back(r);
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

RunNetwork RunNetwork::of(pid_t inner) {
  const std::string ns = "/proc/" + std::to_string(inner) + "/ns/";
  RunNetwork n;
  n.net_ = Fd(::open((ns + "net").c_str(), O_RDONLY | O_CLOEXEC));
  if (n.net_.get() < 0) throw not_closed(errno);
  // Never the one this thread is in, which bubblewrap left for the run's: a first process that
  // ended at once and whose number went to another would otherwise have this machine's network
  // filtered and closed instead of the run's.
  struct stat theirs{}, ours{};
  if (::fstat(n.net_.get(), &theirs) != 0 || ::stat("/proc/thread-self/ns/net", &ours) != 0) throw not_closed(errno);
  if (theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino) throw not_closed(ESRCH);
  // The filter and the routes are set from the user namespace that owns the network namespace,
  // where the run has one of its own, and slirp4netns makes the run's device from there. For an
  // ordinary user bubblewrap makes that one and, late in its set-up, a second inside it for the
  // command, which holds no capability over the network: the first process's own may already be
  // that one, so joining it was refused now and then. As root the run stays in this one.
  n.user_ = Fd(::ioctl(n.net_.get(), NS_GET_USERNS));
  if (n.user_.get() < 0) throw not_closed(errno);
  struct stat owner{}, mine{};
  if (::fstat(n.user_.get(), &owner) != 0 || ::stat("/proc/self/ns/user", &mine) != 0) throw not_closed(errno);
  if (owner.st_dev == mine.st_dev && owner.st_ino == mine.st_ino) n.user_.reset();
  return n;
}

void RunNetwork::close_from_the_start(const std::vector<std::uint32_t>& own) {
  const std::vector<Ipv4Range> local = local_routes();
  std::vector<RouteRequest> requests;
  for (const Ipv4Range& r : non_public_ipv4()) requests.push_back(prohibit(r, static_cast<std::uint32_t>(requests.size() + 1)));
  for (const Ipv4Range& r : local) requests.push_back(prohibit(r, static_cast<std::uint32_t>(requests.size() + 1)));
  for (const std::uint32_t a : own) requests.push_back(prohibit({a, 32}, static_cast<std::uint32_t>(requests.size() + 1)));
  std::string words;
  const int status = in_child(user_.get(), net_.get(), filter_commands(own, local), requests, words, routes_, netfilter_);
  if (status == kFilterRefused) throw NoFilter(words);
  if (status != 0) throw not_closed(status);
}

void RunNetwork::close(const std::vector<std::uint32_t>& gained) {
  if (gained.empty()) return;
  if (routes_.get() < 0 || netfilter_.get() < 0) throw not_closed(EBADF);
  std::vector<RouteRequest> requests;
  for (const std::uint32_t a : gained) requests.push_back(prohibit({a, 32}, static_cast<std::uint32_t>(requests.size() + 1)));
  seq_ += 3;
  if (const int e = add_to_own(netfilter_.get(), gained, seq_)) throw not_closed(e);
  if (const int e = add_routes(routes_.get(), requests)) throw not_closed(e);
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

std::vector<std::uint32_t> AddressWatch::gained() {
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
        // The address itself and, on a link to one peer, the peer's; its network's broadcast address.
        if ((a->rta_type != IFA_LOCAL && a->rta_type != IFA_ADDRESS && a->rta_type != IFA_BROADCAST) ||
            RTA_PAYLOAD(a) != sizeof(in_addr))
          continue;
        in_addr v{};
        std::memcpy(&v, RTA_DATA(a), sizeof v);
        add_once(found, ntohl(v.s_addr));
      }
    }
  }
  if (lost)
    for (const std::uint32_t a : own_addresses()) add_once(found, a);
  std::vector<std::uint32_t> out;
  for (const std::uint32_t a : found)
    if (!loopback(a)) out.push_back(a);
  return out;
}

}  // namespace tolvet::platform
