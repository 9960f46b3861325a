#pragma once

// Who holds the TCP sockets of a port: this network namespace's sockets from /proc/net/tcp and
// /proc/net/tcp6, matched by inode to the descriptors of a process under /proc/<pid>/fd. For tests
// that a server's sockets reach no child process.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace tolvet::testing {

struct TcpSocket {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  int state = 0;  // 0x01 established, 0x0A listening (the kernel's numbers)
  std::string inode;
};

constexpr int kTcpEstablished = 0x01;
constexpr int kTcpListening = 0x0A;

// Every TCP socket of this network namespace that has an inode (not those in TIME_WAIT).
inline std::vector<TcpSocket> tcp_sockets() {
  std::vector<TcpSocket> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      if (inode == "0") continue;
      auto port_of = [](const std::string& address) {
        return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16));
      };
      out.push_back({port_of(local), port_of(remote), static_cast<int>(std::stoul(state, nullptr, 16)), inode});
    }
  }
  return out;
}

// The inodes of the sockets whose own end is on `port`: a server's listening socket and its
// connections (not the callers' ends).
inline std::set<std::string> inodes_on_port(std::uint16_t port) {
  std::set<std::string> out;
  for (const TcpSocket& s : tcp_sockets())
    if (s.local_port == port) out.insert(s.inode);
  return out;
}

// The inode of the socket on `port` in `state` (and from `remote_port`, unless 0); "" when none.
inline std::string inode_of(std::uint16_t port, int state, std::uint16_t remote_port = 0) {
  for (const TcpSocket& s : tcp_sockets())
    if (s.local_port == port && s.state == state && (remote_port == 0 || s.remote_port == remote_port)) return s.inode;
  return "";
}

// The descriptors of process `pid` ("self" for this one) that are sockets with one of `inodes`.
inline std::vector<int> descriptors_holding(const std::string& pid, const std::set<std::string>& inodes) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    char target[128] = {};
    const ssize_t n = ::readlink(entry.path().c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string link(target, static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[") || link.back() != ']') continue;
    if (inodes.count(link.substr(8, link.size() - 9))) out.push_back(std::stoi(entry.path().filename().string()));
  }
  return out;
}

// Whether this process holds the socket of `inode` and every descriptor of it is close-on-exec.
inline bool close_on_exec(const std::string& inode) {
  const std::vector<int> held = descriptors_holding("self", {inode});
  if (held.empty()) return false;
  for (int fd : held) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || !(flags & FD_CLOEXEC)) return false;
  }
  return true;
}

}  // namespace tolvet::testing
