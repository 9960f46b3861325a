// The bridge's sockets never reach a child process. The listening socket and every connection are
// close-on-exec from the call that makes them, so a child started by a plain fork and exec, which
// closes nothing (as a web engine's process launcher), holds none of them; and a connection the
// bridge ends ends for its caller while that child lives. Real bridges on 127.0.0.1, a real /bin/sh.
#include "bridge/server.hpp"

#include "bridge_fixture.hpp"
#include "plain_child.hpp"
#include "port_sockets.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvet {
namespace {

using namespace testing;

using BridgeChildren = BridgeTest;

// The error of a connection to 127.0.0.1:port: 0 when it was taken.
int connect_error(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

TEST_F(BridgeChildren, NoChildHoldsASocketOfTheBridgeAndWhatItEndsEndsForItsCaller) {
  enum class Socket { listening, accepted_before_child, accepted_after_child };
  struct Row {
    const char* what;
    Socket socket;
  };
  const Row rows[] = {
      {"the listening socket", Socket::listening},
      {"a connection accepted before the child starts", Socket::accepted_before_child},
      {"a connection accepted after the child started", Socket::accepted_after_child},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (server) server->stop();
    start();
    const std::uint16_t bridge = port();

    std::unique_ptr<WsClient> phone;
    std::optional<PlainChild> child;
    if (row.socket == Socket::accepted_before_child) phone = paired_phone(bridge, engine);
    child.emplace();
    ASSERT_TRUE(child->alive());
    if (row.socket == Socket::accepted_after_child) phone = paired_phone(bridge, engine);

    // The descriptor: one, close-on-exec.
    const std::string inode = phone ? inode_of(bridge, kTcpEstablished, phone->local_port())
                                    : inode_of(bridge, kTcpListening);
    ASSERT_NE(inode, "");
    ASSERT_EQ(descriptors_holding("self", {inode}).size(), 1u);
    EXPECT_TRUE(close_on_exec(inode));

    // The child holds nothing of the bridge: neither this socket nor any other on its port.
    const std::set<std::string> bridge_sockets = inodes_on_port(bridge);
    ASSERT_TRUE(bridge_sockets.count(inode));
    EXPECT_EQ(descriptors_holding(std::to_string(child->pid()), bridge_sockets), std::vector<int>{});

    // The bridge ends it while the child lives: the caller sees the end of the stream.
    if (phone) {
      revoke_every_phone(engine);
      EXPECT_TRUE(phone->ends_within(10));
    } else {
      // A listening socket held elsewhere would still take connections nobody answers.
      server->stop();
      EXPECT_EQ(connect_error(bridge), ECONNREFUSED);
    }
    EXPECT_TRUE(child->alive());
  }
}

}  // namespace
}  // namespace tolvet
