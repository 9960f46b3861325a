#pragma once

// Listening and accepting with Asio on descriptors that are close-on-exec from the system call that
// makes them. Asio opens its sockets and accepts with plain socket() and accept(): until a later
// fcntl, any process started meanwhile (by this program, a library or a web engine) would keep a
// copy, and a connection the server closes would stay open for its caller while that copy lives.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <optional>
#include <utility>

namespace tolvet::net {

using tcp = boost::asio::ip::tcp;

// Opens `acceptor` on a new close-on-exec, non-blocking socket of `at`'s family, binds it to `at`
// (reusing the address when asked) and listens. On failure `ec` says why and the acceptor is closed.
void listen(tcp::acceptor& acceptor, const tcp::endpoint& at, bool reuse_address, boost::system::error_code& ec);

// One connection taken from the listening socket if one waits, as a close-on-exec, non-blocking
// socket on `on`: true when the attempt ended (`out` holds the connection, or `ec` the failure), false
// when no connection waits. A connection its caller gave up before it was taken is skipped, as Asio's
// own accept does.
bool accept_now(tcp::acceptor& acceptor, const boost::asio::any_io_executor& on, tcp::socket& out,
                boost::system::error_code& ec);

namespace detail {

struct AcceptOp {
  AcceptOp(tcp::acceptor& acceptor, boost::asio::any_io_executor on) : acceptor(acceptor), on(std::move(on)) {}

  tcp::acceptor& acceptor;
  boost::asio::any_io_executor on;
  bool started = false;
  // What the first attempt found at once, handed over from the acceptor's queue.
  std::optional<tcp::socket> taken;
  boost::system::error_code taken_ec;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    if (taken) {
      tcp::socket socket = std::move(*taken);
      taken.reset();
      self.complete(taken_ec, std::move(socket));
      return;
    }
    const bool first = !started;
    started = true;
    if (!ec) {
      tcp::socket socket(on);
      if (!accept_now(acceptor, on, socket, ec)) {
        // Nothing waits: the wait is queued before this thread looks for readiness again, so a
        // caller arriving in between is not missed.
        acceptor.async_wait(tcp::acceptor::wait_read, std::move(self));
        return;
      }
      if (first) {
        // Never completed inside the call that starts it.
        taken.emplace(std::move(socket));
        taken_ec = ec;
        boost::asio::post(acceptor.get_executor(), std::move(self));
        return;
      }
      if (!ec) {
        self.complete(ec, std::move(socket));
        return;
      }
    }
    self.complete(ec, tcp::socket(on));
  }
};

}  // namespace detail

// Accepts the next connection as a close-on-exec, non-blocking socket whose I/O runs on `on`;
// completes with (error, socket) like Asio's async_accept, and with operation_aborted once the
// acceptor is closed or cancelled. The acceptor's context must run on one thread (each of this
// program's does): the readiness it waits for is looked at on that thread only.
template <class Token>
auto async_accept(tcp::acceptor& acceptor, boost::asio::any_io_executor on, Token&& token) {
  return boost::asio::async_compose<Token, void(boost::system::error_code, tcp::socket)>(
      detail::AcceptOp(acceptor, std::move(on)), token, acceptor);
}

}  // namespace tolvet::net
