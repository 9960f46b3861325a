#include "net/accept.hpp"

#include <boost/asio/error.hpp>

#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvet::net {

namespace {

boost::system::error_code system_error(int e) {
  return boost::system::error_code(e, boost::asio::error::get_system_category());
}

}  // namespace

void listen(tcp::acceptor& acceptor, const tcp::endpoint& at, bool reuse_address, boost::system::error_code& ec) {
  const int fd = ::socket(at.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    ec = system_error(errno);
    return;
  }
  acceptor.assign(at.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  if (reuse_address) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
}

bool accept_now(tcp::acceptor& acceptor, const boost::asio::any_io_executor& on, tcp::socket& out,
                boost::system::error_code& ec) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &size,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return false;
      // Interrupted, or a connection its caller reset before it was taken: the next one.
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      ec = system_error(e);
      return true;
    }
    tcp::socket socket(on);
    socket.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return true;
    }
    out = std::move(socket);
    ec = {};
    return true;
  }
}

}  // namespace tolvet::net
