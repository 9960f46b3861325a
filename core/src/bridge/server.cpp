// The bridge's network side: a few Asio contexts, each on a thread of its own, accepting
// connections and answering HTTP requests with the interface's files and the widget's document,
// and handing "/ws" to the WebSocket session (ws_session). The first context accepts; each
// connection is given to one context and everything that touches its socket or timers runs on that
// context's thread, so the sends of different connections go out side by side. Requests, sign-ins
// and the widget's document run on a fixed set of workers and hand their answers back through the
// connection's bounded outgoing queue.
#include "bridge/server.hpp"

#include "base/error.hpp"
#include "base/open_files.hpp"
#include "base/text.hpp"
#include "bridge/assets.hpp"
#include "bridge/conn.hpp"
#include "bridge/hub.hpp"
#include "bridge/local.hpp"
#include "bridge/running.hpp"
#include "bridge/widget.hpp"
#include "bridge/ws_session.hpp"
#include "net/accept.hpp"
#include "net/io_loop.hpp"
#include "sandbox/port.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <malloc.h>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvet::bridge {

namespace http = beast::http;

std::size_t request_bytes_bound(const Limits& limits, bool local) {
  // Room for the parsed form's structure, beyond twice the largest message.
  constexpr std::size_t kSpare = 8u << 20;
  if (limits.request_bytes) return limits.request_bytes;
  return 2 * (local ? limits.message : limits.remote_message) + kSpare;
}

std::string default_bind() {
  if (const char* v = std::getenv("TOLVET_BIND")) return v;
  return "127.0.0.1";
}

namespace {

// A connection that held this much for its requests gives the memory back once it holds nothing.
constexpr std::size_t kBurst = 8u << 20;
// Threads for slow requests when the limits leave it open: they mostly wait, so the same on any
// machine.
constexpr std::size_t kSlowWorkers = 8;
constexpr auto kHttpIdle = std::chrono::seconds(60);
// Descriptors kept for the engine's own files, pipes and processes when the connection budget is
// taken from the open-file limit.
constexpr std::size_t kDescriptorReserve = 128;
// Threads that do the sockets' work when the limits leave it open: one per core up to this many.
constexpr std::size_t kIoThreadsMax = 4;
// Events held for every connection together, at most, as the engine's own channel holds them.
constexpr std::size_t kEventsHeld = 4096;

// Hands the allocator's free memory back to the system. Freed large buffers otherwise stay with
// the threads' arenas, so the memory of a burst of large requests would stay taken after it. It
// walks every arena: run on a worker, one at a time (the thread that frees a burst's last bytes
// may be a network thread, and many bursts may end at once).
void give_back_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// Buffers of this size and more are mapped on their own and handed back to the system when freed.
// Left to glibc's own tuning, the threshold rises to the largest buffer freed so far (up to
// 32 MiB), after which such buffers come from the arena of the thread that asked, and each
// worker's arena keeps the room of the largest request it parsed.
constexpr int kMappedBuffers = 1 << 20;

void map_large_buffers() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, kMappedBuffers); });
#endif
}

// The path of a request target, without its query.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

asio::awaitable<void> connection(std::shared_ptr<Hub> hub, tcp::socket socket) {
  const auto accepted = std::chrono::steady_clock::now();
  beast::error_code peer_ec;
  const auto peer = socket.remote_endpoint(peer_ec);
  if (peer_ec) co_return;
  // Each answer leaves at once: without this, the tail of a large answer waits for the peer's
  // delayed acknowledgement (tens of milliseconds).
  socket.set_option(tcp::no_delay(true), peer_ec);
  beast::tcp_stream stream(std::move(socket));
  std::shared_ptr<Handoff<Reply>> handoff;  // the widget's document, while a worker builds it
  // Declared after what its closer touches, so it leaves the lobby before they go.
  Registration reg(*hub, stream.get_executor(), [&stream, &handoff] {
    if (handoff) handoff->cancel();
    beast::error_code ec;
    stream.socket().close(ec);
  });
  bool settled = false;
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
    const bool local = is_local(peer.address(), req, hub->bridge->port);
    if (local && !settled) {
      // A caller on this computer never gives way to the waiting ones.
      reg.settle_local();
      settled = true;
    }

    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    if (path_of(target) == "/ws") {
      if (req.method() == http::verb::get && websocket::is_upgrade(req)) {
        stream.expires_never();
        auto c = std::make_shared<Conn>(std::move(stream));
        reg.set_closer([weak = std::weak_ptr<Conn>(c)] {
          if (auto conn = weak.lock()) conn->shutdown();
        });
        co_await session(hub, c, reg, parser.release(), local, accepted);
        co_return;
      }
      res.result(req.method() == http::verb::get ? http::status::bad_request : http::status::method_not_allowed);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = req.method() == http::verb::get ? "not a websocket upgrade" : "method not allowed";
    } else if (path_of(target) == "/widget.json" && req.method() == http::verb::get) {
      // (Made before the co_await: GCC 12 mishandles temporaries that live across one.)
      std::function<Reply()> work = [engine = hub->bridge->tolvet, peer = peer.address(),
                                     headers = http::fields(req.base()), port = hub->bridge->port] {
        return widget(engine, peer, headers, port);
      };
      handoff = std::make_shared<Handoff<Reply>>(stream.get_executor());
      std::optional<Reply> r;
      try {
        r = co_await on_worker<Reply>(*hub, handoff, std::move(work));
        if (!r) co_return;  // closed meanwhile
      } catch (const std::exception& e) {
        r = Reply{503, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(kCannotStart) + error_text(e)};
        res.keep_alive(false);
      }
      handoff.reset();
      res.result(r->status);
      for (auto& [name, value] : r->headers) res.set(name, value);
      res.body() = std::move(r->body);
    } else {
      auto accept = req[http::field::accept_encoding];
      auto host = req[http::field::host];
      Reply r = static_file(hub->bridge->assets, target, std::string_view(accept.data(), accept.size()),
                            std::string_view(host.data(), host.size()));
      res.result(r.status);
      for (auto& [name, value] : r.headers) res.set(name, value);
      res.body() = std::move(r.body);
    }
    // No answer of the bridge may be shown in another site's frame.
    res.set(http::field::x_frame_options, "DENY");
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

// Whether a failed accept means the process is out of descriptors (or the memory for one more).
bool out_of_descriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         (ec.category() == asio::error::get_system_category() && ec.value() == ENFILE);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Hub> hub) {
  // Failed accepts back off, from 10 ms doubling to a second, so a full descriptor table is not
  // polled in a busy loop; one line is logged per run of failures.
  std::chrono::milliseconds pause{0};
  for (;;) {
    auto [ec, socket] = co_await net::async_accept(hub->acceptor, hub->next_context(), kTuple);
    if (hub->stopping || !hub->acceptor.is_open()) co_return;
    if (ec) {
      // The oldest caller that has not signed in gives way to the next one.
      if (out_of_descriptors(ec)) hub->lobby.evict_oldest();
      if (pause.count() == 0) std::fprintf(stderr, "[bridge] accept failed: %s\n", ec.message().c_str());
      pause = std::clamp(pause * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
      hub->backoff.expires_after(pause);
      co_await hub->backoff.async_wait(kTuple);
      if (hub->stopping) co_return;
      continue;
    }
    pause = std::chrono::milliseconds(0);
    if (!hub->lobby.make_room()) {
      // Every place is held by callers who signed in or are local.
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const auto on = socket.get_executor();
    asio::co_spawn(on, connection(hub, std::move(socket)), log_failure);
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
  ~Impl() {
    work.clear();
    hub.reset();
    // The first context, which holds the acceptor, goes last.
    while (!contexts.empty()) contexts.pop_back();
  }
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::shared_ptr<Hub> hub;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::future<void> ended;  // ready when every I/O thread has left its loop
  std::chrono::milliseconds grace{0};
  bool stopped = false;
  // Takes the engine's events as they come and makes each into the text every connection sends.
  // Declared last, so it ends first.
  std::jthread relay;

  // Lets the contexts end, or stops them at once; then waits for their threads.
  void halt(bool now) {
    work.clear();
    if (now)
      for (auto& io : contexts) io->stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { stop(); }

std::unique_ptr<Server> Server::start(Tolvet engine, Options options) {
  map_large_buffers();
  auto impl = std::make_unique<Impl>();
  const std::size_t budget = options.limits.connections
                                 ? options.limits.connections
                                 : std::max<std::size_t>(16, open_file_limit() > kDescriptorReserve + 16
                                                                 ? open_file_limit() - kDescriptorReserve
                                                                 : 16);
  const std::size_t threads =
      options.limits.io_threads ? options.limits.io_threads
                                : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kIoThreadsMax);
  std::vector<asio::any_io_executor> executors;
  for (std::size_t i = 0; i < threads; ++i) {
    impl->contexts.push_back(std::make_unique<asio::io_context>(1));
    executors.push_back(impl->contexts.back()->get_executor());
  }
  asio::io_context& first = *impl->contexts.front();
  impl->hub = std::make_shared<Hub>(std::move(executors), engine, options.limits, budget);
  impl->grace = options.timing.stop_grace;
  Hub& hub = *impl->hub;

  std::optional<Error> last;
  for (const auto& ep : resolve(first, options.bind, options.port)) {
    beast::error_code ec;
    net::listen(hub.acceptor, ep, true, ec);
    if (!ec) {
      last.reset();
      break;
    }
    last = Error(ec.message(), {}, ec.value());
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

  Bridge& b = *hub.bridge;
  if (options.passcode && !text::trim(options.passcode->expose()).empty()) b.passcode = std::move(options.passcode);
  b.assets = std::move(options.assets);
  b.misses = std::make_shared<Misses>(options.monotonic);
  b.port = port;
  b.timing = options.timing;
  b.monotonic = options.monotonic;
  hub.before_work = std::move(options.before_work);
  hub.after_sign_in = std::move(options.after_sign_in);
  hub.before_answer = std::move(options.before_answer);
  const Limits& limits = options.limits;
  const std::size_t workers = limits.workers ? limits.workers : Workers::default_count();
  hub.workers = std::make_shared<Workers>(workers);
  hub.fanout = std::make_shared<Fanout>(Fanout::Bounds{kEventsHeld, limits.event_bytes});
  const std::size_t slow = limits.slow_workers ? limits.slow_workers : kSlowWorkers;
  // Slow requests mostly wait: each starts at once on a free thread.
  hub.slow_workers = std::make_shared<Workers>(slow, Workers::Pace{slow, std::chrono::milliseconds(0)});
  hub.held = std::make_shared<HeldTotals>(
      kBurst, [give_back = Coalesced(hub.workers, give_back_memory)] { give_back.ask(); });
  hub.running = limits.running ? limits.running : std::clamp<std::size_t>(workers / 4, 1, 4);
  // A part left open is a share of the whole: a phone a quarter, every remote caller half.
  const auto part = [&](const Part& given, std::size_t of) {
    return Part{given.workers ? given.workers : std::max<std::size_t>(workers / of, 1),
                given.slow_workers ? given.slow_workers : std::max<std::size_t>(slow / of, 1),
                given.slow_places ? given.slow_places : std::max<std::size_t>(limits.slow_waiting / of, 1)};
  };
  hub.shares = std::make_unique<Shares>(hub.workers, hub.slow_workers,
                                        Shares::Sizes{part(limits.phone_share, 4), part(limits.remote_share, 2),
                                                      limits.slow_waiting});

  // The engine's events are taken from before the first connection can join.
  hub.fanout->attach(engine);
  asio::co_spawn(first, accept_loop(impl->hub), log_failure);
  for (auto& io : impl->contexts) impl->work.push_back(asio::make_work_guard(*io));
  struct Ending {
    std::atomic<std::size_t> running;
    std::promise<void> ended;
  };
  auto ending = std::make_shared<Ending>();
  ending->running = impl->contexts.size();
  impl->ended = ending->ended.get_future();
  try {
    for (auto& context : impl->contexts)
      impl->threads.emplace_back([io = context.get(), ending] {
        net::run_io(*io, "bridge");
        if (--ending->running == 0) ending->ended.set_value();
      });
    impl->relay = std::jthread([engine, fanout = hub.fanout](std::stop_token stop) { fanout->relay(engine, stop); });
  } catch (const std::exception&) {
    // A context without its thread would leave its connections unserved: none is served.
    impl->halt(true);
    impl->hub->workers->stop(std::chrono::milliseconds(0));
    impl->hub->slow_workers->stop(std::chrono::milliseconds(0));
    throw;
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_ ? impl_->hub->bridge->port : 0; }

HeldFigures Server::held() const { return impl_ ? impl_->hub->held->figures() : HeldFigures{}; }

std::uint64_t Server::event_texts() const { return impl_ ? impl_->hub->fanout->made() : 0; }

void Server::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  asio::post(*impl_->contexts.front(), [hub = impl_->hub] {
    hub->stopping = true;
    beast::error_code ec;
    hub->acceptor.close(ec);
    hub->backoff.cancel();
    hub->lobby.close_all();
  });
  impl_->work.clear();
  // Closed connections end their tasks at once; whatever still holds a context after the grace
  // is cut short.
  const bool in_time = impl_->ended.wait_for(impl_->grace) == std::future_status::ready;
  if (!in_time) std::fprintf(stderr, "[bridge] connections did not close in time; stopping anyway\n");
  impl_->halt(!in_time);
  impl_->hub->loop->close();
  impl_->relay.request_stop();
  if (impl_->relay.joinable()) impl_->relay.join();
  const auto until = std::chrono::steady_clock::now() + impl_->grace;
  bool ended = impl_->hub->workers->stop(impl_->grace);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  ended = impl_->hub->slow_workers->stop(std::max(left, std::chrono::milliseconds(0))) && ended;
  if (!ended) std::fprintf(stderr, "[bridge] requests still running at stop; their answers are dropped\n");
}

}  // namespace tolvet::bridge