// Listening and accepting on close-on-exec sockets: real sockets on 127.0.0.1 and a free port.
#include "net/accept.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>

namespace tolvet::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Accepted {
  bool done = false;
  boost::system::error_code ec;
  std::optional<tcp::socket> socket;
};

// An acceptor listening on 127.0.0.1 and a free port, callers that connect to it, and accepts run
// on the test's context.
class Accept : public ::testing::Test {
 protected:
  void SetUp() override {
    boost::system::error_code ec;
    listen(acceptor, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), false, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  tcp::endpoint where() const { return acceptor.local_endpoint(); }

  // A caller connected to the acceptor.
  tcp::socket connect() {
    tcp::socket caller(io);
    caller.connect(where());
    return caller;
  }

  // Starts one accept; how it ends lands in the record returned, kept for the whole test.
  Accepted& start_accept() {
    Accepted& into = accepts.emplace_back();
    async_accept(acceptor, io.get_executor(), [&into](const boost::system::error_code& ec, tcp::socket s) {
      into.done = true;
      into.ec = ec;
      into.socket.emplace(std::move(s));
    });
    return into;
  }

  // Runs the context until the accept is done (the tests' patience at most, so a lost wake-up fails).
  void run_until_done(const Accepted& a) {
    io.restart();
    const auto until = std::chrono::steady_clock::now() + tolvet::testing::kPatience;
    while (!a.done && std::chrono::steady_clock::now() < until) io.run_one_for(until - std::chrono::steady_clock::now());
  }

  // One accept, run until it is done.
  Accepted& accept_one() {
    Accepted& a = start_accept();
    run_until_done(a);
    return a;
  }

  std::deque<Accepted> accepts;  // before the context: pending accepts point into it
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

TEST_F(Accept, TheListeningSocketAndEachConnectionAreCloseOnExecAndNonBlocking) {
  tcp::socket caller = connect();
  Accepted& a = accept_one();
  ASSERT_TRUE(a.done);
  ASSERT_FALSE(a.ec) << a.ec.message();
  EXPECT_EQ(a.socket->remote_endpoint(), caller.local_endpoint());

  const struct {
    const char* what;
    int fd;
  } rows[] = {{"listening", acceptor.native_handle()}, {"accepted", a.socket->native_handle()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_TRUE(::fcntl(row.fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(row.fd, F_GETFL) & O_NONBLOCK);
  }
}

TEST_F(Accept, CallersThatArrivedTogetherAreEachTaken) {
  // The listening socket becomes readable once for all of them: each accept after the first must
  // take the next caller without waiting for a new one.
  std::vector<tcp::socket> callers;
  for (int i = 0; i < 3; ++i) callers.push_back(connect());

  std::vector<tcp::endpoint> peers;
  for (int i = 0; i < 3; ++i) {
    const Accepted& a = start_accept();
    EXPECT_FALSE(a.done) << "completed inside the call that started it";
    run_until_done(a);
    ASSERT_TRUE(a.done) << "caller " << i << " was not taken";
    ASSERT_FALSE(a.ec) << a.ec.message();
    peers.push_back(a.socket->remote_endpoint());
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(peers[i], callers[i].local_endpoint());

  // A caller that comes while the accept waits is taken too.
  const Accepted& later = start_accept();
  io.restart();
  io.poll();
  EXPECT_FALSE(later.done);
  tcp::socket late = connect();
  run_until_done(later);
  ASSERT_TRUE(later.done);
  EXPECT_FALSE(later.ec);
}

TEST_F(Accept, AWaitingAcceptEndsWhenTheAcceptorIsCancelledOrClosed) {
  // Cancelled first: the acceptor stays open for the second case.
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "cancelled");
    const Accepted& a = start_accept();
    io.restart();
    io.poll();
    ASSERT_FALSE(a.done);
    boost::system::error_code ignored;
    if (close)
      acceptor.close(ignored);
    else
      acceptor.cancel(ignored);
    run_until_done(a);
    ASSERT_TRUE(a.done);
    EXPECT_EQ(a.ec, asio::error::operation_aborted);
    EXPECT_FALSE(a.socket->is_open());
  }
}

TEST_F(Accept, OutOfDescriptorsIsReportedAndTheCallerIsTakenOnceThereIsRoom) {
  tcp::socket caller = connect();

  // The limit is lowered to the lowest free descriptor: the next one cannot be made.
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  int lowest_free = 0;
  while (::fcntl(lowest_free, F_GETFD) >= 0) ++lowest_free;
  rlimit tight = was;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const Accepted& failed = accept_one();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_TRUE(failed.done);
  EXPECT_EQ(failed.ec, asio::error::no_descriptors);

  const Accepted& taken = accept_one();
  ASSERT_TRUE(taken.done);
  ASSERT_FALSE(taken.ec) << taken.ec.message();
  EXPECT_EQ(taken.socket->remote_endpoint(), caller.local_endpoint());
}

TEST_F(Accept, AnAddressThatCannotBeBoundLeavesTheAcceptorClosed) {
  tcp::acceptor second(io);
  boost::system::error_code ec;
  listen(second, where(), false, ec);
  EXPECT_EQ(ec, asio::error::address_in_use);
  EXPECT_FALSE(second.is_open());
}

}  // namespace
}  // namespace tolvet::net
