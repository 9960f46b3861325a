#pragma once

// Which IPv4 addresses are the public internet's: the one classification the web tools and a
// confined command's network share.

#include <cstdint>
#include <span>

namespace tolvet::platform {

// A block of IPv4 addresses: its first address in host byte order and the length of its prefix.
struct Ipv4Range {
  std::uint32_t first;
  int bits;
};

// Every IPv4 block that is not the public internet: "this" network, the private ones, the shared
// one of carrier-grade NAT, loopback, link-local, the protocol assignments, the documentation and
// benchmarking blocks, multicast and the reserved rest up to the broadcast address.
std::span<const Ipv4Range> non_public_ipv4();

// Whether `address` (host byte order) lies outside every block of `non_public_ipv4`.
bool public_ipv4(std::uint32_t address);

}  // namespace tolvet::platform
