/*
 * Serves MCP requests over HTTP on a loopback port. The accept loop spawns a coroutine per
 * connection, and a connection reads a request, routes it and writes the answer before it reads
 * the next. These coroutines run on the engine's local-servers context, while the MCP handler runs
 * on a thread of its own, so a slow tool does not hold up other connections. Engine handles travel
 * by value through the coroutines, and the worker thread gives its handle up before its task ends,
 * which shutdown depends on.
 */
#include "cli/endpoint.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "cli/mcp.hpp"
#include "engine/engine_state.hpp"
#include "net/accept.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstdio>
#include <thread>

namespace tolvet::claude_code {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Failures come back as an error code in the result tuple instead of being thrown, so the loops
// below can choose between ending and going on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Completion handler of the spawned coroutines: a null pointer means a normal end, and an
// exception that escaped one is logged here instead of leaving the context's run loop.
void log_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "[mcp] %s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "[mcp] unknown failure\n");
  }
}

// "/mcp?x=1" gives "/mcp"; with neither mark present the search yields npos and the whole target
// is kept.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

// Whether the request says its body is JSON: "application/json", or a "+json" type.
bool json_content(std::string_view content_type) {
  // Parameters are cut first, so "application/json; charset=utf-8" still matches.
  std::string type(text::trim(content_type.substr(0, content_type.find(';'))));
  for (char& c : type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

http::response<http::string_body> plain(http::status status, unsigned version, std::string text) {
  http::response<http::string_body> res{status, version};
  if (!text.empty()) res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  return res;
}

// Runs the handler on a thread of its own (a tool may wait long, for a petition) and resumes here
// with its answer.
asio::awaitable<McpAnswer> answer_on_thread(Tolvet engine, std::optional<std::string> authorization, Json body) {
  auto executor = co_await asio::this_coro::executor;
  // This timer never expires by itself. It serves as a signal: the worker cancels it to wake the
  // coroutine.
  auto done = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  auto answer = std::make_shared<McpAnswer>();
  // Taken before the thread starts, so a stop that arrives in between already has a task to wait
  // for.
  LocalServers::Task task = engine.state()->local_servers.task();
  // The thread is detached, so it owns what it uses: the engine, header, body and task are moved
  // in, and the answer and timer are shared with the coroutine.
  std::thread([engine = std::move(engine), authorization = std::move(authorization), body = std::move(body), done,
               answer, task = std::move(task)]() mutable {
    try {
      *answer = mcp(engine, authorization ? std::optional<std::string_view>(*authorization) : std::nullopt, body);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[mcp] request failed: %s\n", e.what());
      *answer = McpAnswer{500, std::nullopt};
    }
    // Overwrites the bearer token before its memory is released.
    if (authorization) OPENSSL_cleanse(authorization->data(), authorization->size());
    // Posted to the timer's own executor, so the timer is not touched from the worker thread.
    asio::post(done->get_executor(), [done] { done->cancel(); });
    // The engine handle goes before the task ends: `LocalServers::stop` waits for the task.
    { Tolvet gone = std::move(engine); }
  }).detach();
  // The cancel ends this wait with an error code, which is the expected signal and is ignored.
  co_await done->async_wait(kTuple);
  co_return std::move(*answer);
}

// The checks run from cheap to costly: path (404), method (405), content type (415), then JSON
// (400). The authorization header is passed on as it came, or as nothing when absent; judging it
// is left to the handler.
asio::awaitable<http::response<http::string_body>> route(Tolvet engine, http::request<http::string_body>& req) {
  const std::string_view target(req.target().data(), req.target().size());
  const unsigned version = req.version();
  if (path_of(target) != "/mcp") co_return plain(http::status::not_found, version, "");
  if (req.method() != http::verb::post) co_return plain(http::status::method_not_allowed, version, "");
  auto type = req[http::field::content_type];
  if (!json_content(std::string_view(type.data(), type.size())))
    co_return plain(http::status::unsupported_media_type, version,
                    "Expected request with `Content-Type: application/json`");
  auto body = json::try_parse(req.body());
  if (!body) co_return plain(http::status::bad_request, version, "Failed to parse the request body as JSON");
  std::optional<std::string> authorization;
  auto found = req.find(http::field::authorization);
  if (found != req.end()) authorization = std::string(found->value().data(), found->value().size());
  // The request's own copy of the header goes now.
  if (found != req.end()) req.erase(http::field::authorization);

  McpAnswer a = co_await answer_on_thread(std::move(engine), std::move(authorization), std::move(*body));
  http::response<http::string_body> res{static_cast<http::status>(a.status), version};
  if (a.body) {
    res.set(http::field::content_type, "application/json");
    res.body() = json::dump(*a.body);
  }
  co_return res;
}

// After a refusal sent before the request's body was read: stops sending, then reads and drops what
// the caller still sends (at most twice the body bound, within the read deadline), so that closing
// with unread bytes does not reset the connection before the caller has read the refusal.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Set once for the whole loop, so a caller that trickles bytes cannot extend it with each read.
  stream.expires_after(kMcpReadDeadline);
  std::array<char, 16384> sink;
  for (std::size_t dropped = 0; dropped < 2 * kMcpBodyMax;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    dropped += n;
  }
}

asio::awaitable<void> connection(Tolvet engine, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Lives outside the loop because a read may already take in the start of the next request, which
  // the following round must find here.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser holds one message, so each request needs a fresh one, with its limits set again.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMcpHeaderMax);
    parser.body_limit(kMcpBodyMax);
    stream.expires_after(kMcpReadDeadline);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    // Only an oversized body gets an answer. Other failures, such as a closed connection, a passed
    // deadline or an oversized header, end the connection silently.
    if (ec) {
      if (ec == http::error::body_limit) {
        auto res = plain(http::status::payload_too_large, 11, "request body too large");
        // The rest of the body is still unread, so the connection cannot carry another request.
        res.keep_alive(false);
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
        if (!wec) co_await drain(stream);
      }
      co_return;
    }
    // The handler may wait far longer than the read deadline, so no deadline runs while it works.
    stream.expires_never();
    auto& req = parser.get();
    auto res = co_await route(engine, req);
    res.keep_alive(req.keep_alive());
    // Derives the length header from the body, so it must come after the body is set.
    res.prepare_payload();
    stream.expires_after(kMcpReadDeadline);
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !res.keep_alive()) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(Tolvet engine, std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await net::async_accept(*acceptor, acceptor->get_executor(), kTuple);
    if (ec) {
      // A closed acceptor or an aborted wait means shutdown. Other errors are retried after 100
      // ms, so a lasting one does not spin the loop.
      if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
      std::fprintf(stderr, "[mcp] accept failed: %s\n", ec.message().c_str());
      asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    // Spawned, not awaited, so the loop goes straight back to accepting.
    asio::co_spawn(acceptor->get_executor(), connection(engine, std::move(socket)), log_failure);
  }
}

}  // namespace

std::uint16_t start_endpoint(const Tolvet& engine) {
  asio::io_context& io = engine.state()->local_servers.context();
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  beast::error_code ec;
  // Port "0" lets the system pick a free port, and `numeric_host` keeps name lookup out of it.
  auto resolved = tcp::resolver(io).resolve("127.0.0.1", "0", tcp::resolver::numeric_host, ec);
  if (ec) throw Error(ec.message(), {}, ec.value());
  std::optional<Error> last;
  bool bound = false;
  for (const auto& r : resolved) {
    beast::error_code e;
    net::listen(*acceptor, r.endpoint(), false, e);
    if (!e) {
      bound = true;
      break;
    }
    // Kept so that, if no address can be bound, the caller gets the latest bind error.
    last = Error(e.message(), {}, e.value());
  }
  if (!bound) {
    if (last) throw *last;
    throw Error("could not resolve to any address");
  }
  // The port is known only once the acceptor is bound.
  const std::uint16_t port = acceptor->local_endpoint(ec).port();
  if (ec) throw Error(ec.message(), {}, ec.value());
  // Started last, so a throw above leaves no loop behind. The coroutine shares the acceptor, which
  // keeps it alive after this function returns.
  asio::co_spawn(io, accept_loop(engine, acceptor), log_failure);
  return port;
}

}  // namespace tolvet::claude_code
