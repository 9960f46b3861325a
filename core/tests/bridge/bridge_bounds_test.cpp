// What one caller may hold of the bridge: its share of the workers (slow requests on their own
// threads), the bytes of its requests in flight and of its messages, the bytes waiting to be sent
// to it, and the time a send to it may stand still. Every server here is a real one on 127.0.0.1
// and a free port.
#include "bridge/server.hpp"

#include "bridge_fixture.hpp"
#include "patience.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace tolvet {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;

using BridgeBounds = BridgeTest;


// A request for the devices, padded to exactly `size` bytes of text.
std::string padded_request(int id, std::size_t size) {
  const std::string head = R"({"id":)" + std::to_string(id) + R"(,"pad":")";
  const std::string tail = R"(","req":{"op":"devices"}})";
  if (size < head.size() + tail.size()) throw std::runtime_error("too small to pad");
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// A server on 127.0.0.1 that takes connections and never says a word, until it goes.
class Silent {
 public:
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no listening socket");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        taken_.push_back(c);
        changed_.notify_all();
      }
    });
  }
  ~Silent() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    for (int c : taken_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t taken() {
    std::lock_guard lock(mu_);
    return taken_.size();
  }
  bool wait_taken(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return taken_.size() >= n; });
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> taken_;
  std::thread acceptor_;
};

// A key check: a slow request, sent on to the provider.
Json key_check(int id) {
  return Json{{"id", id}, {"req", {{"op", "set_key"}, {"provider", "anthropic"}, {"key", "sk-ant-1"}, {"check", true}}}};
}

// Sends the engine's key checks to `provider`.
void check_keys_at(Tolvet& engine, const std::filesystem::path& home, const Silent& provider) {
  write_file(home / "settings.toml", "[anthropic]\nbase_url = \"" + provider.url() + "\"\n");
  engine.reload_settings();
}

TEST_F(BridgeBounds, SlowRequestsOfOneCallerLeaveTheWorkersToEveryoneElse) {
  // The key check goes to a provider that takes the request and never answers.
  Silent provider;
  check_keys_at(engine, home(), provider);
  auto o = options();
  // As many requests of one caller may run at once as there are workers: only the slow workers
  // keep the checks off them.
  o.limits.workers = 4;
  o.limits.running = 4;
  o.limits.slow_workers = 4;
  start(std::move(o));
  auto greedy = local();
  greedy->recv();
  auto other = local();
  other->recv();
  for (int id = 1; id <= 12; ++id) greedy->send(key_check(id));
  ASSERT_TRUE(provider.wait_taken(4));
  EXPECT_EQ(other->call(1, {{"op", "devices"}})["ok"], Json::array());
  EXPECT_EQ(other->call(2, {{"op", "whoami"}})["ok"], (Json{{"device", nullptr}, {"local", true}}));
  // Meanwhile the checks still waited for their provider, no more of them than the caller's share.
  EXPECT_EQ(provider.taken(), 4u);
  EXPECT_FALSE(engine.settings().anthropic.api_key.has_value());
}

TEST_F(BridgeBounds, SlowRequestsWaitingForTheirThreadsAreBoundedForEveryCallerTogether) {
  Silent provider;
  check_keys_at(engine, home(), provider);
  auto o = options();
  // One quick worker hands the requests on in the order they came.
  o.limits.workers = 1;
  o.limits.running = 4;
  o.limits.slow_workers = 1;
  o.limits.slow_waiting = 2;
  start(std::move(o));
  auto first = local();
  first->recv();
  first->send(key_check(1));
  ASSERT_TRUE(provider.wait_taken(1));
  // The one slow thread waits on the provider and two checks wait for it: the next is refused by
  // name, and so is another caller's; quick requests still go.
  for (int id = 2; id <= 4; ++id) first->send(key_check(id));
  Json refused = first->recv_reply();
  EXPECT_EQ(refused["id"], 4) << refused;
  EXPECT_EQ(refused["err"], kTooMany) << refused;
  auto second = local();
  second->recv();
  EXPECT_EQ(second->call(5, key_check(5)["req"])["err"], kTooMany);
  EXPECT_EQ(second->call(6, {{"op", "whoami"}})["ok"], (Json{{"device", nullptr}, {"local", true}}));
  EXPECT_EQ(provider.taken(), 1u);
}

TEST_F(BridgeBounds, OneCallersRequestsRunAFewAtOnceAndOthersStillGetWorkers) {
  auto o = options();
  o.limits.workers = 4;
  o.limits.running = 2;
  start(std::move(o));
  auto greedy = local();
  greedy->recv();
  auto other = local();
  other->recv();
  std::set<int> answered;
  {
    // With the store held, each request of the greedy caller that runs waits for it.
    auto db = engine.db();
    for (int id = 1; id <= 20; ++id) greedy->send(Json{{"id", id}, {"req", {{"op", "devices"}}}});
    // The other caller is answered while they wait; it needs no store for who it is.
    EXPECT_EQ(other->call(1, {{"op", "whoami"}})["ok"], (Json{{"device", nullptr}, {"local", true}}));
  }
  for (int i = 0; i < 20; ++i) {
    Json a = greedy->recv_reply();
    EXPECT_EQ(a["ok"], Json::array()) << a;
    answered.insert(a["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), 20u);
}

TEST_F(BridgeBounds, RequestsInFlightAreBoundedInNumberAndBytes) {
  struct Case {
    const char* why;
    std::size_t in_flight;
    std::size_t budget;
    std::vector<std::size_t> sizes;  // of the requests, sent with ids 1, 2, ...
    std::set<int> refused;
  } cases[] = {
      {"well under", 64, 64 << 10, {10 << 10, 10 << 10, 10 << 10, 10 << 10}, {}},
      {"the third passes the budget", 64, 64 << 10, {30 << 10, 30 << 10, 30 << 10}, {3}},
      {"a smaller one after a refusal fits", 64, 64 << 10, {50 << 10, 20 << 10, 10 << 10}, {2}},
      {"exactly the budget", 64, 64 << 10, {32 << 10, 32 << 10}, {}},
      {"one larger than the budget on its own", 64, 64 << 10, {70 << 10, 1 << 10}, {1}},
      {"past the count before the bytes", 2, 64 << 10, {1 << 10, 1 << 10, 1 << 10}, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto o = options();
    o.limits.in_flight = c.in_flight;
    o.limits.request_bytes = c.budget;
    start(std::move(o));
    auto mac = local();
    mac->recv();
    std::set<int> refused, answered;
    {
      // With the store held, the requests let in stay in flight.
      auto db = engine.db();
      for (std::size_t i = 0; i < c.sizes.size(); ++i) mac->send_text(padded_request(static_cast<int>(i) + 1, c.sizes[i]));
      for (std::size_t i = 0; i < c.refused.size(); ++i) {
        Json a = mac->recv_reply();
        EXPECT_EQ(a["err"], kTooMany) << a;
        refused.insert(a["id"].get<int>());
      }
    }
    for (std::size_t i = c.refused.size(); i < c.sizes.size(); ++i) {
      Json a = mac->recv_reply();
      EXPECT_EQ(a["ok"], Json::array()) << a;
      answered.insert(a["id"].get<int>());
    }
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(answered.size() + refused.size(), c.sizes.size());
    // Once answered, their bytes are free again.
    EXPECT_EQ(mac->call(99, {{"op", "devices"}})["ok"], Json::array());
    server->stop();
    server.reset();
  }
}

TEST_F(BridgeBounds, ARefusalNamesItsRequestWhereverTheIdStands) {
  auto o = options();
  o.limits.in_flight = 1;
  start(std::move(o));
  auto mac = local();
  mac->recv();
  const std::string pad(100 << 10, 'x');  // long texts are read only as far as their "id"
  struct Case {
    std::string text;
    std::optional<Json> id;  // of the refusal; none: not answered
  } cases[] = {
      {R"({"id":2,"pad":")" + pad + R"(","req":{"op":"devices"}})", Json(2)},
      {R"({"pad":")" + pad + R"(","req":{"op":"devices"},"id":"late"})", Json("late")},
      {R"({"id":{"n":[1,2]},"pad":")" + pad + R"("})", Json{{"n", {1, 2}}}},
      {R"({"req":{"op":"devices","pad":")" + pad + R"("}})", Json(nullptr)},
      {R"({"req":{"id":5,"pad":")" + pad + R"("},"id":6})", Json(6)},
      {R"([1,")" + pad + R"("])", Json(nullptr)},
      {"\xEF\xBB\xBF" R"({"id":9,"pad":")" + pad + R"("})", Json(9)},  // after a byte order mark
      {R"({"id":7,"pad":"x")", std::nullopt},  // not JSON: never answered
      {R"({"id":8})", Json(8)},
  };
  auto db = engine.db();  // the first request stays in flight
  mac->send(Json{{"id", 1}, {"req", {{"op", "devices"}}}});
  for (const auto& c : cases) mac->send_text(c.text);
  for (const auto& c : cases) {
    if (!c.id) continue;
    EXPECT_EQ(mac->recv_reply(), (Json{{"err", kTooMany}, {"id", *c.id}}));
  }
}

// Whether the bridge ends the connection (closing it, or cutting it short) before it sends
// anything more; waiting in vain is no.
bool cut_off(WsClient& ws) {
  try {
    ws.recv_text();
  } catch (const beast::system_error& e) {
    return e.code() != asio::error::would_block && e.code() != asio::error::try_again &&
           e.code() != asio::error::timed_out;
  }
  return false;
}

TEST_F(BridgeBounds, RemoteCallersSendSmallerMessagesThanLocalOnes) {
  auto o = options();
  o.passcode = Secret("open sesame");
  o.limits.message = 256 << 10;
  o.limits.remote_message = 64 << 10;
  start(std::move(o));
  auto signed_in = [&] {
    auto phone = remote();
    phone->recv();
    phone->send(Json{{"auth", "open sesame"}});
    EXPECT_EQ(phone->recv()["auth"], "ok");
    return phone;
  };
  struct Case {
    bool local;
    std::size_t size;
    bool served;
  } cases[] = {{true, 200 << 10, true}, {false, 60 << 10, true}, {false, 100 << 10, false}, {true, 300 << 10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.local ? "local " : "remote ") + std::to_string(c.size));
    auto ws = c.local ? local() : signed_in();
    if (c.local) ws->recv();
    if (c.served) {
      ws->send_text(padded_request(1, c.size));
      EXPECT_EQ(ws->recv_reply()["ok"], Json::array());
    } else {
      // The bridge may end the connection while the message is still on its way.
      bool ended_while_sending = false;
      try {
        ws->send_text(padded_request(1, c.size));
      } catch (const beast::system_error&) {
        ended_while_sending = true;
      }
      EXPECT_TRUE(ended_while_sending || cut_off(*ws));
    }
  }
}

// An agent's workspace file of `bytes` bytes; the request that fetches it.
Json fetch_request(Tolvet& engine, std::size_t bytes) {
  const std::int64_t town = engine.current_tolvet();
  const std::int64_t agent = engine.db()->create_agent(town, "bob", "r", "p", "rehearsal", {}, false);
  write_file(engine.workspace(engine.db()->agent(agent)) / "big.bin", std::string(bytes, 'b'));
  return Json{{"op", "workspace_file"}, {"agent_id", agent}, {"path", "big.bin"}};
}

TEST_F(BridgeBounds, AnAnswerLargerThanTheOutgoingBoundIsRefusedAndTheCallerStays) {
  auto o = options();
  o.limits.queued_bytes = 64 << 10;
  start(std::move(o));
  const Json fetch = fetch_request(engine, 100 << 10);
  auto mac = local();
  mac->recv();
  EXPECT_EQ(mac->call(1, fetch), (Json{{"err", "the answer is too big to send here"}, {"id", 1}}));
  EXPECT_EQ(mac->call(2, {{"op", "devices"}})["ok"], Json::array());
}

// The bridge's clock for the send deadline. Each read is counted, so the test can wait for the
// connection's watch to have looked; once `racing`, each read is ten seconds after the one before.
class TestClock {
 public:
  std::chrono::steady_clock::time_point now() {
    std::lock_guard lock(mu_);
    ++reads_;
    if (racing_) offset_ += 10s;
    read_.notify_all();
    return base_ + offset_;
  }
  void race() {
    std::lock_guard lock(mu_);
    racing_ = true;
  }
  // Waits until the clock has been read `n` more times.
  bool wait_reads(int n) {
    std::unique_lock lock(mu_);
    const auto until = reads_ + static_cast<std::uint64_t>(n);
    return read_.wait_for(lock, kPatience, [&] { return reads_ >= until; });
  }

 private:
  std::mutex mu_;
  std::condition_variable read_;
  const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds offset_{0};
  std::uint64_t reads_ = 0;
  bool racing_ = false;
};

// A local WebSocket client with a small receive buffer that reads only when told.
class SlowReader {
 public:
  explicit SlowReader(std::uint16_t port) {
    auto& sock = ws_.next_layer();
    sock.open(asio::ip::tcp::v4());
    const int small = 16 << 10;
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sock.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.read_message_max(64u << 20);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    read();  // the welcome
  }
  void send(const Json& message) {
    ws_.text(true);
    ws_.write(asio::buffer(message.dump()));
  }
  // Waits until the bridge is well into sending a long text: more than any event or ping waits.
  bool long_text_coming() {
    const int fd = ws_.next_layer().native_handle();
    int low = 8 << 10;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low);
    pollfd p{fd, POLLIN, 0};
    const bool coming = ::poll(&p, 1, static_cast<int>(kPatience.count())) == 1;
    low = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low);
    return coming;
  }
  // Whether the bridge has ended the connection, whatever is still unread; waits up to `ms`.
  bool hung_up(int ms) {
    pollfd p{ws_.next_layer().native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
  }
  // The next message, or none when the connection ends first.
  std::optional<std::string> read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<asio::ip::tcp::socket> ws_{io_};
};

TEST_F(BridgeBounds, ACallerThatStopsReadingIsCutOffByTheSendDeadline) {
  // About 27 MB of answer: far more than the socket buffers on both sides hold.
  const Json fetch = fetch_request(engine, 20u << 20);
  for (bool clock_moves : {false, true}) {
    SCOPED_TRACE(clock_moves ? "the deadline passes" : "the deadline never passes");
    auto clock = std::make_shared<TestClock>();
    auto o = options();
    o.monotonic = [clock] { return clock->now(); };
    o.timing.send_deadline = 10s;
    o.timing.send_watch = 1ms;
    start(std::move(o));
    SlowReader reader(port());
    reader.send(Json{{"id", 1}, {"req", fetch}});
    ASSERT_TRUE(reader.long_text_coming());
    if (clock_moves) {
      // From now on, the deadline passes between any two looks of the watch.
      clock->race();
      EXPECT_TRUE(reader.hung_up(static_cast<int>(kPatience.count())));
      EXPECT_FALSE(reader.read().has_value());
    } else {
      ASSERT_TRUE(clock->wait_reads(20));
      EXPECT_FALSE(reader.hung_up(0));
      const auto answer = reader.read();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(Json::parse(*answer)["ok"]["name"], "big.bin");
    }
    // Whoever else asks is served.
    auto other = local();
    other->recv();
    EXPECT_EQ(other->call(1, {{"op", "devices"}})["ok"], Json::array());
    server->stop();
    server.reset();
  }
}

}  // namespace
}  // namespace tolvet
