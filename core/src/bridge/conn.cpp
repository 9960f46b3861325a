#include "bridge/conn.hpp"

#include "engine/events.hpp"

#include <boost/asio/co_spawn.hpp>

#include <cstdio>

namespace tolvet::bridge {

namespace {

// A text longer than this goes out as a message of several frames of this size, so a caller that
// reads slowly but steadily is told apart from one that has stopped reading.
constexpr std::size_t kSendPart = 256u << 10;
// How long a phone that unpaired itself keeps its connection for the answer to go out.
constexpr auto kUnpairGrace = std::chrono::seconds(1);

}  // namespace

bool Conn::next_event(Frame& out) {
  // A phone that unpairs itself is leaving: it is sent its answer and nothing more.
  if (!events || unpairing) return false;
  while (auto made = events->next()) {
    if (made->stream_of && !throttle.pass(*made->stream_of, now())) continue;
    out = Frame(std::string(), made->text, std::string());
    return true;
  }
  return false;
}

void Conn::revoked(const std::shared_ptr<Conn>& self) {
  if (!unpairing) return shutdown();
  parting.expires_after(kUnpairGrace);
  parting.async_wait([weak = std::weak_ptr<Conn>(self)](beast::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->shutdown();
  });
}

void Conn::cut() {
  beast::error_code ec;
  beast::get_lowest_layer(ws).socket().set_option(asio::socket_base::linger(true, 0), ec);
  shutdown();
}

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
    Outbox::Next next = c->outbox->pop(text);
    // Answers go first; an event goes out only when none waits.
    if (next == Outbox::Next::wait && c->next_event(text)) next = Outbox::Next::text;
    switch (next) {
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

void listen(Hub& hub, const std::shared_ptr<Conn>& c, const Bridge& bridge, const Caller& caller) {
  std::weak_ptr<Conn> weak = c;
  // Wakes the writer, from any thread: an answer or an event came.
  auto wake = [loop = hub.loop, on = c->on, weak] {
    loop->post(on, [weak] {
      if (auto conn = weak.lock()) conn->wake.cancel();
    });
  };
  c->outbox = std::make_shared<Outbox>(
      hub.limits.queued_bytes, wake,
      // A caller that lets its answers pile up past the bound is cut off.
      [loop = hub.loop, on = c->on, weak] {
        loop->post(on, [weak] {
          if (auto conn = weak.lock()) conn->cut();
        });
      });
  c->throttle.gap = bridge.timing.stream_gap;
  c->now = bridge.monotonic;
  std::function<void()> check;  // reads the phone's pairing again
  if (caller.device) check = revocation_check(hub, caller.device->id, c);
  c->events = hub.fanout->join(wake, check);
  if (check) check();
}

}  // namespace tolvet::bridge
