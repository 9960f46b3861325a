// The bridge's network side: one Asio context on a thread of its own, accepting connections,
// answering HTTP requests with the interface's files and running WebSocket sessions at "/ws".
// Everything that touches a socket or a timer runs on that thread; requests run on threads of
// their own and hand their answers back through the connection's outgoing queue.
#include "bridge/server.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "bridge/assets.hpp"
#include "bridge/local.hpp"
#include "bridge/running.hpp"
#include "bridge/session.hpp"
#include "bridge/state.hpp"
#include "bridge/widget.hpp"
#include "sandbox/port.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace tolvet::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string default_bind() {
  if (const char* v = std::getenv("TOLVET_BIND")) return v;
  return "127.0.0.1";
}

namespace {

constexpr std::size_t kMessageMax = 64u << 20;
constexpr auto kHttpIdle = std::chrono::seconds(60);
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Requests running on their own threads; `stop` waits for them.
class Tasks {
 public:
  void begin() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void end() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) cv_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
};

// The outgoing texts of one connection: many producers on any thread, one writer. Closing it is a
// barrier: after `close` returns, nothing more is queued and nobody wakes the writer.
class Outbox {
 public:
  explicit Outbox(std::function<void()> wake) : wake_(std::move(wake)) {}
  bool push(std::string text) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(text));
    wake_();
    return true;
  }
  std::optional<std::string> pop() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    std::string t = std::move(queue_.front());
    queue_.pop_front();
    return t;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  std::function<void()> wake_;
};

// State every connection shares; touched on the Asio thread only, apart from `bridge` (copied)
// and `tasks`.
struct Hub {
  Hub(asio::io_context& io, Tolvet engine) : io(io), acceptor(io), bridge(std::move(engine)) {}
  asio::io_context& io;
  tcp::acceptor acceptor;
  Bridge bridge;
  std::shared_ptr<Tasks> tasks = std::make_shared<Tasks>();
  bool stopping = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::function<void()>> closers;  // every open connection
};

// Keeps a connection in the hub's list while it lives, so `stop` can close it.
class Registration {
 public:
  Registration(Hub& hub, std::function<void()> closer) : hub_(&hub), id_(++hub.next_id) {
    if (hub.stopping)
      closer();
    else
      hub.closers.emplace(id_, std::move(closer));
  }
  ~Registration() { release(); }
  void release() {
    if (hub_) hub_->closers.erase(id_);
    hub_ = nullptr;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  Hub* hub_;
  std::uint64_t id_;
};

void log_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "[bridge] %s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "[bridge] unknown failure\n");
  }
}

// One signed-in WebSocket connection.
struct Conn {
  explicit Conn(beast::tcp_stream stream)
      : ws(std::move(stream)), wake(ws.get_executor()), ping(ws.get_executor()), delay(ws.get_executor()) {}

  // Closes everything: the queue, the timers, the socket and the event pump.
  void shutdown() {
    if (outbox) outbox->close();
    wake.cancel();
    ping.cancel();
    delay.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    if (pump.joinable()) {
      pump.request_stop();
      pump.join();
    }
  }

  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer wake, ping, delay;
  std::shared_ptr<Outbox> outbox;
  std::jthread pump;
};

asio::awaitable<bool> send(Conn& c, const std::string& text) {
  auto [ec, n] = co_await c.ws.async_write(asio::buffer(text), kTuple);
  co_return !ec;
}

asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
  for (;;) {
    if (auto text = c->outbox->pop()) {
      if (!co_await send(*c, *text)) {
        // The socket is gone: close the queue and let the reader end with the stream.
        c->outbox->close();
        beast::error_code ec;
        beast::get_lowest_layer(c->ws).socket().close(ec);
        co_return;
      }
      continue;
    }
    if (c->outbox->closed()) co_return;
    // No suspension between the empty queue and the wait: a producer's wake-up runs on this
    // thread after the wait has begun.
    c->wake.expires_at(asio::steady_timer::time_point::max());
    co_await c->wake.async_wait(kTuple);
  }
}

asio::awaitable<void> pinger(std::shared_ptr<Conn> c, std::chrono::milliseconds every) {
  for (std::uint64_t n = 1;; ++n) {
    c->ping.expires_after(every);
    auto [ec] = co_await c->ping.async_wait(kTuple);
    if (ec) co_return;
    std::string frame = json::dump(Json{{"ping", n}});
    if (!c->outbox->push(std::move(frame))) co_return;
  }
}

void start_request(Hub& hub, const Caller& caller, Json message, const std::shared_ptr<Outbox>& outbox) {
  hub.tasks->begin();
  std::thread([bridge = hub.bridge, caller, message = std::move(message), outbox, tasks = hub.tasks]() mutable {
    {
      Bridge b = std::move(bridge);
      Caller who = std::move(caller);
      std::shared_ptr<Outbox> out = std::move(outbox);
      try {
        Json answer = answer_request(b, who, std::move(message));
        out->push(json::dump(answer));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[bridge] request failed: %s\n", e.what());
      }
    }
    tasks->end();
  }).detach();
}

asio::awaitable<void> session(std::shared_ptr<Hub> hub, beast::tcp_stream stream,
                              http::request<http::string_body> upgrade, bool local) {
  auto c = std::make_shared<Conn>(std::move(stream));
  Registration reg(*hub, [weak = std::weak_ptr<Conn>(c)] {
    if (auto conn = weak.lock()) conn->shutdown();
  });
  const Bridge& bridge = hub->bridge;
  c->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  c->ws.read_message_max(kMessageMax);
  {
    auto [ec] = co_await c->ws.async_accept(upgrade, kTuple);
    if (ec) co_return;
  }
  c->ws.text(true);

  Caller caller;
  caller.local = local;
  beast::flat_buffer buffer;
  // (Frames are made before each co_await: GCC 12 cannot hold a braced list of literals across one.)
  if (local) {
    const std::string welcome = json::dump(Json{{"auth", "ok"}, {"local", true}});
    if (!co_await send(*c, welcome)) co_return;
  } else {
    const std::string prompt = json::dump(Json{{"auth", "required"}, {"passcode", bridge.passcode.has_value()}});
    if (!co_await send(*c, prompt)) co_return;
    auto [ec, n] = co_await c->ws.async_read(buffer, kTuple);
    if (ec || !c->ws.got_text()) co_return;
    Json first = json::try_parse(beast::buffers_to_string(buffer.data())).value_or(Json(nullptr));
    buffer.clear();
    Json auth = first.is_object() && first.contains("auth") ? first["auth"] : Json(nullptr);
    SignIn outcome = sign_in(bridge, auth);
    if (!outcome.accepted) {
      c->delay.expires_after(bridge.timing.deny_delay);
      auto [waited] = co_await c->delay.async_wait(kTuple);
      if (waited) co_return;
      const std::string denial = sign_in_frame(outcome);
      if (!co_await send(*c, denial)) co_return;
      co_await c->ws.async_close(websocket::close_code::normal, kTuple);
      co_return;
    }
    const std::string accepted = sign_in_frame(outcome);
    if (!co_await send(*c, accepted)) co_return;
    caller = std::move(outcome.caller);
  }

  // Running: the writer, the ping task and the event pump feed one queue.
  auto executor = c->ws.get_executor();
  c->outbox = std::make_shared<Outbox>([executor, weak = std::weak_ptr<Conn>(c)] {
    asio::post(executor, [weak] {
      if (auto conn = weak.lock()) conn->wake.cancel();
    });
  });
  c->pump = std::jthread([rx = bridge.tolvet.subscribe(), outbox = c->outbox, gap = bridge.timing.stream_gap,
                          now = bridge.monotonic](std::stop_token stop) mutable {
    StreamThrottle throttle{gap, {}};
    while (auto item = rx.recv(stop)) {
      auto frame = event_frame(*item, throttle, now());
      if (frame && !outbox->push(std::move(*frame))) return;
    }
  });
  asio::co_spawn(executor, pinger(c, bridge.timing.ping_every), log_failure);
  asio::co_spawn(executor, writer(c), log_failure);

  for (;;) {
    auto [ec, n] = co_await c->ws.async_read(buffer, kTuple);
    if (ec) break;
    if (!c->ws.got_text()) {
      buffer.clear();
      continue;
    }
    auto message = json::try_parse(beast::buffers_to_string(buffer.data()));
    buffer.clear();
    if (!message) continue;
    start_request(*hub, caller, std::move(*message), c->outbox);
  }
  c->shutdown();
}

// Runs `work` on a thread of its own and resumes with its answer, so that a slow one never holds
// up the other connections; `stop` waits for it like for a request.
asio::awaitable<Reply> off_thread(Hub& hub, std::function<Reply()> work) {
  struct Waiting {
    explicit Waiting(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    Reply reply;
    bool done = false;
  };
  auto executor = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiting>(executor);
  hub.tasks->begin();
  std::thread([w, work = std::move(work), tasks = hub.tasks, executor] {
    Reply r;
    try {
      r = work();
    } catch (const std::exception& e) {
      r = Reply{500, {{"Content-Type", "text/plain; charset=utf-8"}}, e.what()};
    }
    asio::post(executor, [w, r = std::move(r)]() mutable {
      w->reply = std::move(r);
      w->done = true;
      w->timer.cancel();
    });
    tasks->end();
  }).detach();
  while (!w->done) {
    w->timer.expires_at(asio::steady_timer::time_point::max());
    co_await w->timer.async_wait(kTuple);
  }
  co_return std::move(w->reply);
}

// The path of a request target, without its query.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

asio::awaitable<void> connection(std::shared_ptr<Hub> hub, tcp::socket socket) {
  beast::error_code peer_ec;
  const auto peer = socket.remote_endpoint(peer_ec);
  if (peer_ec) co_return;
  beast::tcp_stream stream(std::move(socket));
  Registration reg(*hub, [&stream] {
    beast::error_code ec;
    stream.socket().close(ec);
  });
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(1 << 20);
    stream.expires_after(kHttpIdle);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) co_return;
    auto& req = parser.get();
    const std::string_view target(req.target().data(), req.target().size());

    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    if (path_of(target) == "/ws") {
      if (req.method() == http::verb::get && websocket::is_upgrade(req)) {
        const bool local = is_local(peer.address(), req, hub->bridge.port);
        stream.expires_never();
        reg.release();
        co_await session(hub, std::move(stream), parser.release(), local);
        co_return;
      }
      res.result(req.method() == http::verb::get ? http::status::bad_request : http::status::method_not_allowed);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = req.method() == http::verb::get ? "not a websocket upgrade" : "method not allowed";
    } else if (path_of(target) == "/widget.json" && req.method() == http::verb::get) {
      // (Made before the co_await: GCC 12 mishandles temporaries that live across one.)
      std::function<Reply()> work = [engine = hub->bridge.tolvet, peer = peer.address(),
                                     headers = http::fields(req.base()), port = hub->bridge.port] {
        return widget(engine, peer, headers, port);
      };
      Reply r = co_await off_thread(*hub, std::move(work));
      res.result(r.status);
      for (auto& [name, value] : r.headers) res.set(name, value);
      res.body() = std::move(r.body);
    } else {
      auto accept = req[http::field::accept_encoding];
      Reply r = static_file(hub->bridge.assets, target, std::string_view(accept.data(), accept.size()));
      res.result(r.status);
      for (auto& [name, value] : r.headers) res.set(name, value);
      res.body() = std::move(r.body);
    }
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();
    http::response_serializer<http::string_body> sr(res);
    if (req.method() == http::verb::head) sr.split(true);
    auto [wec, wn] = req.method() == http::verb::head ? co_await http::async_write_header(stream, sr, kTuple)
                                                       : co_await http::async_write(stream, sr, kTuple);
    if (wec || !res.keep_alive()) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Hub> hub) {
  for (;;) {
    auto [ec, socket] = co_await hub->acceptor.async_accept(kTuple);
    if (ec) {
      if (!hub->acceptor.is_open() || hub->stopping) co_return;
      std::fprintf(stderr, "[bridge] accept failed: %s\n", ec.message().c_str());
      asio::steady_timer pause(hub->io, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    asio::co_spawn(hub->io, connection(hub, std::move(socket)), log_failure);
  }
}

// The socket addresses of the host and port: an IP literal as it is, a name through the resolver.
std::vector<tcp::endpoint> resolve(asio::io_context& io, const std::string& host, std::uint16_t port) {
  if (host.empty()) throw Error("could not resolve to any address");
  beast::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return {tcp::endpoint(literal, port)};
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) throw Error(ec.message());
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  if (out.empty()) throw Error("could not resolve to any address");
  return out;
}

}  // namespace

struct Server::Impl {
  asio::io_context io{1};
  std::shared_ptr<Hub> hub;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  bool stopped = false;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { stop(); }

std::unique_ptr<Server> Server::start(Tolvet engine, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->hub = std::make_shared<Hub>(impl->io, engine);
  Hub& hub = *impl->hub;

  std::optional<Error> last;
  for (const auto& ep : resolve(impl->io, options.bind, options.port)) {
    beast::error_code ec;
    hub.acceptor.open(ep.protocol(), ec);
    if (!ec) hub.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) hub.acceptor.bind(ep, ec);
    if (!ec) hub.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      last.reset();
      break;
    }
    last = Error(ec.message(), {}, ec.value());
    beast::error_code ignored;
    hub.acceptor.close(ignored);
  }
  if (last) throw *last;
  const std::uint16_t port = hub.acceptor.local_endpoint().port();

  sandbox::WENDLE_PORT = port;
  try {
    write_running(engine.paths().home, port);
  } catch (const std::exception&) {
    beast::error_code ignored;
    hub.acceptor.close(ignored);
    throw;
  }

  Bridge& b = hub.bridge;
  if (options.passcode && !text::trim(options.passcode->expose()).empty()) b.passcode = std::move(options.passcode);
  b.assets = std::move(options.assets);
  b.misses = std::make_shared<Misses>(options.monotonic);
  b.port = port;
  b.timing = options.timing;
  b.monotonic = options.monotonic;

  asio::co_spawn(impl->io, accept_loop(impl->hub), log_failure);
  impl->work.emplace(impl->io.get_executor());
  impl->thread = std::thread([io = &impl->io] {
    for (;;) {
      try {
        io->run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[bridge] %s\n", e.what());
      }
    }
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_ ? impl_->hub->bridge.port : 0; }

void Server::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  asio::post(impl_->io, [hub = impl_->hub] {
    hub->stopping = true;
    beast::error_code ec;
    hub->acceptor.close(ec);
    auto closers = hub->closers;
    for (auto& [id, close] : closers) close();
  });
  impl_->work.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->hub->tasks->wait_idle();
}

}  // namespace tolvet::bridge
