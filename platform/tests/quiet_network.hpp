#pragma once

// A stand-in for slirp4netns that touches nothing in the namespace it is given: it ends when that
// namespace is not there, as slirp4netns does, else says the network is up and waits to be told to
// end. The run then has its own network namespace with only its loopback, on any account, whether
// or not this machine lets the account make a network device: a run given it names `/dev/null` as
// its device (`SandboxRun::tun`), which it never opens.

#include <filesystem>
#include <fstream>
#include <string>

namespace tolvet::testing {

// Writes the stand-in as `folder`/slirp4netns; each start adds a line "started" to `starts`.
inline std::filesystem::path quiet_network(const std::filesystem::path& folder, const std::filesystem::path& starts) {
  const std::filesystem::path script = folder / "slirp4netns";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "echo started >> '" << starts.native() << "'\n"
                        << "for a; do pid=$last; last=$a; done\n"
                        << "[ -e /proc/$pid/ns/net ] || exit 1\n"
                        << "printf 1 >&3\n"
                        << "exec 3>&-\n"
                        << "exec cat <&4 >/dev/null\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

// The device a run with the stand-in names: one every account opens.
inline constexpr const char* kAnyDevice = "/dev/null";

}  // namespace tolvet::testing
