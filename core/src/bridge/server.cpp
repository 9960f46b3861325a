// The bridge's network side: a few Asio contexts, each on a thread of its own, accepting
// connections, answering HTTP requests with the interface's files and running WebSocket sessions
// at "/ws". The first context accepts; each connection is given to one context and everything that
// touches its socket or timers runs on that context's thread, so the sends of different
// connections go out side by side. Requests, sign-ins and the widget's document run on a fixed set
// of workers and hand their answers back through the connection's bounded outgoing queue.
#include "bridge/server.hpp"

#include "base/error.hpp"
#include "base/json_counted.hpp"
#include "base/text.hpp"
#include "bridge/assets.hpp"
#include "base/open_files.hpp"
#include "bridge/lobby.hpp"
#include "bridge/local.hpp"
#include "bridge/outbox.hpp"
#include "bridge/running.hpp"
#include "bridge/scan.hpp"
#include "bridge/session.hpp"
#include "bridge/shares.hpp"
#include "bridge/state.hpp"
#include "bridge/widget.hpp"
#include "bridge/workers.hpp"
#include "dispatch/pace.hpp"
#include "engine/readers.hpp"
#include "net/accept.hpp"
#include "net/io_loop.hpp"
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

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <malloc.h>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace tolvet::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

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

constexpr std::size_t kSignInMessageMax = 64u << 10;  // a remote caller's first frame
// A text longer than this goes out as a message of several frames of this size, so a caller that
// reads slowly but steadily is told apart from one that has stopped reading.
constexpr std::size_t kSendPart = 256u << 10;
// A message is read a piece at a time: its first piece into the connection's own buffer, the rest
// of a kept text straight into its room, at most `kPieceMax` at once, and a dropped one through a
// buffer of `kDropPiece` that goes with it.
constexpr std::size_t kFirstPiece = 4u << 10;
constexpr std::size_t kPieceMax = 256u << 10;
constexpr std::size_t kDropPiece = 16u << 10;
// A connection that held this much for its requests gives the memory back once it holds nothing.
constexpr std::size_t kBurst = 8u << 20;
// Threads for slow requests when the limits leave it open: they mostly wait, so the same on any
// machine.
constexpr std::size_t kSlowWorkers = 8;
constexpr auto kHttpIdle = std::chrono::seconds(60);
// Descriptors kept for the engine's own files, pipes and processes when the connection budget is
// taken from the open-file limit.
constexpr std::size_t kDescriptorReserve = 128;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Threads that do the sockets' work when the limits leave it open: one per core up to this many.
constexpr std::size_t kIoThreadsMax = 4;

constexpr std::string_view kTooMany = "too many requests at once; try again";
constexpr std::string_view kCannotStart = "couldn't start this request: ";
constexpr std::string_view kTooBig = "the answer is too big to send here";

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

// Posts onto a connection's I/O thread from any thread until the bridge has stopped; later posts
// are dropped, so work that outlives the bridge never touches its contexts.
class Loop {
 public:
  void post(const asio::any_io_executor& on, std::function<void()> f) {
    std::shared_lock lock(mu_);
    if (open_) asio::post(on, std::move(f));
  }
  void close() {
    std::unique_lock lock(mu_);
    open_ = false;
  }

 private:
  std::shared_mutex mu_;
  bool open_ = true;
};

// State every connection shares. `acceptor`, `backoff`, `stopping` and `next` belong to the first
// context's thread; `bridge` is read-only once serving; `loop`, `workers` and `lobby` are safe
// from any thread.
struct Hub {
  Hub(std::vector<asio::any_io_executor> contexts, Tolvet engine, const Limits& limits, std::size_t connections)
      : contexts(std::move(contexts)),
        acceptor(this->contexts.front()),
        backoff(this->contexts.front()),
        bridge(std::make_shared<Bridge>(std::move(engine))),
        limits(limits),
        loop(std::make_shared<Loop>()),
        lobby(Lobby::Places{limits.waiting, connections, std::min(limits.local_places, connections / 2),
                            limits.per_device}) {}

  // Hands `job` to a worker, or through `lane` when it names one; throws when it cannot.
  void start_work(std::function<void()> job, const std::shared_ptr<Lane>& lane = nullptr) {
    if (before_work) before_work();
    if (lane)
      lane->run([job = std::move(job)](Lane::Place) { job(); });
    else
      workers->run(std::move(job));
  }

  // The context for the next connection, in turn.
  const asio::any_io_executor& next_context() { return contexts[next++ % contexts.size()]; }

  std::vector<asio::any_io_executor> contexts;
  std::size_t next = 0;
  tcp::acceptor acceptor;
  asio::steady_timer backoff;  // between failed accepts
  std::shared_ptr<Bridge> bridge;
  Limits limits;
  std::function<void()> before_work;
  std::function<void()> after_sign_in;
  std::function<void(const Json&)> before_answer;
  std::shared_ptr<Loop> loop;
  std::shared_ptr<Workers> workers;
  std::shared_ptr<Workers> slow_workers;  // the requests that wait on the world (dispatch::pace)
  std::unique_ptr<Shares> shares;         // each caller's part of both
  // Every connection's bytes held for requests; memory is given back after a burst (made with
  // the workers, which do that).
  std::shared_ptr<HeldTotals> held;
  std::size_t running = 1;                // requests of one connection run at once
  Lobby lobby;
  bool stopping = false;
};

// Keeps a connection in the lobby while it lives, so it can be made to give way and `stop` can
// close it. The lobby is told to close it from other threads: its closer runs on the connection's
// own thread, and only while the registration lives. Made, changed and ended on that thread.
class Registration {
 public:
  Registration(Hub& hub, asio::any_io_executor on, std::function<void()> close)
      : hub_(hub), door_(std::make_shared<Door>(Door{std::move(close)})) {
    id_ = hub.lobby.enter([loop = hub.loop, on = std::move(on), door = door_](Lobby::Why why) {
      loop->post(on, [door, why] {
        // Told to give way while it waited, it has since become local or sent its sign-in, and
        // the lobby took it back: it stays.
        if (why == Lobby::Why::give_way && door->kept) return;
        if (door->close) door->close();
      });
    });
  }
  ~Registration() {
    door_->close = nullptr;
    hub_.lobby.leave(id_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  void set_closer(std::function<void()> close) { door_->close = std::move(close); }
  // The caller is on this computer: it never gives way.
  void settle_local() {
    door_->kept = true;
    hub_.lobby.settle_local(id_);
  }
  // A remote caller sent its sign-in: it does not give way while it is judged. False when every
  // place of remote callers is held.
  bool hold() { return door_->kept = hub_.lobby.hold(id_); }
  // Its sign-in was denied: it may give way again.
  void release() {
    door_->kept = false;
    hub_.lobby.release(id_);
  }
  void signed_in(std::int64_t who) { hub_.lobby.signed_in(id_, who); }

 private:
  struct Door {
    std::function<void()> close;  // none once the connection has ended
    bool kept = false;            // local, or held by its sign-in: a call to give way is moot
  };
  Hub& hub_;
  std::shared_ptr<Door> door_;
  std::uint64_t id_ = 0;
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

// Work handed to a worker that the connection's thread awaits. The worker fills `result` or
// `failure`, then posts `done` onto that thread; closing the connection cancels the wait.
template <class T>
struct Handoff {
  explicit Handoff(asio::any_io_executor ex) : on(ex), timer(std::move(ex)) {}
  void cancel() {
    cancelled = true;
    timer.cancel();
  }
  const asio::any_io_executor on;
  asio::steady_timer timer;
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  bool cancelled = false;
};

// Runs `work` on a worker and resumes with its result, so the I/O thread never waits on the
// engine; none when the wait was cancelled. Throws when the work cannot be started, or what the
// work threw.
template <class T>
asio::awaitable<std::optional<T>> on_worker(Hub& hub, std::shared_ptr<Handoff<T>> h, std::function<T()> work,
                                            std::shared_ptr<Lane> lane = nullptr) {
  hub.start_work([h, work = std::move(work), loop = hub.loop] {
    try {
      h->result = work();
    } catch (...) {
      h->failure = std::current_exception();
    }
    loop->post(h->on, [h] {
      h->done = true;
      h->timer.cancel();
    });
  }, lane);
  while (!h->done && !h->cancelled) {
    h->timer.expires_at(asio::steady_timer::time_point::max());
    co_await h->timer.async_wait(kTuple);
  }
  if (!h->done) co_return std::nullopt;
  if (h->failure) std::rethrow_exception(h->failure);
  co_return std::move(h->result);
}

// Events taken from the engine's broadcast in one go; more wait for the thread's other work.
constexpr std::size_t kEventBatch = 64;
// How long a phone that unpaired itself keeps its connection for the answer to go out.
constexpr auto kUnpairGrace = std::chrono::seconds(1);

// One WebSocket connection; touched on its context's thread only, but for `outbox` and `on`.
struct Conn {
  explicit Conn(beast::tcp_stream stream)
      : ws(std::move(stream)),
        on(ws.get_executor()),
        wake(ws.get_executor()),
        ping(ws.get_executor()),
        delay(ws.get_executor()),
        deadline(ws.get_executor()),
        parting(ws.get_executor()),
        watch(ws.get_executor()) {}

  // Closes everything: the queue, the requests waiting for a worker, the timers, the socket and
  // the events.
  void shutdown() {
    if (outbox) outbox->close();
    if (drop_jobs) drop_jobs();
    if (signing) signing->cancel();
    events.end();
    wake.cancel();
    ping.cancel();
    delay.cancel();
    deadline.cancel();
    parting.cancel();
    watch.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  // Moves the engine's events that came since into the queue, a batch at a time.
  void take_events() {
    if (!rx || !outbox) return;
    events_pending->store(false);
    for (std::size_t n = 0; n < kEventBatch; ++n) {
      auto item = rx->try_recv();
      if (!item) return;
      // A change to the devices, or lost events that may have held one: the phone's pairing is
      // read again.
      if (check) {
        const auto* event = std::get_if<Event>(&*item);
        if (!event || std::holds_alternative<ev::Devices>(*event)) check();
      }
      auto frame = event_frame(*item, throttle, now());
      if (frame && !outbox->push(std::move(*frame))) return;
    }
    events_due();  // more are waiting
  }

  // Its phone was revoked: the connection ends now, or, while its own `unpair_self` is being
  // answered, once that answer went out (a second at most).
  void revoked(const std::shared_ptr<Conn>& self) {
    if (!unpairing) return shutdown();
    parting.expires_after(kUnpairGrace);
    parting.async_wait([weak = std::weak_ptr<Conn>(self)](beast::error_code ec) {
      if (ec) return;
      if (auto c = weak.lock()) c->shutdown();
    });
  }

  // Cuts off a caller that does not read: the connection is reset, so what waits for it in the
  // socket's buffers is let go at once.
  void cut() {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().set_option(asio::socket_base::linger(true, 0), ec);
    shutdown();
  }

  websocket::stream<beast::tcp_stream> ws;
  const asio::any_io_executor on;  // its context
  asio::steady_timer wake, ping, delay, deadline, parting, watch;
  std::shared_ptr<Handoff<SignIn>> signing;
  std::shared_ptr<Outbox> outbox;
  std::function<void()> drop_jobs;  // drops its requests that wait for a worker
  // The engine's events: read on this thread, which `events_due` wakes (from any thread) when
  // some came; `events_pending` while such a wake-up is on its way.
  std::optional<EventChannel::Receiver> rx;
  EventChannel::Watch events;
  std::function<void()> events_due;
  std::shared_ptr<std::atomic<bool>> events_pending = std::make_shared<std::atomic<bool>>(false);
  StreamThrottle throttle{std::chrono::milliseconds(0), {}};
  Monotonic now;
  std::function<void()> check;  // reads the phone's pairing again, for a caller with a device
  bool unpairing = false;       // its own `unpair_self` is being answered
  bool sending = false;        // a send is under way
  std::uint64_t sent_parts = 0;  // parts of texts sent so far: the headway the send watch looks for
  std::array<char, kFirstPiece> first;  // the first piece of each message read
};

asio::awaitable<bool> send(Conn& c, const Frame& text) {
  const std::array<asio::const_buffer, 3> parts{asio::buffer(text.head),
                                                text.body ? asio::buffer(*text.body) : asio::const_buffer(),
                                                asio::buffer(text.tail)};
  c.sending = true;
  bool sent = true;
  if (text.size() <= kSendPart) {
    auto [ec, n] = co_await c.ws.async_write(parts, kTuple);
    sent = !ec;
  } else {
    beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(parts);
    for (std::size_t left = text.size(); left > 0 && sent;) {
      const std::size_t part = std::min(left, kSendPart);
      auto [ec, n] = co_await c.ws.async_write_some(part == left, beast::buffers_prefix(part, rest), kTuple);
      sent = !ec && n == part;
      rest.consume(part);
      left -= part;
      ++c.sent_parts;
    }
  }
  ++c.sent_parts;
  c.sending = false;
  co_return sent;
}

asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
  Frame text;
  for (;;) {
    switch (c->outbox->pop(text)) {
      case Outbox::Next::text:
        if (!co_await send(*c, text)) {
          // The socket is gone: close the queue and let the reader end with the stream.
          c->outbox->close();
          beast::error_code ec;
          beast::get_lowest_layer(c->ws).socket().close(ec);
          co_return;
        }
        text = Frame();  // gone out: its bytes are not held while the writer waits
        break;
      case Outbox::Next::wait:
        // No suspension between the empty queue and the wait: a producer's wake-up runs on this
        // thread after the wait has begun.
        c->wake.expires_at(asio::steady_timer::time_point::max());
        co_await c->wake.async_wait(kTuple);
        break;
      case Outbox::Next::finished: {
        // Everything queued went out: close the WebSocket; the reader ends with the peer's answer.
        auto [ec] = co_await c->ws.async_close(websocket::close_code::try_again_later, kTuple);
        if (ec) {
          beast::error_code ignored;
          beast::get_lowest_layer(c->ws).socket().close(ignored);
        }
        co_return;
      }
      case Outbox::Next::closed:
        co_return;
    }
  }
}

// Cuts the connection off when a send has made no headway for the deadline, by the bridge's
// clock: its caller has stopped reading.
asio::awaitable<void> send_watch(std::shared_ptr<Conn> c, Timing timing, Monotonic now) {
  std::uint64_t seen = c->sent_parts;
  auto since = now();
  for (;;) {
    c->watch.expires_after(timing.send_watch);
    auto [ec] = co_await c->watch.async_wait(kTuple);
    if (ec) co_return;
    const auto t = now();
    if (!c->sending || c->sent_parts != seen) {
      seen = c->sent_parts;
      since = t;
    } else if (t - since >= timing.send_deadline) {
      c->cut();
      co_return;
    }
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

// A request message's "id" (null when it has none).
Json id_of(const Json& message) {
  if (!message.is_object()) return nullptr;
  auto it = message.find("id");
  return it == message.end() ? Json(nullptr) : *it;
}

// The operation a request message names, "" when none.
std::string_view operation(const Json& message) {
  if (!message.is_object()) return {};
  auto req = message.find("req");
  if (req == message.end() || !req->is_object()) return {};
  auto name = req->find("op");
  return name != req->end() && name->is_string() ? std::string_view(name->get_ref<const std::string&>())
                                                 : std::string_view();
}

std::string error_answer(Json id, std::string text) { return json::dump(Json{{"err", std::move(text)}, {"id", std::move(id)}}); }

// One request handed on from the network thread: its text (until it is parsed) and what it holds
// in the connection's count, its "id" for a refusal, then its parsed message.
struct Request {
  std::vector<std::string> pieces;
  Hold hold;
  Json id;
  Json message;
};

// Counts one request of the connection as answered when it goes: its bytes are given back.
struct Answered {
  Outbox& o;
  Hold& hold;
  ~Answered() {
    hold.release();
    --o.in_flight;
  }
};

// The first bytes of a request's parsed form that its count leaves out: what the bridge keeps for
// any request in flight (there are at most `in_flight` of them), so a request of a few bytes is not
// counted many times its size.
constexpr std::size_t kParsedAllowance = 1u << 10;

// Parses the request's text into its message, keeping only "id" and "req": other members are read
// past without being built. The parsed form is counted as it grows; when it would pass the
// connection's bound, the parsing stops. The text is let go after; the request keeps counting the
// larger of its text and its parsed form until it is answered.
json::Counted::Outcome parse_request(Request& r) {
  // A text of several pieces is joined first, each piece let go once copied: its count stands for
  // the pieces, then for the joined text as it fills.
  std::string text;
  if (r.pieces.size() == 1) {
    text = std::move(r.pieces.front());
  } else {
    std::size_t total = 0;
    for (const auto& piece : r.pieces) total += piece.size();
    text.reserve(total);
    for (auto& piece : r.pieces) {
      text.append(piece);
      std::string().swap(piece);
    }
  }
  std::vector<std::string>().swap(r.pieces);
  const std::size_t text_bytes = r.hold.bytes();
  std::size_t parsed = 0, counted = 0;
  const auto recount = [&] {
    const std::size_t over = parsed > kParsedAllowance ? parsed - kParsedAllowance : 0;
    if (over > counted) {
      if (!r.hold.grow(over - counted)) return false;
    } else {
      r.hold.shrink_to(r.hold.bytes() - (counted - over));
    }
    counted = over;
    return true;
  };
  const json::Meter meter{[&](std::size_t n) {
                            parsed += n;
                            if (recount()) return true;
                            parsed -= n;
                            return false;
                          },
                          [&](std::size_t n) {
                            parsed -= n;
                            recount();
                          }};
  json::Counted read = json::parse_counted(text, meter, {"id", "req"});
  std::string().swap(text);
  r.hold.shrink_to(std::max(text_bytes, counted));
  if (read.outcome == json::Counted::Outcome::value) r.message = std::move(read.value);
  return read.outcome;
}

// Answers one parsed request and queues the answer. An answer larger than the connection's
// outgoing bound could never go out: the caller is told so instead.
void answer_into(const Bridge& bridge, const Caller& caller, Request& r, Outbox& outbox,
                 const std::function<void(const Json&)>& before) {
  std::optional<Frame> answer;
  Json id = id_of(r.message);
  {
    Answered done{outbox, r.hold};
    // A remote caller's long reads take at most its part of the read connections.
    std::optional<RemoteReads> remote;
    if (!caller.local) remote.emplace();
    try {
      if (before) before(r.message);
      answer = answer_request(bridge, caller, std::move(r.message), outbox.gone());
    } catch (const std::exception& e) {
      answer = error_answer(id, error_text(e));
    }
  }
  if (answer->size() > outbox.max_bytes()) answer = error_answer(std::move(id), std::string(kTooBig));
  outbox.push(std::move(*answer));
}

// Ends the connection once everything queued went out, when it goes: held by the `last` request's
// work, wherever it runs, so the connection ends after that request's answer (or its dropping).
struct Finishes {
  std::shared_ptr<Outbox> o;
  ~Finishes() {
    if (o) o->finish();
  }
};

// The work of one request: parsed on a worker, then answered there, or on a slow worker when its
// operation waits on the world (within its caller's share of the slow queue); its answer queued. It
// keeps its place in the connection's lane until answered. A text that is not JSON gets no answer,
// and one whose parsed form would pass the connection's bound is refused; a request whose connection
// closed before a worker took it is dropped unanswered. After the `last` request the connection ends
// once its answer went out.
Lane::Job request_job(std::shared_ptr<const Bridge> bridge, Caller caller, std::shared_ptr<Request> r,
                      std::shared_ptr<Outbox> outbox, std::shared_ptr<const Share> share,
                      std::function<void(const Json&)> before, bool last = false) {
  std::shared_ptr<Finishes> ends(last ? new Finishes{outbox} : nullptr);
  return [bridge = std::move(bridge), caller = std::move(caller), r = std::move(r), outbox = std::move(outbox),
          share = std::move(share), before = std::move(before), ends = std::move(ends)](Lane::Place place) mutable {
    if (outbox->closed()) {
      Answered dropped{*outbox, r->hold};
      return;
    }
    const auto parsed = parse_request(*r);
    if (parsed != json::Counted::Outcome::value) {
      { Answered dropped{*outbox, r->hold}; }
      if (parsed == json::Counted::Outcome::refused) outbox->push(error_answer(r->id, std::string(kTooMany)));
      return;
    }
    if (share && dispatch::pace(operation(r->message)) == dispatch::Pace::slow) {
      Json id = id_of(r->message);
      const void* owner = outbox.get();
      try {
        // A connection that closed while its request waited is not answered (as on the quick
        // workers), so requests left by callers that come and go do not pile up here.
        const bool queued = share->run_slow(
            [bridge, caller, outbox, place, ends, before, r]() mutable {
              if (outbox->closed()) {
                Answered dropped{*outbox, r->hold};
                return;
              }
              answer_into(*bridge, caller, *r, *outbox, before);
            },
            owner);
        if (!queued) {
          { Answered dropped{*outbox, r->hold}; }
          outbox->push(error_answer(std::move(id), std::string(kTooMany)));
        } else if (outbox->closed()) {
          share->drop_slow(owner);  // it closed meanwhile, and its queued work was let go before this came
        }
        return;
      } catch (const std::exception& e) {
        { Answered dropped{*outbox, r->hold}; }
        outbox->push(error_answer(std::move(id), std::string(kCannotStart) + error_text(e)));
        return;
      }
    }
    answer_into(*bridge, caller, *r, *outbox, before);
  };
}

// For a connection signed in with a device: once it listens for events, and after each change to
// the devices (or lost events), a worker reads the device afresh and closes the connection when it
// has been revoked. One check runs at a time per connection; changes during a check make it look
// once more.
std::function<void()> revocation_check(Hub& hub, std::int64_t device, const std::shared_ptr<Conn>& conn) {
  struct Check {
    Check(Tolvet e, std::int64_t d, const std::shared_ptr<Conn>& c, std::shared_ptr<Loop> l)
        : engine(std::move(e)), device(d), conn(c), on(c->on), loop(std::move(l)) {}
    Tolvet engine;
    std::int64_t device;
    std::weak_ptr<Conn> conn;
    asio::any_io_executor on;
    std::shared_ptr<Loop> loop;
    std::atomic<std::uint64_t> asked{0};
    void run() {
      std::uint64_t seen = asked.load();
      for (;;) {
        // A phone whose pairing cannot be read is cut off too: it signs in again if it is still paired.
        bool revoked = true;
        try {
          revoked = !engine.db()->device(device);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "[bridge] pairing of device %lld not read, its connection is closed: %s\n",
                       static_cast<long long>(device), e.what());
        }
        if (revoked) {
          loop->post(on, [conn = conn] {
            if (auto c = conn.lock()) c->revoked(c);
          });
          return;
        }
        if (asked.compare_exchange_strong(seen, 0)) return;
      }
    }
  };
  auto check = std::make_shared<Check>(hub.bridge->tolvet, device, conn, hub.loop);
  return [check, workers = hub.workers] {
    if (check->asked.fetch_add(1) != 0) return;  // the running check looks again
    try {
      workers->run([check] { check->run(); });
    } catch (const std::exception&) {
      check->asked = 0;  // the bridge is stopping
    }
  };
}

// Makes the connection's outgoing queue and has it listen for the engine's events: they are taken
// on the connection's own thread when some came, with no thread of its own. For a phone, its
// pairing is then read once more, so a revocation since its sign-in was judged is seen too.
void listen(Hub& hub, const std::shared_ptr<Conn>& c, const Bridge& bridge, const Caller& caller) {
  std::weak_ptr<Conn> weak = c;
  c->outbox = std::make_shared<Outbox>(
      hub.limits.queued_bytes,
      [loop = hub.loop, on = c->on, weak] {
        loop->post(on, [weak] {
          if (auto conn = weak.lock()) conn->wake.cancel();
        });
      },
      // A caller that lets its answers pile up past the bound is cut off.
      [loop = hub.loop, on = c->on, weak] {
        loop->post(on, [weak] {
          if (auto conn = weak.lock()) conn->cut();
        });
      });
  c->throttle.gap = bridge.timing.stream_gap;
  c->now = bridge.monotonic;
  // Holds no Conn: it is called under the broadcast's lock, where a connection must not end.
  c->events_due = [pending = c->events_pending, loop = hub.loop, on = c->on, weak] {
    if (pending->exchange(true)) return;  // a wake-up is on its way
    loop->post(on, [weak] {
      if (auto conn = weak.lock()) conn->take_events();
    });
  };
  c->rx.emplace(bridge.tolvet.subscribe());
  c->events = bridge.tolvet.watch_events(c->events_due);
  c->events_due();  // for any that came between the two
  if (caller.device) {
    c->check = revocation_check(hub, caller.device->id, c);
    c->check();
  }
}

// One message of a connection as it was read: kept whole, or dropped piece by piece with only
// what its scan took from it.
struct Incoming {
  Hold hold;                        // the kept text's bytes in the connection's count
  bool text = false;                // a text message (binary ones are dropped)
  bool kept = false;                // held whole in `pieces`
  // The text, in pieces of a frame (or 4 KiB) or more each. Each piece is sized for its room when
  // made; while the message is read, the last one holds text in its first `filled` bytes only.
  std::vector<std::string> pieces;
  std::size_t filled = 0;
  MessageScan scan;
};

// Reads the connection's next message in pieces. A text message is kept when `keep()` says so as
// it begins and each piece fits the connection's count as it comes; otherwise (or from the piece
// that would pass the count on) it is read and dropped piece by piece, never held whole. False
// when the connection ended.
asio::awaitable<bool> read_message(Conn& c, Incoming& m, const std::function<bool()>& keep) {
  const auto drop = [&] {
    std::vector<std::string>().swap(m.pieces);
    m.hold.release();
    m.kept = false;
  };
  std::unique_ptr<char[]> dropping;  // the buffer a dropped message is read through
  bool first = true;
  do {
    if (!m.kept && !first) {
      if (!dropping) dropping = std::make_unique<char[]>(kDropPiece);
      auto [ec, n] = co_await c.ws.async_read_some(asio::buffer(dropping.get(), kDropPiece), kTuple);
      if (ec) co_return false;
      m.scan.feed(std::string_view(dropping.get(), n));
    } else if (first || m.filled == m.pieces.back().size()) {
      // A new piece. What comes first is read into the connection's own small buffer: the stream
      // then knows the rest of the frame, and the piece is given room for it once (and 4 KiB for
      // what follows a frame that ended, so tiny frames share a piece).
      auto [ec, n] = co_await c.ws.async_read_some(asio::buffer(c.first), kTuple);
      if (ec) co_return false;
      if (first) {
        m.text = c.ws.got_text();
        m.kept = m.text && keep();
        first = false;
      }
      m.scan.feed(std::string_view(c.first.data(), n));
      if (!m.kept) continue;
      const std::size_t room = c.ws.is_message_done() ? n : n + c.ws.read_size_hint(kFirstPiece);
      if (!m.hold.grow(room)) {
        drop();
        continue;
      }
      std::string piece(room, '\0');
      std::copy_n(c.first.data(), n, piece.data());
      m.pieces.push_back(std::move(piece));
      m.filled = n;
    } else {
      std::string& piece = m.pieces.back();
      const std::size_t room = std::min(piece.size() - m.filled, kPieceMax);
      auto [ec, n] = co_await c.ws.async_read_some(asio::buffer(piece.data() + m.filled, room), kTuple);
      if (ec) co_return false;
      m.scan.feed(std::string_view(piece.data() + m.filled, n));
      m.filled += n;
    }
  } while (!c.ws.is_message_done());
  if (m.kept) m.pieces.back().resize(m.filled);  // the room a frame did not fill is not text
  co_return true;
}

asio::awaitable<void> session(std::shared_ptr<Hub> hub, std::shared_ptr<Conn> c, Registration& reg,
                              http::request<http::string_body> upgrade, bool local,
                              std::chrono::steady_clock::time_point accepted) {
  // However the session ends, by a failure included, the connection closes with it.
  struct Ends {
    std::shared_ptr<Conn> c;
    ~Ends() { c->shutdown(); }
  } ends{c};
  const std::shared_ptr<const Bridge> shared = hub->bridge;
  const Bridge& bridge = *shared;
  c->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  c->ws.read_message_max(local ? hub->limits.message : kSignInMessageMax);
  // One frame per message, written in one go: split into small frames, a large answer costs a
  // send (and the reader a read) for each.
  c->ws.auto_fragment(false);
  if (!local) {
    // A remote caller signs in within the deadline, counted from its connection, or is closed.
    c->deadline.expires_at(accepted + bridge.timing.sign_in);
    c->deadline.async_wait([weak = std::weak_ptr<Conn>(c)](beast::error_code ec) {
      if (ec) return;
      if (auto conn = weak.lock()) conn->shutdown();
    });
  }
  {
    auto [ec] = co_await c->ws.async_accept(upgrade, kTuple);
    if (ec) co_return;
  }
  c->ws.text(true);

  Caller caller;
  caller.local = local;
  // (Frames are made before each co_await: GCC 12 cannot hold a braced list of literals across one.)
  if (local) {
    // It listens before its welcome goes out, so every event after the welcome reaches it.
    listen(*hub, c, bridge, caller);
    const std::string welcome = json::dump(Json{{"auth", "ok"}, {"local", true}});
    if (!co_await send(*c, welcome)) co_return;
  } else {
    const std::string prompt = json::dump(Json{{"auth", "required"}, {"passcode", bridge.passcode.has_value()}});
    if (!co_await send(*c, prompt)) co_return;
    Json first;
    {
      // Its own buffer, let go once read: later messages are read in pieces of their own.
      beast::flat_buffer buffer;
      auto [ec, n] = co_await c->ws.async_read(buffer, kTuple);
      if (ec || !c->ws.got_text()) co_return;
      first = json::try_parse(beast::buffers_to_string(buffer.data())).value_or(Json(nullptr));
    }
    Json auth = first.is_object() && first.contains("auth") ? first["auth"] : Json(nullptr);
    // While it is judged it gives way to no one; when every place of remote callers is held, it goes.
    if (!reg.hold()) co_return;
    c->signing = std::make_shared<Handoff<SignIn>>(c->ws.get_executor());
    std::optional<SignIn> outcome;
    std::string failed;
    try {
      std::function<SignIn()> work = [shared, auth = std::move(auth), after = hub->after_sign_in] {
        SignIn judged = sign_in(*shared, auth);
        if (after) after();
        return judged;
      };
      outcome = co_await on_worker<SignIn>(*hub, c->signing, std::move(work), hub->shares->signing());
      if (!outcome) co_return;  // closed meanwhile
    } catch (const std::exception& e) {
      failed = std::string(kCannotStart) + error_text(e);
    }
    c->signing.reset();
    if (!failed.empty() || !outcome->accepted) reg.release();
    if (!failed.empty()) {
      SignIn refused;
      refused.reason = failed;
      const std::string denial = sign_in_frame(refused);
      if (!co_await send(*c, denial)) co_return;
      co_await c->ws.async_close(websocket::close_code::try_again_later, kTuple);
      co_return;
    }
    if (!outcome->accepted) {
      c->delay.expires_after(bridge.timing.deny_delay);
      auto [waited] = co_await c->delay.async_wait(kTuple);
      if (waited) co_return;
      const std::string denial = sign_in_frame(*outcome);
      if (!co_await send(*c, denial)) co_return;
      co_await c->ws.async_close(websocket::close_code::normal, kTuple);
      co_return;
    }
    c->deadline.cancel();
    // The passcode's callers count as one (here and in the shares of the workers).
    reg.signed_in(outcome->caller.device ? outcome->caller.device->id : 0);
    c->ws.read_message_max(hub->limits.remote_message);
    const std::string accepted_frame = sign_in_frame(*outcome);
    caller = std::move(outcome->caller);
    // It listens before its answer goes out: a revocation from here on comes as an event, and one
    // since its sign-in was judged is found by the check this starts. Events that come meanwhile
    // wait in the queue behind the answer.
    listen(*hub, c, bridge, caller);
    if (!co_await send(*c, accepted_frame)) co_return;
  }

  // Running: the writer, the ping task and the engine's events feed one queue.
  auto executor = c->ws.get_executor();
  std::shared_ptr<Outbox> outbox = c->outbox;
  asio::co_spawn(executor, pinger(c, bridge.timing.ping_every), log_failure);
  asio::co_spawn(executor, writer(c), log_failure);
  if (bridge.timing.send_watch.count() > 0)
    asio::co_spawn(executor, send_watch(c, bridge.timing, bridge.monotonic), log_failure);
  // Its requests take turns with everyone else's on the workers, within its caller's share.
  const std::int64_t who = caller.device ? caller.device->id : 0;  // the passcode's callers count as one
  const std::shared_ptr<const Share> share = local ? hub->shares->local() : hub->shares->remote(who);
  const auto lane = share->lane(hub->running);
  c->drop_jobs = [lane, share, owner = static_cast<const void*>(outbox.get())] {
    lane->drop(owner);
    share->drop_slow(owner);
  };
  // What this connection's requests hold, counted from the first byte of each message.
  const auto held = std::make_shared<Held>(request_bytes_bound(hub->limits, local), hub->held);

  bool closing = false;  // a request could not be started: the rest are not read
  // Whether a message that begins now may be kept: its requests in flight are counted too.
  const std::function<bool()> room = [&] {
    return !closing && outbox->in_flight.load() < hub->limits.in_flight;
  };
  for (;;) {
    Incoming m;
    m.hold = Hold(held);
    if (!co_await read_message(*c, m, room)) break;
    if (!m.text || closing) continue;
    if (!m.kept) {
      // Refused as it came, and dropped piece by piece: only its "id" is answered.
      if (auto id = m.scan.id()) outbox->push(error_answer(std::move(*id), std::string(kTooMany)));
      continue;
    }
    // A phone that unpairs itself gets its answer, and its connection ends: later requests are not read.
    const bool unpairs = caller.device && m.scan.op() == "unpair_self";
    // Its "id": none when the text is no JSON, which gets no answer.
    const std::optional<Json> id = m.scan.id();
    auto request = std::make_shared<Request>();
    request->pieces = std::move(m.pieces);
    request->hold = std::move(m.hold);
    request->id = id.value_or(Json(nullptr));
    ++outbox->in_flight;
    c->unpairing = c->unpairing || unpairs;
    closing = unpairs;
    try {
      if (hub->before_work) hub->before_work();
      lane->run(request_job(shared, caller, request, outbox, share, hub->before_answer, unpairs), outbox.get());
    } catch (const std::exception& e) {
      // Answer it, send what is queued, and close the connection.
      request->hold.release();
      --outbox->in_flight;
      if (id) outbox->push(error_answer(request->id, std::string(kCannotStart) + error_text(e)));
      outbox->finish();
      closing = true;
    }
  }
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
  const auto until = std::chrono::steady_clock::now() + impl_->grace;
  bool ended = impl_->hub->workers->stop(impl_->grace);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  ended = impl_->hub->slow_workers->stop(std::max(left, std::chrono::milliseconds(0))) && ended;
  if (!ended) std::fprintf(stderr, "[bridge] requests still running at stop; their answers are dropped\n");
}

}  // namespace tolvet::bridge
