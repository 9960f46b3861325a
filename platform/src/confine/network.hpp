#pragma once

// What a confined command's own network may reach: the public internet, none of this machine's
// addresses nor of the networks around it, decided by the packet.

#include "confine/public_addresses.hpp"
#include "confine/spawn.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvet::platform {

// This machine's own IPv4 addresses but the loopback's, and what each of their networks takes as
// its broadcast address (or, on a link to one peer, the peer's), in host byte order.
std::vector<std::uint32_t> own_addresses();

// The blocks of IPv4 addresses this machine takes as its own by a route of the kernel's local table
// (`ip route show table local`, type "local"), as an address of an interface or one added by itself
// (`ip route add local 192.0.2.0/24 dev lo`, as proxies and anycast set-ups do), but the loopback's:
// each once, none inside another.
std::vector<Ipv4Range> local_routes();

// Why slirp4netns can make no network device here for this account, which it opens the device
// `tun` (/dev/net/tun) to do: the device missing or closed to the account ("/dev/net/tun:
// Permission denied"); none when it opens, or when what failed passes (descriptors run short).
std::optional<std::string> network_unavailable(const std::filesystem::path& tun);

// A run's packet filter could not be set: nftables refused it in the run's network (a kernel
// without it, or an account it is closed to). `why` says so in nftables's words ("nftables: Could
// not process rule: Operation not permitted"). The command has not started.
class NoFilter : public SandboxError {
 public:
  explicit NoFilter(std::string why)
      : SandboxError("the command's network could not be filtered: " + why), why_(std::move(why)) {}
  const std::string& why() const { return why_; }

 private:
  std::string why_;
};

// The network namespace of a run, held from before its command starts until it ends. What the run
// sends is decided by the packet: a filter on its way out (nftables, table "inet tolvet") lets
// through only what goes to the public internet (`public_ipv4`) and is none of this machine's
// addresses, and to slirp4netns's name server (10.0.2.3, port 53), the run's own loopback aside;
// everything else, multicast, broadcasts and IPv6 included, is dropped whatever the socket names
// (its interface, its device, its TTL), a connection refused at once. On its way in the filter drops
// what comes from the same addresses, so that what left the run for an address before it became
// this machine's gets no answer once the filter has it. Behind it, routes that refuse the same
// blocks ("prohibit") make a connection to one fail at once with "permission denied", as one to
// this machine's loopback does. Both are set from a child that joins the namespace (through
// the user namespace that owns it, where the run has one of its own) and hands back a routing and a
// netfilter socket opened there, through which an address this machine gains later is closed at
// once, with no child to start. The command, which holds no capability there, can take neither
// away.
class RunNetwork {
 public:
  // The namespace of process `inner` (bubblewrap's first process of a run), found as soon as
  // bubblewrap has made it; never the one the calling thread is in. Throws `SandboxError`.
  static RunNetwork of(pid_t inner);
  // The user namespace that owns the network namespace, which slirp4netns joins to make the run's
  // device there; -1 where that is this process's own.
  int owner() const { return user_.get(); }
  // Closes the run's network before its command starts: sets the filter, with `own` (this
  // machine's addresses) in its set of this machine's, then adds a route refusing each block that
  // is not the public internet (`non_public_ipv4`; the more precise route of slirp4netns's own
  // network stays in front of it) and each of `own`. Throws `NoFilter` when the filter cannot be
  // set, else `SandboxError`.
  void close_from_the_start(const std::vector<std::uint32_t>& own);
  // Closes each of `gained` (addresses this machine gained during the run), once the start's are
  // closed: all into the filter's set in one transaction, then a route for each. One closed
  // already stays so. Throws `SandboxError`.
  void close(const std::vector<std::uint32_t>& gained);

 private:
  Fd net_;
  Fd user_;       // none where the run stays in this process's user namespace
  Fd routes_;     // a routing socket in the run's network, from the start's closing on
  Fd netfilter_;  // a netfilter socket there
  std::uint32_t seq_ = 0;  // the last number of the messages sent through `netfilter_`
};

// This machine's addresses as they come, watched through the kernel's announcements of new ones:
// opened before the addresses already there are read, so that none falls between.
class AddressWatch {
 public:
  // Throws `SandboxError`.
  static AddressWatch open();
  // Readable when an announcement waits.
  int fd() const { return fd_.get(); }
  // The addresses announced since the last call but the loopback's, with the broadcast address (or
  // the peer) of each; every address of this machine when announcements were lost. Throws
  // `SandboxError`.
  std::vector<std::uint32_t> gained();

 private:
  Fd fd_;
};

}  // namespace tolvet::platform
