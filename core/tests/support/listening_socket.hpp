#pragma once

// A unix socket listening at a path, as a key agent or a terminal multiplexer keeps one: whether a
// sandboxed command reached it is told by an accept that does not wait.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace tolvet::testing {

struct Listening {
  int fd = -1;
  // Listens at `path`, its folder made first.
  explicit Listening(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    EXPECT_EQ(::listen(fd, 4), 0) << path;
  }
  ~Listening() { ::close(fd); }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
  bool reached() const { return ::accept(fd, nullptr, nullptr) >= 0; }
};

// A command that tries to connect to the socket at `p` and prints "reached" or "refused", followed
// by "; ".
inline std::string connect_command(const std::filesystem::path& p) {
  return "python3 -c \"import socket\ns = socket.socket(socket.AF_UNIX)\ntry:\n  s.connect('" + p.native() +
         "'); print('reached')\nexcept OSError as e: print('refused')\"; ";
}

}  // namespace tolvet::testing
