#include "bridge/ws_session.hpp"

#include "base/error.hpp"
#include "bridge/requests.hpp"
#include "bridge/scan.hpp"

#include <boost/asio/co_spawn.hpp>

namespace tolvet::bridge {

namespace http = beast::http;

namespace {

constexpr std::size_t kSignInMessageMax = 64u << 10;  // a remote caller's first frame
// A message is read a piece at a time: its first piece into the connection's own buffer, the rest
// of a kept text straight into its room, at most `kPieceMax` at once, and a dropped one through a
// buffer of `kDropPiece` that goes with it.
constexpr std::size_t kPieceMax = 256u << 10;
constexpr std::size_t kDropPiece = 16u << 10;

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

}  // namespace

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
    // wait for the writer, which starts after the answer.
    listen(*hub, c, bridge, caller);
    if (!co_await send(*c, accepted_frame)) co_return;
  }

  // Running: the writer sends the answers and pings queued, and the engine's events when none waits.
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

  // Wakes the writer from here, on its thread, for an answer queued here.
  const std::function<void()> wake_writer = [conn = c.get()] { conn->wake.cancel(); };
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
    // A request of a caller on this computer whose answer is ready without waiting is answered
    // here, with no hand-off to a worker and back, when none of its requests is under way (so it
    // sees what they did). Anything that would wait goes to the workers as every other request.
    if (local && !unpairs && outbox->in_flight.load() == 0 && may_answer_at_once(m.scan.op(), request->hold.bytes()) &&
        answer_at_once(bridge, *request, *outbox, hub->before_answer, wake_writer))
      continue;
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

}  // namespace tolvet::bridge
