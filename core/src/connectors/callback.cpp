/*
 * Runs a one-shot HTTP exchange on a loopback port and pulls the sign-in code out of the browser's
 * request line. `Listener::bind` opens the port, `port` tells which one it is, and `callback` then
 * loops: accept, check the peer, read once, parse the target, compare the state, answer, close.
 * Every asynchronous step goes through `run_until`, which turns it into a blocking wait with a
 * deadline and a stop. The acceptor and sockets share the one `io_context` in `Listener::Impl`, so
 * a single thread must drive it. Buffers that held the request are wiped once parsed.
 */
#include "connectors/callback.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "connectors/url.hpp"
#include "net/accept.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>
#include <map>
#include <memory>
#include <optional>

namespace tolvet::oauth {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kRequestMax = 8192;

constexpr std::string_view kConnected = "Wendle is connected. You can close this tab.";
constexpr std::string_view kCancelled = "Sign-in was cancelled. You can close this tab.";

bool loopback(const tcp::endpoint& peer) {
  const auto a = peer.address();
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  if (a.is_v6()) {
    const auto v6 = a.to_v6();
    if (v6.is_loopback()) return true;
    if (v6.is_v4_mapped()) return (asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint() >> 24) == 127;
  }
  return false;
}

// Undoes form encoding: "a+b%21" becomes "a b!". A "%" without two hex digits after it is kept as
// it stands, so "50%" and "%zz" pass through unchanged. The UTF-8 repair comes last because one
// character may be spread over several escapes, as in "%C3%A9".
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return utf8::lossy(out);
}

// The query pairs of the request target; a later pair of the same name replaces an earlier one.
// Empty when the target does not make an address.
std::map<std::string, Secret> query_pairs(std::string_view target) {
  std::map<std::string, Secret> out;
  // Only a validity check: the host is a placeholder and the parsed result is dropped. The pairs
  // are cut from the raw target below.
  if (!connectors::parse_url("http://local" + std::string(target))) return out;
  std::string_view text = target;
  const std::size_t q = text.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = text.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Without "=", `eq` is npos, so the whole pair becomes the name and the value is empty. Only
    // the first "=" splits: "a=b=c" gives "a" the value "b=c".
    const std::size_t eq = pair.find('=');
    const std::string name = form_decode(pair.substr(0, eq));
    out[name] = Secret(eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
  }
  return out;
}

// Runs the context until `done`, the time is up or a stop; pending work is cancelled and drained
// after. A stop stops the context: the check after `restart` sees a stop that came before it.
template <class Cancel>
bool run_until(asio::io_context& io, const bool& done, std::chrono::steady_clock::time_point until,
               const std::stop_token& stop, Cancel cancel) {
  // A context that ran out of work or was stopped stays stopped, and `run_one_for` would then
  // return at once without waiting.
  io.restart();
  while (!done && !io.stopped() && !stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    io.run_one_for(until - now);
  }
  // The pending handler writes to locals of the caller, so it has to run before they go out of
  // scope. `cancel` makes it complete with an error and `run` delivers that. The handler may set
  // `done` while draining, so a true result does not by itself mean success; callers look at the
  // error code too.
  if (!done) {
    cancel();
    io.restart();
    io.run();
  }
  return done;
}

}  // namespace

struct Listener::Impl {
  // Declared before the acceptor, which depends on it: members are destroyed in reverse order, so
  // the acceptor goes first.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

Listener Listener::bind() {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  // Port 0 asks the system for a free port; `port` reads back which one was given.
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  net::listen(impl->acceptor, at, false, ec);
  if (ec) throw Error(ec.message());
  return Listener(std::move(impl));
}

// Gives 0 when the local endpoint can't be read, for instance after `close`.
std::uint16_t Listener::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Listener::close() {
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

bool constant_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// `message` goes into the HTML unescaped; `callback` passes one of the two constants or an empty
// view. The length is counted in bytes of the finished page, as content-length requires. The
// no-referrer settings keep the page's address, whose query carries the code, out of later
// requests.
std::string callback_answer(std::string_view message) {
  const std::string page = fmt::format(
      "<!doctype html><meta charset=utf-8><meta name=referrer content=no-referrer><title>Wendle</title><body "
      "style=\"font:16px system-ui;padding:3em\">{}</body>",
      message);
  return fmt::format(
      "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncache-control: no-store\r\nreferrer-policy: "
      "no-referrer\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}",
      page.size(), page);
}

Secret callback(Listener& listener, std::string_view expected_state, const CallbackLimits& limits,
                std::stop_token stop) {
  auto& io = listener.impl().io;
  auto& acceptor = listener.impl().acceptor;
  // One deadline spans all connections, so stray requests don't prolong the wait. With the default
  // limits, a connection accepted after 295 seconds has 5 seconds left to send its request, not
  // 10.
  const auto deadline = std::chrono::steady_clock::now() + limits.total;
  // Runs on the thread that requests the stop and wakes a `run_one_for` blocked on this one.
  std::stop_callback on_stop(stop, [&io] { io.stop(); });

  for (;;) {
    if (stop.stop_requested()) throw Error("the sign-in was stopped");
    tcp::socket socket(io);
    boost::system::error_code accept_ec;
    bool accepted = false;
    net::async_accept(acceptor, io.get_executor(), [&](const boost::system::error_code& ec, tcp::socket s) {
      accept_ec = ec;
      socket = std::move(s);
      accepted = true;
    });
    run_until(io, accepted, deadline, stop, [&] {
      boost::system::error_code ignored;
      acceptor.cancel(ignored);
    });
    // Tested before the time-out, because a stop also leaves the accept cancelled and would
    // otherwise be reported as a time-out.
    if (stop.stop_requested()) throw Error("the sign-in was stopped");
    if (!accepted || accept_ec == asio::error::operation_aborted) throw Error("the sign-in timed out");
    if (accept_ec) throw Error(accept_ec.message());
    boost::system::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec || !loopback(peer)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }

    // One read of at most 8 KiB; a read that fails or does not come in time is an empty request.
    std::array<char, kRequestMax> buffer{};
    std::size_t got = 0;
    bool read = false;
    socket.async_read_some(asio::buffer(buffer), [&](const boost::system::error_code& ec, std::size_t n) {
      got = ec ? 0 : n;
      read = true;
    });
    const auto connection_until = std::min(deadline, std::chrono::steady_clock::now() + limits.connection);
    run_until(io, read, connection_until, stop, [&] {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
    // With `got` at 0 the text is empty, the target stays "/", no pairs are found and the browser
    // gets the empty page.
    std::string request = utf8::lossy(std::string_view(buffer.data(), got));
    OPENSSL_cleanse(buffer.data(), buffer.size());

    std::string_view line(request);
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The second blank-separated word of the request line: "GET /?code=a&state=b HTTP/1.1" gives
    // "/?code=a&state=b".
    std::string target = "/";
    {
      std::size_t i = 0;
      auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r'; };
      while (i < line.size() && blank(line[i])) ++i;
      while (i < line.size() && !blank(line[i])) ++i;  // the method
      while (i < line.size() && blank(line[i])) ++i;
      const std::size_t start = i;
      while (i < line.size() && !blank(line[i])) ++i;
      if (i > start) target = std::string(line.substr(start, i - start));
    }
    std::map<std::string, Secret> pairs = query_pairs(target);
    // `line` is a view into `request`, so the wipe must wait until the target is copied out and
    // its pairs are read.
    OPENSSL_cleanse(request.data(), request.size());
    OPENSSL_cleanse(target.data(), target.size());

    const auto state = pairs.find("state");
    const bool state_matches = state != pairs.end() && constant_eq(state->second.expose(), expected_state);
    std::string_view message;
    std::optional<Secret> code;
    bool cancelled = false;
    // A request with both `code` and `error` counts as a success. Without a matching state neither
    // branch is taken, `message` stays empty and the loop goes on.
    if (const auto c = pairs.find("code"); c != pairs.end() && state_matches) {
      message = kConnected;
      code = c->second;
    } else if (pairs.count("error") && state_matches) {
      // Only the browser that carries this sign-in's state may cancel it.
      message = kCancelled;
      cancelled = true;
    }

    const std::string answer = callback_answer(message);
    bool written = false;
    asio::async_write(socket, asio::buffer(answer),
                      [&](const boost::system::error_code&, std::size_t) { written = true; });
    run_until(io, written, std::min(deadline, std::chrono::steady_clock::now() + limits.connection), stop, [&] {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);

    // The outcome is acted on only after the answer was sent or given up, so the browser can show
    // its page first. A failed write doesn't lose the code.
    if (code) return std::move(*code);
    if (cancelled) throw Error("the sign-in was cancelled");
  }
}

}  // namespace tolvet::oauth
