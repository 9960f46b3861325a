#pragma once

// One WebSocket connection's socket side: the connection itself, its writer sending the outgoing
// queue, the watch that cuts off a caller that stopped reading, its pings, and its listening for
// the engine's events (with the check of a phone's pairing they start).

#include "base/json.hpp"
#include "bridge/fanout.hpp"
#include "bridge/hub.hpp"
#include "bridge/outbox.hpp"
#include "bridge/session.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tolvet::bridge {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The first piece of each message is read into the connection's own buffer of this size.
inline constexpr std::size_t kFirstPiece = 4u << 10;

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
    events.reset();
    wake.cancel();
    ping.cancel();
    delay.cancel();
    deadline.cancel();
    parting.cancel();
    watch.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  // The next event for the writer when one is ready, as the text made once for every connection;
  // "stream" events past this connection's throttle are passed over. False when there is none
  // (the writer is woken when one comes), and for a phone that is unpairing itself.
  bool next_event(Frame& out);

  // Its phone was revoked: the connection ends now, or, while its own `unpair_self` is being
  // answered, once that answer went out (a second at most).
  void revoked(const std::shared_ptr<Conn>& self);

  // Cuts off a caller that does not read: the connection is reset, so what waits for it in the
  // socket's buffers is let go at once.
  void cut();

  websocket::stream<beast::tcp_stream> ws;
  const asio::any_io_executor on;  // its context
  asio::steady_timer wake, ping, delay, deadline, parting, watch;
  std::shared_ptr<Handoff<SignIn>> signing;
  std::shared_ptr<Outbox> outbox;
  std::function<void()> drop_jobs;  // drops its requests that wait for a worker
  // The engine's events, read on this thread by the writer when no answer waits: they never hold
  // up an answer, and this connection holds none of them but the one it is sending.
  std::unique_ptr<Fanout::Reader> events;
  StreamThrottle throttle{std::chrono::milliseconds(0), {}};
  Monotonic now;
  bool unpairing = false;       // its own `unpair_self` is being answered
  bool sending = false;        // a send is under way
  std::uint64_t sent_parts = 0;  // parts of texts sent so far: the headway the send watch looks for
  std::array<char, kFirstPiece> first;  // the first piece of each message read
};

// Sends one text, in parts when it is long; false when the socket failed.
asio::awaitable<bool> send(Conn& c, const Frame& text);
// Sends the outgoing queue until it closes or finishes: its answers first, and the engine's events
// whenever no answer waits.
asio::awaitable<void> writer(std::shared_ptr<Conn> c);
// Cuts the connection off when a send has made no headway for the deadline, by the bridge's
// clock: its caller has stopped reading.
asio::awaitable<void> send_watch(std::shared_ptr<Conn> c, Timing timing, Monotonic now);
// Queues {"ping": n} every `every`, n counting up from 1.
asio::awaitable<void> pinger(std::shared_ptr<Conn> c, std::chrono::milliseconds every);
// Makes the connection's outgoing queue and has it read the engine's events from the bridge's
// window, on the connection's own thread, with no thread of its own. For a phone, a change to the
// devices has its pairing read again at once, and it is read once more now, so a revocation since
// its sign-in was judged is seen too.
void listen(Hub& hub, const std::shared_ptr<Conn>& c, const Bridge& bridge, const Caller& caller);

}  // namespace tolvet::bridge
