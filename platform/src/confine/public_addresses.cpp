/*
 * Decides whether an IPv4 address is public by testing it against one fixed table of blocks, which
 * callers can also read as a view.
 */
#include "confine/public_addresses.hpp"

#include <algorithm>
#include <array>

namespace tolvet::platform {

namespace {

// Each first address has no bit set below its prefix, or `in` could never match it.
constexpr std::array<Ipv4Range, 13> kNonPublic = {{
    {0x00000000, 8},   // 0.0.0.0/8
    {0x0A000000, 8},   // 10.0.0.0/8
    {0x64400000, 10},  // 100.64.0.0/10
    {0x7F000000, 8},   // 127.0.0.0/8
    {0xA9FE0000, 16},  // 169.254.0.0/16
    {0xAC100000, 12},  // 172.16.0.0/12
    {0xC0000000, 24},  // 192.0.0.0/24
    {0xC0000200, 24},  // 192.0.2.0/24
    {0xC0A80000, 16},  // 192.168.0.0/16
    {0xC6120000, 15},  // 198.18.0.0/15
    {0xC6336400, 24},  // 198.51.100.0/24
    {0xCB007100, 24},  // 203.0.113.0/24
    {0xE0000000, 3},   // 224.0.0.0/4 and 240.0.0.0/4
}};

bool in(std::uint32_t address, const Ipv4Range& r) {
  const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
  return (address & mask) == r.first;
}

}  // namespace

std::span<const Ipv4Range> non_public_ipv4() { return kNonPublic; }

bool public_ipv4(std::uint32_t address) {
  return std::none_of(kNonPublic.begin(), kNonPublic.end(), [&](const Ipv4Range& r) { return in(address, r); });
}

}  // namespace tolvet::platform
