#pragma once

// What a confined command's own network may reach: the public internet, none of this machine's
// addresses nor of the networks around it.

#include "public_addresses.hpp"
#include "spawn.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvet::platform {

// This machine's own IPv4 addresses but the loopback's, in host byte order.
std::vector<std::uint32_t> own_addresses();

// Why slirp4netns can make no network device here for this account, which it opens the device
// `tun` (/dev/net/tun) to do: the device missing or closed to the account ("/dev/net/tun:
// Permission denied"); none when it opens, or when what failed passes (descriptors run short).
std::optional<std::string> network_unavailable(const std::filesystem::path& tun);

// What a run's network keeps closed from its start: every block that is not the public internet
// (`non_public_ipv4`; the more precise route of slirp4netns's own network, its gateway and name
// server, stays in front of it) and each of this machine's own addresses.
std::vector<Ipv4Range> closed_from_the_start();

// The network namespace of a run, held from before its command starts until it ends, in which
// routes that refuse blocks of addresses ("prohibit") are added: a connection to one fails at once
// with "permission denied", as one to this machine's loopback does. Each is added from a child that
// joins the namespace (through the user namespace that owns it, where the run has one of its own);
// the command, which holds no capability there, cannot take the routes away.
class RunNetwork {
 public:
  // The namespace of process `inner` (bubblewrap's first process of a run). Throws `SandboxError`.
  static RunNetwork of(pid_t inner);
  // Closes each of `ranges`; one closed already stays so. Throws `SandboxError`.
  void close(const std::vector<Ipv4Range>& ranges) const;

 private:
  Fd net_;
  Fd user_;  // none where the run stays in this process's user namespace
};

// This machine's addresses as they come, watched through the kernel's announcements of new ones:
// opened before the addresses already there are read, so that none falls between.
class AddressWatch {
 public:
  // Throws `SandboxError`.
  static AddressWatch open();
  // Readable when an announcement waits.
  int fd() const { return fd_.get(); }
  // The addresses announced since the last call but the loopback's, each as a block of one; every
  // address of this machine when announcements were lost. Throws `SandboxError`.
  std::vector<Ipv4Range> gained();

 private:
  Fd fd_;
};

}  // namespace tolvet::platform
